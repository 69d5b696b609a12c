/*
 * Reads, adds and edits the keywords of a project. Additions match phrases by a trimmed,
 * case-folded key and either reactivate the stored keyword or insert a new one. An edit passes
 * through validateKeywordInput, then editKeyword, which checks for running checks and duplicates,
 * records a phrase revision if the phrase differs, and writes the row. All of that shares one
 * write transaction, while the report row returned to the caller is read after it has ended.
 */
#include "store/keywords.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/timefmt.h"
#include "core/unicode.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/reports.h"
#include "store/store.h"
#include "store/trash.h"

namespace talvex::store {
namespace {

// Counted in code points on the trimmed phrase by validateKeywordInput: 500 pass, 501 are refused.
constexpr std::size_t kMaxPhraseRunes = 500;

// The comparison key of phrases: trimmed and case-folded, the same for adding and editing.
std::string phraseKey(std::string_view phrase) {
  return caseFold(trimSpace(phrase));
}

bool checkRunsOnProject(SQLite::Database& db, std::string_view projectId) {
  // EXISTS gives one row holding 0 or 1 even for an unknown project, so the column can be read
  // without testing the step.
  SQLite::Statement q(db, "SELECT EXISTS(SELECT 1 FROM checks WHERE project_id = ? AND "
                          "status = 'running')");
  bindText(q, 1, projectId);
  q.executeStep();
  return q.getColumn(0).getInt() != 0;
}

}  // namespace

Result<std::vector<model::KeywordRow>> activeKeywords(Store& store, const Context& ctx,
                                                      std::string_view projectId) {
  return withRead(store, ctx, [&](Tx& tx) -> Result<std::vector<model::KeywordRow>> {
    // The visibility test runs in the same transaction as the query, so a trashed or missing
    // project is reported as an error and not as an empty list.
    if (auto st = requireVisibleProject(store, tx, projectId); !st) return fail(st.error());
    std::vector<model::KeywordRow> out;
    SQLite::Statement q(tx.db(), "SELECT id, phrase, color FROM keywords WHERE project_id = ? "
                                 "AND active = 1 ORDER BY sort_order, id");
    bindText(q, 1, projectId);
    while (q.executeStep()) {
      model::KeywordRow row;
      row.id = q.getColumn(0).getInt64();
      row.phrase = q.getColumn(1).getString();
      row.active = true;
      row.color = q.getColumn(2).getString();
      out.push_back(std::move(row));
    }
    return out;
  });
}

Result<std::int64_t> addKeywords(Store& store, const Context& ctx, std::string_view projectId,
                                 const std::vector<std::string>& phrases) {
  return withWrite(store, ctx, [&](Tx& tx) -> Result<std::int64_t> {
    SQLite::Statement visible(tx.db(), "SELECT 1 FROM projects p WHERE p.id = ? AND " +
                                           visibleProjectSQL("p"));
    bindText(visible, 1, projectId);
    if (!visible.executeStep()) return fail(ErrNoRows);

    // The project's phrases by their comparison key; of phrases that differ only in case (older
    // data) the first keyword stands for all.
    std::map<std::string, std::int64_t> existing;
    std::int64_t next = 0;
    {
      // Inactive keywords are read too, since they are the ones an added phrase may bring back.
      // The order by id makes the lowest id the one kept by emplace when keys collide.
      SQLite::Statement q(tx.db(), "SELECT id, phrase, sort_order FROM keywords "
                                   "WHERE project_id = ? ORDER BY id");
      bindText(q, 1, projectId);
      // Tells an empty project from one whose largest order is 0 or below. No rows give 0 as the
      // next order, a single row with order 0 gives 1, and one with -3 gives -2.
      bool any = false;
      std::int64_t maxOrder = 0;
      while (q.executeStep()) {
        existing.emplace(phraseKey(q.getColumn(1).getString()), q.getColumn(0).getInt64());
        std::int64_t order = q.getColumn(2).getInt64();
        if (!any || order > maxOrder) maxOrder = order;
        any = true;
      }
      next = any ? maxOrder + 1 : 0;
    }

    SQLite::Statement activate(tx.db(), "UPDATE keywords SET active = 1 WHERE id = ?");
    SQLite::Statement insert(tx.db(), "INSERT INTO keywords(project_id, phrase, active, "
                                      "sort_order) VALUES (?, ?, 1, ?)");
    // Keys already dealt with in this call. In a project without keywords, "Tea", " tea ", "" and
    // "Milk" insert Tea with order 0 and Milk with order 1, and the result is 2.
    std::set<std::string> handled;
    std::int64_t stored = 0;
    for (const auto& given : phrases) {
      std::string phrase = trimSpace(given);
      if (phrase.empty()) continue;
      // The phrase is already trimmed, so folding it gives the same key as phraseKey gives for the
      // stored phrases; the lookup in `existing` depends on the two agreeing.
      std::string key = caseFold(phrase);
      if (!handled.insert(key).second) continue;
      int changed = 0;
      if (auto it = existing.find(key); it != existing.end()) {
        activate.bind(1, it->second);
        changed = activate.exec();
        // Both statements are reused over the loop, and SQLite takes new bindings only after a
        // reset.
        activate.reset();
      } else {
        bindText(insert, 1, projectId);
        bindText(insert, 2, phrase);
        insert.bind(3, next);
        changed = insert.exec();
        insert.reset();
      }
      // The order advances for a reactivated keyword too, although that keyword keeps its own.
      // With a next order of 5, one known phrase followed by a new one stores the new one with 6,
      // so gaps are normal.
      ++next;
      // SQLite counts rows matched by an UPDATE, not rows whose value differs, so a keyword that
      // was already active is counted as well.
      if (changed > 0) ++stored;
    }
    return stored;
  });
}

// Works on a copy, so the caller's input stays as given and fields not touched here pass through.
// editKeyword expects the returned form, with its trimmed phrase and project id.
Result<model::UpdateKeywordInput> validateKeywordInput(const model::UpdateKeywordInput& input) {
  model::UpdateKeywordInput out = input;
  out.projectId = trimSpace(input.projectId);
  if (out.projectId.empty() || input.keywordId <= 0) return fail(errors::kKeywordInputMissing);
  if (!isValidUTF8(input.phrase)) return fail(errors::kKeywordNotUTF8);
  // Tested before trimming, so a phrase with a line break at its end is refused and not quietly
  // shortened.
  if (hasControlRune(input.phrase)) return fail(errors::kKeywordControl);
  out.phrase = trimSpace(input.phrase);
  std::size_t runes = runeCount(out.phrase);
  if (runes < 1 || runes > kMaxPhraseRunes) return fail(errors::kKeywordLength);
  // A missing colour stays missing and later means keeping the stored one. An empty colour is a
  // given value: it skips the pattern test and clears the stored colour.
  if (input.color) {
    std::string color = trimSpace(*input.color);
    if (!color.empty() && !matchesColorPattern(color)) return fail(errors::kKeywordColor);
    out.color = toLower(color);
  }
  return out;
}

namespace {

// The keyword's values before the edit. They decide whether the phrase changed, supply the old
// phrase for the revision, and fill in a colour or active flag the input leaves out.
struct StoredKeyword {
  std::string phrase;
  std::string color;
  bool active = false;
};

Result<StoredKeyword> readStoredKeyword(Tx& tx, const model::UpdateKeywordInput& input) {
  return attempt(tx.ctx(), [&]() -> Result<StoredKeyword> {
    // Both ids must match, so a keyword id belonging to another project ends as ErrNoRows and
    // cannot be edited through this one.
    SQLite::Statement q(
        tx.db(), "SELECT phrase, color, active FROM keywords WHERE project_id = ? AND id = ?");
    bindText(q, 1, input.projectId);
    q.bind(2, input.keywordId);
    if (!q.executeStep()) return fail(ErrNoRows);
    return StoredKeyword{q.getColumn(0).getString(), q.getColumn(1).getString(),
                         q.getColumn(2).getInt64() == 1};
  });
}

}  // namespace

// Writes in a fixed order: the revision row first, since its new id is needed by the links to the
// project's checks and by the capture row. The caller passes the phrase as it was before the edit.
void recordPhraseRevision(Tx& tx, std::string_view projectId, std::int64_t keywordId,
                          std::string_view oldPhrase, std::int64_t now) {
  // Both lookups fall back to 0, so a first revision, or a project without checks, needs no
  // special case.
  SQLite::Statement last(tx.db(), R"sql(
  SELECT (SELECT COALESCE(MAX(changed_ns), 0) FROM keyword_phrase_revisions WHERE keyword_id = ?1),
         (SELECT COALESCE(MAX(rowid), 0) FROM checks WHERE project_id = ?2)
  )sql");
  last.bind(1, keywordId);
  bindText(last, 2, projectId);
  last.executeStep();
  const std::int64_t previousNs = last.getColumn(0).getInt64();
  const std::int64_t lastRowid = last.getColumn(1).getInt64();
  // Keeps the revision times of one keyword strictly rising even if the clock stands still or goes
  // back. With a previous time of 1000, a `now` of 1000 or 900 becomes 1001, while 1500 is used
  // unchanged.
  const std::int64_t changedNs = previousNs >= now ? previousNs + 1 : now;

  SQLite::Statement revision(tx.db(), R"sql(
  INSERT INTO keyword_phrase_revisions(keyword_id, old_phrase, changed_at, changed_ns,
                                       last_check_rowid)
  VALUES (?, ?, ?, ?, ?)
  )sql");
  revision.bind(1, keywordId);
  bindText(revision, 2, oldPhrase);
  // The text form is made from the adjusted time, so changed_at and changed_ns name the same
  // instant.
  bindText(revision, 3, formatUTCNano(fromUnixNanos(changedNs)));
  revision.bind(4, changedNs);
  revision.bind(5, lastRowid);
  revision.exec();
  // Must be read before the next insert on this connection, which could replace the value.
  const std::int64_t revisionId = tx.db().getLastInsertRowid();

  // Takes in the project's checks whatever their status. Pairs already present are ignored instead
  // of failing on a uniqueness conflict.
  SQLite::Statement links(tx.db(), "INSERT OR IGNORE INTO keyword_phrase_revision_checks("
                                   "revision_id, check_id) SELECT ?, id FROM checks "
                                   "WHERE project_id = ?");
  links.bind(1, revisionId);
  bindText(links, 2, projectId);
  links.exec();

  SQLite::Statement capture(tx.db(), "INSERT OR IGNORE INTO "
                                     "keyword_phrase_revision_capture(revision_id) VALUES (?)");
  capture.bind(1, revisionId);
  capture.exec();
}

namespace {

// The edited keyword's row, its customisation marks and the project's change time. Throws the
// driver's exceptions.
void writeKeywordEdit(Tx& tx, const model::UpdateKeywordInput& input, const StoredKeyword& stored,
                      bool phraseChanged, std::int64_t now) {
  // A changed phrase clears the frequency, as the stored figure was kept with the old wording; an
  // edit of colour or activity alone leaves it in place.
  SQLite::Statement update(tx.db(), R"sql(
  UPDATE keywords SET phrase = ?1, color = ?2, active = ?3,
    frequency = CASE WHEN ?4 THEN NULL ELSE frequency END
  WHERE id = ?5 AND project_id = ?6
  )sql");
  bindText(update, 1, input.phrase);
  bindText(update, 2, input.color ? *input.color : stored.color);
  update.bind(3, input.active.value_or(stored.active) ? 1 : 0);
  update.bind(4, phraseChanged ? 1 : 0);
  update.bind(5, input.keywordId);
  bindText(update, 6, input.projectId);
  update.exec();

  // The marks record that a value was given, even one equal to the stored value. MAX keeps a mark
  // once it is set: a colour edit stores 1 and 0, and a later activity edit makes that 1 and 1.
  if (input.color || input.active) {
    SQLite::Statement custom(tx.db(), R"sql(
  INSERT INTO keyword_customizations(keyword_id, color_changed, active_changed) VALUES (?1, ?2, ?3)
  ON CONFLICT(keyword_id) DO UPDATE SET
    color_changed = MAX(color_changed, excluded.color_changed),
    active_changed = MAX(active_changed, excluded.active_changed)
  )sql");
    custom.bind(1, input.keywordId);
    custom.bind(2, input.color ? 1 : 0);
    custom.bind(3, input.active ? 1 : 0);
    custom.exec();
  }

  // Runs for every accepted edit, also one that leaves the keyword as it was. It uses the
  // unadjusted `now`, so a revision moved forward can carry a slightly later time.
  SQLite::Statement touch(tx.db(), "UPDATE projects SET updated_at = ? WHERE id = ?");
  bindText(touch, 1, formatUTCNano(fromUnixNanos(now)));
  bindText(touch, 2, input.projectId);
  touch.exec();
}

// The whole edit inside `tx`: refused while a run of the project is running and when another
// keyword of the project has the new phrase.
Status editKeyword(Tx& tx, const model::UpdateKeywordInput& input) {
  auto stored = readStoredKeyword(tx, input);
  if (!stored) return fail(wrap(errors::kKeywordNotInProject, stored.error()));
  return attempt(tx.ctx(), [&]() -> Status {
    // Comes before any write and covers every kind of edit, a change of colour included.
    if (checkRunsOnProject(tx.db(), input.projectId)) return fail(errors::kKeywordCheckRunning);

    const std::int64_t now = unixNanos(nowTime());
    // Bytes are compared, so changing "Tea" to "tea" counts as a new phrase and gets a revision.
    // It does not clash with itself, because the query below leaves out the keyword's own id.
    const bool phraseChanged = input.phrase != stored->phrase;
    // An unchanged phrase skips the duplicate search, so the colour of a keyword can still be
    // edited when older data holds another one differing only in case.
    if (phraseChanged) {
      const std::string key = caseFold(input.phrase);
      SQLite::Statement others(tx.db(),
                               "SELECT phrase FROM keywords WHERE project_id = ? AND id <> ?");
      bindText(others, 1, input.projectId);
      others.bind(2, input.keywordId);
      while (others.executeStep()) {
        // Stored phrases are trimmed as well as folded here, while the input was already trimmed
        // by validateKeywordInput, so both sides are in the same form.
        if (phraseKey(others.getColumn(0).getString()) == key)
          return fail(errors::kKeywordDuplicate);
      }
      recordPhraseRevision(tx, input.projectId, input.keywordId, stored->phrase, now);
    }
    writeKeywordEdit(tx, input, *stored, phraseChanged, now);
    return ok();
  });
}

}  // namespace

Result<model::KeywordRow> updateKeyword(Store& store, const Context& ctx,
                                        const model::UpdateKeywordInput& given) {
  // Declared outside the callback because the normalised ids are needed again for the read after
  // the transaction. It is set whenever `edited` succeeds, which makes the dereference below
  // valid.
  std::optional<model::UpdateKeywordInput> input;
  // The edit in its own transaction; its connection goes back before the read below.
  auto edited = withWrite(store, ctx, [&](Tx& tx) -> Status {
    // Visibility is tested before the input, so a trashed project is reported as such even when
    // the phrase or colour is also wrong.
    if (auto st = requireVisibleProject(store, tx, given.projectId); !st) return st;
    auto valid = validateKeywordInput(given);
    if (!valid) return fail(valid.error());
    input = std::move(*valid);
    return editKeyword(tx, *input);
  });
  if (!edited) return fail(edited.error());

  auto rows = projectKeywordsWithRevisions(store, ctx, input->projectId, "", {input->keywordId});
  if (!rows) return fail(rows.error());
  if (rows->size() != 1) return fail(ErrNoRows);
  return std::move(rows->front());
}

Result<std::vector<model::KeywordRow>>
projectKeywordsWithRevisions(Store& store, const Context& ctx, std::string_view projectId,
                             std::string_view checkId,
                             const std::vector<std::int64_t>& keywordIds) {
  if (keywordIds.size() > 1) return fail(errors::kOneKeyword);
  // Zero stands for no limit to one keyword. It cannot be mistaken for an edited keyword, since
  // validateKeywordInput accepts only ids above zero.
  const std::int64_t keywordId = keywordIds.empty() ? 0 : keywordIds.front();
  return projectKeywordProjection(store, ctx, projectId, checkId, keywordId, false);
}

}  // namespace talvex::store
