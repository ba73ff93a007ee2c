#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace velmora::shell {

// What the window bridges need of the one window; filled once the window exists.
struct WindowState {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // The last button press on the view: moving the window starts from it.
  guint press_button = 0;
  gint press_x_root = 0, press_y_root = 0;
  guint32 press_time = 0;
  // What the window shows beneath the page: the colour it starts in, then what the page asks for.
  GdkRGBA background = {0, 0, 0, 0};
};

}  // namespace velmora::shell
