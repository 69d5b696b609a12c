// ZoneOverride: sets the process's time zone (TZ) for a scope and restores it afterwards, so a
// test can show that a result does not depend on the machine's zone, or pin the zone that a
// local date is read in. Not thread-safe: use it only while no other thread reads the zone.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace talvex::testkit {

class ZoneOverride {
public:
  explicit ZoneOverride(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneOverride() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneOverride(const ZoneOverride&) = delete;
  ZoneOverride& operator=(const ZoneOverride&) = delete;

private:
  std::optional<std::string> previous_;
};

}  // namespace talvex::testkit
