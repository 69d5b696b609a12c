// What a loopback client sends: the call body and each operation's arguments decoded from it,
// request paths, cookies, Range headers and Accept-Encoding against a small set of interface
// files. The input's first line is the request line's path and headers, the rest the body.
#include "app/desktop.h"
#include "app/dispatch.h"
#include "app/updates.h"
#include "catalog/regions.h"
#include "core/json.h"
#include "feedback/records.h"
#include "fuzz/target.h"
#include "loopback/loopback.h"
#include "model/records.h"

namespace talvex::fuzz {
namespace {

template <typename... T> void decodeEach(const Json& args) {
  for (std::size_t position : {0u, 1u})
    ((void)app::decodeArg<T>(args, position), ...);
}

}  // namespace

std::vector<std::string> seeds() {
  return {
      "/assets/index-0123abcd.js\tbytes=0-10\tgzip, br\ttalvex_session=abc; other=1\n"
      R"({"args":[{"name":"Окна","domain":"example.com","keywords":["окна"]},7,true]})",
      "/index.html\tbytes=-5\tidentity\t\n{\"args\":null}",
      "/%D0%BF\tbytes=3-\t*\tx=1\n{\"args\":[\"text\",{\"query\":\"моск\",\"engine\":\"yandex\"}]}",
      "/\t\t\t\n{}",
  };
}

}  // namespace talvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvex;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\n');
  const std::string_view head = input.substr(0, cut);
  const std::string_view body = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  if (auto args = app::decodeCallBody(body)) {
    fuzz::decodeEach<std::string, std::int64_t, bool, model::CreateProjectInput,
                     model::CloneProjectInput, model::ProjectMetadataInput,
                     model::ProjectProfileInput, model::ProjectRegionsInput,
                     model::UpdateKeywordInput, model::SaveProjectCheckSettingsInput,
                     model::ProviderConfig, model::CheckOptions, app::DesktopSettings,
                     feedback::FeedbackInput, app::UpdateSettings, catalog::RegionSearchRequest>(
        *args);
  }
  // The head: path, Range, Accept-Encoding and Cookie, separated by tabs.
  std::string_view fields[4];
  std::string_view rest = head;
  for (auto& f : fields) {
    const std::size_t tab = rest.find('\t');
    f = rest.substr(0, tab);
    rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
  }
  static const app::InterfaceFiles files = {{"/index.html", "<html><head></head><body></body>"},
                                            {"/assets/index-0123abcd.js", "console.log(1)"},
                                            {"/п", std::string(100, 'x')}};
  static const app::EncodedInterfaceFiles encoded = {
      {"/assets/index-0123abcd.js", {"gzip-form", "brotli-form"}}};
  if (auto path = app::decodeURLPath(fields[0])) {
    (void)app::serveInterfaceFile(files, *path, fields[1], fields[2], &encoded);
    (void)app::isHashedAsset(*path);
  }
  (void)app::findCookie({std::string(fields[3])}, "talvex_session");
  (void)app::injectTransportMarker(body);
  return 0;
}
