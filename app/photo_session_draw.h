#pragma once
#include <imgui.h>

#include "batch_queue.h"
#include "photo_session.h"

namespace media {

// Draws the photo editor at pos with size; true when the user has left it.
bool drawPhotoSession(PhotoSession& session, const ImVec2& pos, const ImVec2& size, BatchQueue& queue);

}  // namespace media
