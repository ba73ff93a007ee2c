// Exec to the first painted frame of the window: the application's own executable against a bare
// WebKitGTK window showing a small static styled page, round by round with the side that goes
// first changing, on an X display of its own (Xvfb picks a free display number). Both sides start
// with a data folder that an earlier run of theirs has already filled, as on any start but the
// first: the application's holds what onboarding leaves (a password vault and a user), so it
// starts on its unlock screen, the screen the bare page stands for. A frame counts as painted
// once the window shows text of its page (see `painted`), not only a background. Prints each
// side's median and the median ratio with its min and max last. A second build named after the
// first (`bench_first_paint A B`) runs in the same rounds: B against A is printed too, the way to
// tell a change from the noise between runs.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../tests/support/devhost_http.h"
#include "rounds.h"
#include "xvfb.h"

namespace fs = std::filesystem;
using namespace velmora::bench;

namespace {

constexpr int kRounds = 15;
// What the window draws itself before any page, its window buttons above this line and its
// frame at the edges, lies outside the area that is looked at.
constexpr int kTopStrip = 64;
constexpr int kEdge = 16;
constexpr int kPaintTimeoutMs = 30000;

// A small page of the same kind as the application's first screen: a styled card with a heading,
// text, a field and a button on a coloured background, in the same window size.
constexpr const char* kBarePage = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>bare</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #f4f1ea; color: #1f2328; font: 15px/1.5 system-ui, sans-serif; }
  .card { width: 360px; padding: 32px; border-radius: 16px; background: #fff;
          box-shadow: 0 8px 24px rgba(0, 0, 0, .08); }
  h1 { margin: 0 0 8px; font-size: 22px; }
  p { margin: 0 0 16px; color: #57606a; }
  input { box-sizing: border-box; width: 100%; padding: 10px 12px; border: 1px solid #d0d7de; border-radius: 8px; }
  button { margin-top: 16px; width: 100%; padding: 10px; border: 0; border-radius: 8px; background: #2f6f4f; color: #fff; }
</style></head>
<body><div class="card"><h1>Welcome back</h1><p>Enter your password to unlock.</p>
<input type="password" placeholder="Password"><button>Unlock</button></div></body></html>)html";

int bare_window() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  // The same drawing path as the application's window, so that the ratio counts only what the
  // application adds.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, kBarePage, "http://localhost/");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// A dev host on the data folder `dir` answers the calls that set up what onboarding leaves: a
// password vault, the unlock settings and one user who finished onboarding.
bool seed_returning_user(const fs::path& dir) {
  int out[2];
  if (pipe(out) != 0) return false;
  const std::string host = VELMORA_BINARY_DIR "/velmora-devhost";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(host.c_str(), host.c_str(), "--data-dir", dir.c_str(), "--biometric", "none", nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string line;  // "VELMORA_DEVHOST http://127.0.0.1:PORT TOKEN"
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  const auto space = line.rfind(' '), colon = line.rfind(':', space);
  bool ok = line.starts_with("VELMORA_DEVHOST ") && space != std::string::npos && colon != std::string::npos;
  const unsigned port = ok ? static_cast<unsigned>(std::stoul(line.substr(colon + 1, space - colon - 1))) : 0;
  const std::string token = ok ? line.substr(space + 1) : "";

  // The call's answer, or null once a call has failed.
  auto call = [&](const char* cmd, velmora::Json args) -> velmora::Json {
    if (!ok) return nullptr;
    velmora::Json answer = velmora::testing::post_bridge(port, token, {{"cmd", cmd}, {"args", std::move(args)}});
    ok = answer.contains("ok");
    if (!ok) std::fprintf(stderr, "setting up the data folder, %s: %s\n", cmd, answer.dump().c_str());
    return ok ? answer["ok"] : nullptr;
  };
  const std::string password = "secret1";
  const velmora::Json snapshot =
      call("bridge:vault.initialize", {{"snapshotPath", (dir / "vault-password.hold").string()}, {"password", password}});
  call("bridge:vault.create_client", {{"snapshot", snapshot}, {"client", "auth"}});
  call("bridge:vault.save_store_record", {{"snapshot", snapshot},
                                          {"client", "auth"},
                                          {"key", "user_password"},
                                          {"value", std::vector<int>(password.begin(), password.end())}});
  call("bridge:vault.save", {{"snapshot", snapshot}});
  const velmora::Json rid = call("bridge:store.load", {{"path", "settings.json"}});
  call("bridge:store.set", {{"rid", rid}, {"key", "enabled_auth_modes"}, {"value", {"password"}}});
  call("bridge:store.set", {{"rid", rid}, {"key", "vault_initialized"}, {"value", true}});
  call("bridge:store.set", {{"rid", rid}, {"key", "vault_auth_mode"}, {"value", "password"}});
  call("bridge:store.save", {{"rid", rid}});
  const velmora::Json db = call("bridge:sql.load", {{"db", "sqlite:invoice.db"}});
  call("bridge:sql.execute",
       {{"db", db},
        {"query", "INSERT INTO users (uuid, name, created_at, updated_at, onboarding_completed) "
                  "VALUES ('user-1', 'Ada Lovelace', '2026-01-05T09:00:00Z', '2026-01-05T09:00:00Z', 1)"},
        {"values", velmora::Json::array()}});
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  return ok;
}

// A window that went away while it was being read is no failure of the benchmark.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// True when the window's area inside its edges and below the top strip shows text: dark and light
// pixels side by side. A window not yet drawn (black), the window's own background and a page
// background without content (a texture) hold only one of them.
bool painted(Display* dpy, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable || a.height <= kTopStrip + kEdge ||
      a.width <= 2 * kEdge)
    return false;
  XImage* image =
      XGetImage(dpy, w, kEdge, kTopStrip, a.width - 2 * kEdge, a.height - kTopStrip - kEdge, AllPlanes, ZPixmap);
  if (!image) return false;
  bool dark = false, light = false;
  // Read in place (the display's 24-bit visual keeps a pixel in 32 bits): through XGetPixel a
  // frame took long enough to hold back the next one's event.
  const bool direct = image->bits_per_pixel == 32;
  for (int y = 0; y < image->height && !(dark && light); ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
    for (int x = 0; x < image->width; ++x) {
      const unsigned long px = direct ? row[x] : XGetPixel(image, x, y);
      const int luma = (299 * ((px >> 16) & 0xff) + 587 * ((px >> 8) & 0xff) + 114 * (px & 0xff)) / 1000;
      dark |= luma < 96;
      light |= luma > 160;
      if (dark && light) break;
    }
  }
  const bool text = dark && light;
  XDestroyImage(image);
  return text;
}

struct Side {
  const char* name;
  std::vector<std::string> argv;
  fs::path home;
};

// Starts the side's process and waits for its first painted frame; then ends it and waits for it
// to go. Answers the milliseconds from exec to the arrival of the damage that showed that frame:
// the frame is read after its event, and reading takes a few milliseconds. (The damage's own
// server timestamp cannot stand in: under Xvfb it ran up to 70 ms behind the window's drawing.)
std::optional<double> run_side(Display* dpy, const Side& side) {
  const Window root = DefaultRootWindow(dpy);
  XSync(dpy, True);  // nothing of the last round is left in the queue
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", side.home.c_str(), 1);
    setenv("XDG_DATA_HOME", (side.home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (side.home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (side.home / "config").c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : side.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  std::optional<double> ms;
  std::vector<std::pair<Window, Damage>> watched;
  const int fd = ConnectionNumber(dpy);
  int damage_event = 0, damage_error = 0;
  XDamageQueryExtension(dpy, &damage_event, &damage_error);
  while (!ms) {
    if (!XPending(dpy)) {
      pollfd p{fd, POLLIN, 0};
      if (ms_since(start) > kPaintTimeoutMs || poll(&p, 1, 1000) < 0) break;
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = 0;
        break;
      }
      continue;
    }
    XEvent e;
    XNextEvent(dpy, &e);
    const double arrived = ms_since(start);
    Window w = 0;
    if (e.type == MapNotify && e.xmap.event == root) {
      w = e.xmap.window;
      watched.emplace_back(w, XDamageCreate(dpy, w, XDamageReportNonEmpty));
    } else if (e.type == damage_event + XDamageNotify) {
      auto* d = reinterpret_cast<XDamageNotifyEvent*>(&e);
      XDamageSubtract(dpy, d->damage, None, None);
      w = d->drawable;
    }
    if (w && painted(dpy, w)) ms = arrived;
  }
  for (auto& [w, d] : watched) XDamageDestroy(dpy, d);
  XSync(dpy, False);
  if (pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  if (!ms) std::fprintf(stderr, "%s: no painted frame\n", side.name);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--bare-window") return bare_window();

  pid_t xvfb = start_xvfb();
  if (!xvfb) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  Display* dpy = nullptr;
  for (int i = 0; i < 100 && !dpy; ++i)
    if (!(dpy = XOpenDisplay(nullptr))) usleep(50000);
  int event_base = 0, error_base = 0;
  if (!dpy || !XDamageQueryExtension(dpy, &event_base, &error_base)) {
    std::fprintf(stderr, "no X display with the damage extension\n");
    stop_xvfb(xvfb);
    return 1;
  }
  XSetErrorHandler(ignore_x_error);
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);

  const fs::path base = fs::temp_directory_path() / ("velmora-first-paint-" + std::to_string(getpid()));
  const std::string self = fs::canonical("/proc/self/exe").string();
  // Another build of the application can be named, and a second one beside it: each is compared
  // with the same bare window, in the same rounds, and the second with the first.
  std::vector<Side> sides{{"bare", {self, "--bare-window"}, base / "bare"},
                          {"ours", {argc >= 2 ? argv[1] : VELMORA_BINARY_DIR "/velmora-invoice"}, base / "ours"}};
  if (argc >= 3) sides.push_back({"other", {argv[2]}, base / "other"});
  for (auto& s : sides) fs::create_directories(s.home);
  bool ok = true;
  for (std::size_t i = 1; i < sides.size() && ok; ++i)
    ok = seed_returning_user(sides[i].home / "data" / VELMORA_APP_IDENTIFIER);
  if (!ok) {
    std::fprintf(stderr, "cannot set up the application's data folder\n");
    stop_xvfb(xvfb);
    return 1;
  }

  // One start of each side first: it creates the database and the web caches.
  for (auto& s : sides) ok = ok && run_side(dpy, s);
  std::vector<std::vector<double>> times(sides.size());
  for (int round = 0; ok && round < kRounds; ++round) {
    // Each side goes first in turn, and the order reverses every other round.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < sides.size(); ++i) order.push_back((i + round / 2) % sides.size());
    if (round % 2) std::reverse(order.begin(), order.end());
    std::vector<double> ms(sides.size());
    for (std::size_t i : order) {
      auto t = run_side(dpy, sides[i]);
      if (!(ok = t.has_value())) break;
      ms[i] = *t;
    }
    if (!ok) break;
    std::string line;
    for (std::size_t i = 0; i < sides.size(); ++i) {
      times[i].push_back(ms[i]);
      line += (i ? ", " : "") + std::string(sides[i].name) + " " + std::to_string(static_cast<int>(ms[i] + 0.5)) + " ms";
    }
    std::fprintf(stderr, "round %d: %s\n", round + 1, line.c_str());
  }
  XCloseDisplay(dpy);
  stop_xvfb(xvfb);
  fs::remove_all(base);
  if (!ok) return 1;

  auto ratios = [&](std::size_t a, std::size_t b) {
    std::vector<double> r;
    for (int i = 0; i < kRounds; ++i) r.push_back(times[a][i] / times[b][i]);
    return spread(r);
  };
  Spread bare = spread(times[0]), ours = spread(times[1]), r = ratios(1, 0);
  std::printf("exec to first painted frame: ours %.0f ms, bare WebKitGTK window %.0f ms (median of %d rounds)\n",
              ours.median, bare.median, kRounds);
  if (sides.size() == 3) {
    Spread other = spread(times[2]), r2 = ratios(2, 0), ab = ratios(2, 1);
    std::printf("other build %.0f ms; other against bare %.2f (min %.2f, max %.2f); other against ours %.3f (min %.3f, max %.3f)\n",
                other.median, r2.median, r2.min, r2.max, ab.median, ab.min, ab.max);
  }
  std::printf("first-paint ratio %.2f (min %.2f, max %.2f; target <= 1.3)\n", r.median, r.min, r.max);
  return 0;
}
