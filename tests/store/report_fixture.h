// ReportStoreTest: a store with projects and keywords arranged by raw SQL and runs written
// through the store's own writers (run creation with carried cells, cell saves, completion).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/timefmt.h"
#include "model/records.h"
#include "store/carry.h"
#include "store/checks.h"
#include "store/reports.h"
#include "store/time_ns.h"
#include "testkit/store_fixture.h"

namespace talvex::store {

// A test adds a project and its keywords, starts a run, saves cells with pos and freq, then calls
// finish. Helpers returning nothing stop at their first failed assertion without stopping the
// test.
class ReportStoreTest : public testkit::StoreTest {
protected:
  Context ctx() { return Context::background(); }

  // The id is pasted into the SQL text, so it must not contain a single quote; the same holds for
  // phrases in addKeyword and rename.
  void addProject(const std::string& id) {
    exec("INSERT INTO projects(id, name, domain) VALUES ('" + id + "', 'Проект " + id +
         "', 'example.ru')");
  }

  std::int64_t addKeyword(const std::string& project, const std::string& phrase, int sort,
                          bool active = true) {
    exec("INSERT INTO keywords(project_id, phrase, sort_order, active) VALUES ('" + project +
         "', '" + phrase + "', " + std::to_string(sort) + ", " + (active ? "1" : "0") + ")");
    // Takes the highest id over all projects as the new row's, which relies on ids growing with
    // each insert.
    return std::stoll(scalar("SELECT MAX(id) FROM keywords"));
  }

  // ASSERT macros need a function returning void, so bad text is reported with EXPECT and a
  // default time is returned.
  static TimePoint at(const std::string& rfc3339) {
    auto t = parseRFC3339(rfc3339);
    EXPECT_TRUE(t.has_value());
    return t.value_or(TimePoint{});
  }

  // Creates a running run checking the given engines, carrying the others from the current view.
  void startRun(const std::string& id, const std::string& project, const std::string& time,
                bool yandex, bool google, bool frequency) {
    model::CheckOptions o;
    o.yandex = yandex;
    o.google = google;
    o.frequency = frequency;
    // Read before the run is created, so the carried cells come from what earlier calls have
    // stored.
    auto baseline = keywordRankBaseline(store(), ctx(), project);
    ASSERT_TRUE(baseline.has_value()) << baseline.error().text();
    auto st = createCheckWithCarry(store(), ctx(), id, project, 10, at(time), o, *baseline);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // URL, provider and duration are the same for each cell; tests tell cells apart by the
  // arguments. Leave the position empty for a cell without one.
  void pos(const std::string& run, std::int64_t kw, const std::string& engine,
           std::optional<std::int64_t> position, const std::string& error = "",
           std::int64_t depth = 100) {
    auto st = savePosition(store(), ctx(), run, kw, engine, position, "https://example.ru/p",
                           "xmlriver", 120, error, {depth});
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  void freq(const std::string& run, std::int64_t kw, std::optional<std::int64_t> value,
            const std::string& error = "") {
    auto st = saveFrequency(store(), ctx(), run, kw, value, "xmlriver", 50, error);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  void finish(const std::string& run, const std::string& status = "completed") {
    auto st = completeCheck(store(), ctx(), run, status, "");
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // A phrase edit as the keyword edit records it: the old phrase, its time and the runs so far.
  void rename(std::int64_t kw, const std::string& newPhrase, const std::string& changedAt) {
    auto ns = unixNanos(at(changedAt));
    // Copies the phrase from the keyword row, so it must run before the update below, or
    // old_phrase would hold the new text.
    exec("INSERT INTO keyword_phrase_revisions(keyword_id, old_phrase, changed_at, changed_ns) "
         "SELECT id, phrase, '" +
         changedAt + "', " + std::to_string(ns) +
         " FROM keywords WHERE id = " + std::to_string(kw));
    // MAX(id) is the revision just inserted. Each run the project has by now is linked, whatever
    // its start time or status: with c1 and c2 present, a c3 started after the rename stays
    // outside the revision.
    exec("INSERT INTO keyword_phrase_revision_checks(revision_id, check_id) "
         "SELECT (SELECT MAX(id) FROM keyword_phrase_revisions), c.id FROM checks c "
         "JOIN keywords k ON k.project_id = c.project_id WHERE k.id = " +
         std::to_string(kw));
    exec("UPDATE keywords SET phrase = '" + newPhrase + "' WHERE id = " + std::to_string(kw));
  }

  // A failed read is recorded and gives an empty list, so a following row call adds a failure
  // instead of crashing.
  std::vector<model::KeywordRow> rowsAt(const std::string& project, const std::string& run) {
    auto d = projectDetailAt(store(), ctx(), project, run);
    EXPECT_TRUE(d.has_value()) << d.error().text();
    return d ? d->keywords : std::vector<model::KeywordRow>{};
  }

  // The result points into the given vector, so keep that vector in a variable while using the
  // row.
  static const model::KeywordRow& row(const std::vector<model::KeywordRow>& rows, std::int64_t id) {
    for (const auto& r : rows) {
      if (r.id == id) return r;
    }
    // Static, so that the reference returned for a missing keyword stays valid after the call.
    static const model::KeywordRow none;
    ADD_FAILURE() << "no row for keyword " << id;
    return none;
  }
};

}  // namespace talvex::store
