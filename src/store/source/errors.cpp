/*
 * Defines, in one translation unit, the message texts that the source history code returns as
 * errors. Each constant is a pointer to a string literal, so it stays valid for the whole run and
 * can be passed on freely, as applySourceRun does when it hands kSourceIdOfOtherSource to fail.
 * The header has to be included here: a const pointer at namespace scope has internal linkage
 * unless an earlier extern declaration says otherwise, and without it the other files would not
 * link.
 */
#include "store/source/errors.h"

namespace talvex::store::errors {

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

const char* const kStageIsTarget = "промежуточная и целевая базы должны отличаться";
// Ends in a colon without a space, because the text is only a prefix.
const char* const kStageQuickCheck = "промежуточная база не прошла quick_check:";
const char* const kStageTargetRunning = "сначала завершите проверки целевой базы";
const char* const kStagedProjectWithoutSource = "архивный проект не имеет исходного пути";
const char* const kStagedProjectIdTaken = "идентификатор исходного проекта занят другим проектом";
const char* const kStageMergeArchive = "слияние";
const char* const kStageChanged =
    "промежуточная база изменилась во время слияния; повторите после завершения её записи";

}  // namespace talvex::store::errors
