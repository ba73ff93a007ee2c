// The fingerprint bridge against a private bus with a scripted fingerprint service.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/biometric.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process stopped by its PID when it goes out of scope.
class Child {
 public:
  // An empty Child holds no process, so stopping it does nothing.
  Child() = default;
  explicit Child(GSubprocess* p) : p_(p) {}
  // Moving leaves the source null, so only one object ever signals and waits for the process.
  Child(Child&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // The process currently held is stopped first, so assigning a new service over an old one ends
  // the old one.
  Child& operator=(Child&& o) noexcept {
    stop();
    p_ = std::exchange(o.p_, nullptr);
    return *this;
  }
  ~Child() { stop(); }
  GSubprocess* get() const { return p_; }
  // The process is signalled and then waited for, so it is gone before the reference is dropped;
  // clearing p_ makes repeated calls do nothing.
  void stop() {
    if (!p_) return;
    g_subprocess_send_signal(p_, SIGTERM);
    g_subprocess_wait(p_, nullptr, nullptr);
    g_object_unref(p_);
    p_ = nullptr;
  }

 private:
  GSubprocess* p_ = nullptr;
};

// When spawning fails, a non-fatal failure is recorded and an empty Child is returned, which
// callers check through get().
Child spawn(std::initializer_list<const char*> argv, GSubprocessFlags flags, const std::string& bus = {}) {
  GSubprocessLauncher* l = g_subprocess_launcher_new(flags);
  // A test that is killed takes its bus and service with it.
  g_subprocess_launcher_set_child_setup(l, [](gpointer) { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, nullptr);
  if (!bus.empty()) {
    // Both bus variables point at the private bus, so the child reaches it whichever bus it
    // connects to.
    g_subprocess_launcher_setenv(l, "DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), TRUE);
    g_subprocess_launcher_setenv(l, "DBUS_SESSION_BUS_ADDRESS", bus.c_str(), TRUE);
  }
  // spawnv needs an argument array that ends in a null pointer.
  std::vector<const char*> args(argv);
  args.push_back(nullptr);
  GError* err = nullptr;
  GSubprocess* p = g_subprocess_launcher_spawnv(l, args.data(), &err);
  g_object_unref(l);
  if (!p) {
    // The first argument names the program in the message.
    ADD_FAILURE() << "cannot start " << *argv.begin() << ": " << (err ? err->message : "?");
    if (err) g_error_free(err);
  }
  return Child(p);
}

// Runs the main context until the bridge answers.
std::optional<Result<Json>> call(Bridge& b, std::string_view method, const Json& args = Json::object(),
                                 std::chrono::milliseconds limit = 10s) {
  // The callback stores the answer; a nullopt return means the bridge did not answer within the
  // limit.
  std::optional<Result<Json>> out;
  b.call(method, args, [&](Result<Json> r) { out = std::move(r); });
  // The main context is iterated without blocking, with a 1 ms sleep between iterations, until the
  // answer arrives or the limit passes.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!out && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  return out;
}

// One private bus serves the whole suite, while each case gets a fresh scripted service and,
// through bridge(), a fresh bridge.
class Fingerprint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/velmora-bus-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The bus listens on a socket inside that temporary folder.
    std::string listen = "--address=unix:path=" + (dir_ / "bus").string();
    *bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1", listen.c_str()},
                  static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    // With --print-address=1 the daemon writes its address to descriptor 1, which is the piped
    // standard output read below.
    ASSERT_TRUE(bus_->get());
    GDataInputStream* in = g_data_input_stream_new(g_subprocess_get_stdout_pipe(bus_->get()));
    // Blocks until the daemon prints its first line, which is its address.
    char* line = g_data_input_stream_read_line(in, nullptr, nullptr, nullptr);
    g_object_unref(in);
    ASSERT_TRUE(line) << "the private bus printed no address";
    address_ = line;
    g_free(line);
  }
  static void TearDownTestSuite() {
    bus_->stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The scripted service, running until the test ends.
  void start_service(const std::string& parameters) {
    std::string tmpl = std::string(VELMORA_SOURCE_DIR) + "/tests/shell/fprintd_template.py";
    service_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", tmpl.c_str(), "-p", parameters.c_str()},
                     G_SUBPROCESS_FLAGS_STDOUT_SILENCE, address_);
    ASSERT_TRUE(service_.get());
    // Ready once the name has an owner.
    GError* err = nullptr;
    // The test's own connection to the private bus, used first to wait for the service and then to
    // read its recorded calls.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    ASSERT_TRUE(c) << (err ? err->message : "");
    bool owned = false;
    // Up to 200 checks 50 ms apart, about ten seconds plus the time the calls take.
    for (int i = 0; i < 200 && !owned; ++i) {
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "net.reactivated.Fprint"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (r) {
        gboolean b = FALSE;
        g_variant_get(r, "(b)", &b);
        owned = b;
        g_variant_unref(r);
      }
      if (!owned) g_usleep(50000);
    }
    // The connection from a previous start is released before the new one is kept, so each start
    // holds exactly one.
    forget_connection();
    device_calls_conn_ = c;
    // The connection is stored before this check, so TearDown releases it even when the service
    // never started.
    ASSERT_TRUE(owned) << "the fingerprint service did not start";
  }

  // The device methods the bridge called, in order.
  std::vector<std::string> device_calls() {
    std::vector<std::string> out;
    // GetCalls on the mock's interface returns the calls the device object received; the second
    // field of each entry is the method name.
    GVariant* r = g_dbus_connection_call_sync(device_calls_conn_, "net.reactivated.Fprint",
                                              "/net/reactivated/Fprint/Device/0", "org.freedesktop.DBus.Mock",
                                              "GetCalls", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                              nullptr);
    // A failed call gives an empty list, which any comparison with an expected sequence then
    // reports.
    if (!r) return out;
    GVariant* calls = g_variant_get_child_value(r, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      GVariant* call = g_variant_get_child_value(calls, i);
      GVariant* name = g_variant_get_child_value(call, 1);
      out.emplace_back(g_variant_get_string(name, nullptr));
      g_variant_unref(name);
      g_variant_unref(call);
    }
    g_variant_unref(calls);
    g_variant_unref(r);
    return out;
  }

  // The timeout is passed to the bridge; the verification cases use 300 ms so that the case with
  // no scripted results ends in a timeout quickly.
  std::unique_ptr<Bridge> bridge(std::chrono::milliseconds timeout = 10s, std::string address = {}) {
    return shell::make_system_biometric_bridge({address.empty() ? address_ : address, false, timeout});
  }

  void TearDown() override {
    // The service is stopped and the connection released after every test, while the bus keeps
    // running for the next one.
    service_.stop();
    forget_connection();
  }
  void forget_connection() {
    if (device_calls_conn_) g_object_unref(device_calls_conn_);
    device_calls_conn_ = nullptr;
  }

  static inline fs::path dir_;
  static inline std::string address_;
  // The bus Child lives on the heap and is stopped by TearDownTestSuite, not by a destructor at
  // program exit.
  static inline Child* bus_ = new Child();
  Child service_;
  GDBusConnection* device_calls_conn_ = nullptr;
};

// The device methods of one authentication, in the order the bridge calls them.
const std::vector<std::string> kFullRound = {"ListEnrolledFingers", "Claim", "VerifyStart", "VerifyStop", "Release"};

TEST_F(Fingerprint, NotAvailableWithoutServiceReaderOrEnrolledFinger) {
  struct Case {
    const char* parameters;  // null: no service at all
    const char* why;
  } cases[] = {{nullptr, "not running"},
               {R"({"device": false})", "no fingerprint reader"},
               {R"({"fingers": []})", "no fingerprint enrolled"}};
  for (const auto& c : cases) {
    // A case with no parameters starts no service, so nothing on the bus owns the fingerprint
    // name.
    if (c.parameters) start_service(c.parameters);
    auto b = bridge();
    auto status = call(*b, "status");
    ASSERT_TRUE(status && *status) << c.why;
    EXPECT_EQ((**status)["isAvailable"], false);
    EXPECT_EQ((**status)["biometryType"], 0);
    EXPECT_NE((**status)["error"].get<std::string>().find(c.why), std::string::npos) << (**status)["error"];
    auto auth = call(*b, "authenticate", {{"reason", "Use Touch ID to unlock"}});
    ASSERT_TRUE(auth && !*auth);
    EXPECT_NE(auth->error().find("Biometry is not available on this device"), std::string::npos) << auth->error();
    if (c.parameters) {
      auto calls = device_calls();
      // The bridge never claims the reader when it is not available.
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "Claim"), 0);
      service_.stop();
    }
  }
  // No bus at all is the same answer, not a crash.
  auto b = bridge(10s, "unix:path=/nonexistent/bus");
  auto status = call(*b, "status");
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status)["isAvailable"], false);
}

TEST_F(Fingerprint, AMatchConfirmsAndReleasesTheReader) {
  start_service(R"({"fingers": ["right-index-finger"], "results": ["verify-match"]})");
  auto b = bridge();
  auto status = call(*b, "status");
  ASSERT_TRUE(status && *status);
  // When available, the status has no error key and reports biometryType 2.
  EXPECT_EQ(**status, (Json{{"isAvailable", true}, {"biometryType", 2}}));
  Json options = {{"reason", "Verify biometric for setup"}, {"allowDeviceCredential", true},
                  {"cancelTitle", "Cancel"}, {"fallbackTitle", "Use Passcode"}};
  auto first = call(*b, "authenticate", options);
  ASSERT_TRUE(first && *first) << (first ? first->error() : "no answer");
  EXPECT_EQ(**first, Json(nullptr));
  auto second = call(*b, "authenticate", options);  // the reader was released
  ASSERT_TRUE(second && *second) << (second ? second->error() : "no answer");
  // The status call lists the enrolled fingers once, and then each authentication makes one full
  // round, ListEnrolledFingers included.
  std::vector<std::string> expected = {"ListEnrolledFingers"};
  for (int i = 0; i < 2; ++i) expected.insert(expected.end(), kFullRound.begin(), kFullRound.end());
  EXPECT_EQ(device_calls(), expected);
}

TEST_F(Fingerprint, OutcomesOfAVerification) {
  struct Case {
    const char* parameters;
    std::optional<std::string> error;  // none: confirmed
  } cases[] = {
      {R"({"results": ["verify-no-match"]})", "Fingerprint not recognised"},
      {R"({"results": ["verify-retry-scan", "verify-match"], "delay_ms": 100})", std::nullopt},
      {R"({"results": ["verify-retry-scan", "verify-no-match"]})", "Fingerprint not recognised"},
      {R"({"results": ["verify-disconnected"], "delay_ms": 50})", "The fingerprint reader was disconnected"},
      {R"({"results": ["verify-unknown-error"]})", "Fingerprint verification failed: verify-unknown-error"},
      {R"({"results": []})", "Biometric authentication timed out"},
  };
  for (const auto& c : cases) {
    start_service(c.parameters);
    // A 300 ms timeout is short enough for the case with no results to fail quickly, and still
    // long enough for the scripted delays of 50 and 100 ms.
    auto b = bridge(300ms);
    auto r = call(*b, "authenticate", {{"reason", "Authenticate to access your data"}});
    ASSERT_TRUE(r) << c.parameters;
    if (c.error) {
      ASSERT_FALSE(*r) << c.parameters;
      EXPECT_EQ(r->error(), *c.error);
    } else {
      EXPECT_TRUE(*r) << r->error();
    }
    auto calls = device_calls();
    // Every outcome, a timeout included, stops the verification and releases the reader.
    EXPECT_EQ(calls, std::vector<std::string>(kFullRound.begin(), kFullRound.end())) << c.parameters;
    service_.stop();
  }
}

TEST_F(Fingerprint, OnePromptAtATime) {
  // The 300 ms delay keeps the first prompt open while the second request arrives.
  start_service(R"({"results": ["verify-match"], "delay_ms": 300})");
  auto b = bridge();
  std::optional<Result<Json>> first;
  // The first request is started without waiting for its answer.
  b->call("authenticate", {{"reason", "one"}}, [&](Result<Json> r) { first = std::move(r); });
  // The second answer must come within 100 ms, as a refusal, while the first prompt is still open.
  auto second = call(*b, "authenticate", {{"reason", "two"}}, 100ms);
  ASSERT_TRUE(second && !*second);
  EXPECT_EQ(second->error(), "A biometric prompt is already open");
  // The first prompt then finishes on its own and confirms the match.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!first && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  ASSERT_TRUE(first && *first);
}

}  // namespace
}  // namespace velmora
