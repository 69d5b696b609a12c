// The MessagePack record readers that packages and stored rows go through. Oracle: a record read
// and written again reads back equal (the encoding is canonical, so its bytes are the ones
// written again).
#include "fuzz/target.h"
#include "model/msgpack.h"
#include "model/records.h"

namespace talvex::fuzz {
namespace {

// Feeds the same bytes to eight record readers in turn and puts whatever a reader accepts through
// a second write and read. A refusal ends that reader's turn quietly, since arbitrary input is
// mostly not a valid record. From the first accepted value on, a failed reread or a difference
// stops the process through check. T is named by the caller because it cannot be deduced from the
// reader.
template <typename T, typename Read> void roundTrip(std::string_view data, Read read) {
  auto value = read(data, model::MsgpackLimits{});
  if (!value) return;
  const std::string written = model::toMsgpack(*value);
  auto again = read(written, model::MsgpackLimits{});
  check(again.has_value(), "a record written again does not read");
  if constexpr (std::equality_comparable<T>)
    check(*again == *value, "a record written again reads back different");
  // Compared with the first rewrite, not with the input, which need not be in canonical form. This
  // also covers types without operator==, for which the value check above is compiled out.
  check(model::toMsgpack(*again) == written,
        "a record's canonical bytes change when written again");
}

}  // namespace

std::vector<std::string> seeds() {
  model::ImportedProject project;
  project.id = "p";
  project.name = "Окна";
  project.domain = "example.com";
  project.keywords.push_back({"окна", true, "#ff0000"});
  model::ReportCellCorrection cell;
  cell.phrase = "окна";
  cell.engine = "yandex";
  cell.position = 3;
  return {model::toMsgpack(project),
          model::toMsgpack(project.keywords.front()),
          model::toMsgpack(cell),
          model::toMsgpack(model::ProjectCheckSettings{}),
          model::toMsgpack(model::WordstatSettings{}),
          model::toMsgpack(model::CheckSources{}),
          model::toMsgpack(model::TreeNode{}),
          model::toMsgpack(model::SourceSnapshot{})};
}

}  // namespace talvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvex::model;
  using talvex::fuzz::roundTrip;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // No tag in the input says which record it holds, so each reader tries it from the start,
  // independently of the others.
  roundTrip<ProjectCheckSettings>(input, projectCheckSettingsFromMsgpack);
  roundTrip<WordstatSettings>(input, wordstatSettingsFromMsgpack);
  roundTrip<CheckSources>(input, checkSourcesFromMsgpack);
  roundTrip<TreeNode>(input, treeNodeFromMsgpack);
  roundTrip<ReportCellCorrection>(input, reportCellCorrectionFromMsgpack);
  roundTrip<ImportedKeyword>(input, importedKeywordFromMsgpack);
  roundTrip<ImportedProject>(input, importedProjectFromMsgpack);
  roundTrip<SourceSnapshot>(input, sourceSnapshotFromMsgpack);
  return 0;
}
