// Project-tree writes and the start-up migration over trees of realistic size.
//
// Two measurements, each on a fresh database in a temporary folder under TMPDIR (/tmp when unset;
// --dir chooses another parent):
//  - rename over a trashed batch: the tree Root/Big/{--folders folders}/{--projects projects},
//    `archiveFolder(Big)`, then `renameFolder(Root, …)`, which rewrites the path of every node
//    below Root, the trashed ones included. Goal: the rename under 1 s with 3,000 projects.
//  - the start: --start-projects projects (20,000 by default) at the root, each with its node, and
//    `Store::open` timed over that file, migrations included.
// Projects and their nodes are written with plain SQL in one transaction (the writers' own path is
// not what is measured); folders, the archive and the rename go through the store's operations.
// Every figure is the best of --repeat runs (default 1: the slow forms take minutes).
//
// Output: one "name: value unit" line per figure; exit status 1 when an operation fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <unistd.h>

#include <fmt/core.h>

#include "core/context.h"
#include "store/db.h"
#include "store/folder_trash.h"
#include "store/folders.h"
#include "store/store.h"
#include "store_bench.h"

namespace {

namespace fs = std::filesystem;
using talvex::Context;
using talvex::bench::die;
using talvex::bench::gMadeDir;
using talvex::bench::msSince;
using talvex::bench::must;
using talvex::bench::SteadyClock;
using namespace std::chrono_literals;

struct Options {
  int folders = 50;
  int projects = 3000;
  int startProjects = 20000;
  int repeat = 1;
  std::string parent;
};

// A long deadline, so that the slow form is measured rather than cut off.
Context patient() {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 3600s);
  (void)cancel;
  return ctx;
}

// `count` projects with their nodes; project i goes under parents[i % parents.size()] (the root
// when the list is empty), its node path below that parent's path.
void insertProjects(talvex::store::Store& store, int count,
                    const std::vector<std::pair<std::string, std::string>>& parents) {
  auto lease = must(store.acquire(Context::background()), "acquire");
  must(talvex::store::execSql(lease, "BEGIN IMMEDIATE"), "begin");
  auto st = talvex::store::attempt(lease.ctx(), [&] {
    SQLite::Statement project(lease.db(), "INSERT INTO projects(id, name, domain, parent_id, "
                                          "sort_order) VALUES (?, ?, 'example.ru', ?, ?)");
    SQLite::Statement node(lease.db(), "INSERT INTO tree_nodes(id, parent_id, sort_order, name, "
                                       "path, project_id) VALUES (?, ?, ?, ?, ?, ?)");
    for (int i = 0; i < count; ++i) {
      const std::string id = fmt::format("manual-{:024d}", i);
      const std::string name = fmt::format("Проект {}", i);
      std::string parentId;
      std::string path = name;
      if (!parents.empty()) {
        const auto& p = parents[static_cast<std::size_t>(i) % parents.size()];
        parentId = p.first;
        path = p.second + "/" + name;
      }
      project.reset();
      project.bind(1, id);
      project.bind(2, name);
      project.bind(3, parentId);
      project.bind(4, i);
      project.exec();
      node.reset();
      node.bind(1, "project-" + id);
      node.bind(2, parentId);
      node.bind(3, i);
      node.bind(4, name);
      node.bind(5, path);
      node.bind(6, id);
      node.exec();
    }
  });
  must(st, "insert projects");
  must(talvex::store::execSql(lease, "COMMIT"), "commit");
}

fs::path freshDir(const std::string& parent, const char* what) {
  std::string pattern = parent + "/talvex-bench-tree-" + what + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary folder under " + parent);
  return pattern;
}

struct RenameFigures {
  double archiveMs = 0;
  double renameMs = 0;
};

RenameFigures renameOverBatch(const std::string& parent, const Options& o) {
  const fs::path dir = freshDir(parent, "rename");
  gMadeDir = dir;
  RenameFigures out;
  {
    auto store = must(talvex::store::Store::open(dir / "talvex.db"), "open");
    auto root =
        must(talvex::store::createFolder(*store, Context::background(), "", "Root"), "create Root");
    auto big = must(talvex::store::createFolder(*store, Context::background(), root.id, "Big"),
                    "create Big");
    std::vector<std::pair<std::string, std::string>> folders;
    for (int f = 0; f < o.folders; ++f) {
      auto made = must(talvex::store::createFolder(*store, Context::background(), big.id,
                                                   fmt::format("Папка {}", f)),
                       "create a folder");
      folders.emplace_back(made.id, made.path);
    }
    insertProjects(*store, o.projects, folders);

    auto t0 = SteadyClock::now();
    auto trashed = must(talvex::store::archiveFolder(*store, patient(), big.id), "archiveFolder");
    out.archiveMs = msSince(t0);
    if (trashed.projectCount != o.projects) die("the batch holds the wrong number of projects");

    out.renameMs = 1e300;
    for (int i = 0; i < o.repeat; ++i) {
      t0 = SteadyClock::now();
      must(talvex::store::renameFolder(*store, patient(), root.id, fmt::format("Root {}", i)),
           "renameFolder");
      out.renameMs = std::min(out.renameMs, msSince(t0));
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  gMadeDir.clear();
  return out;
}

double startWithProjects(const std::string& parent, const Options& o) {
  const fs::path dir = freshDir(parent, "start");
  gMadeDir = dir;
  const fs::path file = dir / "talvex.db";
  {
    auto store = must(talvex::store::Store::open(file), "open");
    insertProjects(*store, o.startProjects, {});
  }
  double best = 1e300;
  for (int i = 0; i < o.repeat; ++i) {
    auto t0 = SteadyClock::now();
    auto store = must(talvex::store::Store::open(file), "open again");
    best = std::min(best, msSince(t0));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  gMadeDir.clear();
  return best;
}

Options parse(int argc, char** argv) {
  Options o;
  auto number = [&](int& i, int& out, int least) {
    if (i + 1 >= argc) die("a number is missing");
    out = std::atoi(argv[++i]);
    if (out < least) die(fmt::format("{} needs at least {}", argv[i - 1], least));
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--folders") {
      number(i, o.folders, 1);
    } else if (a == "--projects") {
      number(i, o.projects, 1);
    } else if (a == "--start-projects") {
      number(i, o.startProjects, 1);
    } else if (a == "--repeat") {
      number(i, o.repeat, 1);
    } else if (a == "--dir" && i + 1 < argc) {
      o.parent = argv[++i];
    } else {
      die("usage: bench_tree [--folders N] [--projects N] [--start-projects N] [--repeat N] "
          "[--dir PARENT]");
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  talvex::bench::gName = "bench_tree";
  const Options o = parse(argc, argv);
  const std::string parent = o.parent.empty() ? fs::temp_directory_path().string() : o.parent;

  fmt::print("rename_tree: Root/Big/{} folders/{} projects\n", o.folders, o.projects);
  std::fflush(stdout);
  const RenameFigures rename = renameOverBatch(parent, o);
  fmt::print("archive_big: {:.1f} ms\n", rename.archiveMs);
  fmt::print("rename_root_over_batch: {:.1f} ms\n", rename.renameMs);
  fmt::print("goal_rename: {} (under 1 s)\n", rename.renameMs < 1000 ? "met" : "missed");
  std::fflush(stdout);

  const double startMs = startWithProjects(parent, o);
  fmt::print("start_projects: {}\n", o.startProjects);
  fmt::print("open_with_projects: {:.1f} ms\n", startMs);
  return 0;
}
