// tessaline-samples OUTPUT_FOLDER: writes the synthetic sample library into a new or empty folder.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "sample_library.h"

namespace {

// The same text goes to stdout for an explicit help request (exit 0) and to stderr after a
// command-line error (exit 2).
constexpr const char* kUsage =
    "Usage: tessaline-samples OUTPUT_FOLDER\n"
    "Writes the synthetic sample library (PCV recordings of every frame kind and index style, and\n"
    "a few photos) into OUTPUT_FOLDER, which is created if missing and must otherwise be empty,\n"
    "and lists what it wrote. Exits 0 when every file was written, 1 when the folder is unusable\n"
    "or a file fails, 2 when the command line is wrong.\n"
    "  -h, --help  print this text and exit 0\n";

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // Help is recognised only as the sole argument, so "-h extra" falls through to the count check
  // and exits 2.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string folder = argv[1];
  // An option this tool does not know is never taken for a folder name.
  if (!folder.empty() && folder[0] == '-') {
    std::fprintf(stderr,
                 "tessaline-samples: unknown option %s (a folder whose name starts with \"-\" can be given as "
                 "./%s)\n%s",
                 folder.c_str(), folder.c_str(), kUsage);
    return 2;
  }
  std::error_code failure;
  // The error_code overload does not throw, and an already existing folder is not an error, so it
  // goes on to the emptiness check.
  fs::create_directories(folder, failure);
  // is_directory also rejects a path that exists as something else; when no error code was set,
  // the message says "not a folder".
  if (failure || !fs::is_directory(folder)) {
    std::fprintf(stderr, "Cannot create the output folder %s: %s\n", folder.c_str(),
                 failure ? failure.message().c_str() : "not a folder");
    return 1;
  }
  // Never mix the samples with (or overwrite) files that are already there.
  if (!fs::is_empty(folder, failure) || failure) {
    // An is_empty error ends up here too and is reported as a non-empty folder.
    std::fprintf(stderr, "The output folder %s is not empty; choose a new or empty folder\n", folder.c_str());
    return 1;
  }
  std::vector<std::string> written;
  std::string error;
  const bool ok = samples::writeLibrary(folder, samples::LibraryOptions{}, written, error);
  // The list is printed even when writeLibrary fails, so the files written before the error are
  // shown; the error follows on stderr.
  std::printf("Sample library in %s:\n", folder.c_str());
  for (const std::string& line : written) std::printf("  %s\n", line.c_str());
  if (!ok) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
