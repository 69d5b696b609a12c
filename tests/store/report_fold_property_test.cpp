// The report fold against a plain reading of the stored rows, over random histories of several
// projects (some of them trashed, alone or with their folder): renames, equal start instants,
// trashed and unfinished runs, corrections, carried cells, runs that check a few keywords only,
// and cell rows written run by run or mixed between runs and projects. The fold's read plan
// (which runs it reads whole, which columns by keyword) must never change what a row shows, in a
// project's views or in the figures of the project list, which folds many projects at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "catalog/error_text.h"
#include "model/records.h"
#include "store/project_list.h"
#include "store/reports.h"
#include "store/run_digests.h"
#include "store/stats.h"
#include "store/time_ns.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

struct StoredRun {
  std::string project;
  std::string id;
  std::string startedAt;
  std::int64_t ns = 0;
  bool finalized = false;
  bool visible = true;
};

struct Cell {
  std::string run;
  std::optional<std::int64_t> value;
  std::optional<std::int64_t> depth;
  std::string error;
  std::string resultStatus;
  std::string carriedFrom;
  std::string url, provider, checkedAt;
  std::int64_t durationMs = 0;
};

struct Revision {
  std::int64_t id = 0;
  std::int64_t keyword = 0;
  std::string oldPhrase;
  std::int64_t changedNs = 0;
  std::set<std::string> runs;  // the runs made with the phrase before it
};

struct Keyword {
  std::string project;
  std::int64_t id = 0;
  std::string phrase;
  int sortOrder = 0;
  bool active = true;
};

// The expected row of one keyword, in the fields the fold decides.
struct Expected {
  std::string phrase;
  bool active = true;
  std::string lastProvider, lastError;
  std::int64_t lastDurationMs = 0;
  struct Search {
    std::string checkId, carriedFrom, status, previousCheckId, previousStatus;
    std::string url, error, checkedAt;
    std::optional<std::int64_t> position, depth, previousPosition, previousDepth;
    bool operator==(const Search&) const = default;
  } yandex, google;
  std::string frequencyCheckId, frequencyStatus, frequencyError, frequencyCarriedFrom,
      frequencyCheckedAt;
  std::optional<std::int64_t> frequency;
  bool operator==(const Expected&) const = default;
};

std::string describe(const Expected::Search& s) {
  auto opt = [](const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : std::string("-");
  };
  return fmt::format("[{} from '{}' {} pos {} depth {} url '{}' error '{}' at '{}' | prev {} {} "
                     "pos {} depth {}]",
                     s.checkId, s.carriedFrom, s.status, opt(s.position), opt(s.depth), s.url,
                     s.error, s.checkedAt, s.previousCheckId, s.previousStatus,
                     opt(s.previousPosition), opt(s.previousDepth));
}

std::string describe(const Expected& e) {
  return fmt::format(
      "'{}'{} by '{}' {} ms '{}' Y{} G{} F[{} from '{}' {} {} error '{}' at '{}']", e.phrase,
      e.active ? "" : " (off)", e.lastProvider, e.lastDurationMs, e.lastError, describe(e.yandex),
      describe(e.google), e.frequencyCheckId, e.frequencyCarriedFrom, e.frequencyStatus,
      e.frequency ? std::to_string(*e.frequency) : "-", e.frequencyError, e.frequencyCheckedAt);
}

Expected fromRow(const model::KeywordRow& r) {
  Expected e;
  e.phrase = r.phrase;
  e.active = r.active;
  e.lastProvider = r.lastProvider;
  e.lastError = r.lastError;
  e.lastDurationMs = r.lastDurationMs;
  auto search = [](const model::SearchCell& c) {
    Expected::Search s;
    s.checkId = c.checkId;
    s.carriedFrom = c.carriedFromCheckId;
    s.status = c.status;
    s.position = c.position;
    s.depth = c.depth;
    s.url = c.url;
    s.error = c.error;
    s.checkedAt = c.checkedAt;
    s.previousCheckId = c.previous.checkId;
    s.previousStatus = c.previous.status;
    s.previousPosition = c.previous.position;
    s.previousDepth = c.previous.depth;
    return s;
  };
  e.yandex = search(r.yandex);
  e.google = search(r.google);
  e.frequencyCheckId = r.frequency.checkId;
  e.frequencyStatus = r.frequency.status;
  e.frequency = r.frequency.value;
  e.frequencyError = r.frequency.error;
  e.frequencyCarriedFrom = r.frequency.carriedFromCheckId;
  e.frequencyCheckedAt = r.frequency.checkedAt;
  return e;
}

class ReportFoldPropertyTest : public testkit::StoreTest {
protected:
  std::mt19937 rng;
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  std::vector<Keyword> keywords;
  std::vector<StoredRun> runs;
  std::vector<Revision> revisions;
  // (run, keyword, engine) → cell, per source.
  using Key = std::tuple<std::string, std::int64_t, std::string>;
  std::map<Key, Cell> stored, corrected, carried;
  // A history is written in one transaction.
  std::string batch;
  std::int64_t lastRevision = 0;
  void add(const std::string& sql) { batch += sql + ";\n"; }

  // The projects of a history: three visible ones, one trashed alone and one trashed with its
  // folder; their rows mix in the tables.
  static constexpr const char* kProjects[] = {"p", "q", "r", "t", "u"};
  static bool trashedProject(const std::string& project) {
    return project == "t" || project == "u";
  }

  std::string pickText(std::initializer_list<const char*> texts) {
    return *(texts.begin() + pick(0, static_cast<int>(texts.size()) - 1));
  }

  // One random history of every project; "p" the largest, and now and then one large enough
  // that the fold weighs its reads (`large`).
  void build(bool large) {
    keywords.clear();
    runs.clear();
    revisions.clear();
    stored.clear();
    corrected.clear();
    carried.clear();
    batch = "BEGIN;\n";
    add("DELETE FROM archive_checks; DELETE FROM archive_projects; DELETE FROM "
        "archive_folder_projects; DELETE FROM archive_folders; DELETE FROM projects;");
    struct Row {
      std::string table;
      std::string sql;
    };
    std::vector<std::vector<Row>> perRun;
    std::int64_t nextId = pick(1, 50);
    int days = 1;
    for (const std::string project : kProjects) {
      add(fmt::format("INSERT INTO projects(id, name, domain) VALUES ('{}', 'П {}', 'example.ru')",
                      project, project));
      const bool main = project == "p";
      const int k = main ? (large ? pick(30, 50) : pick(1, 14)) : pick(1, 6);
      const bool scatteredIds = chance(40);
      const std::size_t firstKeyword = keywords.size();
      for (int i = 0; i < k; ++i) {
        Keyword kw;
        kw.project = project;
        kw.id = nextId;
        nextId += scatteredIds ? pick(1, 100000) : 1;
        kw.phrase = project + "k" + std::to_string(i);
        kw.sortOrder = pick(0, 3);
        kw.active = chance(85);
        add(fmt::format("INSERT INTO keywords(id, project_id, phrase, sort_order, active) VALUES "
                        "({}, '{}', '{}', {}, {})",
                        kw.id, project, kw.phrase, kw.sortOrder, kw.active ? 1 : 0));
        keywords.push_back(kw);
      }
      const int r = main ? (large ? pick(10, 16) : pick(0, 16)) : pick(0, 6);
      const int projectDays = std::max(1, r / (chance(50) ? 1 : 3));  // few: many equal instants
      days = std::max(days, projectDays);
      std::vector<std::string> names;
      for (int i = 0; i < r; ++i)
        names.push_back(fmt::format("{}c{:02d}", project, i));
      std::shuffle(names.begin(), names.end(), rng);  // ids in no relation to the times
      const std::size_t firstRun = runs.size();
      for (int i = 0; i < r; ++i) {
        StoredRun run;
        run.project = project;
        run.id = names[static_cast<std::size_t>(i)];
        // Equal instants written alike and written in another zone.
        const int day = pick(1, projectDays);
        run.startedAt = chance(50) ? fmt::format("2026-03-{:02d}T10:00:00+03:00", day)
                                   : fmt::format("2026-03-{:02d}T07:00:00Z", day);
        run.ns = timeNs(run.startedAt).value();
        const int s = pick(1, 100);
        std::string status = "completed", completed = "'2026-04-01T00:00:00Z'";
        if (s > 70 && s <= 80) status = "failed";
        if (s > 80 && s <= 88) status = "cancelled";
        if (s > 88 && s <= 94) {
          status = "cancelled";
          completed = "NULL";
        }
        if (s > 94) {
          status = "running";
          completed = "NULL";
        }
        run.finalized = completed != "NULL";
        add(fmt::format("INSERT INTO checks(id, project_id, status, started_at, completed_at, "
                        "total_items) VALUES ('{}', '{}', '{}', '{}', {}, {})",
                        run.id, project, status, run.startedAt, completed, pick(0, 2 * k + 2)));
        if (chance(10)) {
          run.visible = false;
          add("INSERT INTO archive_checks(check_id, archived_at) VALUES ('" + run.id +
              "', '2026-04-02T00:00:00Z')");
        }
        runs.push_back(run);
      }
      if (project == "t") {
        add("INSERT INTO archive_projects(project_id, archived_at) VALUES ('t', "
            "'2026-04-03T00:00:00Z')");
      }
      if (project == "u") {
        add("INSERT INTO archive_folders(batch_id, node_id, name, path, archived_at) VALUES "
            "('b1', 'n1', 'Папка', 'Папка', '2026-04-04T00:00:00Z'); INSERT INTO "
            "archive_folder_projects(project_id, batch_id) VALUES ('u', 'b1'); INSERT INTO "
            "archive_projects(project_id, archived_at) VALUES ('u', '2026-04-04T00:00:00Z')");
      }

      // The cells of each run: engines and keywords chosen per run, some runs checking only a
      // few; in a large history often the same few again and again.
      std::set<std::int64_t> selection;
      for (std::size_t i = firstKeyword; i < keywords.size(); ++i) {
        if (chance(20)) selection.insert(keywords[i].id);
      }
      for (std::size_t ri = firstRun; ri < runs.size(); ++ri) {
        const StoredRun& run = runs[ri];
        std::vector<Row> rows;
        const bool engines[3] = {chance(80), chance(60), chance(40)};
        const int share = chance(40) ? pick(5, 40) : 100;
        const bool repeated = large && chance(50);
        for (std::size_t i = firstKeyword; i < keywords.size(); ++i) {
          const Keyword& kw = keywords[i];
          if (repeated ? !selection.contains(kw.id) : !chance(share)) continue;
          for (int e = 0; e < 3; ++e) {
            if (!engines[e]) continue;
            Cell c;
            c.run = run.id;
            if (!chance(20)) c.value = e == 2 ? pick(0, 5000) : pick(1, 100);
            if (chance(10)) c.error = pickText({"ошибка", "HTTP 500 token=abc123", "тайм-аут"});
            const int st = pick(1, 100);
            if (st <= 5) c.resultStatus = "found";
            if (st > 5 && st <= 8) c.resultStatus = "not_found";
            if (st > 8 && st <= 10) c.resultStatus = "что-то";
            if (e != 2) {
              c.depth = std::vector<int>{10, 30, 50, 100}[static_cast<std::size_t>(pick(0, 3))];
              if (chance(60)) c.url = fmt::format("https://example.ru/{}/{}", kw.id, pick(1, 9));
            }
            c.provider = pickText({"", "xmlriver", "xmlstock"});
            c.durationMs = pick(0, 3000);
            const std::string engine = e == 0 ? "yandex" : e == 1 ? "google" : "frequency";
            stored[{run.id, kw.id, engine}] = c;
            const std::string value = c.value ? std::to_string(*c.value) : "NULL";
            if (e == 2) {
              rows.push_back(
                  {"f", fmt::format("INSERT INTO frequency_results(check_id, keyword_id, "
                                    "frequency, error, result_status, provider, duration_ms) "
                                    "VALUES ('{}', {}, {}, '{}', '{}', '{}', {})",
                                    run.id, kw.id, value, c.error, c.resultStatus, c.provider,
                                    c.durationMs)});
            } else {
              rows.push_back(
                  {"p", fmt::format("INSERT INTO positions(check_id, keyword_id, "
                                    "engine, position, error, result_status, "
                                    "check_depth, url, provider, duration_ms) VALUES "
                                    "('{}', {}, '{}', {}, '{}', '{}', {}, '{}', '{}', "
                                    "{})",
                                    run.id, kw.id, engine, value, c.error, c.resultStatus, *c.depth,
                                    c.url, c.provider, c.durationMs)});
            }
          }
        }
        perRun.push_back(std::move(rows));
      }

      // Carried cells (where the run has no cell of its own, as the engine writes them, and now
      // and then over one) and corrections.
      for (std::size_t ri = firstRun; ri < runs.size(); ++ri) {
        const StoredRun& run = runs[ri];
        // Now and then every cell of a run corrected, which its stored cells then need not be
        // read for.
        const bool correctedWhole = chance(8);
        for (std::size_t i = firstKeyword; i < keywords.size(); ++i) {
          const Keyword& kw = keywords[i];
          for (const char* engine : {"yandex", "google", "frequency"}) {
            const Key key{run.id, kw.id, engine};
            const bool f = std::string(engine) == "frequency";
            if (chance(stored.contains(key) ? 3 : 15)) {
              Cell c;
              c.run = run.id;
              if (chance(80)) c.value = f ? pick(0, 900) : pick(1, 60);
              if (!f) {
                c.depth = 100;
                if (chance(50)) c.url = fmt::format("https://example.ru/carried/{}", kw.id);
              }
              c.provider = pickText({"xmlriver", "xmlstock"});
              c.durationMs = pick(0, 900);
              c.checkedAt = pickText({"2026-02-01T00:00:00Z", "2026-02-03T12:30:00Z"});
              c.carriedFrom =
                  runs[static_cast<std::size_t>(
                           pick(static_cast<int>(firstRun), static_cast<int>(runs.size()) - 1))]
                      .id;
              if (chance(10)) c.resultStatus = "not_found";
              carried[key] = c;
              const std::string value = c.value ? std::to_string(*c.value) : "NULL";
              add(fmt::format("INSERT INTO report_cell_carry(check_id, keyword_id, phrase, "
                              "engine, position, frequency, url, provider, duration_ms, "
                              "result_status, check_depth, source_check_id, checked_at) VALUES "
                              "('{}', {}, '{}', '{}', {}, {}, '{}', '{}', {}, '{}', {}, '{}', "
                              "'{}')",
                              run.id, kw.id, kw.phrase, engine, f ? "NULL" : value,
                              f ? value : "NULL", c.url, c.provider, c.durationMs, c.resultStatus,
                              f ? 0 : 100, c.carriedFrom, c.checkedAt));
            }
            if (correctedWhole || chance(6)) {
              Cell c;
              c.run = run.id;
              if (chance(70)) c.value = f ? pick(0, 900) : pick(1, 60);
              if (chance(15)) c.error = "исправлено с ошибкой";
              c.resultStatus = c.error.empty() ? (c.value ? "found" : "not_found") : "error";
              if (!f) {
                c.depth = 50;
                if (chance(50)) c.url = fmt::format("https://example.ru/fixed/{}", kw.id);
              }
              c.provider = pickText({"", "вручную"});
              c.durationMs = pick(0, 50);
              // The time of the correction, from its revision instant to the nearest
              // millisecond, which may be in the next second or minute (the nanoseconds are
              // kept clear of a half millisecond, which the instant's double arithmetic blurs).
              const int minute = pick(0, 58);
              const int second = pick(0, 59);
              const int milli = pick(0, 999);
              const bool up = chance(50);
              const std::int64_t sub = up ? pick(600000, 999999) : pick(0, 400000);
              const int shown = (minute * 60 + second) * 1000 + milli + (up ? 1 : 0);
              c.checkedAt = fmt::format("2026-02-05T10:{:02d}:{:02d}.{:03d}Z", shown / 60000,
                                        shown / 1000 % 60, shown % 1000);
              const std::int64_t revisionNs =
                  timeNs(fmt::format("2026-02-05T10:{:02d}:{:02d}Z", minute, second)).value() +
                  milli * 1000000LL + sub;
              corrected[key] = c;
              const std::string value = c.value ? std::to_string(*c.value) : "NULL";
              add(fmt::format("INSERT INTO report_cell_overlays(check_id, keyword_id, phrase, "
                              "engine, position, frequency, url, provider, duration_ms, error, "
                              "result_status, check_depth, revision_ns, event_id) VALUES ('{}', "
                              "{}, '{}', '{}', {}, {}, '{}', '{}', {}, '{}', '{}', {}, {}, 'e')",
                              run.id, kw.id, kw.phrase, engine, f ? "NULL" : value,
                              f ? value : "NULL", c.url, c.provider, c.durationMs, c.error,
                              c.resultStatus, f ? 0 : 50, revisionNs));
            }
          }
        }
      }
    }
    if (chance(50)) {
      for (auto& rows : perRun) {
        for (const Row& row : rows)
          add(row.sql);
      }
    } else {
      std::vector<Row> all;
      for (auto& rows : perRun)
        all.insert(all.end(), rows.begin(), rows.end());
      std::shuffle(all.begin(), all.end(), rng);
      for (const Row& row : all)
        add(row.sql);
    }

    // Renames: the old phrase, the time of the change and the runs made before it.
    for (Keyword& kw : keywords) {
      const int renames = chance(25) ? pick(1, 2) : 0;
      for (int i = 0; i < renames; ++i) {
        Revision rev;
        rev.keyword = kw.id;
        rev.oldPhrase = kw.phrase;
        const int day = pick(1, days + 1);
        rev.changedNs = timeNs(fmt::format("2026-03-{:02d}T10:00:00+03:00", day)).value() +
                        (chance(50) ? 0 : 3600000000000LL);
        rev.id = ++lastRevision;
        add(fmt::format("INSERT INTO keyword_phrase_revisions(id, keyword_id, old_phrase, "
                        "changed_at, changed_ns) VALUES ({}, {}, '{}', '2026-03-01T00:00:00Z', {})",
                        rev.id, kw.id, kw.phrase, rev.changedNs));
        for (const StoredRun& run : runs) {
          if (run.project == kw.project && run.ns <= rev.changedNs && !chance(10)) {
            rev.runs.insert(run.id);
            add(fmt::format("INSERT INTO keyword_phrase_revision_checks(revision_id, check_id) "
                            "VALUES ({}, '{}')",
                            rev.id, run.id));
          }
        }
        kw.phrase = kw.phrase + "-" + std::to_string(i + 1);
        add(fmt::format("UPDATE keywords SET phrase = '{}' WHERE id = {}", kw.phrase, kw.id));
        revisions.push_back(rev);
      }
    }
    // The digests of the finalized runs' cells, as their ends write them.
    add("INSERT OR REPLACE INTO run_cell_digests SELECT d.* FROM (" + runDigestsFromCellsSQL() +
        ") d JOIN checks c ON c.id = d.check_id WHERE c.completed_at IS NOT NULL");
    exec(batch + "COMMIT;");
  }

  const StoredRun* runById(const std::string& id) const {
    for (const StoredRun& r : runs) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  static bool newer(const StoredRun& a, const StoredRun& b) {
    return a.ns != b.ns ? a.ns > b.ns : a.id > b.id;
  }

  // The rows of the view at `selected` (empty: the current view) read plainly: for every keyword
  // and column its cells in the finalized, visible runs of the era of its phrase at or before the
  // selected run, newest first; a correction over the stored cell over the carried one.
  std::vector<Expected> plain(const std::string& project, const std::string& selectedId) {
    const StoredRun* selected = nullptr;
    for (const StoredRun& r : runs) {
      if (r.project != project || !r.finalized || !r.visible) continue;
      if (!selectedId.empty() && r.id != selectedId) continue;
      if (selected == nullptr || newer(r, *selected)) selected = &r;
    }
    std::vector<Keyword> order;
    for (const Keyword& kw : keywords) {
      if (kw.project == project) order.push_back(kw);
    }
    std::stable_sort(order.begin(), order.end(), [](const Keyword& a, const Keyword& b) {
      return a.sortOrder != b.sortOrder ? a.sortOrder < b.sortOrder : a.id < b.id;
    });
    std::vector<Expected> out;
    for (const Keyword& kw : order) {
      std::vector<const Revision*> revs;
      for (const Revision& r : revisions) {
        if (r.keyword == kw.id) revs.push_back(&r);
      }
      std::string phrase = kw.phrase;
      const Revision* era = nullptr;
      if (selectedId.empty()) {
        if (!revs.empty()) era = revs.back();
      } else if (selected != nullptr) {
        for (const Revision* r : revs) {
          if (r->runs.contains(selected->id) || r->changedNs > selected->ns) {
            phrase = r->oldPhrase;
            break;
          }
        }
        for (const Revision* r : revs) {
          if (r->changedNs <= selected->ns && !r->runs.contains(selected->id)) era = r;
        }
      }
      Expected e;
      e.phrase = phrase;
      e.active = kw.active;
      auto cells = [&](const std::string& engine) {
        std::vector<std::pair<const StoredRun*, Cell>> found;
        if (selected == nullptr) return found;
        for (const StoredRun& run : runs) {
          if (run.project != project || !run.finalized || !run.visible) continue;
          if (newer(run, *selected)) continue;
          if (era != nullptr && (run.ns < era->changedNs || era->runs.contains(run.id))) continue;
          const Key key{run.id, kw.id, engine};
          if (auto it = corrected.find(key); it != corrected.end()) {
            found.emplace_back(&run, it->second);
          } else if (auto st = stored.find(key); st != stored.end()) {
            found.emplace_back(&run, st->second);
          } else if (auto ca = carried.find(key); ca != carried.end()) {
            found.emplace_back(&run, ca->second);
          }
        }
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return newer(*a.first, *b.first); });
        return found;
      };
      auto status = [](const std::string& engine, const Cell* c) {
        if (c == nullptr) return std::string(model::cellStatus(engine, {}));
        return std::string(model::cellStatus(engine, {.exists = true,
                                                      .value = c->value,
                                                      .error = c->error,
                                                      .storedStatus = c->resultStatus}));
      };
      bool lastTaken = false;
      for (const std::string engine : {"yandex", "google"}) {
        Expected::Search& s = engine == "yandex" ? e.yandex : e.google;
        auto list = cells(engine);
        const Cell* now = list.empty() ? nullptr : &list[0].second;
        const Cell* before = list.size() < 2 ? nullptr : &list[1].second;
        s.status = status(engine, now);
        if (now != nullptr) {
          s.checkId = list[0].first->id;
          s.carriedFrom = now->carriedFrom;
          s.position = now->value;
          s.depth = now->depth;
          s.url = now->url;
          s.error = catalog::sanitizeErrorMessage(now->error);
          s.checkedAt = now->checkedAt;
          // The row's service: Yandex's cell, else Google's; in a chosen run one of that run.
          if (!lastTaken && (selectedId.empty() || s.checkId == selectedId)) {
            lastTaken = true;
            e.lastProvider = now->provider;
            e.lastDurationMs = now->durationMs;
            e.lastError = s.error;
          }
        }
        if (now != nullptr && !now->carriedFrom.empty()) before = nullptr;  // nothing to compare
        s.previousStatus = status(engine, before);
        if (before != nullptr) {
          s.previousCheckId = before->carriedFrom.empty() ? list[1].first->id : before->carriedFrom;
          if (s.previousStatus == "found") s.previousPosition = before->value;
          s.previousDepth = before->depth;
        }
      }
      auto list = cells("frequency");
      const Cell* f = list.empty() ? nullptr : &list[0].second;
      e.frequencyStatus = status("frequency", f);
      if (f != nullptr) {
        e.frequencyCheckId = list[0].first->id;
        e.frequencyCarriedFrom = f->carriedFrom;
        e.frequencyCheckedAt = f->checkedAt;
        e.frequencyError = catalog::sanitizeErrorMessage(f->error);
      }
      if (e.frequencyStatus == "found") e.frequency = f->value;
      out.push_back(e);
    }
    return out;
  }
};

// The latest view shows the latest run's own cells only: a column of an older run is not
// checked there.
Expected nativeOf(Expected e, const std::string& run) {
  for (Expected::Search* s : {&e.yandex, &e.google}) {
    if (s->checkId == run) continue;
    *s = Expected::Search{};
    s->status = s->previousStatus = std::string(model::kStatusNotChecked);
  }
  if (e.frequencyCheckId != run) {
    e.frequencyCheckId = e.frequencyError = e.frequencyCarriedFrom = e.frequencyCheckedAt = "";
    e.frequency.reset();
    e.frequencyStatus = std::string(model::kStatusNotChecked);
  }
  if (e.yandex.checkId.empty() && e.google.checkId.empty()) {
    e.lastProvider = e.lastError = "";
    e.lastDurationMs = 0;
  }
  return e;
}

TEST_F(ReportFoldPropertyTest, FoldEqualsAPlainReadingOverRandomHistories) {
  constexpr int kHistories = 60;
  int compared = 0;
  std::int64_t listSwitched = 0;  // list reads that switched to keyword reads
  ReportReadCounts& counts = reportReadsForTesting();
  counts = {};
  for (int seed = 1; seed <= kHistories; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    rng.seed(static_cast<std::uint32_t>(seed));
    const bool large = seed % 6 == 0;
    build(large);
    if (HasFatalFailure()) return;
    std::map<std::string, std::vector<model::KeywordRow>> current;
    for (const std::string project : {"p", "q", "r"}) {
      SCOPED_TRACE("project " + project);
      // The current view, the latest view, and every run as the chosen one (unfinished, trashed
      // and unknown ones give nothing).
      std::vector<std::string> views{""};
      const StoredRun* latest = nullptr;
      for (const StoredRun& r : runs) {
        if (r.project != project) continue;
        if (r.finalized && r.visible && (latest == nullptr || newer(r, *latest))) latest = &r;
        // The chosen-run views of "p" only, and of a large history a few, for time.
        if (project == "p" && (!large || chance(30))) views.push_back(r.id);
      }
      for (const std::string& view : views) {
        SCOPED_TRACE("view '" + view + "'");
        const StoredRun* run = view.empty() ? nullptr : runById(view);
        auto rows =
            projectKeywordProjection(store(), Context::background(), project, view, 0, false);
        ASSERT_TRUE(rows.has_value()) << rows.error().text();
        if (run != nullptr && (!run->finalized || !run->visible)) {
          // No run is selected: every column empty.
          for (const auto& r : *rows)
            EXPECT_EQ(r.yandex.checkId + r.google.checkId + r.frequency.checkId, "");
          continue;
        }
        const std::vector<Expected> want = plain(project, view);
        ASSERT_EQ(rows->size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          const Expected got = fromRow((*rows)[i]);
          EXPECT_EQ(got, want[i]) << "keyword " << (*rows)[i].id << "\n got: " << describe(got)
                                  << "\nwant: " << describe(want[i]);
          ++compared;
        }
        if (HasFailure()) return;
        if (view.empty()) current[project] = std::move(*rows);
      }
      // The latest view's report is that run's own cells of the same reading.
      auto detail = latestProjectDetail(store(), Context::background(), project);
      ASSERT_TRUE(detail.has_value()) << detail.error().text();
      EXPECT_EQ(detail->selectedCheckId, latest != nullptr ? latest->id : "");
      if (latest != nullptr) {
        const std::vector<Expected> want = plain(project, latest->id);
        ASSERT_EQ(detail->keywords.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          const Expected got = fromRow(detail->keywords[i]);
          const Expected native = nativeOf(want[i], latest->id);
          EXPECT_EQ(got, native) << "latest, keyword " << detail->keywords[i].id
                                 << "\n got: " << describe(got) << "\nwant: " << describe(native);
        }
      }
      if (HasFailure()) return;
    }

    // The project list folds the visible projects in one read: each one's figures are those of
    // its current view's active rows; the trashed ones are not listed.
    const std::int64_t switchedBefore = counts.switchedReads;
    auto list = listProjects(store(), Context::background(), "");
    ASSERT_TRUE(list.has_value()) << list.error().text();
    listSwitched += counts.switchedReads - switchedBefore;
    std::set<std::string> listed;
    for (const model::ProjectSummary& summary : *list) {
      SCOPED_TRACE("listed project " + summary.id);
      listed.insert(summary.id);
      std::vector<model::KeywordRow> active;
      for (const auto& r : current[summary.id]) {
        if (r.active) active.push_back(r);
      }
      const CurrentStats want = currentStatsFromKeywordRows(active);
      EXPECT_TRUE(summary.statsLoaded);
      EXPECT_EQ(summary.top10, want.top10);
      EXPECT_EQ(summary.top30, want.top30);
      EXPECT_EQ(summary.average, want.average);
      EXPECT_EQ(summary.delta, want.delta);
    }
    EXPECT_EQ(listed, (std::set<std::string>{"p", "q", "r"}));
    if (HasFailure()) return;
  }
  // Runs of corrections were read in some column kinds only, the others' columns closed, and
  // stored runs were left unread where their corrections replaced every cell.
  EXPECT_GT(counts.kindsSkipped, 0);
  EXPECT_GT(counts.runsReplaced, 0);
  // Runs mostly closed had only their open cells read, and runs found mostly open after a few
  // of their cells were read whole.
  EXPECT_GT(counts.runsReadByFold, 0);
  EXPECT_GT(counts.runsGivenBack, 0);
  // Runs that checked the same cells as two newer ones read were left unread.
  EXPECT_GT(counts.runsKnownClosed, 0);
  EXPECT_GT(compared, 2500);
  // Both read plans ran, and reads switched from whole runs to keyword reads.
  EXPECT_GT(counts.runsRead, 0);
  EXPECT_GT(counts.keywordsRead, 0);
  EXPECT_GT(counts.switchedReads, 0);
  EXPECT_GT(listSwitched, 0);
  std::printf("compared %d rows; runs read %lld, keywords read %lld, switched reads %lld (%lld "
              "of the list)\n",
              compared, static_cast<long long>(counts.runsRead),
              static_cast<long long>(counts.keywordsRead),
              static_cast<long long>(counts.switchedReads), static_cast<long long>(listSwitched));
}

}  // namespace
}  // namespace talvex::store
