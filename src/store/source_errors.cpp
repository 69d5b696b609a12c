/*
 * Defines the fixed Russian message texts for problems with a source snapshot, its corpus and
 * metadata, its staged archive and its sync package, each one an immutable pointer to a string
 * literal that lives for the whole program.
 */
#include "store/source_errors.h"

namespace talvex::store::errors {

// A const at namespace scope has internal linkage unless an earlier declaration says extern, so
// the header must come first for other units to link to these.
const char* const kSourceHeadMismatch = "редакция исходного снимка не соответствует архиву";
const char* const kSourceCorpusDamaged = "повреждён корпус исходного снимка";
const char* const kSourceMetadataIncomplete = "неполные метаданные снимка";
const char* const kStagedArchiveIncomplete = "промежуточный архив неполон";
const char* const kStagedArchiveChecksum = "неверная контрольная сумма промежуточного архива";
const char* const kTransportWithFile = "пакет синхронизации не должен содержать исходный DAT";
const char* const kTransportChecksum = "неверная исходная контрольная сумма";
const char* const kSourceChecksumMismatch = "контрольная сумма снимка не совпадает";
const char* const kTransportRevision = "неверная редакция исходного снимка";
const char* const kSourceIdOfOtherSource =
    "идентификатор снимка принадлежит другому исходному проекту или пути";
const char* const kSourceIdTaken = "идентификатор снимка занят существующей проверкой";
const char* const kSourceRevisionOverflow =
    "редакция исходного снимка превышает допустимое значение";
const char* const kSourceColumnBeyondCorpus = "столбец не соответствует корпусу";

}  // namespace talvex::store::errors
