// The signed update catalog: its records, the rules every catalog must pass, the version rule,
// the address rule, and the update client that fetches, checks and keeps catalogs.
//
// A catalog is an envelope {"payload": <manifest>, "signature": <Base64>} whose signature is
// pure Ed25519 over the payload's bytes exactly as they stand in the catalog. Nothing in the
// payload is read before the signature verifies, and the manifest is decoded from those very
// bytes; a catalog with a repeated key anywhere is refused, so no reader can pick another
// "payload" than the one that was verified.
//
// Thread contract: thread-safe. A Client holds no mutable state; one serves any number of
// operations at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "updater/http.h"

namespace talvex::updater {

// The largest catalog read or kept.
inline constexpr std::size_t kMaxCatalogBytes = 1u << 20;
// The largest release file.
inline constexpr std::int64_t kMaxArtifactBytes = 512ll << 20;

struct Artifact {
  std::string os;
  std::string arch;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;

  bool operator==(const Artifact&) const = default;
};

struct Manifest {
  std::int64_t schema = 0;
  std::string product;
  std::string version;
  std::string channel;
  std::string publishedAt;
  std::string minimumVersion;
  std::string notes;
  std::vector<Artifact> files;
  std::optional<Artifact> installer;

  bool operator==(const Manifest&) const = default;
};

// The answer of CheckWithCatalog: the artifact is set only for a newer release.
struct CheckResult {
  Manifest manifest;
  std::optional<Artifact> artifact;
  std::string catalog;  // the raw bytes as fetched
};

// The address rule: an https URL (scheme in any case) with a host, no user information (not even
// an empty one) and no fragment; a query is allowed. Error: "для обновлений нужен полный
// HTTPS-адрес".
[[nodiscard]] Status httpsURL(std::string_view address);

// -1, 0 or 1 as a is lower than, equal to or higher than b. A version is three canonical decimal
// numbers of 0..100000 joined by "."; the first text of the two that is not one fails with
// "неверная версия %q".
[[nodiscard]] Result<int> versionCompare(std::string_view a, std::string_view b);

// Verifies a catalog and returns its manifest; the first rule that fails gives its text:
// "ключ проверки обновлений не настроен", "неверный каталог обновлений", "подпись обновления не
// подтверждена", "неверные данные обновления", "каталог обновлений принадлежит другой
// программе", "неверная версия %q", "неподдерживаемый канал обновлений", "неверная дата
// релиза", "нет файлов релиза", the address rule's, "неверный размер обновления", "неверная
// контрольная сумма обновления", "дублирующийся файл платформы".
[[nodiscard]] Result<Manifest> verifyEnvelope(std::string_view catalog, std::string_view publicKey);

// The release public key from its built-in form: Base64 text, surrounding white space trimmed.
// A text that does not decode gives an empty key, which every catalog then fails with "ключ
// проверки обновлений не настроен".
std::string decodePublicKey(std::string_view base64Text);

struct ClientOptions {
  // Trusted certificates (PEM) in place of the system's; empty: the system's.
  std::string caFile;
  std::chrono::milliseconds connectTimeout{30000};
  // A catalog exchange as a whole.
  std::chrono::milliseconds exchangeLimit{90000};
  // A download as a whole: long enough for the largest release on a slow line; a stalled one is
  // broken off by the speed floor below long before.
  std::chrono::milliseconds downloadLimit{std::chrono::hours(6)};
  std::int64_t lowSpeedBytes = 1024;
  std::chrono::seconds lowSpeedTime{60};
  // Moves a finished file over its target; atomicReplace when unset (tests make it fail).
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

class Client {
public:
  explicit Client(std::string publicKey, ClientOptions options = {});

  const std::string& publicKey() const { return publicKey_; }
  const ClientOptions& options() const { return options_; }

  // The catalog's bytes, unchanged. A 20-second limit under `ctx`; "Accept: application/json"
  // and "User-Agent: Talvex/<current version>". Errors: the address rule's, "сервер обновлений
  // недоступен" (no answer, redirects refused; no cause carried), "каталог обновлений: HTTP %d",
  // "не удалось прочитать каталог обновлений" (broken off, or more than 1 MiB).
  [[nodiscard]] Result<std::string> fetchCatalog(const Context& ctx, const std::string& address,
                                                 std::string_view currentVersion) const;

  // Fetches and verifies the catalog and chooses this platform's file when the release is newer.
  // Errors: fetchCatalog's, verifyEnvelope's, versionCompare's, "для этого релиза сначала
  // обновите программу до %s", "релиз пока не содержит файл для %s/%s".
  [[nodiscard]] Result<CheckResult> checkWithCatalog(const Context& ctx, const std::string& address,
                                                     std::string_view currentVersion,
                                                     std::string_view os,
                                                     std::string_view arch) const;

  // Verifies the catalog again and writes it atomically to `path` (folder 0700, file 0600).
  // Errors: "неверный размер каталога обновлений" (over 1 MiB), verifyEnvelope's, the file
  // system's. The target is either the old file or the new one.
  [[nodiscard]] Status saveCatalog(std::string_view catalog,
                                   const std::filesystem::path& path) const;

  // Downloads the artifact to `path` with its size and SHA-256 checked while it streams;
  // `progress` gets the bytes received so far after every chunk written. Writes "<path>.part"
  // (created exclusively, 0600; an old one removed first), renamed over `path` (0700) only once
  // complete. Errors: the address rule's, "неверный размер обновления", "не удалось скачать
  // обновление", "файл обновления: HTTP %d", "размер файла не совпадает с релизом", "файл
  // обновления получен не полностью", "контрольная сумма обновления не совпала", "скачивание
  // обновления прервано", the file system's. On every error no ".part" is left and `path` is as
  // it was.
  [[nodiscard]] Status download(const Context& ctx, const Artifact& artifact,
                                const std::filesystem::path& path,
                                const std::function<void(std::int64_t)>& progress) const;

  // The rename of finished files (options' or atomicReplace).
  Status renameOver(const std::filesystem::path& from, const std::filesystem::path& to) const;

private:
  HttpLimits limits(std::chrono::milliseconds total, bool download) const;

  const std::string publicKey_;
  const ClientOptions options_;
};

}  // namespace talvex::updater
