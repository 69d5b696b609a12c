// Source history: the archives of imported snapshots, the projects' current snapshots and
// corpora, the revision heads, the run summaries, and the cell columns the imported cells need.

#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/source/history.h"

#include "catalog/url.h"
#include "store/carry.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/migrate_steps.h"
#include "store/store.h"

namespace talvex::store {
namespace {

// Every statement uses IF NOT EXISTS, so the script can run again on a database that already has
// the tables. Deleting a check cascades to its snapshot, and from there to the source_current row
// that names it; deleting a project clears its rows in the link and corpus tables.
// UNIQUE(project_id, path) lets a path belong to one run of a project, which applySourceRun tests
// beforehand to give a readable error.
constexpr const char* kHistorySchema = R"sql(
CREATE TABLE IF NOT EXISTS source_snapshots (
  check_id TEXT PRIMARY KEY REFERENCES checks(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  format TEXT NOT NULL,
  started_ns INTEGER NOT NULL,
  raw_zstd BLOB NOT NULL,
  snapshot_zstd BLOB NOT NULL,
  keyword_ids_zstd BLOB NOT NULL,
  corpus_count INTEGER NOT NULL,
  activity_known INTEGER NOT NULL,
  UNIQUE(project_id, path)
);
CREATE INDEX IF NOT EXISTS idx_source_snapshot_project_time
  ON source_snapshots(project_id, started_ns DESC, check_id DESC);
CREATE TABLE IF NOT EXISTS source_current (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  check_id TEXT NOT NULL REFERENCES source_snapshots(check_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS source_keyword_links (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  keyword_id INTEGER NOT NULL REFERENCES keywords(id) ON DELETE CASCADE,
  PRIMARY KEY(project_id, keyword_id)
);
CREATE TABLE IF NOT EXISTS source_current_corpus (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  keyword_id INTEGER NOT NULL REFERENCES keywords(id) ON DELETE CASCADE,
  PRIMARY KEY(project_id, keyword_id)
);
CREATE TABLE IF NOT EXISTS check_summaries (
  check_id TEXT PRIMARY KEY REFERENCES checks(id) ON DELETE CASCADE,
  yandex_average REAL,
  google_average REAL,
  average REAL,
  top10 INTEGER NOT NULL,
  top30 INTEGER NOT NULL,
  has_yandex INTEGER NOT NULL,
  has_google INTEGER NOT NULL,
  has_frequency INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_positions_check ON positions(check_id, engine);
CREATE INDEX IF NOT EXISTS idx_frequency_check ON frequency_results(check_id);
)sql";

}  // namespace

// Takes its own lease, so it can run alone or as a step of migrateSourceHistory. The CHECK makes
// the database itself refuse a zero or negative revision.
Status migrateSourceRevisions(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease) return fail(lease.error());
  return execSql(*lease, R"sql(
CREATE TABLE IF NOT EXISTS source_revision_heads (
  check_id TEXT PRIMARY KEY REFERENCES source_snapshots(check_id) ON DELETE CASCADE,
  revision_ns INTEGER NOT NULL CHECK(revision_ns > 0),
  sha256 TEXT NOT NULL
);
)sql");
}

// Runs in three stages: columns and tables, then the revision heads, then summaries for the checks
// that lack one. The order matters, because the last stage queries check_summaries, which the
// first creates. An error ends the migration at once, and each stage can be repeated at the next
// start.
Status migrateSourceHistory(Store& store) {
  {
    auto lease = store.acquire(Context::background());
    if (!lease) return fail(lease.error());
    for (const char* table : {"positions", "frequency_results"}) {
      // SQLite adds a NOT NULL column only with a non-null default; rows already stored read back
      // as an empty status and a zero time.
      if (auto added =
              addColumnIfMissing(*lease, table, "result_status", "TEXT NOT NULL DEFAULT ''");
          !added) {
        return fail(added.error());
      }
      if (auto added =
              addColumnIfMissing(*lease, table, "source_checked_at", "INTEGER NOT NULL DEFAULT 0");
          !added) {
        return fail(added.error());
      }
    }
    if (auto st = execSql(*lease, kHistorySchema); !st) {
      return fail(wrap(errors::kMigrateSourceHistory, st.error()));
    }
  }
  // The lease taken above has ended with its block, so this step and the write below do not ask
  // for one while this function still holds another.
  if (auto st = migrateSourceRevisions(store); !st) return st;

  // Every id is read before the first insert; the inserts share one transaction so that a
  // first open of a large file does not pay one commit per run.
  return withWrite(store, Context::background(), [&](Tx& tx) -> Status {
    // Only checks without a summary row are listed, so a later start picks up just those still
    // lacking one. Collecting the ids first also keeps the query from stepping over
    // check_summaries while it is being filled.
    auto missing = attempt(tx.ctx(), [&] {
      std::vector<std::string> ids;
      SQLite::Statement q(tx.db(), "SELECT c.id FROM checks c WHERE NOT EXISTS "
                                   "(SELECT 1 FROM check_summaries s WHERE s.check_id = c.id)");
      while (q.executeStep())
        ids.push_back(q.getColumn(0).getString());
      return ids;
    });
    if (!missing) return fail(missing.error());
    for (const auto& id : *missing) {
      if (auto st = upsertStoredRunSummary(tx, id); !st) return st;
    }
    return ok();
  });
}

}  // namespace talvex::store

namespace talvex::store {

namespace {

// Neither a phrase revision nor an activity customisation for the keyword id `keyword`.
std::string uncustomisedSQL(std::string_view keyword) {
  // The argument is pasted in as SQL text, twice, so it must be a column name or a numbered
  // parameter, never outside input. With "?1" both places share one bound value; a plain "?" would
  // make two parameters.
  const std::string k(keyword);
  return "NOT EXISTS (SELECT 1 FROM keyword_phrase_revisions r WHERE r.keyword_id = " + k +
         ") AND NOT EXISTS (SELECT 1 FROM keyword_customizations kc WHERE kc.keyword_id = " + k +
         " AND kc.active_changed = 1)";
}

}  // namespace

// Leaves the customisation test to SQL, with the link's own column as the keyword, so a single
// query answers for the whole project. A project without links gives an empty set.
Result<std::set<std::int64_t>> sourceLinkedUncustomised(Tx& tx, std::string_view projectId) {
  return attempt(tx.ctx(), [&] {
    std::set<std::int64_t> ids;
    SQLite::Statement q(tx.db(), "SELECT l.keyword_id FROM source_keyword_links l "
                                 "WHERE l.project_id = ? AND " +
                                     uncustomisedSQL("l.keyword_id"));
    bindText(q, 1, projectId);
    while (q.executeStep())
      ids.insert(q.getColumn(0).getInt64());
    return ids;
  });
}

// Works in two steps: a merge of the sorted id lists finds the linked keywords outside the corpus,
// then only those are tested for customisation.
Result<std::set<std::int64_t>> sourceCurrentCorpusDropped(Tx& tx, std::string_view projectId) {
  return attempt(tx.ctx(), [&] {
    // Both keys are (project, keyword): the two id lists come sorted and are walked side by side.
    SQLite::Statement links(tx.db(), "SELECT keyword_id FROM source_keyword_links "
                                     "WHERE project_id = ? ORDER BY keyword_id");
    SQLite::Statement corpus(tx.db(), "SELECT keyword_id FROM source_current_corpus "
                                      "WHERE project_id = ? ORDER BY keyword_id");
    bindText(links, 1, projectId);
    bindText(corpus, 1, projectId);
    std::vector<std::int64_t> outside;
    // inCorpus tells whether the corpus statement stands on a row; its column may be read only
    // while this is true. Both lists must ascend for the walk to work. With links 2, 5, 9 and
    // corpus 5, 7: 2 is below 5 and goes to outside, 5 matches, and for 9 the corpus moves past 7
    // to its end, so 9 goes outside too.
    bool inCorpus = corpus.executeStep();
    while (links.executeStep()) {
      const std::int64_t id = links.getColumn(0).getInt64();
      while (inCorpus && corpus.getColumn(0).getInt64() < id)
        inCorpus = corpus.executeStep();
      if (!inCorpus || corpus.getColumn(0).getInt64() != id) outside.push_back(id);
    }
    std::set<std::int64_t> dropped;
    if (outside.empty()) return dropped;
    SQLite::Statement uncustomised(tx.db(), "SELECT " + uncustomisedSQL("?1"));
    for (const std::int64_t id : outside) {
      // A stepped statement must be reset before SQLite accepts a new binding; reusing it avoids
      // preparing the query again for each id.
      uncustomised.reset();
      uncustomised.bind(1, id);
      // The ids arrive in ascending order, so the end of the set is the right insertion hint.
      if (uncustomised.executeStep() && uncustomised.getColumn(0).getInt() != 0)
        dropped.insert(dropped.end(), id);
    }
    return dropped;
  });
}

// Refuses unfit input with an empty string, then edits a copy of the original text in place. The
// parser only judges the address; its output is not used to rebuild it, so the path and query keep
// their spelling.
std::string sanitizedSourceURL(std::string_view url) {
  if (url.empty() || url.size() > 16384) return "";
  for (std::size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    // Comparing as unsigned char matters: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative and count as below 0x20.
    if (c < 0x20 || c == 0x7f) return "";
    // U+0080 to U+009F in UTF-8.
    if (c == 0xc2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(url[i + 1]) <= 0x9f)
      return "";
  }
  auto parsed = catalog::parseURL(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
    return "";
  std::string out(url);
  if (auto hash = out.find('#'); hash != std::string::npos) out.erase(hash);
  auto schemeEnd = out.find("://");
  if (schemeEnd == std::string::npos) return "";
  std::size_t authStart = schemeEnd + 3;
  std::size_t authEnd = out.find_first_of("/?", authStart);
  if (authEnd == std::string::npos) authEnd = out.size();
  if (auto at = out.rfind('@', authEnd - 1);
      at != std::string::npos && at >= authStart && at < authEnd) {
    out.erase(authStart, at + 1 - authStart);
  }
  // The scheme is written out in lower case, as a parser writes it.
  for (std::size_t i = 0; i < schemeEnd; ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  // Only a "?" with no query behind it goes: a query that itself ends in "?" is kept, so a
  // second pass changes nothing.
  if (auto query = out.find('?', authStart); query != std::string::npos && query + 1 == out.size())
    out.pop_back();
  return out;
}

}  // namespace talvex::store
