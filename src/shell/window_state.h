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
  // What the page last asked the window to show beneath it; none until it asks.
  GdkRGBA background = {0, 0, 0, 0};
};

}  // namespace velmora::shell
