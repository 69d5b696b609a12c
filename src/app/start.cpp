/*
 * Opens the data-directory session, hands its closing to the App through the instance-lock
 * callback, opens the App over the session's directory, and records that directory last. Each
 * failure returns early.
 */
#include "app/start.h"

#include <utility>

#include "app/errors.h"
#include "datalocation/session.h"

namespace talvex::app {

Result<std::unique_ptr<App>> newAppWithDataDir(std::string_view requested,
                                               platform::KeySource& keys, AppOptions options,
                                               const std::filesystem::path& defaultDirIn) {
  std::filesystem::path defaultDir = defaultDirIn;
  if (defaultDir.empty()) {
    auto found = datalocation::defaultDirectory();
    if (!found) return fail(std::move(found.error()));
    defaultDir = std::move(*found);
  }
  auto opened = datalocation::Session::open(defaultDir, requested);
  if (!opened) return fail(std::move(opened.error()));
  std::shared_ptr<datalocation::Session> session(std::move(*opened));

  // The App closes the session after the database, also on its own failure paths.
  auto previous = std::move(options.services.closeInstanceLock);
  // Any callback the caller supplied is kept and runs after the session closes.
  options.services.closeInstanceLock = [session, previous] {
    (void)session->close();
    if (previous) previous();
  };
  auto app = App::openAtDataDirectory(session->directory(), keys, std::move(options));
  if (!app) return fail(std::move(app.error()));
  // Persisting waits until the App has opened, so a directory that fails to open is not recorded.
  // If persisting fails, closing the App also closes the session.
  if (auto st = session->persist(); !st) {
    (void)(*app)->close();
    return fail(wrap(errors::kPersistDataDir, std::move(st.error())));
  }
  return app;
}

}  // namespace talvex::app
