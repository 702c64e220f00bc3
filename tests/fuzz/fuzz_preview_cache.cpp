// Fuzz entry: one input is a preview cache file. A picture that reads must be whole, and writing it
// back must give a file that reads as the same picture.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "document_seed_corpus.h"
#include "fuzz_input.h"
#include "pcv_writer.h"
#include "preview_cache.h"

namespace {

void checkWhole(const pcv0930::CachedPreview& preview) {
  using Cache = pcv0930::PreviewCache;
  if (preview.width == 0 || preview.height == 0 || preview.width > Cache::kMaxSide || preview.height > Cache::kMaxSide)
    std::abort();
  if (preview.pixels.size() != static_cast<size_t>(preview.width) * preview.height * 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pcvfuzz::ProcessFolder folder;
  static pcv0930::PreviewCache cache(folder.file("previews"));
  std::error_code ignored;
  std::filesystem::create_directories(cache.root(), ignored);
  if (!pcvwrite::writeFile(cache.path(pcvfuzz::kPreviewKey).string(), pcvfuzz::Bytes(data, data + size))) return 0;

  pcv0930::CachedPreview preview;
  if (!cache.read(pcvfuzz::kPreviewKey, preview)) return 0;
  checkWhole(preview);
  const std::string copyKey = std::string(pcvfuzz::kPreviewKey) + "-copy";
  cache.write(copyKey, preview);
  pcv0930::CachedPreview copy;
  if (!cache.read(copyKey, copy)) std::abort();
  if (copy.width != preview.width || copy.height != preview.height || copy.pixels != preview.pixels ||
      copy.metadata != preview.metadata)
    std::abort();
  return 0;
}
