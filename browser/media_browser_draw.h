#pragma once
// Drawing of the browser screen; the decisions are MediaBrowser's operations.
#include <imgui.h>

#include <string>
#include <vector>

#include "media_browser.h"

namespace pcv0930 {

// Draws the whole screen at pos with size; returns the path of a capture to open (a card's, a
// recent file's or one chosen with Ctrl+O), or "". A chooser that cannot run reports in `status`.
std::string drawMediaBrowser(MediaBrowser& browser, const ImVec2& pos, const ImVec2& size,
                             const std::vector<std::string>& recent, std::string& status);
void drawThumbnail(const PreviewTexture& entry, const ImVec2& position, const ImVec2& size);

}  // namespace pcv0930
