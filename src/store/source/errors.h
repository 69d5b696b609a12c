// Texts of the source history's errors (archives, revision heads, the snapshot writer), in one
// place. Tests compare them literally.
#pragma once

namespace talvex::store::errors {

// "редакция исходного снимка не соответствует архиву"
extern const char* const kSourceHeadMismatch;
// "повреждён корпус исходного снимка"
extern const char* const kSourceCorpusDamaged;
// "неполные метаданные снимка"
extern const char* const kSourceMetadataIncomplete;
// "промежуточный архив неполон"
extern const char* const kStagedArchiveIncomplete;
// "неверная контрольная сумма промежуточного архива"
extern const char* const kStagedArchiveChecksum;
// "пакет синхронизации не должен содержать исходный DAT"
extern const char* const kTransportWithFile;
// "неверная исходная контрольная сумма"
extern const char* const kTransportChecksum;
// "контрольная сумма снимка не совпадает"
extern const char* const kSourceChecksumMismatch;
// "неверная редакция исходного снимка"
extern const char* const kTransportRevision;
// "идентификатор снимка принадлежит другому исходному проекту или пути"
extern const char* const kSourceIdOfOtherSource;
// "идентификатор снимка занят существующей проверкой"
extern const char* const kSourceIdTaken;
// "редакция исходного снимка превышает допустимое значение"
extern const char* const kSourceRevisionOverflow;
// "столбец не соответствует корпусу"
extern const char* const kSourceColumnBeyondCorpus;

// The staging merge.
// "промежуточная и целевая базы должны отличаться"
extern const char* const kStageIsTarget;
// "промежуточная база не прошла quick_check:" followed by the answer and the read error
extern const char* const kStageQuickCheck;
// "сначала завершите проверки целевой базы"
extern const char* const kStageTargetRunning;
// "архивный проект не имеет исходного пути"
extern const char* const kStagedProjectWithoutSource;
// "идентификатор исходного проекта занят другим проектом"
extern const char* const kStagedProjectIdTaken;
// "слияние", then the archive's path, then ": " and the writer's error
extern const char* const kStageMergeArchive;
// "промежуточная база изменилась во время слияния; повторите после завершения её записи"
extern const char* const kStageChanged;

}  // namespace talvex::store::errors
