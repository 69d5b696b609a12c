// The places of the whole-project reports (the views and the CSV export) read and written at once
// in the process: each fills memory in proportion to the project, so two at most hold it, and
// other calls are not held up by them.
//
// Thread contract: thread-safe.
#pragma once

#include <cstddef>

namespace talvex::app {

// The reports read and written at once in the process.
inline constexpr std::ptrdiff_t kReportsAtOnce = 2;

// One place, taken for the object's scope; waits while both are taken.
class ReportPlace {
public:
  ReportPlace();
  ~ReportPlace();
  ReportPlace(const ReportPlace&) = delete;
  ReportPlace& operator=(const ReportPlace&) = delete;
};

namespace detail {
// The reports waiting for a place now: what a test waits for.
std::size_t reportsWaitingForTesting();
}  // namespace detail

}  // namespace talvex::app
