// The replaced pthread_create of a test executable, and its hook.
#include "testkit/threads/threads.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace talvex::testkit::threads {
namespace {

std::atomic<bool> failing{false};

}  // namespace

void failStarts(bool fail) {
  failing = fail;
}

}  // namespace talvex::testkit::threads

// The executable's definition comes before the C library's (and a sanitizer's): the next one in
// the search order does the real work.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  if (talvex::testkit::threads::failing.load()) return EAGAIN;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, start, arg);
}
