#pragma once
// The test tools find the application's window on the X display the same way.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstring>

namespace velmora::shell_test {

// The process that owns a window, by its _NET_WM_PID; 0 when it names none.
inline long window_pid(Display* dpy, Window w) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data && count == 1 && format == 32)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// The toplevel window with this title (and process, when one is given), searched depth first.
inline Window find_window(Display* dpy, Window w, const char* title, long pid = 0) {
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    bool match = std::strcmp(name, title) == 0 && (pid == 0 || window_pid(dpy, w) == pid);
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_window(dpy, children[i], title, pid);
  if (children) XFree(children);
  return found;
}

}  // namespace velmora::shell_test
