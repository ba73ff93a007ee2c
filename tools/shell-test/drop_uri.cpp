// Test tool: drops one URI onto the window titled "Velmora" as another application would,
// over the X drag-and-drop protocol (XDND 5), and says what the window did with it:
// "refused" (the window would not take it) or "dropped" (it took it), or "no answer".
// Usage: velmora-drop-uri URI
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "x11_window.h"

namespace {

Display* dpy;
Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

void send(Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = target;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  long l[] = {l0, l1, l2, l3, l4};
  for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = l[i];
  XSendEvent(dpy, target, False, NoEventMask, &e);
  XFlush(dpy);
}

// Waits for the next event, at most until the deadline.
bool next_event(XEvent& e, std::chrono::steady_clock::time_point deadline) {
  while (!XPending(dpy)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  XNextEvent(dpy, &e);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmora-drop-uri URI\n");
    return 2;
  }
  std::string uri = argv[1];
  std::string uri_list = uri + "\r\n";
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "velmora-drop-uri: cannot open the display\n");
    return 2;
  }
  Window root = DefaultRootWindow(dpy);
  Window target = velmora::shell_test::find_window(dpy, root, "Velmora");
  if (!target) {
    std::fprintf(stderr, "velmora-drop-uri: no window titled Velmora\n");
    return 2;
  }
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, target, &attrs);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(dpy, target, root, attrs.width / 2, attrs.height / 2, &x, &y, &child);

  Window source = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, source, PropertyChangeMask);
  // A server timestamp for the selection: the time of a change to our own window.
  XChangeProperty(dpy, source, atom("VELMORA_TIME"), XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent e;
  Time now = CurrentTime;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (now == CurrentTime && next_event(e, deadline))
    if (e.type == PropertyNotify) now = e.xproperty.time;

  Atom selection = atom("XdndSelection"), uri_type = atom("text/uri-list"), utf8 = atom("UTF8_STRING");
  Atom copy = atom("XdndActionCopy");
  XSetSelectionOwner(dpy, selection, source, now);
  send(target, atom("XdndEnter"), static_cast<long>(source), 5L << 24, static_cast<long>(uri_type),
       static_cast<long>(utf8), 0);
  send(target, atom("XdndPosition"), static_cast<long>(source), 0, (static_cast<long>(x) << 16) | y,
       static_cast<long>(now), static_cast<long>(copy));

  bool dropped = false;
  const char* outcome = "no answer";
  while (next_event(e, deadline)) {
    if (e.type == SelectionRequest) {
      // The window reads the data to decide; it gets the URI in the type it asks for.
      XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      reply.xselection.property = None;
      if (r.target == uri_type || r.target == utf8) {
        const std::string& data = r.target == uri_type ? uri_list : uri;
        XChangeProperty(dpy, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        reply.xselection.property = r.property;
      }
      XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
      XFlush(dpy);
    } else if (e.type == ClientMessage && e.xclient.message_type == atom("XdndStatus") && !dropped) {
      if (!(e.xclient.data.l[1] & 1)) {
        send(target, atom("XdndLeave"), static_cast<long>(source), 0, 0, 0, 0);
        outcome = "refused";
        break;
      }
      dropped = true;
      send(target, atom("XdndDrop"), static_cast<long>(source), 0, static_cast<long>(now), 0, 0);
    } else if (e.type == ClientMessage && e.xclient.message_type == atom("XdndFinished")) {
      outcome = (e.xclient.data.l[1] & 1) ? "dropped" : "refused";
      break;
    }
  }
  std::printf("%s\n", outcome);
  XCloseDisplay(dpy);
  return 0;
}
