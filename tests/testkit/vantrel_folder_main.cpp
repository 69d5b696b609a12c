// talvex_vantrel_folder: writes a generated data folder of the other program, for the browser
// tests that import one through the page.
//
//   talvex_vantrel_folder <folder> <projects> <snapshots per project> <keywords per project>
//
// The folder gets "Projects/Сайты/<domain>/" for every project but the last, which lies directly
// in "Projects/"; each project holds its snapshot files, one a day, the newest with a label. The
// positions drift from one snapshot to the next (some not found), so the reports, their history
// and the charts have something to show. Nothing is random: the same arguments give the same
// files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/vantrel_files.h"

namespace {

namespace fs = std::filesystem;
namespace vantrel = talvex::testkit::vantrel;

const char* const kWords[] = {"купить", "окна", "двери",  "цена",   "москва",   "доставка",
                              "ремонт", "пвх",  "монтаж", "отзывы", "заказать", "недорого"};
const char* const kDomains[] = {"okna-msk.ru",   "dveri-spb.ru", "remont-pro.ru", "stroy-dom.ru",
                                "sad-ogorod.ru", "avto-zap.ru",  "mebel-city.ru", "santeh.ru"};

std::string phrase(int project, int keyword) {
  const int n = sizeof kWords / sizeof kWords[0];
  std::string out = kWords[(keyword + project) % n];
  out += ' ';
  out += kWords[(keyword * 5 + 3) % n];
  if (keyword >= n) out += " " + std::to_string(keyword);
  return out;
}

vantrel::Group engineGroup(const char* tag, std::uint8_t kind, int keywords, int snapshot,
                           std::int64_t checked, const std::string& domain) {
  vantrel::Group g;
  g.tag = tag;
  g.name = tag;
  g.title = kind == 2 ? "Яндекс" : "Google";
  g.cells.resize(static_cast<std::size_t>(keywords));
  for (int k = 0; k < keywords; ++k) {
    auto& c = g.cells[static_cast<std::size_t>(k)];
    const int base = (k * 7 + kind * 11) % 60 + 1;
    const int drift = (snapshot * (k % 5 + 1)) % 9 - 4;
    c.position = (k + snapshot) % 13 == 0 ? -1 : std::max(1, base - snapshot + drift);
    c.checkedAt = checked;
    if (c.position > 0) c.url = "https://" + domain + "/catalog/" + std::to_string(k);
  }
  g.trailer = vantrel::regionProfileBytes(
      2, kind, {kind == 2 ? "213" : "2643", kind == 2 ? "Москва" : "Россия", domain, 0, 100});
  return g;
}

std::string snapshotBytes(int project, int snapshot, int keywords, std::int64_t checked,
                          const std::string& domain) {
  vantrel::Snapshot s;
  s.subformat = 2;
  for (int k = 0; k < keywords; ++k)
    s.keywords.push_back({1, phrase(project, k), {0x11, 0x22, 0x33}});
  vantrel::Group frequency;
  frequency.tag = "YFrq";
  frequency.name = "YFrq";
  frequency.title = "Частотность";
  frequency.cells.resize(static_cast<std::size_t>(keywords));
  for (int k = 0; k < keywords; ++k) {
    frequency.cells[static_cast<std::size_t>(k)].frequency = 40 + (k * 397) % 9000;
    frequency.cells[static_cast<std::size_t>(k)].checkedAt = checked;
  }
  frequency.trailer = vantrel::wordstatProfileBytes(2, {0, "", "213", "Москва"});
  s.groups.push_back(std::move(frequency));
  s.groups.push_back(engineGroup("Yand", 2, keywords, snapshot, checked, domain));
  s.groups.push_back(engineGroup("Goog", 3, keywords, snapshot, checked, domain));
  return vantrel::write(s).bytes;
}

int usage() {
  std::fprintf(stderr, "usage: talvex_vantrel_folder <folder> <projects> <snapshots> <keywords>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return usage();
  const fs::path base = argv[1];
  const int projects = std::atoi(argv[2]);
  const int snapshots = std::atoi(argv[3]);
  const int keywords = std::atoi(argv[4]);
  const int domains = sizeof kDomains / sizeof kDomains[0];
  if (projects < 1 || projects > domains || snapshots < 1 || keywords < 1) return usage();

  vantrel::DataFolder data(base);
  for (int p = 0; p < projects; ++p) {
    const std::string domain = kDomains[p];
    const std::string folder =
        p + 1 < projects ? "Projects/Сайты/" + domain + "/" : "Projects/" + domain + "/";
    for (int s = 0; s < snapshots; ++s) {
      // One a day at 06:30 UTC from 22 September 2026.
      const std::int64_t checked = 1'790'058'600 + static_cast<std::int64_t>(s) * 86'400;
      const std::string name =
          std::to_string(checked) + (s + 1 == snapshots ? " после обновления" : "") + ".dat";
      data.file(folder + name, snapshotBytes(p, s, keywords, checked, domain));
    }
  }
  return 0;
}
