// A source check travels as a run package: exported on one database file, applied on another.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/timefmt.h"
#include "model/records.h"
#include "store/carry.h"
#include "store/projects.h"
#include "store/reports.h"
#include "store/source/transport.h"
#include "store/source/writer.h"
#include "store/store.h"
#include "testkit/sha256.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

Context ctx() {
  return Context::background();
}

void addProject(Store& store, const std::string& id) {
  model::ImportedProject p;
  p.id = id;
  p.name = "Проект " + id;
  p.domain = "site.ru";
  p.sourcePath = "/data/Projects/" + id;
  auto st = upsertImportedProject(store, ctx(), p);
  ASSERT_TRUE(st.has_value()) << st.error().text();
}

// Yandex only: the export still writes a Google result per keyword.
model::SourceSnapshot snapshot() {
  model::SourceSnapshot s;
  s.format = "QXv2/2";
  s.activityKnown = true;
  s.keywords = {{"окна", true, ""}, {"двери", true, ""}};
  model::SourceSnapshotColumn c;
  c.tag = "Yand";
  c.name = "Яндекс";
  c.kind = 2;
  c.settings = {{"check_until", "50"}, {"token", "секрет"}};
  model::SourceSnapshotCell a;
  a.position = 4;
  a.url = "https://u:p@site.ru/a#x";
  a.extraString = "служебное";
  model::SourceSnapshotCell b;
  b.position = -1;
  c.cells = {a, b};
  s.columns.push_back(c);
  s.settings = {{"k", "v"}};
  return s;
}

class SourceRunTest : public testkit::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    auto opened = Store::open(dir() / "second.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    second_ = std::move(*opened);
    addProject(store(), "p");
    addProject(*second_, "p");
    addProject(*second_, "q");
    SourceHistoryWriter writer(store());
    SourceSnapshotMetadata m;
    m.projectId = "p";
    m.checkId = "s1";
    m.path = "Проект/s1.dat";
    m.sha256 = testkit::sha256Hex("file");
    m.startedAt = *parseRFC3339("2024-01-01T10:00:00+03:00");
    auto saved = writer.save(ctx(), m, snapshot(), "file");
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }
  void TearDown() override {
    second_.reset();
    StoreTest::TearDown();
  }

  WorkspaceRun exported() {
    WorkspaceRun run;
    run.projectId = "p";
    run.checkId = "s1";
    run.eventId = std::string(24, 'e');
    run.startedAt = "2024-01-01T10:00:00.5+03:00";
    auto source = exportSourceRun(store(), ctx(), run);
    EXPECT_TRUE(source.has_value()) << source.error().text();
    EXPECT_TRUE(source.value_or(false));
    return run;
  }

  std::unique_ptr<Store> second_;
};

TEST_F(SourceRunTest, ExportedOnOneStoreAppliesOnceOnAnother) {
  WorkspaceRun run = exported();
  EXPECT_EQ(run.version, 2);
  ASSERT_TRUE(run.source.has_value());
  EXPECT_EQ(run.source->path, "Проект/s1.dat");
  EXPECT_EQ(run.source->sha256, testkit::sha256Hex("file"));
  EXPECT_GT(run.source->revisionNs, 0);
  ASSERT_EQ(run.results.size(), 6u);
  EXPECT_EQ(run.results[0].engine, "yandex");
  EXPECT_EQ(run.results[0].position, 4);
  EXPECT_EQ(run.results[0].url, "https://site.ru/a");
  EXPECT_EQ(run.results[0].checkDepth, 50);
  EXPECT_EQ(run.results[1].engine, "google");
  EXPECT_EQ(run.results[1].position, std::nullopt);
  EXPECT_EQ(run.results[2].engine, "frequency");
  EXPECT_EQ(run.results[3].phrase, "двери");
  EXPECT_EQ(run.results[3].position, std::nullopt);
  for (const auto& r : run.results)
    EXPECT_EQ(r.provider, "vantrel");

  auto applied = applySourceRun(*second_, ctx(), "runs/p/s1.msgpack", run);
  ASSERT_TRUE(applied.has_value()) << applied.error().text();
  EXPECT_TRUE(*applied);
  auto detail = projectDetailAt(*second_, ctx(), "p", "s1");
  ASSERT_TRUE(detail.has_value()) << detail.error().text();
  ASSERT_EQ(detail->keywords.size(), 2u);
  EXPECT_EQ(detail->keywords[0].yandex.position, 4);
  EXPECT_EQ(detail->keywords[0].yandex.url, "https://site.ru/a");
  ASSERT_EQ(detail->sourceColumns.size(), 1u);
  EXPECT_EQ(detail->sourceColumns[0].settings,
            (std::map<std::string, std::string>{{"check_until", "50"}}));

  auto again = applySourceRun(*second_, ctx(), "runs/p/s1.msgpack", run);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_FALSE(*again);
}

TEST_F(SourceRunTest, RefusedPackagesChangeNothing) {
  WorkspaceRun base = exported();
  struct Case {
    const char* name;
    void (*edit)(WorkspaceRun&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"version", [](WorkspaceRun& r) { r.version = 1; },
       "исходный снимок требует вторую версию протокола"},
      {"no source", [](WorkspaceRun& r) { r.source.reset(); },
       "исходный снимок требует вторую версию протокола"},
      {"time", [](WorkspaceRun& r) { r.startedAt = "01.01.2024"; },
       "некорректная дата исходного съёма"},
      {"payload", [](WorkspaceRun& r) { r.source->typedSnapshotZstd += "x"; },
       "контрольная сумма пакета снимка не совпадает"},
      {"other project's run id",
       [](WorkspaceRun& r) {
         r.projectId = "q";
         r.eventId = std::string(24, 'f');
       },
       "идентификатор снимка принадлежит другому исходному проекту или пути"},
  };
  // The id "s1" belongs to project "p" on the receiver once applied there.
  auto first = applySourceRun(*second_, ctx(), "runs/p/s1.msgpack", base);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceRun run = base;
    run.eventId = std::string(24, 'd');
    c.edit(run);
    auto r = applySourceRun(*second_, ctx(), "runs/x.msgpack", run);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto detail = projectDetailAt(*second_, ctx(), "q", "s1");
  EXPECT_FALSE(detail.has_value());
}

// Past the transport's column limit: the run is refused as one that can never travel, naming its
// file, so that a publication can pass it over and go on.
TEST_F(SourceRunTest, ASnapshotOverTheTransportsLimitIsRefusedAsTooLargeToTravel) {
  model::SourceSnapshot wide = snapshot();
  model::SourceSnapshotColumn extra = wide.columns[0];
  extra.tag = "Extr";
  extra.kind = 0;
  wide.columns.assign(257, extra);
  SourceHistoryWriter writer(store());
  SourceSnapshotMetadata m;
  m.projectId = "p";
  m.checkId = "wide";
  m.path = "Проект/wide.dat";
  m.sha256 = testkit::sha256Hex("wide");
  m.startedAt = *parseRFC3339("2024-01-02T10:00:00+03:00");
  auto saved = writer.save(ctx(), m, wide, "wide");
  ASSERT_TRUE(saved.has_value()) << saved.error().text();

  WorkspaceRun run;
  run.projectId = "p";
  run.checkId = "wide";
  auto source = exportSourceRun(store(), ctx(), run);
  ASSERT_FALSE(source.has_value());
  EXPECT_TRUE(is(source.error(), ErrSourceTooLargeToTravel)) << source.error().text();
  EXPECT_EQ(source.error().text(), "исходный снимок «Проект/wide.dat» не передан на другие "
                                   "устройства: снимок превышает допустимый размер корпуса");
  EXPECT_FALSE(run.source.has_value());
  // The others still go.
  WorkspaceRun other = exported();
  EXPECT_TRUE(other.source.has_value());
}

TEST_F(SourceRunTest, OwnRunIsNotASourceRun) {
  WorkspaceRun run;
  run.projectId = "p";
  run.checkId = "missing";
  auto source = exportSourceRun(store(), ctx(), run);
  ASSERT_TRUE(source.has_value()) << source.error().text();
  EXPECT_FALSE(*source);
  EXPECT_EQ(run.version, 1);
  EXPECT_FALSE(run.source.has_value());
}

}  // namespace
}  // namespace talvex::store
