#include "batch_queue_draw.h"

#include <imgui.h>

namespace media {

void drawBatchQueue(BatchQueue& queue) {
  if (queue.tasks().empty()) return;
  if (ImGui::Begin("批量导出")) {
    for (const pcv0930::MediaItem& task : queue.tasks()) ImGui::BulletText("%s", task.name.c_str());
    ImGui::TextUnformatted("批量导出尚未实现");
  }
  ImGui::End();
}

}  // namespace media
