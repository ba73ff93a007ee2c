// Test tool: saves what the screen shows of the window titled "Velmora" as a PNG file, the
// window buttons that GTK draws over the page included (WebDriver's screenshot holds the page
// only). With several such windows, the one of the process given with --pid.
// Usage: velmora-window-shot FILE.png [--pid PID]
//
// With --frames it starts the command given after "--" and tells what its window shows from the
// moment it is on the screen until its page shows text: one line for each frame that differs
// from the one before, "frame MS #RRGGBB TEXT", the milliseconds since the window was first seen,
// the mean colour of the window below its top bar and inside its edges, and 1 when that area
// shows text (dark and light pixels side by side, as a page with content does), else 0. The
// window is read as fast as it can be, so a frame that stays for a few milliseconds is seen. The
// command is ended once its page shows text; the tool fails when that does not happen in time.
// With --save each of those frames is saved as well, DIR/frame-N.png, to be looked at (which
// slows the reading down).
// Usage: velmora-window-shot --frames [--save DIR] -- COMMAND [ARGS...]
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "x11_window.h"

namespace {

constexpr int kTopStrip = 64;  // the window buttons and the page's top bar
constexpr int kEdge = 16;
constexpr double kTimeoutMs = 60000;

// A window that goes away or is not yet viewable while it is read is no failure.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

struct Frame {
  std::uint64_t hash = 0;
  unsigned mean = 0;  // 0xRRGGBB
  bool text = false;
};

bool read_frame(Display* dpy, Window w, Frame& frame) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable || a.height <= kTopStrip + kEdge ||
      a.width <= 2 * kEdge)
    return false;
  XImage* image =
      XGetImage(dpy, w, kEdge, kTopStrip, a.width - 2 * kEdge, a.height - kTopStrip - kEdge, AllPlanes, ZPixmap);
  if (!image) return false;
  std::uint64_t hash = 1469598103934665603ull, sums[3] = {0, 0, 0}, count = 0;
  bool dark = false, light = false;
  for (int y = 0; y < image->height; y += 2) {
    for (int x = 0; x < image->width; x += 2) {
      const unsigned long px = XGetPixel(image, x, y) & 0xffffff;
      const unsigned r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
      hash = (hash ^ px) * 1099511628211ull;
      sums[0] += r, sums[1] += g, sums[2] += b, ++count;
      const unsigned luma = (299 * r + 587 * g + 114 * b) / 1000;
      dark |= luma < 96;
      light |= luma > 160;
    }
  }
  XDestroyImage(image);
  if (!count) return false;
  frame.hash = hash;
  frame.mean = static_cast<unsigned>(sums[0] / count) << 16 | static_cast<unsigned>(sums[1] / count) << 8 |
               static_cast<unsigned>(sums[2] / count);
  frame.text = dark && light;
  return true;
}

int frames(int argc, char** argv) {
  const char* save = nullptr;
  int i = 2;
  if (i + 1 < argc && std::strcmp(argv[i], "--save") == 0) {
    save = argv[i + 1];
    i += 2;
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
    std::fprintf(stderr, "usage: velmora-window-shot --frames [--save DIR] -- COMMAND [ARGS...]\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "velmora-window-shot: cannot open the display\n");
    return 2;
  }
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XSetErrorHandler(ignore_x_error);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[i + 1], argv + i + 1);
    _exit(127);
  }
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto ms_since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  Window target = 0;
  auto seen = started;
  Frame last;
  bool painted = false, first = true;
  int saved = 0;
  while (!painted && ms_since(started) < kTimeoutMs) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "velmora-window-shot: the command ended before its page showed text\n");
      return 1;
    }
    if (!target) {
      target = velmora::shell_test::find_window(dpy, DefaultRootWindow(dpy), "Velmora", pid);
      if (target) seen = Clock::now();
    }
    Frame frame;
    if (target && read_frame(dpy, target, frame) && (first || frame.hash != last.hash)) {
      std::printf("frame %.0f #%06x %d\n", ms_since(seen), frame.mean, frame.text ? 1 : 0);
      std::fflush(stdout);
      if (save) {
        XWindowAttributes a;
        XGetWindowAttributes(dpy, target, &a);
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy, target, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
        if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, a.width, a.height)) {
          const std::string file = std::string(save) + "/frame-" + std::to_string(++saved) + ".png";
          gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
          g_object_unref(shot);
        }
      }
      first = false;
      last = frame;
      painted = frame.text;
    }
    if (!painted) usleep(1000);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  if (!painted) std::fprintf(stderr, "velmora-window-shot: the page showed no text in time\n");
  return painted ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--frames") == 0) return frames(argc, argv);
  if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--pid") == 0)) {
    std::fprintf(stderr, "usage: velmora-window-shot FILE.png [--pid PID]\n");
    return 2;
  }
  const long pid = argc == 4 ? std::atol(argv[3]) : 0;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "velmora-window-shot: cannot open the display\n");
    return 2;
  }
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Window root = DefaultRootWindow(dpy);
  Window target = velmora::shell_test::find_window(dpy, root, "Velmora", pid);
  if (!target) {
    std::fprintf(stderr, "velmora-window-shot: no window titled Velmora\n");
    return 2;
  }
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, target, &attrs);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(dpy, target, root, 0, 0, &x, &y, &child);
  // What the screen shows there: the root window holds every child's pixels once drawn.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, attrs.width, attrs.height);
  if (!shot) {
    std::fprintf(stderr, "velmora-window-shot: the window is not on the screen\n");
    return 1;
  }
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr);
  g_object_unref(shot);
  if (!saved) {
    std::fprintf(stderr, "velmora-window-shot: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  std::printf("%d %d\n", attrs.width, attrs.height);
  return 0;
}
