// Memory of the loopback's report answers: GetProject of one large project, called over real HTTP
// on 127.0.0.1 against the App, with the process's resident memory watched around the calls.
//
// The project (by default 100,000 keywords, --keywords K) gets --runs R finished runs (default 1)
// in which every keyword has a Yandex and a Google position with a landing address, written in one
// statement per run and closed through the store. The data directory is a temporary folder under
// the system's temporary directory (--dir chooses another parent).
//
// Measured, each from the resident size just before: the peak of one call answered from the
// records (the program's way: rows written as they are folded), the same for GetLatestProject,
// for GetProjectCheck of the first run and for the window's answer of GetProject (its text,
// without HTTP); the peak of the store's fold with every row dropped as it comes (the floor of
// an answer written from the records); the peak of reading the records as a list of rows (the
// store's report read that other callers get); the peak of the same answer built as a JSON
// tree and dumped (how it was answered once); and the peak of four calls at once; the resident
// size that stays after them; the answer's size. The peak is the kernel's high-water mark
// (VmHWM), reset through /proc/self/clear_refs before each measurement, which starts with the
// allocator's free memory handed back (malloc_trim), so every figure counts the memory a call
// takes afresh. The program fails when a report's call or the window's answer peaks at twice
// the answer or more.
//
// With --imported K, the project is instead an imported one: a data folder of the other program
// holding one project of K keywords (360,000 when K is 0) in --snapshots S files (default 2), each
// shaped like the import benchmark's large file (a frequency, Yandex, Google and Mail column of
// small cells, about 28 MB at 360,000 keywords; with --text-format a file of the old text format
// with a frequency and two positions with landing pages per keyword, about 150 bytes a keyword),
// the positions differing from file to file, is imported through the loopback's
// ImportVantrelFolder. Then GetProject, GetLatestProject, GetProjectCheck of the earlier run and
// ExportReportCSV of the current view are called in turn, twice over, with the peak (as above), the
// seconds (wall and CPU) of each, and their ratio to the largest file (goal: under 4 times the
// file beside the answer itself). With --keep the data directory (the program's --data-dir) and
// the data folder stay, for measuring the program itself over them.
//
// Output: one "name: value unit" line per figure.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/core.h>

#include "app/app.h"
#include "app/dispatch.h"
#include "core/context.h"
#include "core/json.h"
#include "loopback/loopback.h"
#include "model/records.h"
#include "platform/credentials.h"
#include "store/checks.h"
#include "store/db.h"
#include "store/projects.h"
#include "store/store.h"
#include "testkit/vantrel_files.h"

namespace {

namespace fs = std::filesystem;
using talvex::Context;

struct Options {
  int keywords = 100000;
  int runs = 1;
  std::string parent;
  bool imported = false;
  int importedKeywords = 360000;
  int snapshots = 2;
  bool legacy = false;  // the files in the old UTF-16 text format
  bool keep = false;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "answer_memory: %s\n", what.c_str());
  std::exit(1);
}

template <typename T> T must(talvex::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}
void must(const talvex::Status& st, const char* what) {
  if (!st) die(std::string(what) + ": " + st.error().text());
}

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
long statusKB(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Every measurement starts from the same state: the allocator holding no free memory, the
// high-water mark at the present size.
long startMeasuring() {
  ::malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  return statusKB("VmRSS");
}

double mb(long kb) {
  return static_cast<double>(kb) / 1024.0;
}

// POSTs one call on a new connection and reads the whole answer, keeping only its size.
std::size_t call(int port, const std::string& cookie, const std::string& name,
                 const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  const std::string request =
      fmt::format("POST /api/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: talvex_session={}\r\n"
                  "X-Talvex-Preview: 1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n\r\n{}",
                  name, port, cookie, body.size(), body);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    die("send");
  std::size_t total = 0;
  char buf[65536];
  std::string head;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (head.size() < 12) head.append(buf, static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (head.rfind("HTTP/1.1 200", 0) != 0) die("answer: " + head.substr(0, 2000));
  return total;
}

void build(talvex::store::Store& store, int keywords, int runs) {
  talvex::model::ImportedProject project;
  project.id = "big";
  project.name = "Большой проект";
  project.domain = "example.ru";
  project.keywords.reserve(static_cast<std::size_t>(keywords));
  for (int k = 0; k < keywords; ++k)
    project.keywords.push_back({fmt::format("купить пластиковые окна недорого {}", k), true, ""});
  must(talvex::store::upsertImportedProject(store, Context::background(), project), "project");
  for (int r = 0; r < runs; ++r) {
    const std::string run = fmt::format("run-{:04d}", r);
    {
      auto lease = must(store.acquire(Context::background()), "acquire");
      const std::string started = fmt::format("2025-01-{:02d}T09:00:00Z", 1 + r % 28);
      must(talvex::store::execSql(
               lease,
               fmt::format("INSERT INTO checks(id, project_id, status, total_items, started_at) "
                           "VALUES ('{0}', 'big', 'running', {1}, '{2}');"
                           "INSERT INTO positions(check_id, keyword_id, engine, position, url, "
                           "provider, duration_ms, check_depth) SELECT '{0}', id, 'yandex', "
                           "1 + (id + {3}) % 100, 'https://example.ru/catalog/okna/' || id, "
                           "'xmlriver', 120, 100 FROM keywords WHERE project_id = 'big';"
                           "INSERT INTO positions(check_id, keyword_id, engine, position, url, "
                           "provider, duration_ms, check_depth) SELECT '{0}', id, 'google', "
                           "1 + (id + {4}) % 100, 'https://example.ru/catalog/okna/' || id, "
                           "'xmlstock', 140, 100 FROM keywords WHERE project_id = 'big';",
                           run, 2 * keywords, started, r * 7, r * 11)),
           "cells");
    }
    must(talvex::store::completeCheck(store, Context::background(), run, "completed", ""),
         "close run");
  }
}

// One snapshot file of `keywords` keywords with a frequency, Yandex, Google and Mail column of
// small cells (a position or a frequency only); `seed` moves the positions.
std::string largeSnapshotBytes(int keywords, std::uint64_t seed) {
  namespace vantrel = talvex::testkit::vantrel;
  std::mt19937_64 phrases(42);
  std::mt19937_64 rng(seed);
  static const char* const kWords[] = {"купить", "окна",   "пластиковые", "цена",   "Москва",
                                       "двери",  "ремонт", "установка",   "отзывы", "балкон"};
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(keywords));
  for (int k = 0; k < keywords; ++k)
    texts.push_back(std::string(kWords[phrases() % 10]) + " " + std::to_string(k));
  return vantrel::write(vantrel::smallCellsSnapshot(texts, rng)).bytes;
}

// The same in the old text format: a phrase, a frequency, and a Yandex and a Google position
// with a landing page per keyword (about 150 bytes a keyword).
std::string legacySnapshotBytes(int keywords, std::uint64_t seed) {
  namespace vantrel = talvex::testkit::vantrel;
  std::mt19937_64 rng(seed);
  vantrel::LegacySnapshot s;
  for (int page = 0; page < 1000; ++page)
    s.relpages.push_back("https://site.ru/catalog/" + std::to_string(page));
  for (int k = 0; k < keywords; ++k) {
    vantrel::LegacyKeyword kw;
    kw.pairs = {{"w", "купить пластиковые окна " + std::to_string(k)},
                {"f", std::to_string(rng() % 50'000)},
                {"yp", std::to_string(1 + rng() % 100)},
                {"yrp", std::to_string(k % 1000)},
                {"gp", std::to_string(1 + rng() % 100)},
                {"grp", std::to_string((k + 1) % 1000)}};
    s.keywords.push_back(std::move(kw));
  }
  return vantrel::legacyFile(s);
}

// The process's CPU seconds so far (every thread, user and system): a call's own over its answer,
// since the server answers it on threads of this process and nothing else runs meanwhile.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// The seconds `f` takes.
template <typename F> double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int importedMain(const Options& o, const fs::path& dir) {
  const fs::path source = dir / "source";
  const fs::path project = source / "Projects" / "Большой проект";
  fs::create_directories(project);
  std::uintmax_t largest = 0;
  for (int s = 0; s < o.snapshots; ++s) {
    const fs::path file = project / fmt::format("{} съём {}.dat", 1'700'000'000 + s * 86'400, s);
    const std::string bytes = o.legacy ? legacySnapshotBytes(o.importedKeywords, 1000 + s)
                                       : largeSnapshotBytes(o.importedKeywords, 1000 + s);
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    largest = std::max<std::uintmax_t>(largest, bytes.size());
  }
  const fs::path data = dir / "data";
  talvex::platform::MemoryKeySource keys;
  auto app = must(talvex::app::App::openAtDataDirectory(data, keys, {}), "open");
  int port = 0;
  {
    auto probe = must(talvex::app::listenLoopback(0), "port");
    port = probe.port();
  }
  auto prepared =
      must(talvex::app::prepareLocalInterface(*app, port, source.string()), "interface");
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread server([&, c = ctx] {
    (void)talvex::app::serveLocalInterface(*prepared.iface, prepared.listener, c);
  });
  const std::string cookie = prepared.iface->cookie();
  const double importSeconds =
      timed([&] { call(port, cookie, "ImportVantrelFolder", R"({"args":[0]})"); });

  std::string projectId;
  std::vector<std::string> runs;
  {
    auto lease = must(app->store().acquire(Context::background()), "acquire");
    SQLite::Statement q(lease.db(), "SELECT c.project_id, c.id FROM checks c JOIN projects p ON "
                                    "p.id = c.project_id ORDER BY c.started_at, c.id");
    while (q.executeStep()) {
      projectId = q.getColumn(0).getString();
      runs.push_back(q.getColumn(1).getString());
    }
  }
  if (projectId.empty() || runs.size() != static_cast<std::size_t>(o.snapshots))
    die("the import left no project with every run");
  const std::string body = fmt::format(R"({{"args":["{}"]}})", projectId);
  const std::string earlier = runs.size() > 1 ? runs[runs.size() - 2] : runs.back();

  struct Figure {
    const char* name;
    const char* again;  // the name of its second measurement
    std::string operation;
    std::string body;
    double seconds = 0;
    double cpu = 0;
    long peak = 0;
    std::size_t answer = 0;
  };
  std::vector<Figure> figures = {
      {"get_project", "again_get_project", "GetProject", body},
      {"get_latest_project", "again_get_latest_project", "GetLatestProject", body},
      {"get_project_check", "again_get_project_check", "GetProjectCheck",
       fmt::format(R"({{"args":["{}","{}"]}})", projectId, earlier)},
      {"export_report_csv", "again_export_report_csv", "ExportReportCSV",
       fmt::format(R"({{"args":["{}",""]}})", projectId)},
  };
  // Each call is measured twice, the calls in turn: first as the reports after the import (the
  // first of them pays for the allocator's arenas growing again), then as again.
  const std::size_t calls = figures.size();
  for (std::size_t i = 0; i < calls; ++i) {
    figures.push_back(figures[i]);
    figures.back().name = figures[i].again;
  }
  for (auto& f : figures) {
    const long before = startMeasuring();
    const double cpu = cpuSeconds();
    f.seconds = timed([&] { f.answer = call(port, cookie, f.operation, f.body); });
    f.cpu = cpuSeconds() - cpu;
    f.peak = statusKB("VmHWM") - before;
  }
  cancel();
  server.join();
  prepared = {};
  app.reset();

  const double file = static_cast<double>(largest) / (1024.0 * 1024.0);
  fmt::print("imported_keywords: {}\nimported_snapshots: {}\nlargest_file: {:.1f} MB\n",
             o.importedKeywords, o.snapshots, file);
  fmt::print("import_seconds: {:.2f} s\n", importSeconds);
  for (const auto& f : figures) {
    const double answer = static_cast<double>(f.answer) / (1024.0 * 1024.0);
    fmt::print("{}_seconds: {:.2f} s\n{}_cpu_seconds: {:.2f} s\n{}_answer: {:.1f} MB\n{}_peak: "
               "{:.1f} MB ({:.2f} x file beside the answer)\n",
               f.name, f.seconds, f.name, f.cpu, f.name, answer, f.name, mb(f.peak),
               (mb(f.peak) - answer) / file);
  }
  if (o.keep) {
    fmt::print("data_dir: {}\nsource_folder: {}\n", data.string(), source.string());
  }
  return 0;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value of " + a);
      return argv[++i];
    };
    if (a == "--keywords") {
      o.keywords = std::stoi(next());
    } else if (a == "--runs") {
      o.runs = std::stoi(next());
    } else if (a == "--dir") {
      o.parent = next();
    } else if (a == "--imported") {
      o.imported = true;
      const int k = std::stoi(next());
      if (k > 0) o.importedKeywords = k;
    } else if (a == "--text-format") {
      o.legacy = true;
    } else if (a == "--snapshots") {
      o.snapshots = std::max(1, std::stoi(next()));
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      die("unknown option " + a +
          " (--keywords K, --runs R, --dir PARENT, --imported K, --snapshots S, --text-format, "
          "--keep)");
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const fs::path parent = o.parent.empty() ? fs::temp_directory_path() : fs::path(o.parent);
  std::string pattern = (parent / "talvex-answer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp " + pattern);
  const fs::path dir = pattern;
  if (o.imported) {
    const int status = importedMain(o, dir);
    if (!o.keep) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    return status;
  }

  int status = 0;
  {
    talvex::platform::MemoryKeySource keys;
    auto app = must(talvex::app::App::openAtDataDirectory(dir, keys, {}), "open");
    build(app->store(), o.keywords, o.runs);

    int port = 0;
    {
      auto probe = must(talvex::app::listenLoopback(0), "port");
      port = probe.port();
    }
    auto prepared = must(talvex::app::prepareLocalInterface(*app, port, ""), "interface");
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread server([&, c = ctx] {
      (void)talvex::app::serveLocalInterface(*prepared.iface, prepared.listener, c);
    });
    const std::string cookie = prepared.iface->cookie();
    const std::string body = R"({"args":["big"]})";

    // Warm: the database's pages and the allocator's arenas as a running program has them.
    const std::size_t answer = call(port, cookie, "GetProject", body);

    long before = startMeasuring();
    call(port, cookie, "GetProject", body);
    const long onePeak = statusKB("VmHWM") - before;

    // The other two reports of a whole project, and the window's answer of the first.
    before = startMeasuring();
    call(port, cookie, "GetLatestProject", body);
    const long latestPeak = statusKB("VmHWM") - before;

    before = startMeasuring();
    call(port, cookie, "GetProjectCheck", R"({"args":["big","run-0000"]})");
    const long checkPeak = statusKB("VmHWM") - before;

    before = startMeasuring();
    {
      auto text =
          talvex::app::answerAppCallText(*app, "", "GetProject", talvex::Json::array({"big"}));
      if (!text) die("window: " + text.error().text());
    }
    const long windowPeak = statusKB("VmHWM") - before;

    before = startMeasuring();
    {
      auto folded = app->getProjectRows("big", [](talvex::model::KeywordRow&, std::size_t) {});
      if (!folded) die("fold: " + folded.error().text());
    }
    const long foldPeak = statusKB("VmHWM") - before;

    before = startMeasuring();
    {
      auto records = app->getProject("big");
      if (!records) die("records: " + records.error().text());
    }
    const long recordsPeak = statusKB("VmHWM") - before;

    before = startMeasuring();
    {
      auto tree = talvex::app::invoke(*app, "", "GetProject", talvex::Json::array({"big"}));
      if (!tree) die("tree: " + tree.error().text());
      const auto reply = talvex::app::writeAPI(*tree);
      if (reply.body.empty()) die("empty answer");
    }
    const long treePeak = statusKB("VmHWM") - before;

    before = startMeasuring();
    {
      std::vector<std::thread> clients;
      for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] { call(port, cookie, "GetProject", body); });
      for (auto& t : clients)
        t.join();
    }
    const long fourPeak = statusKB("VmHWM") - before;
    const long after = statusKB("VmRSS") - before;

    cancel();
    server.join();

    const double answerMB = static_cast<double>(answer) / (1024.0 * 1024.0);
    fmt::print("keywords: {} \n", o.keywords);
    fmt::print("runs: {} \n", o.runs);
    fmt::print("answer: {:.1f} MB\n", answerMB);
    fmt::print("one call peak: {:.1f} MB ({:.2f} x answer)\n", mb(onePeak), mb(onePeak) / answerMB);
    fmt::print("latest call peak: {:.1f} MB ({:.2f} x answer)\n", mb(latestPeak),
               mb(latestPeak) / answerMB);
    fmt::print("check call peak: {:.1f} MB ({:.2f} x answer)\n", mb(checkPeak),
               mb(checkPeak) / answerMB);
    fmt::print("window answer peak: {:.1f} MB ({:.2f} x answer)\n", mb(windowPeak),
               mb(windowPeak) / answerMB);
    fmt::print("rows folded and dropped peak: {:.1f} MB ({:.2f} x answer)\n", mb(foldPeak),
               mb(foldPeak) / answerMB);
    fmt::print("records alone peak: {:.1f} MB ({:.2f} x answer)\n", mb(recordsPeak),
               mb(recordsPeak) / answerMB);
    fmt::print("json tree peak: {:.1f} MB ({:.2f} x answer)\n", mb(treePeak),
               mb(treePeak) / answerMB);
    fmt::print("four calls peak: {:.1f} MB ({:.2f} x answer)\n", mb(fourPeak),
               mb(fourPeak) / answerMB);
    fmt::print("resident after four: {:.1f} MB\n", mb(after));
    for (long peak : {onePeak, latestPeak, checkPeak, windowPeak})
      if (mb(peak) >= 2 * answerMB) status = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
