#include "photo_session_draw.h"

#include "widgets.h"

namespace media {

bool drawPhotoSession(PhotoSession& session, const ImVec2& pos, const ImVec2& size, BatchQueue&) {
  {
    pcv0930::PublicStyle style;
    pcv0930::ScreenWindow window("照片编辑", pos, size);
    if (window) {
      ImGui::TextUnformatted("照片编辑尚未实现");
      if (ImGui::Button("返回文件浏览")) session.requestReturn();
    }
  }
  return session.takeReturn();
}

}  // namespace media
