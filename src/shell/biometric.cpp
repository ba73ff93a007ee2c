// Biometrics over the system fingerprint service (fprintd) on D-Bus. Every call is
// asynchronous; answers come from the main context, never while a call blocks it.
#include "shell/biometric.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>

#include "base/owned.h"
#include "shell/gobject.h"

namespace velmora::shell {

namespace {

constexpr const char* kService = "net.reactivated.Fprint";
constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* kManagerIface = "net.reactivated.Fprint.Manager";
constexpr const char* kDeviceIface = "net.reactivated.Fprint.Device";
// Each D-Bus call gives up after 10000 ms.
constexpr int kCallTimeoutMs = 10000;
constexpr int kFingerprint = 2;  // the interface's numbering: the fingerprint kind
// Prefix for every "not available" answer, followed by the specific reason.
constexpr const char* kNotAvailable = "Biometry is not available on this device";

using VariantRef = Owned<GVariant, g_variant_unref>;
using ErrorRef = Owned<GError, g_error_free>;

// Maps known remote error names by their suffix to short text, so a name ending
// ".NoEnrolledPrints" gives "no fingerprint enrolled". Any other remote error gives its name
// followed by GLib's message with the remote prefix stripped.
std::string error_text(const GError* e) {
  if (!e) return "unknown error";
  // The remote error name says more than GLib's wrapped message.
  if (g_dbus_error_is_remote_error(e)) {
    GString_ remote(g_dbus_error_get_remote_error(e));
    std::string name = remote.c_str();
    if (name.ends_with(".NoSuchDevice")) return "no fingerprint reader found";
    if (name.ends_with(".NoEnrolledPrints")) return "no fingerprint enrolled";
    if (name.ends_with(".ServiceUnknown") || name.ends_with(".NameHasNoOwner"))
      return "the fingerprint service is not running";
    if (name.ends_with(".PermissionDenied")) return "the fingerprint service refused access";
    if (name.ends_with(".AlreadyInUse")) return "the fingerprint reader is in use";
    // Stripping changes the error in place, so it works on a copy and leaves the caller's const
    // error untouched.
    ErrorRef plain(g_error_copy(e));
    g_dbus_error_strip_remote_error(plain.get());
    return name + ": " + (plain->message ? plain->message : "");
  }
  return e->message ? e->message : "unknown error";
}

using CallDone = std::function<void(GVariant* result, const GError* error)>;

// One asynchronous method call on the fingerprint service; `done` runs exactly once.
void dbus_call(GDBusConnection* c, const char* path, const char* iface, const char* method, GVariant* params,
               const char* reply_type, GCancellable* cancel, CallDone done) {
  // The callback is moved to the heap and passed as user data. The completion lambda takes it back
  // into a unique_ptr, so it is freed after running. The reply is unreferenced when out goes out
  // of scope, so a callback must not keep the GVariant. Exceptions are swallowed so they never
  // unwind through GLib's C frames.
  g_dbus_connection_call(
      c, kService, path, iface, method, params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<CallDone> cb(static_cast<CallDone*>(p));
        ErrorRef err;
        // On failure out is null and err is set; callbacks test the result pointer first.
        VariantRef out(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, out_ptr(err)));
        try {
          (*cb)(out.get(), err.get());
        } catch (...) {
        }
      },
      new CallDone(std::move(done)));
}

// Shared by the bridge and each verification. It holds the options, one cancellable used by the
// lookup, claim and verify calls, the flag that allows one authentication at a time, and the
// cached connection.
class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(BiometricOptions o) : options(std::move(o)), cancel(GRef<GCancellable>::adopt(g_cancellable_new())) {}

  // The connection, made once and again after the bus went away.
  void connect(std::function<void(GDBusConnection*, std::string)> then) {
    // An open cached connection is answered at once, synchronously; a closed or missing one is
    // opened again.
    if (conn_ && !g_dbus_connection_is_closed(conn_.get())) return then(conn_.get(), {});
    auto self = shared_from_this();
    // One heap callback serves both ways of connecting. It captures self, so the Service lives
    // until the connection answers even if the bridge is gone.
    auto* heap = new std::function<void(GDBusConnection*, const GError*)>(
        [self, then = std::move(then)](GDBusConnection* c, const GError* e) {
          if (!c) return then(nullptr, error_text(e));
          // Losing the bus must not end the application.
          g_dbus_connection_set_exit_on_close(c, FALSE);
          // Both finish functions return a new reference, which conn_ takes over; then receives
          // the raw pointer while conn_ keeps it alive.
          self->conn_ = GRef<GDBusConnection>::adopt(c);
          then(c, {});
        });
    auto finish = [](GObject*, GAsyncResult* res, gpointer p) {
      std::unique_ptr<std::function<void(GDBusConnection*, const GError*)>> cb(
          static_cast<std::function<void(GDBusConnection*, const GError*)>*>(p));
      ErrorRef err;
      GDBusConnection* c = g_bus_get_finish(res, out_ptr(err));  // same finish for both constructors
      try {
        (*cb)(c, err.get());
      } catch (...) {
      }
    };
    // An empty address means the system bus. Otherwise the address is opened with client
    // authentication and the message-bus flag, so the connection registers as a bus client.
    if (options.bus_address.empty()) {
      g_bus_get(G_BUS_TYPE_SYSTEM, cancel.get(), finish, heap);
    } else {
      g_dbus_connection_new_for_address(
          options.bus_address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancel.get(),
          [](GObject*, GAsyncResult* res, gpointer p) {
            std::unique_ptr<std::function<void(GDBusConnection*, const GError*)>> cb(
                static_cast<std::function<void(GDBusConnection*, const GError*)>*>(p));
            ErrorRef err;
            GDBusConnection* c = g_dbus_connection_new_for_address_finish(res, out_ptr(err));
            try {
              (*cb)(c, err.get());
            } catch (...) {
            }
          },
          heap);
    }
  }

  // The default reader, when it has at least one enrolled finger.
  void find_reader(std::function<void(GDBusConnection*, std::string device, std::string error)> then) {
    // Chains three asynchronous steps: connect, GetDefaultDevice, then ListEnrolledFingers on that
    // device. It answers with a connection only when the list is non-empty; each failure answers
    // with a null connection and text.
    auto self = shared_from_this();
    connect([self, then](GDBusConnection* c, std::string error) {
      if (!c) return then(nullptr, {}, "no system bus: " + error);
      dbus_call(c, kManagerPath, kManagerIface, "GetDefaultDevice", nullptr, "(o)", self->cancel.get(),
                [self, c, then](GVariant* r, const GError* e) {
                  if (!r) return then(nullptr, {}, error_text(e));
                  const char* path = nullptr;
                  // "&o" borrows the path from r, which is freed after this callback, so it is
                  // copied into device at once.
                  g_variant_get(r, "(&o)", &path);
                  std::string device = path;
                  dbus_call(c, device.c_str(), kDeviceIface, "ListEnrolledFingers", g_variant_new("(s)", ""), "(as)",
                            self->cancel.get(), [c, device, then](GVariant* r2, const GError* e2) {
                              if (!r2) return then(nullptr, {}, error_text(e2));
                              // The reply is a one-element tuple; child 0 is the array of finger
                              // names.
                              VariantRef fingers(g_variant_get_child_value(r2, 0));
                              if (g_variant_n_children(fingers.get()) == 0) return then(nullptr, {}, "no fingerprint enrolled");
                              then(c, device, {});
                            });
                });
    });
  }

  BiometricOptions options;
  GRef<GCancellable> cancel;
  // Set by authenticate and cleared in answer, so a second authenticate is refused until the first
  // has replied.
  bool verifying = false;

 private:
  GRef<GDBusConnection> conn_;
};

// Destroys the prompt window it holds.
struct Prompt {
  GtkWidget* dialog = nullptr;
  // close is idempotent: it nulls dialog, so the destructor after an explicit close destroys
  // nothing twice.
  ~Prompt() { close(); }
  void close() {
    if (dialog) gtk_widget_destroy(dialog);
    dialog = nullptr;
  }
};

// One confirmation: claim the reader, verify any enrolled finger, release it, answer.
class Verification : public std::enable_shared_from_this<Verification> {
 public:
  Verification(std::shared_ptr<Service> s, Reply r) : service_(std::move(s)), reply_(std::move(r)) {}

  // text accepts only a non-empty string argument; {"reason": ""} or a numeric reason gives the
  // default text.
  void start(const Json& args) {
    auto self = shared_from_this();
    auto text = [&](const char* key, const char* fallback) {
      auto it = args.find(key);
      return it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty() ? it->get<std::string>()
                                                                                               : std::string(fallback);
    };
    // The reader has no fallback of its own: allowDeviceCredential and fallbackTitle have nothing to offer here.
    reason_ = text("reason", "Authenticate to access your data");
    cancel_title_ = text("cancelTitle", "Cancel");
    service_->find_reader([self](GDBusConnection* c, std::string device, std::string error) {
      if (!c) return self->finish(fail(std::string(kNotAvailable) + ": " + error));
      // Takes its own reference, because the Service's conn_ may be replaced by a later reconnect.
      self->conn_ = GRef<GDBusConnection>::retain(c);
      self->device_ = device;
      self->claim();
    });
  }

 private:
  void claim() {
    auto self = shared_from_this();
    dbus_call(conn_.get(), device_.c_str(), kDeviceIface, "Claim", g_variant_new("(s)", ""), nullptr,
              service_->cancel.get(), [self](GVariant* r, const GError* e) {
                // claimed_ stays false on failure, so finish skips VerifyStop and Release.
                if (!r) return self->finish(fail("Failed to claim the fingerprint reader: " + error_text(e)));
                self->claimed_ = true;
                self->verify();
              });
  }

  // Sets things up in a fixed order: the signal subscription, the timer and the prompt, then
  // VerifyStart. Each later failure or event goes through finish.
  void verify() {
    // Signals and the timer hold weak references; this keeps the verification alive until it answers.
    keep_alive_ = shared_from_this();
    // Listen before starting: the result may arrive before the start call's own answer.
    subscription_ = g_dbus_connection_signal_subscribe(
        conn_.get(), kService, kDeviceIface, "VerifyStatus", device_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer p) {
          // A weak reference, so a late signal after the verification is gone does nothing; the
          // destroy notify frees the heap weak_ptr when finish unsubscribes.
          auto self = static_cast<std::weak_ptr<Verification>*>(p)->lock();
          // Signals with any other signature are ignored rather than read with the wrong format.
          if (!self || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sb)"))) return;
          const char* result = nullptr;
          gboolean done = FALSE;
          g_variant_get(params, "(&sb)", &result, &done);
          try {
            self->on_status(result, done);
          } catch (...) {
          }
        },
        new std::weak_ptr<Verification>(shared_from_this()),
        [](gpointer p) { delete static_cast<std::weak_ptr<Verification>*>(p); });

    auto* weak = new std::weak_ptr<Verification>(shared_from_this());
    // Fires once after options.timeout (60000 ms by default).
    timeout_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(service_->options.timeout.count()),
        [](gpointer p) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<Verification>*>(p)->lock()) {
            // Cleared before finish, because returning G_SOURCE_REMOVE already removes this source
            // and finish must not remove it again.
            self->timeout_ = 0;
            self->finish(fail("Biometric authentication timed out"));
          }
          return G_SOURCE_REMOVE;
        },
        weak, [](gpointer p) { delete static_cast<std::weak_ptr<Verification>*>(p); });

    if (service_->options.show_prompt) show_prompt();

    auto self = shared_from_this();
    // "any" asks the reader to accept any enrolled finger.
    dbus_call(conn_.get(), device_.c_str(), kDeviceIface, "VerifyStart", g_variant_new("(s)", "any"), nullptr,
              service_->cancel.get(), [self](GVariant* r, const GError* e) {
                // The result itself comes as a signal, possibly before this answer.
                if (!r) self->finish(fail("Failed to start fingerprint verification: " + error_text(e)));
              });
  }

  // The parent is the last visible toplevel in GTK's list, or none. Every response, including
  // closing the window, is treated as cancellation.
  void show_prompt() {
    GtkWindow* parent = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
      if (gtk_widget_get_visible(GTK_WIDGET(w->data))) parent = GTK_WINDOW(w->data);
    g_list_free(windows);
    // The reason goes through "%s", so a percent sign in it is never read as a format directive.
    prompt_.dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                            reason_.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(prompt_.dialog), "%s",
                                             "Touch the fingerprint reader to continue.");
    gtk_dialog_add_button(GTK_DIALOG(prompt_.dialog), cancel_title_.c_str(), GTK_RESPONSE_CANCEL);
    g_signal_connect_data(
        prompt_.dialog, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer p) {
          if (auto self = static_cast<std::weak_ptr<Verification>*>(p)->lock()) self->finish(fail("User canceled the operation"));
        }),
        new std::weak_ptr<Verification>(shared_from_this()),
        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Verification>*>(p); }, G_CONNECT_DEFAULT);
    gtk_widget_show_all(prompt_.dialog);
  }

  // A match answers at once with null even if the reader has not marked it final; non-final
  // statuses such as retry prompts are ignored; final statuses map to an error.
  void on_status(std::string_view result, bool done) {
    if (result == "verify-match") return finish(Json(nullptr));
    if (!done) return;  // retry prompts: the reader keeps waiting for a finger
    if (result == "verify-no-match") return finish(fail("Fingerprint not recognised"));
    if (result == "verify-disconnected") return finish(fail("The fingerprint reader was disconnected"));
    finish(fail("Fingerprint verification failed: " + std::string(result)));
  }

  // Answers once: stops the verification, releases the reader, then replies.
  void finish(Result<Json> outcome) {
    // The timer, a status signal, the prompt and a failed start can each call finish; only the
    // first outcome is kept.
    if (finished_) return;
    finished_ = true;
    // The signal and timer are removed before any reply, so no later event reaches this
    // verification.
    if (subscription_) g_dbus_connection_signal_unsubscribe(conn_.get(), subscription_);
    subscription_ = 0;
    if (timeout_) g_source_remove(timeout_);
    timeout_ = 0;
    prompt_.close();
    outcome_ = std::move(outcome);
    auto self = shared_from_this();
    // An unclaimed reader needs no stop or release, so the reply goes out directly.
    if (!claimed_) return answer();
    // Cleanup calls run even when the bridge is going away.
    auto release = [self] {
      dbus_call(self->conn_.get(), self->device_.c_str(), kDeviceIface, "Release", nullptr, nullptr, nullptr,
                [self](GVariant*, const GError*) { self->answer(); });
    };
    // VerifyStop, then Release, then the reply, each waiting for the previous answer and ignoring
    // its errors. The null cancellable keeps these calls running after the bridge's destructor has
    // cancelled the shared one.
    dbus_call(conn_.get(), device_.c_str(), kDeviceIface, "VerifyStop", nullptr, nullptr, nullptr,
              [release](GVariant*, const GError*) { release(); });
  }

  void answer() {
    // Moving keep_alive_ into a local keeps the object alive until this function returns and then
    // drops the last self-reference.
    auto hold = std::move(keep_alive_);
    // Cleared before replying, so the reply handler can start a new authentication at once.
    service_->verifying = false;
    if (reply_) {
      // The reply is moved out and nulled first, so it runs at most once.
      auto r = std::move(reply_);
      reply_ = nullptr;
      r(std::move(outcome_));
    }
  }

  std::shared_ptr<Service> service_;
  Reply reply_;
  Result<Json> outcome_ = Json(nullptr);
  std::string reason_, cancel_title_;
  GRef<GDBusConnection> conn_;
  std::string device_;
  bool claimed_ = false, finished_ = false;
  guint subscription_ = 0, timeout_ = 0;
  Prompt prompt_;
  // Set in verify and released in answer; without it, the weak references held by the signal,
  // timer and prompt would let the verification be destroyed before it replies.
  std::shared_ptr<Verification> keep_alive_;
};

class FingerprintBiometrics final : public Bridge {
 public:
  explicit FingerprintBiometrics(BiometricOptions o) : service_(std::make_shared<Service>(std::move(o))) {}
  // Cancels every pending call that uses the shared cancellable; the VerifyStop and Release calls
  // use none and still complete.
  ~FingerprintBiometrics() override { g_cancellable_cancel(service_->cancel.get()); }
  std::string_view name() const override { return "biometric"; }

  void call(std::string_view method, const Json& args, Reply reply) override {
    // Runs the same lookup as authenticate; a missing service, missing reader or no enrolled
    // finger answers isAvailable false with the reason.
    if (method == "status") {
      service_->find_reader([reply](GDBusConnection* c, std::string, std::string error) {
        if (!c) return reply(Json{{"isAvailable", false}, {"biometryType", 0}, {"error", std::string(kNotAvailable) + ": " + error}});
        reply(Json{{"isAvailable", true}, {"biometryType", kFingerprint}});
      });
      return;
    }
    if (method == "authenticate") {
      if (service_->verifying) return reply(fail("A biometric prompt is already open"));
      service_->verifying = true;
      // Non-object arguments become an empty object, so start's key lookups fall back to the
      // default texts.
      std::make_shared<Verification>(service_, std::move(reply))->start(args.is_object() ? args : Json::object());
      return;
    }
    reply(fail("unknown biometric call " + std::string(method)));
  }

 private:
  std::shared_ptr<Service> service_;
};

}  // namespace

// Uses the default options: the system bus, a prompt, and a 60-second timeout.
std::unique_ptr<Bridge> make_system_biometric_bridge() { return make_system_biometric_bridge(BiometricOptions{}); }

std::unique_ptr<Bridge> make_system_biometric_bridge(BiometricOptions options) {
  return std::make_unique<FingerprintBiometrics>(std::move(options));
}

}  // namespace velmora::shell
