// Lock annotations in the style of Clang's thread-safety analysis. Under g++ they document; under
// clang (clang-tidy) they are checked.
#pragma once

#if defined(__clang__)
#define TALVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TALVEX_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) TALVEX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TALVEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) TALVEX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TALVEX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...)                                                              \
  TALVEX_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define SHARED_LOCKS_REQUIRED(...) TALVEX_THREAD_ANNOTATION(shared_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) TALVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
