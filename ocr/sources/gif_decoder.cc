// Every frame of a GIF through giflib, read as a stream: one pass counts the
// frames without decompressing them, a second draws each frame onto the
// canvas in turn, so only the canvas is kept between frames.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <vector>

#include "sources/decoders.h"

namespace vantor::ocr {
namespace {

struct Gif {
  GifFileType* file = nullptr;
  explicit Gif(const std::string& path) {
    int error = 0;
    file = DGifOpenFileName(path.c_str(), &error);
  }
  ~Gif() {
    if (file) DGifCloseFile(file, nullptr);
  }
  Gif(const Gif&) = delete;
  Gif& operator=(const Gif&) = delete;
};

bool skipExtension(GifFileType* gif) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
  while (block) {
    if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
  }
  return true;
}

std::int64_t countFrames(const std::string& path) {
  Gif gif(path);
  if (!gif.file) return 0;
  std::int64_t frames = 0;
  GifRecordType type;
  do {
    if (DGifGetRecordType(gif.file, &type) != GIF_OK) break;
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif.file) != GIF_OK) break;
      ++frames;
      int codeSize = 0;
      GifByteType* block = nullptr;
      if (DGifGetCode(gif.file, &codeSize, &block) != GIF_OK) break;
      while (block) {
        if (DGifGetCodeNext(gif.file, &block) != GIF_OK) break;
      }
      if (block) break;
    } else if (type == EXTENSION_RECORD_TYPE) {
      if (!skipExtension(gif.file)) break;
    }
  } while (type != TERMINATE_RECORD_TYPE);
  return frames;
}

class GifSource : public ImageSource {
 public:
  GifSource(std::string path, std::int64_t frames) : path_(std::move(path)), frames_(frames) {}
  std::int64_t frameCount() const override { return frames_; }

  std::optional<Frame> frame(std::int64_t index) override {
    if (broken_ || index < next_) return std::nullopt;
    if (!gif_) {
      gif_ = std::make_unique<Gif>(path_);
      GifFileType* g = gif_->file;
      if (!g || static_cast<std::int64_t>(g->SWidth) * g->SHeight > kMaxFramePixels ||
          g->SWidth <= 0 || g->SHeight <= 0) {
        broken_ = true;
        return std::nullopt;
      }
      canvas_.assign(static_cast<std::size_t>(g->SWidth) * g->SHeight, 255);
    }
    // Frames before `index` are still drawn: later frames build on them.
    while (next_ <= index) {
      if (!drawNextFrame()) {
        broken_ = true;
        return std::nullopt;
      }
      ++next_;
    }
    Frame frame;
    frame.bitmap.width = gif_->file->SWidth;
    frame.bitmap.height = gif_->file->SHeight;
    frame.bitmap.gray = canvas_;
    return frame;
  }

 private:
  bool drawNextFrame() {
    GifFileType* g = gif_->file;
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    GifRecordType type;
    for (;;) {
      if (DGifGetRecordType(g, &type) != GIF_OK || type == TERMINATE_RECORD_TYPE) return false;
      if (type == IMAGE_DESC_RECORD_TYPE) break;
      if (type != EXTENSION_RECORD_TYPE) continue;
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(g, &code, &block) != GIF_OK) return false;
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        DGifExtensionToGCB(block[0], block + 1, &gcb);
      }
      while (block) {
        if (DGifGetExtensionNext(g, &block) != GIF_OK) return false;
      }
    }
    if (DGifGetImageDesc(g) != GIF_OK) return false;
    applyDisposal();

    const GifImageDesc& d = g->Image;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (d.Width <= 0 || d.Height <= 0 ||
        static_cast<std::int64_t>(d.Width) * d.Height > kMaxFramePixels) {
      return false;
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
    std::vector<int> rows;
    if (d.Interlace) {
      for (int start : {0, 4, 2, 1}) {
        const int step = start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2;
        for (int y = start; y < d.Height; y += step) rows.push_back(y);
      }
    } else {
      for (int y = 0; y < d.Height; ++y) rows.push_back(y);
    }
    disposal_ = gcb.DisposalMode;
    lastRect_ = std::array<int, 4>{d.Left, d.Top, d.Width, d.Height};
    if (disposal_ == DISPOSE_PREVIOUS) saved_ = canvas_;
    const int W = g->SWidth, H = g->SHeight;
    for (int y : rows) {
      if (DGifGetLine(g, line.data(), d.Width) != GIF_OK) return false;
      const int cy = d.Top + y;
      if (cy < 0 || cy >= H) continue;
      for (int x = 0; x < d.Width; ++x) {
        const int cx = d.Left + x;
        if (cx < 0 || cx >= W || line[x] == gcb.TransparentColor) continue;
        std::uint8_t value = 0;
        if (map && line[x] < map->ColorCount) {
          const GifColorType& c = map->Colors[line[x]];
          value = static_cast<std::uint8_t>((299 * c.Red + 587 * c.Green + 114 * c.Blue + 500) / 1000);
        }
        canvas_[static_cast<std::size_t>(cy) * W + cx] = value;
      }
    }
    return true;
  }

  // What the previous frame asked to leave behind once it had been shown.
  void applyDisposal() {
    const int W = gif_->file->SWidth, H = gif_->file->SHeight;
    if (disposal_ == DISPOSE_BACKGROUND) {
      for (int y = std::max(0, lastRect_[1]); y < std::min(H, lastRect_[1] + lastRect_[3]); ++y) {
        for (int x = std::max(0, lastRect_[0]); x < std::min(W, lastRect_[0] + lastRect_[2]); ++x) {
          canvas_[static_cast<std::size_t>(y) * W + x] = 255;
        }
      }
    } else if (disposal_ == DISPOSE_PREVIOUS && saved_.size() == canvas_.size()) {
      canvas_ = saved_;
    }
    saved_.clear();
  }

  std::string path_;
  std::int64_t frames_;
  std::unique_ptr<Gif> gif_;
  std::vector<std::uint8_t> canvas_;  // transparent areas show white
  std::vector<std::uint8_t> saved_;
  int disposal_ = DISPOSAL_UNSPECIFIED;
  std::array<int, 4> lastRect_{0, 0, 0, 0};
  std::int64_t next_ = 0;
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<ImageSource> openGif(const std::string& path) {
  const std::int64_t frames = countFrames(path);
  if (frames <= 0) return nullptr;
  return std::make_unique<GifSource>(path, frames);
}

}  // namespace vantor::ocr
