#include "updater/installation.h"

#include "core/atomic_file.h"
#include "core/json.h"
#include "updater/download.h"
#include "updater/errors.h"

namespace talvex::updater {

namespace {

constexpr const char* kBadPlan = "неверный план установки";

}  // namespace

Json toJson(const UpdateInstallation& plan) {
  Json j = Json::object();
  j["target"] = plan.target;
  j["parentPid"] = plan.parentPid;
  j["oldSha256"] = plan.oldSha256;
  j["version"] = plan.version;
  j["arguments"] = Json::array();
  for (const std::string& a : plan.arguments)
    j["arguments"].push_back(a);
  return j;
}

Result<UpdateInstallation> readUpdateInstallation(const Json& value) {
  if (!value.is_object()) return fail(kBadPlan);
  UpdateInstallation plan;
  for (auto [key, field] :
       {std::pair{"target", &plan.target}, std::pair{"oldSha256", &plan.oldSha256},
        std::pair{"version", &plan.version}}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(kBadPlan);
    *field = it->get<std::string>();
  }
  if (auto it = value.find("parentPid"); it != value.end() && !it->is_null()) {
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
      return fail(kBadPlan);
    }
    plan.parentPid = it->get<std::int64_t>();
  }
  if (auto it = value.find("arguments"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return fail(kBadPlan);
    for (const Json& a : *it) {
      if (!a.is_string()) return fail(kBadPlan);
      plan.arguments.push_back(a.get<std::string>());
    }
  }
  return plan;
}

Status validateUpdateArguments(const std::vector<std::string>& arguments) {
  for (std::string_view a : arguments) {
    if (!a.starts_with('-')) continue;
    a.remove_prefix(a.find_first_not_of('-') == std::string_view::npos ? a.size()
                                                                       : a.find_first_not_of('-'));
    if (a == "apply-update" || a.starts_with("apply-update=")) {
      return fail(text::kBadRestartArguments);
    }
  }
  return ok();
}

Result<std::string> readUpdateCatalog(const std::filesystem::path& path) {
  auto bytes = readPrefix(path, kMaxCatalogBytes + 1);
  if (!bytes) return fail(std::move(bytes.error()));
  if (bytes->size() > kMaxCatalogBytes) return fail(text::kCatalogTooLarge);
  return bytes;
}

Status validateUpdateCatalog(std::string_view catalog, std::string_view publicKey,
                             const Manifest& manifest, const Artifact& artifact) {
  if (catalog.size() > kMaxCatalogBytes) return fail(text::kCatalogTooLarge);
  auto kept = verifyEnvelope(catalog, publicKey);
  if (!kept) return fail(std::move(kept.error()));
  if (!(*kept == manifest)) return fail(text::kCatalogMismatch);
  for (const Artifact& a : kept->files) {
    if (a == artifact) return ok();
  }
  return fail(text::kArtifactMismatch);
}

Status verifyCachedUpdate(const std::filesystem::path& folder, std::string_view publicKey,
                          const Manifest& manifest, const Artifact& artifact) {
  auto catalog = readUpdateCatalog(folder / kCatalogName);
  if (!catalog) return fail(wrap(text::kCachedCatalogUnavailable, std::move(catalog.error())));
  if (auto st = validateUpdateCatalog(*catalog, publicKey, manifest, artifact); !st) return st;
  return verifyFile(folder / kExecutableName, artifact);
}

Status writeUpdateCatalog(const Client& client, std::string_view catalog,
                          const std::filesystem::path& path, const Manifest& manifest,
                          const Artifact& artifact) {
  if (auto st = validateUpdateCatalog(catalog, client.publicKey(), manifest, artifact); !st) {
    return st;
  }
  return client.saveCatalog(catalog, path);
}

}  // namespace talvex::updater
