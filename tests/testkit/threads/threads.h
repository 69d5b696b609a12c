// A hook on the thread starts of a test executable: pthread_create is replaced (by linking
// talvex_testkit_threads), so that a test can make new threads fail to start as they do when the
// system is out of resources (EAGAIN), and std::thread throw std::system_error.
//
// Thread contract: thread-safe; the setting applies to every thread of the process.
#pragma once

namespace talvex::testkit::threads {

// While true, every new thread fails to start with EAGAIN.
void failStarts(bool fail);

}  // namespace talvex::testkit::threads
