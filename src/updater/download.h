// The file work of an update: checking and hashing release files, copying them safely, moving a
// file over another in one step, and replacing the installed executable so that the old one is
// kept and the installed file is never seen half-written. (Client::download, in catalog.h,
// streams a release file to disk.)
//
// Thread contract: thread-safe; each call touches only the files it is given, and callers keep
// one download or replacement per folder at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"
#include "updater/catalog.h"

namespace talvex::updater {

// The file has exactly the artifact's size and SHA-256 (either case). Errors: the open or read
// error; "файл обновления изменён или повреждён".
[[nodiscard]] Status verifyFile(const std::filesystem::path& path, const Artifact& artifact);

// At most the first `limit` bytes of a file (fewer when it is shorter); the open or read error.
[[nodiscard]] Result<std::string> readPrefix(const std::filesystem::path& path, std::size_t limit);

// The lower-case hexadecimal SHA-256 of the file's content; the open or read error.
[[nodiscard]] Result<std::string> fileSHA256(const std::filesystem::path& path);

// Copies `source` to `destination`, which must not exist yet, created with `mode`, flushed to
// disk. The copy is written as destination + ".part" (a leftover of a broken copy there is
// replaced) and renamed into place only when complete, so the destination is either absent or
// whole. The first failure is returned; an existing destination is left as it was.
[[nodiscard]] Status copyFile(const std::filesystem::path& source,
                              const std::filesystem::path& destination, mode_t mode);

// Moves `from` over `to` by one rename (so `to` always holds the old or the new file), then
// flushes the folder. The rename's error is returned.
[[nodiscard]] Status atomicReplace(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

// Where replaceBinary stages the new file: target + ".talvex-update.new".
std::filesystem::path nextFilePath(const std::filesystem::path& target);

struct ReplaceHooks {
  // The final move; atomicReplace when unset (tests make it fail).
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// Replaces the executable at `target` with `staged`, which must match `artifact`, after keeping
// the current target at `backup` (a copy verified against `expectedTargetSHA256` before it takes
// that name). The copy goes to target + ".talvex-update.new" in the target's own folder first
// (complete and verified, or not there) and is then renamed over the target. Errors, in the order
// of the checks: "путь установки должен быть абсолютным", "установка требует обычных файлов", "пути
// обновления совпадают", verifyFile's, "установленная программа уже изменилась", "не удалось
// сохранить предыдущую программу: %w", "резервная программа уже существует и отличается", "файл
// установки уже существует", "обновление отменено, предыдущая программа сохранена: %w". After any
// error the target is the old executable, unchanged, and a backup made is a verified copy of it.
[[nodiscard]] Status replaceBinary(const std::filesystem::path& target,
                                   const std::filesystem::path& staged,
                                   const std::filesystem::path& backup,
                                   std::string_view expectedTargetSHA256, const Artifact& artifact,
                                   const ReplaceHooks& hooks = {});

}  // namespace talvex::updater
