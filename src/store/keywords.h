// Keywords of a project: the active list a check works on, keywords the user adds, and edits of
// one keyword with its phrase revisions and customisation flags (`keywords`,
// `keyword_phrase_revisions`, `keyword_phrase_revision_checks`, `keyword_phrase_revision_capture`,
// `keyword_customizations`).
//
// A phrase edit keeps the keyword (id, results, history) and records the old phrase with its
// change time and the runs made so far, so reports show every run with the phrase it was made
// for. Colour and activity edits are recorded as customisations that survive re-imports.
//
// Thread contract: thread-safe; each call runs its own transaction or query and takes no trash
// lock (the application serialises edits of one project against checks and imports).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {

class Store;
class Tx;

// Records inside the caller's transaction that keyword `keywordId` of `projectId` was renamed
// away from `oldPhrase` at `now` (Unix nanoseconds; moved past the keyword's previous revision,
// so two renames within one clock tick stay ordered), linked to every run the project has so far
// and marked for capture: reports keep showing those runs with the old phrase. Throws the
// driver's exceptions.
void recordPhraseRevision(Tx& tx, std::string_view projectId, std::int64_t keywordId,
                          std::string_view oldPhrase, std::int64_t now);

// The project's keywords with `active` = 1 in keyword order (sort order, then id), each row
// holding only id, phrase, active (true) and colour. Errors: ErrNoRows (unwrapped) for a missing
// project, ErrInTrash for a trashed one, database errors as they come.
[[nodiscard]] Result<std::vector<model::KeywordRow>>
activeKeywords(Store& store, const Context& ctx, std::string_view projectId);

// Adds the phrases (already split by the caller) as active keywords, in one transaction. Each is
// trimmed; empty ones and ones equal under case folding to a phrase handled before in this call
// or to a phrase the project already has are not inserted as new keywords: an existing keyword
// with the same trimmed, case-folded phrase is set active instead (keeping its phrase, sort order
// and colour). Success: the number of phrases that changed a row. Errors: ErrNoRows (unwrapped)
// for a missing or trashed project; database errors as they come; nothing is stored on error.
[[nodiscard]] Result<std::int64_t> addKeywords(Store& store, const Context& ctx,
                                               std::string_view projectId,
                                               const std::vector<std::string>& phrases);

// The normalised input: project id and phrase trimmed, colour trimmed and lower-cased. Errors, in
// this order: "укажите проект и запрос", "запрос должен содержать корректный текст UTF-8",
// "запрос не должен содержать переносы строк и управляющие символы", "длина запроса должна быть
// от 1 до 500 символов", "цвет запроса должен быть в формате #RRGGBB или пустым".
[[nodiscard]] Result<model::UpdateKeywordInput>
validateKeywordInput(const model::UpdateKeywordInput& input);

// Edits one keyword's phrase, colour and active flag in one transaction, recording a phrase
// revision linked to every run of the project when the phrase changes (byte comparison) and the
// customisation flags for a given colour or active flag. Success: the keyword's current report
// row. Errors: ErrNoRows (unwrapped) or ErrInTrash for a missing or trashed project; the texts of
// validateKeywordInput; "запрос не найден в выбранном проекте: %w"; "дождитесь завершения
// проверки проекта перед изменением запроса"; "такой запрос уже есть в этом проекте". A refused
// edit changes nothing; the edit stays stored when only the final read fails (ErrNoRows when it
// does not give exactly one row).
[[nodiscard]] Result<model::KeywordRow> updateKeyword(Store& store, const Context& ctx,
                                                      const model::UpdateKeywordInput& input);

// The report rows of the project at `checkId` (empty: the current report), limited to one keyword
// when an id is given, without hiding keywords that left the imported source's current corpus.
// Errors: "укажите один запрос" for more than one keyword id; the errors of the report read.
[[nodiscard]] Result<std::vector<model::KeywordRow>>
projectKeywordsWithRevisions(Store& store, const Context& ctx, std::string_view projectId,
                             std::string_view checkId, const std::vector<std::int64_t>& keywordIds);

}  // namespace talvex::store
