// small_library_writer FOLDER: the sample library with its recordings cut to a second, for the
// screenshot script's test: the same captures by the same names, written in a few seconds.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "sample_library.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argc > 0 ? argv[0] : "small_library_writer");
    return 2;
  }
  std::error_code failure;
  std::filesystem::create_directories(argv[1], failure);
  samples::LibraryOptions options;
  options.maxFramesPerRecording = 24;
  std::vector<std::string> written;
  std::string error;
  if (failure || !samples::writeLibrary(argv[1], options, written, error)) {
    std::fprintf(stderr, "cannot write the library in %s: %s\n", argv[1],
                 failure ? failure.message().c_str() : error.c_str());
    return 1;
  }
  return 0;
}
