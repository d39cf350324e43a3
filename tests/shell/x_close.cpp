/*
 * Sends one WM_DELETE_WINDOW client message to a window over a display connection opened for that
 * call alone. Each Xlib function is looked up by name in the loaded library, and nothing is sent
 * unless all five are found.
 */
#include "shell/x_close.h"

#include <dlfcn.h>

#include <X11/Xlib.h>

namespace lojix::shell {

// Xlib is loaded at run time: the test links GTK, but not Xlib itself.
bool request_close(const std::string& display_name, const std::string& window_id) {
  void* xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!xlib) return false;
  // decltype only reads the declared type and never uses the function itself, so no Xlib symbol
  // has to be resolved by the linker.
  auto open_display = reinterpret_cast<decltype(&XOpenDisplay)>(dlsym(xlib, "XOpenDisplay"));
  auto intern_atom = reinterpret_cast<decltype(&XInternAtom)>(dlsym(xlib, "XInternAtom"));
  auto send_event = reinterpret_cast<decltype(&XSendEvent)>(dlsym(xlib, "XSendEvent"));
  auto flush = reinterpret_cast<decltype(&XFlush)>(dlsym(xlib, "XFlush"));
  auto close_display = reinterpret_cast<decltype(&XCloseDisplay)>(dlsym(xlib, "XCloseDisplay"));
  bool sent = false;
  if (open_display && intern_atom && send_event && flush && close_display) {
    if (Display* display = open_display(display_name.c_str())) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      // Base 16 accepts the id with or without its prefix: "0x20" and "20" both give 32.
      event.xclient.window = std::stoul(window_id, nullptr, 16);
      event.xclient.message_type = intern_atom(display, "WM_PROTOCOLS", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(intern_atom(display, "WM_DELETE_WINDOW", False));
      event.xclient.data.l[1] = CurrentTime;
      // Non-zero means the event was handed to Xlib, not that the window has closed; the program
      // that owns it may still ignore the request.
      sent = send_event(display, event.xclient.window, False, NoEventMask, &event) != 0;
      flush(display);
      close_display(display);
    }
  }
  dlclose(xlib);
  return sent;
}

}  // namespace lojix::shell
