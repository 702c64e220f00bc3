#include "editor_export.h"

#include <utility>

namespace media {

struct EditorExport::Running {
  bool exporting = false;
  int start = 0;
  int end = 0;
  int current = 0;
  bool progressDialogRequested = false;
  bool recorded = false;
};

EditorExport::EditorExport() : running_(std::make_unique<Running>()) {}

EditorExport::~EditorExport() = default;

bool EditorExport::start(EditorExportSource&, int, int, Clock::time_point, std::string& status) {
  status = "导出失败：范围无效";
  return false;
}

void EditorExport::step(EditorExportSource&, Clock::time_point, std::string&) { running_->exporting = false; }

void EditorExport::requestCancel() {}

bool EditorExport::exportStill(EditorExportSource&, std::string& status) {
  status = "单帧导出失败：单帧输出参数无效";
  return false;
}

bool EditorExport::exporting() const { return running_->exporting; }

int EditorExport::framesDone() const { return running_->current - running_->start; }

int EditorExport::framesTotal() const { return running_->end - running_->start + 1; }

bool EditorExport::takeProgressDialogRequest() { return std::exchange(running_->progressDialogRequested, false); }

bool EditorExport::takeRecorded() { return std::exchange(running_->recorded, false); }

size_t noteCharacters(const std::string& text) {
  size_t count = 0;
  for (const char byte : text) {
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string exportFramePath(const std::string&, const std::string&, int, int) { return {}; }

}  // namespace media
