#pragma once
#include "batch_queue.h"

namespace media {

// While the queue is visible: the task window "批量导出设置" with its dialog "全局设置", or, for the
// photo editor's single task, "导出照片进度". Drawn after every screen, so it lies on top.
void drawBatchQueue(BatchQueue& queue);

}  // namespace media
