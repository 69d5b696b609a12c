// Desktop notifications through libnotify, on a thread of their own with its own main context
// (never the GTK thread, so a slow notification service never stalls the window).
//
// One notification object is reused, so a new notice replaces the one showing. Its default
// action (a click on the notice) reports the tag the notice was shown with.
//
// Made once loadWindowLibraries() has succeeded (libnotify is bound, not linked).
//
// Thread contract: thread-safe; `clicked` runs on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"

namespace talvex::desktop {

class Notifier {
public:
  // Starts the thread; `clicked` gets the tag of the notice that was clicked. A notice's 2 s are
  // counted on `clock`, which must outlive the thread (close may leave it behind in a call).
  explicit Notifier(std::function<void(std::uint64_t tag)> clicked, Clock& clock = Clock::system());
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // A notification service owns its name on the session bus (or the bus starts one); an answer
  // stands for 2 s.
  bool available();
  // Shows a notice; true when the service took it. False at once when 16 notices wait; false
  // after 2 s, and the notice is then never shown.
  bool show(const std::string& title, const std::string& body, bool warning, std::uint64_t tag);
  // Ends the thread; harmless when called again.
  void close();
  // Notices waiting for the thread now (the one inside the service's call is not counted).
  std::size_t waitingForTesting();

  struct Impl;

private:
  static bool askAvailable();
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvex::desktop
