// capture_files_writer RECORDING_BASE PHOTO_PATH: writes a two-segment PCV recording
// (RECORDING_BASE.pcv, RECORDING_BASE_1.pcv) and a PCP photo through the shared writers, so the
// desktop test sniffs the bytes the editor really reads.
#include <cstdio>
#include <string>

#include "pcp_writer.h"
#include "pcv_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s RECORDING_BASE PHOTO_PATH\n", argc > 0 ? argv[0] : "capture_files_writer");
    return 2;
  }
  pcvwrite::Frame frame;
  frame.metaJson = R"({"width":2,"height":2})";
  frame.depth = {1000, 1200, 0, 1500};
  if (!pcvwrite::writeRecording(argv[1], {frame, frame}, 1, pcvwrite::IndexStyle::Embedded)) {
    std::fprintf(stderr, "cannot write the recording %s\n", argv[1]);
    return 1;
  }
  pcpwrite::Photo photo;
  photo.metaJson = R"({"depth_width":2,"depth_height":2})";
  photo.depth = {1000, 1100, 1200, 1300};
  if (!pcpwrite::writePcp(argv[2], photo)) {
    std::fprintf(stderr, "cannot write the photo %s\n", argv[2]);
    return 1;
  }
  return 0;
}
