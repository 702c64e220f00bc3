#pragma once
// Drawing of the browser screen; the decisions are MediaBrowser's operations.
#include <imgui.h>

#include <string>
#include <vector>

#include "media_browser.h"

namespace pcv0930 {

// Draws the whole screen at pos with size; returns the path of the capture the user opened, or "".
std::string drawMediaBrowser(MediaBrowser& browser, const ImVec2& pos, const ImVec2& size,
                             const std::vector<std::string>& recent, const std::string& status);
void drawThumbnail(const PreviewTexture& entry, const ImVec2& position, const ImVec2& size);

}  // namespace pcv0930
