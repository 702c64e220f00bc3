#pragma once
// One EGL context and video point program for a whole benchmark run.
#include <cstdio>
#include <memory>
#include <string>

#include "offscreen_gl.h"
#include "video_program.h"

namespace benchsupport {

inline bool glReady() {
  static std::unique_ptr<platform::OffscreenGlContext> context;
  static bool ready = [] {
    std::string error;
    context = platform::OffscreenGlContext::create(error);
    if (!context) {
      std::fprintf(stderr, "no GL context: %s\n", error.c_str());
      return false;
    }
    std::string status;
    return initVideoPointProgram(status);
  }();
  return ready;
}

}  // namespace benchsupport
