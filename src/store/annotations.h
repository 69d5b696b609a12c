// Run labels: one label (at most 120 code points) and one note (at most 4000) per run, in
// `check_annotations`. Concurrent edits on two computers are settled by (revision, event id): the
// greater revision wins, an equal revision the greater event id in byte order. Putting a run or
// its project in the trash keeps the row; the reads below hide it until the run is restored.
//
// Thread contract: thread-safe; each write runs in one transaction of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace talvex::store {

class Store;

// A run's label, also the body of an annotation package.
struct CheckAnnotation {
  std::string projectId;
  std::string checkId;
  std::string label;
  std::string note;
  std::int64_t revisionNs = 0;
  std::string eventId;

  bool operator==(const CheckAnnotation&) const = default;
};

// The text rules, first failure wins: "подпись и заметка должны содержать корректный текст
// UTF-8", "подпись съёма не может быть длиннее 120 символов", "заметка съёма не может быть
// длиннее 4000 символов". Nothing is trimmed; empty texts pass.
[[nodiscard]] Status validateAnnotation(std::string_view label, std::string_view note);

// Saves a label made on this computer under the shared trash lock with the run visible. The same
// label and note again change nothing (revision and event id kept). Errors: ErrInTrash, ErrNoRows
// for an unknown run; the text rules; "съём не найден в выбранном проекте: %w" for a run of
// another project; database errors. Nothing changes on error.
[[nodiscard]] Status annotateCheck(Store& store, const Context& ctx, std::string_view projectId,
                                   std::string_view checkId, std::string_view label,
                                   std::string_view note);

// The label of one visible run of the project. Errors: ErrNoRows (unwrapped) when the run has no
// label, is of another project or is trashed with its project; database errors.
[[nodiscard]] Result<CheckAnnotation> checkAnnotation(Store& store, const Context& ctx,
                                                      std::string_view projectId,
                                                      std::string_view checkId);

// Every label of a visible, finalized run, by revision then event id.
[[nodiscard]] Result<std::vector<CheckAnnotation>> listCheckAnnotations(Store& store,
                                                                        const Context& ctx);

// A label from the sync folder; `sourcePath` is recorded with its event id. Success: whether the
// row was inserted or replaced. Errors: the text rules; "в пакете заметки отсутствует редакция
// или идентификатор"; "<run id>: съём ещё не синхронизирован" (wraps ErrNotSynced); "съём
// заметки принадлежит другому проекту"; database errors. Does not test the trash.
[[nodiscard]] Result<bool> applyCheckAnnotation(Store& store, const Context& ctx,
                                                std::string_view sourcePath,
                                                const CheckAnnotation& annotation);

}  // namespace talvex::store
