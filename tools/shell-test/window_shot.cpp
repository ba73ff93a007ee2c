// Test tool: saves what the screen shows of the window titled "Velmora" as a PNG file, the
// window buttons that GTK draws over the page included (WebDriver's screenshot holds the page
// only). With several such windows, the one of the process given with --pid.
// Usage: velmora-window-shot FILE.png [--pid PID]
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "x11_window.h"

int main(int argc, char** argv) {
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
