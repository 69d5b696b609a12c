// Admission: the one gate of every App operation that writes or starts lasting work.
//
// An operation enters with its project (or none) and its own refusal texts. The guards run in one
// order, and the first that fails refuses with the operation's text for it: the program closing,
// an import running, a mark on the project (a trash change, or another edit), a running check of
// the project. An admitted operation holds a Ticket until it returns: one count in the run
// counter that close waits for and, when the operation asked for it, the project's mark, which
// keeps every other admitted operation and every check start off the project meanwhile.
//
// The import enters as the whole program's operation: after the closing mark and a running
// import, any running check and then any trash-change mark keep it out at once, and its ticket
// holds the import mark, which refuses every entry with an import text, until the import ends.
//
// A mark lasts milliseconds (an edit) to seconds (a trash change), so an operation that meets one
// waits for it, in the order of arrival, up to a bound (2 s) or the end of its own context,
// whichever is first; only then does it refuse, with the text naming the mark's cause.
//
// Thread contract: thread-safe. The running-check test and an entry's `whileAdmitted` run under
// the admission's mutex, so the job table's and the router cache's mutexes come after it; the
// admission's mutex is never held while a Ticket's work runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "core/thread_annotations.h"

namespace talvex::app {

// The refusal texts of one operation, one for each guard. An empty text leaves its guard out
// (`closing` is always tested).
struct AdmissionTexts {
  std::string_view closing = {};
  std::string_view import = {};
  // The project is marked by a change of the trash or of a folder.
  std::string_view trashChange = {};
  // The project is marked by another edit in progress.
  std::string_view edit = {};
  // A check of the project runs.
  std::string_view checkRunning = {};
};

// What a mark on a project stands for.
enum class ProjectMark { edit, trashChange };

class Admission {
public:
  // Ends an admitted operation: releases its mark, then its count. Move-only.
  class Ticket {
  public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // One more count, without a mark, for work the operation leaves behind when it returns (a
    // check job until its end is handled). Close waits for it too.
    [[nodiscard]] Ticket alsoCount() const;

    // Ends the import mark the ticket holds (nothing when it holds none), keeping its count: an
    // import that has set its final state lets the next operations in before its last steps.
    void endImport();

  private:
    friend class Admission;
    Ticket(Admission* admission, std::vector<std::string> marked, bool import);
    void release();

    Admission* admission_ = nullptr;
    std::vector<std::string> marked_;  // the ticket's marks, released together
    bool import_ = false;              // the ticket holds the import mark
  };

  struct Entry {
    // Set: the ticket marks the project for its lifetime.
    std::optional<ProjectMark> mark;
    // Bounds the wait for another mark; its end refuses as the bound does.
    Context ctx;
    // Runs under the admission's mutex once every guard passed and the count is taken: what
    // must become visible together with the admission (a check job's registration).
    std::function<void()> whileAdmitted;
    // Set: tells, in place of the admission's own test, whether a check that keeps this entry
    // out runs (a trash change of one run minds only the checks on that run). Called under the
    // admission's mutex.
    std::function<bool(const std::string& project)> checkRunning;
    // Set: the entry is the import's (with no project), and this tells whether any check runs.
    // Once the closing mark and a running import passed, a running check refuses with
    // `texts.checkRunning`, then any mark with `texts.trashChange` or `texts.edit` by its cause
    // (an empty text leaves that kind out), at once, without waiting. The ticket holds the import
    // mark until it ends or endImport is called.
    std::function<bool()> importChecksRunning;
  };

  // `checkRunning` tells whether a check of a project runs; it is called under the admission's
  // mutex.
  explicit Admission(std::function<bool(const std::string& projectId)> checkRunning);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // The guards in their order, then the ticket. `project` empty: only the closing mark and the
  // import are tested (and, for the import's entry, the checks and the marks). Errors: the text
  // of the first guard that fails, as plain sentences.
  [[nodiscard]] Result<Ticket> enter(std::string_view project, const AdmissionTexts& texts,
                                     Entry entry = {});

  // Marks `projects` too, for the rest of `ticket`'s life, all or none. Those the ticket marks
  // already pass. A project marked by another operation is waited for as by enter (the bound or
  // the end of `ctx`), then refuses with `texts.edit` or `texts.trashChange` by the mark's cause;
  // a running check of a project refuses with `texts.checkRunning` (when not empty). The projects
  // are tested in the order given, each for its mark and then for its check. The closing mark
  // and the import are not tested: the operation is counted already.
  [[nodiscard]] Status markAlso(Ticket& ticket, const std::vector<std::string>& projects,
                                const AdmissionTexts& texts, ProjectMark mark, const Context& ctx);

  // Keeps every later entry waiting until it ends. Taken by the hand-over to the update helper,
  // which must not meet a check start or an import; it marks the admission closing before it
  // ends when the hand-over succeeded. Move-only.
  class Hold {
  public:
    Hold(Hold&& other) noexcept : admission_(std::exchange(other.admission_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold();

  private:
    friend class Admission;
    explicit Hold(Admission* admission) : admission_(admission) {}
    Admission* admission_;
  };

  // The hold, unless close has begun, the import runs or `checksRunning` (called under the
  // admission's mutex) tells that a check runs: then `refusal`. Operations admitted before it
  // go on; entries arriving meanwhile wait for its end.
  [[nodiscard]] Result<Hold> hold(std::string_view refusal,
                                  const std::function<bool()>& checksRunning);

  bool closing() const;
  // Sets the closing mark and wakes every waiting operation (they refuse). Later entries refuse.
  void close();
  // Waits until every ticket has ended.
  void wait();

  // The bound of a wait for a mark (2 s unless changed).
  void setMarkWaitForTesting(std::chrono::milliseconds bound);
  // Sets or clears the import mark without an import's ticket.
  void setImportRunningForTesting(bool running);
  // Runs on the admitted operation's thread right after each admission, outside every lock,
  // with the entry's project.
  void setAdmittedHookForTesting(std::function<void(const std::string& project)> hook);

private:
  void leave(const std::vector<std::string>& marked, bool import);
  void endImport();

  const std::function<bool(const std::string&)> checkRunning_;
  WaitGroup runs_;  // own synchronisation: one count for each live ticket

  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled when a mark ends, a waiter leaves or close begins
  bool closing_ GUARDED_BY(mu_) = false;
  bool importRunning_ GUARDED_BY(mu_) = false;
  bool held_ GUARDED_BY(mu_) = false;  // a Hold is live
  std::map<std::string, ProjectMark, std::less<>> marks_ GUARDED_BY(mu_);
  // The operations waiting for a project, in the order they came; only the first may enter.
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> waiting_ GUARDED_BY(mu_);
  std::uint64_t nextWaiter_ GUARDED_BY(mu_) = 0;
  std::chrono::milliseconds markWait_ GUARDED_BY(mu_){2000};
  std::function<void(const std::string&)> admittedHook_ GUARDED_BY(mu_);
};

}  // namespace talvex::app
