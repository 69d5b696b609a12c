/*
 * Admits or refuses operations and takes their registration back when their tickets die. On
 * success enter records a count and, if asked, a mark; the ticket's release returns both through
 * leave. Marks, queues and flags share mu_ and one condition variable, so a woken waiter has to
 * test its condition again. The counts live apart in runs_, and close has to come before wait, or
 * new entries could still be counted after it returns.
 */
#include "app/admission.h"

#include <algorithm>
#include <utility>

namespace talvex::app {

Admission::Ticket::Ticket(Admission* admission, std::vector<std::string> marked, bool import)
    : admission_(admission), marked_(std::move(marked)), import_(import) {}

Admission::Ticket::Ticket(Ticket&& other) noexcept
    : admission_(std::exchange(other.admission_, nullptr)), marked_(std::move(other.marked_)),
      import_(std::exchange(other.import_, false)) {}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // What this ticket held goes back first; overwritten, its count would never drop and wait
    // would not return.
    release();
    admission_ = std::exchange(other.admission_, nullptr);
    marked_ = std::move(other.marked_);
    import_ = std::exchange(other.import_, false);
  }
  return *this;
}

Admission::Ticket::~Ticket() {
  release();
}

void Admission::Ticket::release() {
  if (admission_ == nullptr) return;
  std::exchange(admission_, nullptr)->leave(marked_, std::exchange(import_, false));
}

Admission::Ticket Admission::Ticket::alsoCount() const {
  // This ticket's own count is still held, so close cannot have passed its wait.
  admission_->runs_.add();
  return Ticket(admission_, {}, false);
}

void Admission::Ticket::endImport() {
  // The ticket's own flag is cleared as well: left set, its later release would wipe the mark of
  // an import that entered in between.
  if (admission_ == nullptr || !std::exchange(import_, false)) return;
  admission_->endImport();
}

Admission::Admission(std::function<bool(const std::string& projectId)> checkRunning)
    : checkRunning_(std::move(checkRunning)) {}

Result<Admission::Ticket> Admission::enter(std::string_view project, const AdmissionTexts& texts,
                                           Entry entry) {
  // Registered before the lock is taken: the callback takes it.
  OnDoneGuard wake(entry.ctx, [this] {
    // Taking the mutex keeps the notification from falling between a waiter's test of the context
    // and its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Computed once, so waking up does not extend the wait: with the 2 s bound and a context ending
  // in 500 ms, it lasts 500 ms at most for a mark.
  auto until = std::chrono::steady_clock::now() + markWait_;
  if (auto deadline = entry.ctx.deadline()) until = std::min(until, *deadline);

  std::optional<std::uint64_t> queued;  // this operation's place among the project's waiters
  // A queued operation passes here on its way out, admitted or refused: a number left at the front
  // would hold up those behind it until their bound. The notification lets the next in line see
  // that it is first.
  auto leaveQueue = [&] {
    if (!queued) return;
    auto it = waiting_.find(project);
    std::erase(it->second, *queued);
    if (it->second.empty()) waiting_.erase(it);
    cv_.notify_all();
  };
  for (;;) {
    if (closing_) {
      leaveQueue();
      return fail(std::string(texts.closing));
    }
    if (held_) {
      cv_.wait(lock);
      continue;
    }
    if (!texts.import.empty() && importRunning_) {
      leaveQueue();
      return fail(std::string(texts.import));
    }
    if (entry.importChecksRunning) break;
    if (project.empty()) break;
    auto mark = marks_.find(project);
    auto waiters = waiting_.find(project);
    // An operation not queued yet compares as unequal to any number, so a newcomer lines up behind
    // existing waiters even when the mark is gone. With 5 and 6 queued, 6 stays behind until 5
    // leaves.
    const bool behind = waiters != waiting_.end() && waiters->second.front() != queued;
    if (mark == marks_.end() && !behind) break;
    const bool outOfTime = std::chrono::steady_clock::now() >= until || entry.ctx.done();
    if (outOfTime) {
      // Those ahead hold no mark yet: nothing keeps this operation out any longer.
      if (mark == marks_.end()) break;
      leaveQueue();
      return fail(std::string(mark->second == ProjectMark::edit ? texts.edit : texts.trashChange));
    }
    if (!queued) {
      queued = nextWaiter_++;
      waiting_[std::string(project)].push_back(*queued);
    }
    cv_.wait_until(lock, until);
  }
  const bool import = static_cast<bool>(entry.importChecksRunning);
  // The refusals in this block need no leaveQueue: an import left the loop before it could queue.
  if (import) {
    // The import writes across every project: it does not wait, it refuses at once.
    if (!texts.checkRunning.empty() && entry.importChecksRunning())
      return fail(std::string(texts.checkRunning));
    for (const auto& [key, mark] : marks_) {
      const std::string_view text = mark == ProjectMark::edit ? texts.edit : texts.trashChange;
      if (!text.empty()) return fail(std::string(text));
    }
    importRunning_ = true;
  }
  const auto& running = entry.checkRunning ? entry.checkRunning : checkRunning_;
  if (!import && !project.empty() && !texts.checkRunning.empty() && running(std::string(project))) {
    leaveQueue();
    return fail(std::string(texts.checkRunning));
  }
  const bool marks = entry.mark && !project.empty() && !import;
  if (marks) marks_.emplace(std::string(project), *entry.mark);
  runs_.add();
  leaveQueue();
  if (entry.whileAdmitted) entry.whileAdmitted();
  auto hook = admittedHook_;
  lock.unlock();

  std::vector<std::string> marked;
  if (marks) marked.emplace_back(project);
  Ticket ticket(this, std::move(marked), import);
  if (hook) hook(std::string(project));
  return ticket;
}

// The ticket keeps its marks while it waits, so two tickets wanting each other's project block one
// another until a bound or a context ends the wait. The wait takes no place in waiting_.
Status Admission::markAlso(Ticket& ticket, const std::vector<std::string>& projects,
                           const AdmissionTexts& texts, ProjectMark mark, const Context& ctx) {
  if (ticket.admission_ != this) return fail(std::string(texts.closing));
  std::vector<std::string> wanted;
  for (const std::string& p : projects) {
    // Without this skip the ticket would wait for its own mark. Holding A and given A, B, B and an
    // empty name, it wants only B.
    if (p.empty() || std::ranges::find(ticket.marked_, p) != ticket.marked_.end()) continue;
    if (std::ranges::find(wanted, p) == wanted.end()) wanted.push_back(p);
  }
  if (wanted.empty()) return ok();

  OnDoneGuard wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto until = std::chrono::steady_clock::now() + markWait_;
  if (auto deadline = ctx.deadline()) until = std::min(until, *deadline);
  auto marked = [&] {
    return std::ranges::any_of(wanted, [&](const std::string& p) { return marks_.contains(p); });
  };
  while (marked() && std::chrono::steady_clock::now() < until && !ctx.done()) {
    cv_.wait_until(lock, until);
  }
  // Every test comes before the first emplace, under one lock, so a refusal leaves nothing newly
  // marked. The marks are looked up again because the loop above also ends when time runs out.
  for (const std::string& p : wanted) {
    if (auto it = marks_.find(p); it != marks_.end()) {
      return fail(std::string(it->second == ProjectMark::edit ? texts.edit : texts.trashChange));
    }
    if (!texts.checkRunning.empty() && checkRunning_(p))
      return fail(std::string(texts.checkRunning));
  }
  for (std::string& p : wanted) {
    marks_.emplace(p, mark);
    ticket.marked_.push_back(std::move(p));
  }
  return ok();
}

void Admission::leave(const std::vector<std::string>& marked, bool import) {
  if (!marked.empty() || import) {
    std::lock_guard lock(mu_);
    for (const std::string& m : marked)
      marks_.erase(m);
    if (import) importRunning_ = false;
    cv_.notify_all();
  }
  // The count drops last, so the marks are already gone when wait returns.
  runs_.done();
}

void Admission::endImport() {
  std::lock_guard lock(mu_);
  // No notification is needed: enter and hold refuse during an import instead of sleeping until it
  // ends.
  importRunning_ = false;
}

Result<Admission::Hold> Admission::hold(std::string_view refusal,
                                        const std::function<bool()>& checksRunning) {
  std::unique_lock lock(mu_);
  // The flags are tested only after another hold has ended, so a close made during that hold turns
  // this call into a refusal.
  cv_.wait(lock, [&] { return !held_; });
  if (closing_ || importRunning_ || checksRunning()) return fail(std::string(refusal));
  held_ = true;
  return Hold(this);
}

Admission::Hold::~Hold() {
  if (admission_ == nullptr) return;
  std::lock_guard lock(admission_->mu_);
  admission_->held_ = false;
  admission_->cv_.notify_all();
}

bool Admission::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

void Admission::close() {
  std::lock_guard lock(mu_);
  closing_ = true;
  // Entries kept back by a Hold wake too: enter tests closing_ before held_, so they refuse
  // without waiting for the hold to end.
  cv_.notify_all();
}

void Admission::wait() {
  runs_.wait();
}

void Admission::setMarkWaitForTesting(std::chrono::milliseconds bound) {
  std::lock_guard lock(mu_);
  markWait_ = bound;
}

void Admission::setImportRunningForTesting(bool running) {
  std::lock_guard lock(mu_);
  importRunning_ = running;
}

void Admission::setAdmittedHookForTesting(std::function<void(const std::string& project)> hook) {
  std::lock_guard lock(mu_);
  admittedHook_ = std::move(hook);
}

}  // namespace talvex::app
