// Throughput and memory of the full import over a generated data folder of the other program.
//
// The corpus: P projects × S snapshot files × K keywords (by default 20 × 50 × 2,000, about
// 0.7 GB), each file a binary snapshot with a frequency, a Yandex and a Google column whose cells
// carry a position, a URL, a title and a snippet in Russian; consecutive snapshots of a project
// differ in their positions. The environment variables TALVEX_BENCH_IMPORT_PROJECTS,
// TALVEX_BENCH_IMPORT_SNAPSHOTS and TALVEX_BENCH_IMPORT_KEYWORDS change the three numbers (for a
// smaller run). Files are written by 4 threads; a corpus kept by an earlier run (--keep) is used
// again.
//
// Two runs over the same corpus, each in a process of its own (this program started again):
//   ceiling: one thread reads every file, hashes it with SHA-256 and compresses it with
//            Zstandard (the archive's encoder), the least any import has to do;
//   import:  the full import (VantrelFolder::importAll) into a new database, closed at the end.
// Then the import once more over the corpus doubled (twice the snapshots per project, into
// another new database) for its peak memory, and once over the corpus with one large file beside
// the many small ones: a project of TALVEX_BENCH_IMPORT_LARGE keywords (default 360,000; 0 for
// none) in one snapshot with four columns of small cells, a file of about 28 MB: near the most
// keywords of four such columns that the archive's stored form takes (370,000 are refused);
// then the time and peak memory of starting over that database (the store's open with its
// start-up repairs), once with the repairs' results forgotten and once as it is. Last, the peak
// memory of importing one dense binary file (TALVEX_BENCH_IMPORT_DENSE keywords, default 108,700:
// four columns with a value in every cell, the positions with URLs, about 25.7 MB) and one
// text-format file (TALVEX_BENCH_IMPORT_TEXT keywords, default 243,400, about 60 MB), each alone;
// 0 leaves either out. `bench_import --write large|dense|text KEYWORDS FOLDER` writes such a data
// folder, to import through the program itself.
//
// Output: one "name: value unit" line per figure: corpus size and largest file, MB/s of each run
// (and its processor time, all threads, to read the figures of a busy machine) and their ratio
// (goal: the import at least half the ceiling), each run's peak resident memory (goal: a small
// multiple of the largest file, not growing with the corpus), the database size.
//
// Usage: bench_import [--dir FOLDER] [--keep]. FOLDER (default "bench-import" in the current
// folder) holds the corpus and the databases; without --keep both are deleted at the end.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "core/context.h"
#include "importer/plan.h"
#include "importer/run.h"
#include "sourceprofile/compression.h"
#include "store/db.h"
#include "store/export.h"
#include "store/source/transport.h"
#include "store/store.h"
#include "store/sync.h"
#include "testkit/vantrel_files.h"
#include "workspace/codec.h"
#include "workspace/package_file.h"

namespace {

namespace fs = std::filesystem;
namespace vantrel = talvex::testkit::vantrel;
using SteadyClock = std::chrono::steady_clock;

struct Shape {
  int projects = 20;
  int snapshots = 50;
  int keywords = 2000;
};

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

const std::vector<std::string>& words() {
  static const std::vector<std::string> w = {
      "купить",    "окна",     "пластиковые", "цена",    "Москва",   "доставка",    "ремонт",
      "установка", "недорого", "отзывы",      "каталог", "двери",    "балкон",      "остекление",
      "монтаж",    "замер",    "гарантия",    "скидка",  "заказать", "производство"};
  return w;
}

std::string phraseOf(std::mt19937_64& rng, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (!out.empty()) out += ' ';
    out += ::words()[rng() % ::words().size()];
  }
  return out;
}

// One project's keyword rows and the texts of its cells, fixed for all its snapshots.
struct ProjectTexts {
  std::vector<vantrel::KeywordRow> keywords;
  std::vector<std::string> titles;
  std::vector<std::string> snippets;
  std::vector<std::string> urls;
};

ProjectTexts projectTexts(int project, int keywords) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(project) * 7919 + 1);
  ProjectTexts t;
  for (int k = 0; k < keywords; ++k) {
    std::string phrase = phraseOf(rng, 2 + static_cast<int>(rng() % 3)) + " " + std::to_string(k);
    t.keywords.push_back({1, phrase, {0x11, 0x22, 0x33}});
    t.titles.push_back(phraseOf(rng, 6));
    t.snippets.push_back(phraseOf(rng, 14));
    t.urls.push_back(fmt::format("https://site{}.ru/catalog/{}/item-{}", project, rng() % 1000, k));
  }
  return t;
}

std::string snapshotBytes(const ProjectTexts& t, int project, int snapshot) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(project) * 1'000'003 +
                      static_cast<std::uint64_t>(snapshot));
  vantrel::Snapshot s;
  s.subformat = 2;
  s.keywords = t.keywords;
  const std::int64_t checked = 1'700'000'000 + snapshot * 86'400;
  auto engine = [&](const char* tag, std::uint8_t kind) {
    vantrel::Group g;
    g.tag = tag;
    g.name = tag;
    g.title = kind == 2 ? "Яндекс" : "Google";
    g.cells.resize(t.keywords.size());
    for (std::size_t k = 0; k < g.cells.size(); ++k) {
      auto& c = g.cells[k];
      const auto roll = rng() % 10;
      c.position = roll == 0 ? -1 : static_cast<std::int64_t>(1 + rng() % 100);
      c.checkedAt = checked;
      if (c.position > 0) {
        c.url = t.urls[k];
        c.title = t.titles[k];
        c.description = t.snippets[k];
      }
    }
    g.trailer = vantrel::regionProfileBytes(
        2, kind, {kind == 2 ? "213" : "2643", kind == 2 ? "Москва" : "Россия", "site.ru", 0, 100});
    return g;
  };
  vantrel::Group frequency;
  frequency.tag = "YFrq";
  frequency.name = "YFrq";
  frequency.title = "Частотность";
  frequency.cells.resize(t.keywords.size());
  for (auto& c : frequency.cells) {
    c.frequency = static_cast<std::int64_t>(rng() % 50'000);
    c.checkedAt = checked;
  }
  frequency.trailer = vantrel::wordstatProfileBytes(2, {0, "", "213", "Москва"});
  s.groups.push_back(std::move(frequency));
  s.groups.push_back(engine("Yand", 2));
  s.groups.push_back(engine("Goog", 3));
  return vantrel::write(s).bytes;
}

// One snapshot of `keywords` keywords with a frequency, Yandex, Google and Mail column whose
// cells hold a position or a frequency only (about 80 bytes a keyword).
std::string largeSnapshotBytes(int keywords) {
  std::mt19937_64 rng(42);
  std::vector<std::string> phrases;
  phrases.reserve(static_cast<std::size_t>(keywords));
  for (int k = 0; k < keywords; ++k)
    phrases.push_back(phraseOf(rng, 1) + " " + std::to_string(k));
  return vantrel::write(vantrel::smallCellsSnapshot(phrases, rng)).bytes;
}

// One snapshot of `keywords` keywords whose four columns have a value in every cell: a frequency,
// or a position with the moment of its check and the found page's URL (about 240 bytes a
// keyword).
std::string denseSnapshotBytes(int keywords) {
  std::mt19937_64 rng(43);
  vantrel::Snapshot s;
  s.subformat = 2;
  for (int k = 0; k < keywords; ++k)
    s.keywords.push_back({1, phraseOf(rng, 3) + " " + std::to_string(k), {0x11, 0x22, 0x33}});
  for (const char* tag : {"YFrq", "Yand", "Goog", "Mail"}) {
    vantrel::Group g;
    g.tag = tag;
    g.name = tag;
    g.cells.resize(static_cast<std::size_t>(keywords));
    for (std::size_t k = 0; k < g.cells.size(); ++k) {
      auto& c = g.cells[k];
      c.checkedAt = 1'700'000'000 + static_cast<std::int64_t>(rng() % 86'400);
      if (std::string_view(tag) == "YFrq") {
        c.frequency = static_cast<std::int64_t>(rng() % 50'000);
      } else {
        c.position = static_cast<std::int64_t>(1 + rng() % 100);
        c.url = fmt::format("https://site.ru/catalog/{}/item-{}", rng() % 1000, k);
      }
    }
    s.groups.push_back(std::move(g));
  }
  return vantrel::write(s).bytes;
}

// One text-format snapshot of `keywords` keywords with a frequency, a Yandex and a Google
// position, their dates and found pages (about 200 bytes a keyword).
std::string textSnapshotBytes(int keywords) {
  std::mt19937_64 rng(44);
  vantrel::LegacySnapshot s;
  s.settings = {{"YandexRegion", "213"}, {"GoogleRegion", "2643"}};
  s.relpages = {"https://site.ru/"};
  for (int p = 0; p < 1000; ++p)
    s.relpages.push_back(fmt::format("https://site.ru/catalog/{}/", p));
  s.keywords.reserve(static_cast<std::size_t>(keywords));
  for (int k = 0; k < keywords; ++k) {
    s.keywords.push_back({{{"w", phraseOf(rng, 3) + " " + std::to_string(k)},
                           {"f", std::to_string(rng() % 50'000)},
                           {"yp", std::to_string(1 + rng() % 100)},
                           {"yt", "20240115103000"},
                           {"yrp", std::to_string(rng() % 1000)},
                           {"gp", std::to_string(1 + rng() % 100)},
                           {"gt", "20240115104500"},
                           {"grp", std::to_string(rng() % 1000)}}});
  }
  return vantrel::legacyFile(s);
}

// The bytes of a file of one of the large shapes: "large", "dense" or "text".
std::string shapedSnapshotBytes(std::string_view shape, int keywords) {
  if (shape == "dense") return denseSnapshotBytes(keywords);
  if (shape == "text") return textSnapshotBytes(keywords);
  return largeSnapshotBytes(keywords);
}

fs::path snapshotPath(const fs::path& corpus, int project, int snapshot) {
  return corpus / "Projects" / fmt::format("Проект {:02}", project) /
         fmt::format("{} съём {}.dat", 1'700'000'000 + snapshot * 86'400, snapshot);
}

// Writes the files of snapshots [from, to) of every project that are not there yet.
void generate(const fs::path& corpus, const Shape& shape, int from, int to) {
  std::atomic<int> next{0};
  auto work = [&] {
    for (int p = next++; p < shape.projects; p = next++) {
      const ProjectTexts texts = projectTexts(p, shape.keywords);
      fs::create_directories(snapshotPath(corpus, p, 0).parent_path());
      for (int s = from; s < to; ++s) {
        const fs::path file = snapshotPath(corpus, p, s);
        if (fs::exists(file)) continue;
        const std::string bytes = snapshotBytes(texts, p, s);
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back(work);
  for (auto& t : threads)
    t.join();
}

// The files below `from` also below `to`, as hard links where the file system allows.
void linkTree(const fs::path& from, const fs::path& to) {
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(target);
    } else if (!fs::exists(target)) {
      std::error_code ec;
      fs::create_hard_link(e.path(), target, ec);
      if (ec) fs::copy_file(e.path(), target);
    }
  }
}

struct CorpusSize {
  std::uint64_t bytes = 0;
  std::uint64_t largest = 0;
  std::size_t files = 0;
};

CorpusSize measure(const fs::path& corpus) {
  CorpusSize c;
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    if (!e.is_regular_file()) continue;
    c.bytes += e.file_size();
    c.largest = std::max<std::uint64_t>(c.largest, e.file_size());
    ++c.files;
  }
  return c;
}

double mb(std::uint64_t bytes) {
  return static_cast<double>(bytes) / 1e6;
}

// ---- the child runs ----

int runCeiling(const fs::path& corpus) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(corpus))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  const auto start = SteadyClock::now();
  std::uint64_t bytes = 0;
  std::uint64_t packed = 0;
  unsigned digestBits = 0;
  std::string data;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    digestBits ^= digest[0];
    packed += talvex::sourceprofile::compressSource(data).size();
    bytes += data.size();
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  fmt::print("seconds: {:.3f}\nbytes: {}\ncompressed: {}\ndigest_bits: {}\n", seconds, bytes,
             packed, digestBits);
  return 0;
}

// The import's output when it fails, so that a refused file is reported with its text.
int runImport(const fs::path& corpus, const fs::path& db) {
  fs::remove(db);
  fs::remove(db.string() + "-wal");
  fs::remove(db.string() + "-shm");
  auto store = talvex::store::Store::open(db);
  if (!store) {
    fmt::print(stderr, "open: {}\n", store.error().text());
    return 1;
  }
  talvex::importer::FullImportReport report;
  const auto start = SteadyClock::now();
  // The moment each phase began, for the split of the time.
  std::vector<std::pair<std::string, SteadyClock::time_point>> phases;
  talvex::importer::FullImportOptions options;
  options.progress = [&](const talvex::importer::ImportProgress& p) {
    if (phases.empty() || phases.back().first != p.phase)
      phases.emplace_back(p.phase, SteadyClock::now());
  };
  auto st = talvex::importer::VantrelFolder{}.importAll(talvex::Context::background(),
                                                        corpus.string(), **store, options, report);
  const auto imported = SteadyClock::now();
  (void)(*store)->close();
  store->reset();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  if (!st) {
    fmt::print("error: {}\n", st.error().text());
    fmt::print(stderr, "import: {}\n", st.error().text());
    return 1;
  }
  std::uint64_t size = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto n = fs::file_size(db.string() + suffix, ec);
    if (!ec) size += n;
  }
  fmt::print("seconds: {:.3f}\nbytes: {}\nsnapshots: {}\ndatabase: {}\n", seconds, report.rawBytes,
             report.snapshotCount, size);
  // Planning and merging the projects end at the first project and snapshot progress.
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const auto end = i + 1 < phases.size() ? phases[i + 1].second : imported;
    fmt::print("phase_{}: {:.3f}\n", phases[i].first,
               std::chrono::duration<double>(end - phases[i].second).count());
  }
  fmt::print("phase_close: {:.3f}\n",
             std::chrono::duration<double>(SteadyClock::now() - imported).count());
  return 0;
}

// A start of the program over the database: the store's open, with its start-up repairs. With
// `forget`, first the repairs' state of a database made before them: no recovered check
// settings, every imported region awaiting review.
// One device's publication of every imported run, as a sync folder takes them: each run
// exported and encoded as its package, the packages written beside the database.
// `whole`: as the export was before it streamed (the stored snapshot decoded whole, every result
// held, the payload packed whole), for the figure to compare with.
int runExportRuns(const fs::path& db, bool whole) {
  auto store = talvex::store::Store::open(db);
  if (!store) {
    fmt::print("error: {}\n", store.error().text());
    return 1;
  }
  const auto ctx = talvex::Context::background();
  const auto start = SteadyClock::now();
  auto ids = talvex::store::finalizedCheckIDs(**store, ctx);
  if (!ids) return 1;
  const fs::path folder = db.string() + ".runs";
  fs::create_directories(folder);
  std::size_t n = 0;
  for (const std::string& id : *ids) {
    if (whole) {
      talvex::store::detail::setWholeSourceExportForTesting(true);
      auto held = talvex::store::exportRun(**store, ctx, id, fmt::format("{:024}", n), "bench");
      if (!held) {
        fmt::print("error: {}\n", held.error().text());
        continue;
      }
      auto payload = talvex::workspace::encodeWorkspaceRun(*held);
      if (!payload) return 1;
      if (!talvex::workspace::writePackage(folder / fmt::format("{}.run", n++),
                                           talvex::workspace::kRunMagic, *payload))
        return 1;
      continue;
    }
    // As the publication writes it: the results made as the package is written.
    auto run =
        talvex::store::exportRunStreamed(**store, ctx, id, fmt::format("{:024}", n), "bench");
    if (!run) {
      fmt::print("error: {}\n", run.error().text());
      continue;
    }
    auto written = talvex::workspace::writePackageInPieces(
        folder / fmt::format("{}.run", n++), talvex::workspace::kRunMagic, [&](const auto& take) {
          return talvex::workspace::encodeWorkspaceRunInPieces(run->run, run->results, take);
        });
    if (!written) {
      fmt::print("error: {}\n", written.error().text());
      return 1;
    }
  }
  fmt::print("seconds: {:.3f}\nruns: {}\n",
             std::chrono::duration<double>(SteadyClock::now() - start).count(), n);
  return 0;
}

// The other device's applying of them over a database of its own that holds the projects.
int runApplyRuns(const fs::path& db, const fs::path& target) {
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(target.string() + suffix);
  auto source = talvex::store::Store::open(db);
  auto store = talvex::store::Store::open(target);
  if (!source || !store) return 1;
  const auto ctx = talvex::Context::background();
  auto projects = talvex::store::exportProjects(**source, ctx);
  if (!projects) return 1;
  std::size_t i = 0;
  for (auto& project : *projects) {
    talvex::store::WorkspaceProject package;
    package.eventId = fmt::format("p{:023}", i++);
    package.deviceId = "bench";
    package.createdAt = "2026-12-01T10:00:00Z";
    package.project = std::move(project);
    if (!talvex::store::applyWorkspaceProject(**store, ctx, "p", package)) return 1;
  }
  projects->clear();
  source->reset();
  const auto start = SteadyClock::now();
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(db.string() + ".runs")) {
    // As the sync folder's apply reads it: decompressed as it is decoded.
    auto package = talvex::workspace::PackageReader::open(entry.path());
    if (!package) return 1;
    auto run = talvex::workspace::decodeWorkspaceRunInPieces([&] { return (*package)->next(); });
    package->reset();
    if (!run) return 1;
    auto applied = talvex::store::applyWorkspaceRun(**store, ctx, entry.path().string(), *run);
    if (!applied) {
      fmt::print("error: {}\n", applied.error().text());
      return 1;
    }
    ++n;
  }
  fmt::print("seconds: {:.3f}\nruns: {}\n",
             std::chrono::duration<double>(SteadyClock::now() - start).count(), n);
  return 0;
}

int runOpen(const fs::path& db, bool forget) {
  const auto start = SteadyClock::now();
  auto store = talvex::store::Store::open(db);
  if (!store) {
    fmt::print("error: {}\n", store.error().text());
    return 1;
  }
  if (forget) {
    auto lease = (*store)->acquire(talvex::Context::background());
    if (!lease) return 1;
    auto st = talvex::store::execSql(
        *lease,
        "DELETE FROM project_check_settings; DELETE FROM source_repairs_tried; UPDATE projects "
        "SET region_needs_review = 1 WHERE source_path <> ''");
    if (!st) {
      fmt::print("error: {}\n", st.error().text());
      return 1;
    }
  }
  (void)(*store)->close();
  store->reset();
  fmt::print("seconds: {:.3f}\n",
             std::chrono::duration<double>(SteadyClock::now() - start).count());
  return 0;
}

// A data folder at `folder` with one project of one file of the shape, for a run of the program
// itself over it.
int writeShaped(std::string_view shape, int keywords, const fs::path& folder) {
  if (keywords < 1 || (shape != "large" && shape != "dense" && shape != "text")) {
    fmt::print(stderr, "usage: bench_import --write large|dense|text KEYWORDS FOLDER\n");
    return 2;
  }
  const fs::path file = folder / "Projects" / "Большой проект" / "1700000000 съём.dat";
  fs::create_directories(file.parent_path());
  const std::string bytes = shapedSnapshotBytes(shape, keywords);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fmt::print("{}: {:.2f} MB\n", file.string(), mb(bytes.size()));
  return out ? 0 : 1;
}

// ---- the parent ----

struct ChildResult {
  bool ok = false;
  std::string error;  // the import's error text when it failed
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t database = 0;
  std::uint64_t snapshots = 0;
  double peakMiB = 0;
  double cpuSeconds = 0;  // user and system time of all its threads
};

ChildResult runChild(const std::vector<std::string>& args) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  ChildResult r;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  r.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  auto value = [&](std::string_view key) -> std::string {
    const std::string prefix = std::string(key) + ": ";
    const auto at = out.find(prefix);
    if (at == std::string::npos) return "0";
    return out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
  };
  if (const auto at = out.find("error: "); at != std::string::npos)
    r.error = out.substr(at + 7, out.find('\n', at) - at - 7);
  r.seconds = std::stod(value("seconds"));
  r.bytes = std::stoull(value("bytes"));
  r.database = std::stoull(value("database"));
  r.snapshots = std::stoull(value("snapshots"));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() == 3 && args[1] == "--ceiling") return runCeiling(args[2]);
  if (args.size() == 4 && args[1] == "--import") return runImport(args[2], args[3]);
  if (args.size() == 5 && args[1] == "--write")
    return writeShaped(args[2], std::atoi(args[3].c_str()), args[4]);
  if (args.size() == 3 && args[1] == "--export-runs") return runExportRuns(args[2], false);
  if (args.size() == 3 && args[1] == "--export-runs-whole") return runExportRuns(args[2], true);
  if (args.size() == 4 && args[1] == "--apply-runs") return runApplyRuns(args[2], args[3]);
  if (args.size() == 3 && (args[1] == "--open" || args[1] == "--forget"))
    return runOpen(args[2], args[1] == "--forget");

  fs::path dir = "bench-import";
  bool keep = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--dir" && i + 1 < args.size()) {
      dir = args[++i];
    } else if (args[i] == "--keep") {
      keep = true;
    } else {
      fmt::print(stderr, "usage: bench_import [--dir FOLDER] [--keep]\n");
      return 2;
    }
  }
  Shape shape;
  shape.projects = envInt("TALVEX_BENCH_IMPORT_PROJECTS", shape.projects);
  shape.snapshots = envInt("TALVEX_BENCH_IMPORT_SNAPSHOTS", shape.snapshots);
  shape.keywords = envInt("TALVEX_BENCH_IMPORT_KEYWORDS", shape.keywords);
  dir = fs::absolute(dir);
  const fs::path corpus = dir / fmt::format("corpus-{}x{}", shape.projects, shape.keywords);
  const fs::path single = corpus / "single";
  const fs::path doubled = corpus / "doubled";

  // The doubled corpus holds the single one's files and as many again, as hard links where the
  // file system allows, so the single files are written once.
  auto started = SteadyClock::now();
  generate(single, shape, 0, shape.snapshots);
  linkTree(single, doubled);
  generate(doubled, shape, 0, 2 * shape.snapshots);
  const double generation = std::chrono::duration<double>(SteadyClock::now() - started).count();
  const CorpusSize size = measure(single);
  fmt::print("corpus_projects: {}\ncorpus_snapshots: {}\ncorpus_keywords: {}\n", shape.projects,
             size.files, shape.keywords);
  fmt::print("corpus_size: {:.1f} MB\nlargest_file: {:.2f} MB\ngeneration: {:.1f} s\n",
             mb(size.bytes), mb(size.largest), generation);

  const ChildResult ceiling = runChild({args[0], "--ceiling", single.string()});
  if (!ceiling.ok) {
    fmt::print(stderr, "the ceiling run failed\n");
    return 1;
  }
  const double ceilingRate = mb(ceiling.bytes) / ceiling.seconds;
  fmt::print("ceiling_rate: {:.1f} MB/s\nceiling_seconds: {:.2f} s\nceiling_cpu: {:.2f} s\n"
             "ceiling_peak_memory: {:.1f} MiB\n",
             ceilingRate, ceiling.seconds, ceiling.cpuSeconds, ceiling.peakMiB);

  const fs::path db = dir / "import.db";
  const ChildResult import = runChild({args[0], "--import", single.string(), db.string()});
  if (!import.ok || import.snapshots != size.files) {
    fmt::print(stderr, "the import run failed\n");
    return 1;
  }
  const double importRate = mb(size.bytes) / import.seconds;
  fmt::print("import_rate: {:.1f} MB/s\nimport_seconds: {:.2f} s\nimport_cpu: {:.2f} s\n"
             "import_peak_memory: {:.1f} MiB\ndatabase_size: {:.1f} MB\n",
             importRate, import.seconds, import.cpuSeconds, import.peakMiB, mb(import.database));
  fmt::print("import_to_ceiling: {:.2f}\n", importRate / ceilingRate);
  fmt::print("import_peak_per_largest_file: {:.1f}\n",
             import.peakMiB * 1024.0 * 1024.0 / static_cast<double>(size.largest));

  fs::remove(db);
  const ChildResult twice = runChild({args[0], "--import", doubled.string(), db.string()});
  if (!twice.ok || twice.snapshots != 2 * size.files) {
    fmt::print(stderr, "the doubled import run failed\n");
    return 1;
  }
  fmt::print("doubled_import_rate: {:.1f} MB/s\ndoubled_import_peak_memory: {:.1f} MiB\n"
             "doubled_database_size: {:.1f} MB\n",
             2 * mb(size.bytes) / twice.seconds, twice.peakMiB, mb(twice.database));
  fmt::print("peak_memory_growth: {:.2f}\n", twice.peakMiB / import.peakMiB);

  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(db.string() + suffix);

  const int largeKeywords = envInt("TALVEX_BENCH_IMPORT_LARGE", 360'000);
  const char* largeSetting = std::getenv("TALVEX_BENCH_IMPORT_LARGE");
  if (largeSetting == nullptr || std::string_view(largeSetting) != "0") {
    // The single corpus again, as hard links, with one large project beside it.
    const fs::path large = corpus / fmt::format("large-{}", largeKeywords);
    linkTree(single, large);
    const fs::path largeFile = large / "Projects" / "Большой проект" / "1700000000 съём.dat";
    if (!fs::exists(largeFile)) {
      fs::create_directories(largeFile.parent_path());
      const std::string bytes = largeSnapshotBytes(largeKeywords);
      std::ofstream out(largeFile, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const auto largeSize = fs::file_size(largeFile);
    fmt::print("large_file_keywords: {}\nlarge_file: {:.2f} MB\n", largeKeywords, mb(largeSize));
    const ChildResult withLarge = runChild({args[0], "--import", large.string(), db.string()});
    if (!withLarge.error.empty()) fmt::print("large_import_refused: {}\n", withLarge.error);
    fmt::print("large_import_peak_memory: {:.1f} MiB\nlarge_import_peak_per_large_file: {:.1f}\n",
               withLarge.peakMiB,
               withLarge.peakMiB * 1024.0 * 1024.0 / static_cast<double>(largeSize));
    // Its runs published to a sync folder, and applied by the other device.
    fs::remove_all(db.string() + ".runs");
    // The same first as the export was before it streamed.
    const ChildResult exportedWhole = runChild({args[0], "--export-runs-whole", db.string()});
    fmt::print("large_whole_export_seconds: {:.2f} s\nlarge_whole_export_peak_memory: {:.1f} MiB\n"
               "large_whole_export_peak_per_large_file: {:.1f}\n",
               exportedWhole.seconds, exportedWhole.peakMiB,
               exportedWhole.peakMiB * 1024.0 * 1024.0 / static_cast<double>(largeSize));
    fs::remove_all(db.string() + ".runs");
    const ChildResult exported = runChild({args[0], "--export-runs", db.string()});
    if (!exported.error.empty()) fmt::print("large_export_refused: {}\n", exported.error);
    fmt::print("large_export_seconds: {:.2f} s\nlarge_export_peak_memory: {:.1f} MiB\n"
               "large_export_peak_per_large_file: {:.1f}\n",
               exported.seconds, exported.peakMiB,
               exported.peakMiB * 1024.0 * 1024.0 / static_cast<double>(largeSize));
    const fs::path other = db.string() + ".other";
    const ChildResult applied = runChild({args[0], "--apply-runs", db.string(), other.string()});
    if (!applied.error.empty()) fmt::print("large_apply_refused: {}\n", applied.error);
    fmt::print("large_apply_seconds: {:.2f} s\nlarge_apply_peak_memory: {:.1f} MiB\n"
               "large_apply_peak_per_large_file: {:.1f}\n",
               applied.seconds, applied.peakMiB,
               applied.peakMiB * 1024.0 * 1024.0 / static_cast<double>(largeSize));
    fs::remove_all(db.string() + ".runs");
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::remove(other.string() + suffix);
    // Starts over it: the first as after an update from a version without the repairs' results,
    // then an ordinary one.
    if (runChild({args[0], "--forget", db.string()}).ok) {
      for (const char* which : {"first", "next"}) {
        const ChildResult opened = runChild({args[0], "--open", db.string()});
        fmt::print("large_{}_start_seconds: {:.2f} s\nlarge_{}_start_peak_memory: {:.1f} MiB\n",
                   which, opened.seconds, which, opened.peakMiB);
      }
    }
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::remove(db.string() + suffix);
  }
  // Each of the two other large shapes alone in a data folder of its own: a binary file whose
  // every cell has a value (positions with their URLs) and a text-format file.
  for (const auto& [shape, variable, fallback] :
       {std::tuple<const char*, const char*, int>{"dense", "TALVEX_BENCH_IMPORT_DENSE", 108'700},
        std::tuple<const char*, const char*, int>{"text", "TALVEX_BENCH_IMPORT_TEXT", 243'400}}) {
    const char* setting = std::getenv(variable);
    if (setting != nullptr && std::string_view(setting) == "0") continue;
    const int keywords = envInt(variable, fallback);
    const fs::path folder = corpus / fmt::format("{}-{}", shape, keywords);
    const fs::path file = folder / "Projects" / "Большой проект" / "1700000000 съём.dat";
    if (!fs::exists(file) && writeShaped(shape, keywords, folder) != 0) return 1;
    const auto size = fs::file_size(file);
    const ChildResult run = runChild({args[0], "--import", folder.string(), db.string()});
    if (!run.error.empty()) fmt::print("{}_import_refused: {}\n", shape, run.error);
    fmt::print("{}_import_peak_memory: {:.1f} MiB\n{}_import_peak_per_file: {:.1f}\n", shape,
               run.peakMiB, shape, run.peakMiB * 1024.0 * 1024.0 / static_cast<double>(size));
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::remove(db.string() + suffix);
  }
  if (!keep) fs::remove_all(corpus);
  return 0;
}
