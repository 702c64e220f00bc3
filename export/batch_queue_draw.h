#pragma once
#include "batch_queue.h"

namespace media {

// The queue window, drawn on top of every screen.
void drawBatchQueue(BatchQueue& queue);

}  // namespace media
