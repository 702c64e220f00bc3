#pragma once
// Drawing of the version choice and loading screens; the decisions are in app_state.h.
#include "app_state.h"

struct ImVec2;

namespace tessaline {

void drawVersionSelect(AppState& state, const ImVec2& pos, const ImVec2& size);
void drawLoading(AppState& state);
// The offer to open the readable part of a recording refused for its cut-short tail.
void drawReadablePartOffer(AppState& state);

}  // namespace tessaline
