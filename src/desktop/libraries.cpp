/*
 * Loads the window's system libraries with dlopen and fills the function pointers declared in the
 * header. The tables pair each function's name with the address of its pointer and are built from
 * the header's lists, so a new function is added there. Both public loads go through loadOnce()
 * and bindAll() to bindLibrary(), which binds one library completely or leaves its pointers alone.
 * The pointers may be called only after a successful load.
 */
#include "desktop/libraries.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/log.h"

namespace talvex::desktop {
namespace {

// dlsym answers an object pointer; each slot is a function pointer of the same size.
static_assert(sizeof(void*) == sizeof(&::gtk_init_check));

// For gtk_main this yields {"gtk_main", &gtk_main}, where gtk_main is the pointer variable of this
// namespace and not the library's function.
#define TALVEX_BINDING(name) BoundFunction{#name, static_cast<void*>(&name)},
const BoundFunction kGtk[] = {TALVEX_GTK_FUNCTIONS(TALVEX_BINDING)};
const BoundFunction kGdk[] = {TALVEX_GDK_FUNCTIONS(TALVEX_BINDING)};
const BoundFunction kXlib[] = {TALVEX_XLIB_FUNCTIONS(TALVEX_BINDING)};
const BoundFunction kWebKit[] = {TALVEX_WEBKIT_FUNCTIONS(TALVEX_BINDING)};
const BoundFunction kJavaScript[] = {TALVEX_JAVASCRIPT_FUNCTIONS(TALVEX_BINDING)};
const BoundFunction kIndicator[] = {TALVEX_INDICATOR_FUNCTIONS(TALVEX_BINDING)};
const BoundFunction kNotify[] = {TALVEX_NOTIFY_FUNCTIONS(TALVEX_BINDING)};
#undef TALVEX_BINDING

// In the order of their dependencies, each library after those it is built on.
const LibraryToBind kToolkit[] = {
    {"libX11.so.6", "Xlib", "libx11-6", kXlib},
    {"libgdk-3.so.0", "GDK 3", "libgtk-3-0", kGdk},
    {"libgtk-3.so.0", "GTK 3", "libgtk-3-0", kGtk},
};
const LibraryToBind kWindow[] = {
    {"libjavascriptcoregtk-4.1.so.0", "JavaScriptCore GTK", "libjavascriptcoregtk-4.1-0",
     kJavaScript},
    {"libwebkit2gtk-4.1.so.0", "WebKitGTK", "libwebkit2gtk-4.1-0", kWebKit},
    {"libayatana-appindicator3.so.1", "Ayatana AppIndicator", "libayatana-appindicator3-1",
     kIndicator},
    {"libnotify.so.4", "libnotify", "libnotify4", kNotify},
};

Status bindAll(std::span<const LibraryToBind> libraries) {
  for (const LibraryToBind& library : libraries) {
    // Stops at the first failure; libraries bound before it keep their pointers.
    if (auto bound = bindLibrary(library); !bound) return bound;
  }
  return {};
}

// A load's outcome, kept for every later call.
struct Loaded {
  std::once_flag once;
  Status status;
};

Status loadOnce(Loaded& loaded, std::span<const LibraryToBind> libraries) {
  // A failed status is kept as well, so a later call repeats the error without trying again, even
  // if the package has been installed meanwhile.
  std::call_once(loaded.once, [&] { loaded.status = bindAll(libraries); });
  return loaded.status;
}

}  // namespace

Status bindLibrary(const LibraryToBind& library) {
  const std::string file(library.file);
  const std::string named = file + " (" + std::string(library.what) + ")";
  const std::string package(library.package);
  // Global, as a linked library's symbols were: the modules GTK and WebKit load later may look
  // for them.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    // dlerror() clears its message when read, so it is called once and kept.
    const char* why = ::dlerror();
    app::logLine("Библиотека окна: " + std::string(why != nullptr ? why : file));
    return fail("не удалось загрузить системную библиотеку " + named + ": установите пакет " +
                package);
  }
  std::vector<void*> found;
  found.reserve(library.functions.size());
  for (const BoundFunction& function : library.functions) {
    void* symbol = ::dlsym(handle, function.name);
    if (symbol == nullptr) {
      return fail("системная библиотека " + named + " устарела: в ней нет функции " +
                  function.name + "; обновите пакет " + package);
    }
    found.push_back(symbol);
  }
  // Runs only after every name was found, so an outdated library leaves no table half filled. The
  // bytes are copied because a slot holds a function pointer, not a void*.
  for (std::size_t i = 0; i < found.size(); ++i)
    std::memcpy(library.functions[i].pointer, &found[i], sizeof(void*));
  return {};
}

Status loadToolkitLibraries() {
  static Loaded loaded;
  return loadOnce(loaded, kToolkit);
}

Status loadWindowLibraries() {
  static Loaded loaded;
  // The toolkit comes first because the window's libraries build on it. Its failure is returned
  // without using up this function's own single load.
  if (auto toolkit = loadToolkitLibraries(); !toolkit) return toolkit;
  return loadOnce(loaded, kWindow);
}

}  // namespace talvex::desktop
