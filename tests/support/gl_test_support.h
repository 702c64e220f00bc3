#pragma once
// An EGL context made current on the test thread, for the tests that render.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "offscreen_gl.h"
#include "video_program.h"

namespace testsupport {

// Fails the test when no context can be made; the video point program is built when asked for.
inline void makeGlContext(std::unique_ptr<platform::OffscreenGlContext>& context, bool withVideoProgram) {
  std::string error;
  context = platform::OffscreenGlContext::create(error);
  ASSERT_TRUE(context) << error;
  if (!withVideoProgram) return;
  std::string status;
  ASSERT_TRUE(initVideoPointProgram(status)) << status;
}

}  // namespace testsupport
