// The places of the whole-project reports.
#include "app/report_places.h"

#include <atomic>
#include <semaphore>

namespace talvex::app {

namespace {

std::counting_semaphore<kReportsAtOnce>& reportPlaces() {
  static std::counting_semaphore<kReportsAtOnce> places(kReportsAtOnce);
  return places;
}

std::atomic<std::size_t> gWaiting{0};

}  // namespace

ReportPlace::ReportPlace() {
  // Counted before the blocking acquire and uncounted after it, so a caller that finds a place
  // free is also counted for a moment.
  gWaiting.fetch_add(1);
  reportPlaces().acquire();
  gWaiting.fetch_sub(1);
}

ReportPlace::~ReportPlace() {
  // Wakes one waiting constructor, if there is one.
  reportPlaces().release();
}

std::size_t detail::reportsWaitingForTesting() {
  return gWaiting.load();
}

}  // namespace talvex::app
