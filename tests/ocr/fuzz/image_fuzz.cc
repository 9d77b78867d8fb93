// Feeds one image reader (chosen at build time by VANTOR_IMAGE_READER) the
// fuzzer's bytes as a file, and decodes every frame it declares.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sources/decoders.h"
#include "sources/image_source.h"

namespace {

// The readers open files by name: one in-memory file, rewritten per input.
const std::string& memoryFile() {
  static const std::string path = [] {
    const int fd = memfd_create("image", 0);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    vantor::ocr::silenceImageDecoders();
    return true;
  }();
  (void)quiet;
  const std::string& path = memoryFile();
  const int fd = std::stoi(path.substr(path.rfind('/') + 1));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  std::unique_ptr<vantor::ocr::ImageSource> source = vantor::ocr::VANTOR_IMAGE_READER(path);
  if (!source) return 0;
  // A few frames are enough to reach every path; a GIF composes on.
  const std::int64_t frames = std::min<std::int64_t>(source->frameCount(), 8);
  for (std::int64_t i = 0; i < frames; ++i) {
    std::optional<vantor::ocr::Frame> frame = source->frame(i);
    if (frame && frame->bitmap.gray.size() !=
                     static_cast<std::size_t>(frame->bitmap.width) * frame->bitmap.height) {
      __builtin_trap();  // a bitmap whose size disagrees with its pixels
    }
  }
  return 0;
}
