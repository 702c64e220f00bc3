#pragma once
// The video editor's three export dialogs: "导出视频参数", "导出单帧参数" and "导出进度". The rules
// are in editor_export_dialogs.h and the operations in editor_export.h.
#include <string>

#include "editor_export.h"
#include "editor_export_dialogs.h"

namespace media {

inline constexpr const char* kVideoExportDialog = "导出视频参数";
inline constexpr const char* kStillExportDialog = "导出单帧参数";
inline constexpr const char* kExportProgressDialog = "导出进度";
inline constexpr const char* kFfmpegMissingText = "视频导出组件不可用";
inline constexpr const char* kInvalidRangeText = "请输入有效时间区间，结束位置不得早于起点";

// Opens the dialogs asked for (and "导出进度" when an export has started) and draws the open one,
// centred on the main viewport, with the editor's status line. `source` is the editor's recording;
// the video dialog keeps its note in the cache entry of the source's version.
void drawEditorExportDialogs(EditorExport& exporter, ExportDialogRequests& requests, EditorExportSource& source,
                             std::string& status, Clock::time_point now);

}  // namespace media
