/*
 * Checks whether a graphical session can be reached by trying it: either an X display must really
 * open through Xlib, or a Wayland compositor socket must accept a connection. The answer is the OR
 * of the two probes, and the X probe runs first.
 */
#include "graphical_session.h"

#include <X11/Xlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tessaline {

namespace {

// The display is opened and closed at once, which proves the server answers. An unset or empty
// DISPLAY fails without calling Xlib.
bool xDisplayOpens() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

// A relative WAYLAND_DISPLAY lives in XDG_RUNTIME_DIR, as the Wayland client library looks for it.
bool waylandDisplayAccepts() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  std::string path = name;
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL, which the memcpy below copies. A path
  // that would not fit counts as no compositor; it is not truncated.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socketFd < 0) return false;
  // Only whether connect succeeds matters. Nothing is sent, and the socket is closed at once.
  const bool accepted = connect(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(socketFd);
  return accepted;
}

}  // namespace

bool graphicalSessionAvailable() { return xDisplayOpens() || waylandDisplayAccepts(); }

}  // namespace tessaline
