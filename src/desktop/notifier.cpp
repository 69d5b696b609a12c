#include "desktop/notifier.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/sync.h"
#include "desktop/libraries.h"

namespace talvex::desktop {
namespace {

constexpr std::size_t kQueueSlots = 16;
constexpr auto kDeadline = std::chrono::seconds(2);
// How long closing waits for the thread. A service that never answers holds the thread in its
// call for GDBus's 25 s; the program must not wait for that on its way out.
constexpr auto kCloseWait = std::chrono::seconds(3);
constexpr const char* kNotificationsService = "org.freedesktop.Notifications";
// How long an answer about the service's presence stands.
constexpr auto kAvailableFor = std::chrono::seconds(2);

struct Command {
  std::string title;
  std::string body;
  bool warning = false;
  std::uint64_t tag = 0;
  std::chrono::steady_clock::time_point deadline;  // on the notifier's clock
  std::promise<bool> answer;
  CancelFunc answered;  // ends the wait of show

  void give(bool shown) {
    answer.set_value(shown);
    answered();
  }
};

}  // namespace

struct Notifier::Impl {
  std::function<void(std::uint64_t)> clicked;
  Clock* clock = nullptr;
  std::mutex mu;
  std::condition_variable ended;               // the thread's end
  std::deque<std::shared_ptr<Command>> queue;  // guarded by mu
  bool closed = false;                         // guarded by mu
  bool finished = false;                       // guarded by mu: the thread has ended
  // Made before the thread starts and released with the last owner (the thread may outlive
  // close): posting to them is never a use after free.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::uint64_t currentTag = 0;    // the thread's own
  std::optional<bool> bodyMarkup;  // the thread's own: the service reads body markup
  std::mutex availableMu;
  std::optional<std::chrono::steady_clock::time_point> availableAt;  // guarded by availableMu
  bool availableWas = false;                                         // guarded by availableMu
  NotifyNotification* notification = nullptr;                        // the thread's own
  TaskThreads clicks;                                                // own synchronisation
  std::jthread thread;

  ~Impl() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void drain() {
    for (;;) {
      std::shared_ptr<Command> cmd;
      {
        std::lock_guard lock(mu);
        if (queue.empty()) return;
        cmd = queue.front();
        queue.pop_front();
      }
      if (clock->steadyNow() >= cmd->deadline) {
        cmd->give(false);
        continue;
      }
      // A service that reads markup in the body would show a name's tags and links, and a bare
      // "&" is no markup at all: the text goes as text.
      if (!bodyMarkup) bodyMarkup = serverReadsMarkup();
      char* body =
          *bodyMarkup ? g_markup_escape_text(cmd->body.c_str(), -1) : g_strdup(cmd->body.c_str());
      notify_notification_update(notification, cmd->title.c_str(), body,
                                 cmd->warning ? "dialog-warning" : "dialog-information");
      g_free(body);
      const bool shown = notify_notification_show(notification, nullptr) != FALSE;
      currentTag = shown ? cmd->tag : 0;
      cmd->give(shown);
    }
  }

  // Asked once, on the first notice (which also starts a service that the bus activates).
  static bool serverReadsMarkup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c != nullptr; c = c->next)
      markup = markup || std::string_view(static_cast<const char*>(c->data)) == "body-markup";
    g_list_free_full(caps, g_free);
    return markup;
  }

  void run() {
    g_main_context_push_thread_default(context);
    notify_init("Talvex");
    notification = notify_notification_new("Talvex", nullptr, nullptr);
    notify_notification_add_action(
        notification, "default", "Открыть",
        +[](NotifyNotification*, char*, gpointer self) {
          auto* impl = static_cast<Impl*>(self);
          const std::uint64_t tag = impl->currentTag;
          (void)impl->clicks.start([impl, tag] { impl->clicked(tag); });
        },
        this, nullptr);
    g_main_loop_run(loop);
    g_object_unref(notification);
    notification = nullptr;
    notify_uninit();
    g_main_context_pop_thread_default(context);
    std::lock_guard lock(mu);
    finished = true;
    ended.notify_all();
  }
};

Notifier::Notifier(std::function<void(std::uint64_t)> clicked, Clock& clock)
    : impl_(std::make_shared<Impl>()) {
  impl_->clicked = std::move(clicked);
  impl_->clock = &clock;
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  // The thread owns the state too: when it has to be left behind by close, nothing it uses goes.
  impl_->thread = std::jthread([impl = impl_] { impl->run(); });
}

Notifier::~Notifier() {
  close();
}

void Notifier::close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  // No click reaches the owner after this.
  impl_->clicks.close();
  g_main_loop_quit(impl_->loop);
  bool finished = false;
  {
    std::unique_lock lock(impl_->mu);
    finished = impl_->ended.wait_for(lock, kCloseWait, [&] { return impl_->finished; });
    for (auto& cmd : impl_->queue)
      cmd->give(false);
    impl_->queue.clear();
  }
  // A thread still inside the service's call ends by itself when the call returns.
  if (finished) {
    impl_->thread.join();
  } else {
    impl_->thread.detach();
  }
}

bool Notifier::available() {
  // Asked with every state the window shows, and the bus calls may take up to a second each:
  // a recent answer stands.
  std::lock_guard lock(impl_->availableMu);
  const auto now = std::chrono::steady_clock::now();
  if (impl_->availableAt && now - *impl_->availableAt < kAvailableFor) return impl_->availableWas;
  impl_->availableWas = askAvailable();
  impl_->availableAt = now;
  return impl_->availableWas;
}

bool Notifier::askAvailable() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  auto ask = [bus](const char* method, GVariant* args, const GVariantType* type) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, type,
                                       G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  };
  bool present = false;
  if (GVariant* reply =
          ask("NameHasOwner", g_variant_new("(s)", kNotificationsService), G_VARIANT_TYPE("(b)"))) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    present = owned != FALSE;
  }
  // Many desktops start their notification service on the first notice (bus activation).
  if (!present) {
    if (GVariant* reply = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* names = nullptr;
      g_variant_get(reply, "(as)", &names);
      const char* name = nullptr;
      while (!present && g_variant_iter_next(names, "&s", &name))
        present = std::string_view(name) == kNotificationsService;
      g_variant_iter_free(names);
      g_variant_unref(reply);
    }
  }
  g_object_unref(bus);
  return present;
}

bool Notifier::show(const std::string& title, const std::string& body, bool warning,
                    std::uint64_t tag) {
  auto cmd = std::make_shared<Command>();
  cmd->title = title;
  cmd->body = body;
  cmd->warning = warning;
  cmd->tag = tag;
  auto [answerCtx, answered] = Context::withCancel(Context::background());
  cmd->answered = answered;
  Clock& clock = *impl_->clock;
  cmd->deadline = clock.steadyNow() + kDeadline;
  auto answer = cmd->answer.get_future();
  {
    std::lock_guard lock(impl_->mu);
    // A waiting notice past its deadline has had its answer: it holds no slot any longer, even
    // while the thread is still inside the service's call.
    const auto now = clock.steadyNow();
    std::erase_if(impl_->queue, [&](const std::shared_ptr<Command>& waiting) {
      if (now < waiting->deadline) return false;
      waiting->give(false);
      return true;
    });
    if (impl_->closed || impl_->queue.size() >= kQueueSlots) return false;
    impl_->queue.push_back(cmd);
  }
  Impl* impl = impl_.get();
  // The context lives as long as the state (close never releases it).
  g_main_context_invoke(
      impl->context,
      +[](gpointer self) -> gboolean {
        static_cast<Impl*>(self)->drain();
        return G_SOURCE_REMOVE;
      },
      impl);
  // The answer's promise is kept before its wake, so a wait that ends finds it there.
  if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    (void)clock.sleep(answerCtx, cmd->deadline - clock.steadyNow());
  if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
  return answer.get();
}

std::size_t Notifier::waitingForTesting() {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size();
}

}  // namespace talvex::desktop
