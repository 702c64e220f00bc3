#pragma once
// Whether the editor's window could be shown at all, asked before the window library starts so
// that a terminal without a desktop gets a plain answer.
namespace tessaline {

// DISPLAY names an X display that opens, or WAYLAND_DISPLAY a compositor socket that accepts.
bool graphicalSessionAvailable();

}  // namespace tessaline
