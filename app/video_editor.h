#pragma once
// The video editor's state: the loaded recording, its clock index and frame, the version's tracks
// and what the loading result sets. No GUI.
#include <memory>
#include <string>

#include "clock_index.h"
#include "frame_data.h"
#include "frame_rate.h"
#include "pcv_reader.h"
#include "tracks.h"

namespace tessaline {

struct VideoEditorState {
  std::unique_ptr<PcvReader> reader;
  pcv0930::ClockIndex clock;
  FrameData frame;
  int currentFrame = 0;
  ProjectTracks tracks;
  int fps = pcv0930::kFramesPerSecond;
  std::string videoOutputFolder;
  std::string stillOutputFolder;
  std::string savedBaseline;  // compact JSON of the parameters as loaded or last saved
  bool hasSelection = false;  // export selection, both frames included
  int inPoint = 0;
  int outPoint = 0;
  pcv0930::TimeEdit timeEdit;
  bool playing = false;
  bool flipX = false;
  bool flipY = false;
  bool rgbFlipX = false;
  bool rgbFlipY = false;
  int selectedMappingNode = -1;
  bool rgbWindowVisible = false;
  bool placeRgbWindowOnce = true;
  bool refreshRequested = false;
  bool firstEditorFrame = false;  // gives the timeline focus once after loading

  bool unsavedChanges = false;
  bool exportRunning = false;
  bool exportCancelRequested = false;
};

}  // namespace tessaline
