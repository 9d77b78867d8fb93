#include "capture/screenshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "image/images.h"
#include "platform/run_async.h"
#include "capture/screen_text.h"
#include "core/params.h"
#include "display/displays.h"
#include "display/geometry.h"

namespace vantor {
namespace {

constexpr int64_t kDefaultMaxLongSide = 1456;
constexpr double kDefaultQuality = 0.8;
constexpr double kThumbQuality = 0.7;
constexpr double kMinOcrSide = 4;

// Numbers only (not texts, not booleans), truncated to 32 bits; anything
// but an array is no list at all.
std::set<pid_t> excludedPids(const Json& params) {
  std::set<pid_t> pids;
  const auto it = params.find("excludePids");
  if (it == params.end() || !it->is_array()) return pids;
  for (const Json& v : *it) {
    if (!v.is_number()) continue;
    if (v.is_number_integer()) {
      pids.insert(static_cast<pid_t>(static_cast<uint32_t>(v.is_number_unsigned() ? v.get<uint64_t>()
                                                                                   : static_cast<uint64_t>(v.get<int64_t>()))));
      continue;
    }
    const double d = std::trunc(v.get<double>());
    if (!(std::fabs(d) < 9.2e18)) continue;
    pids.insert(static_cast<pid_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(d)))));
  }
  return pids;
}

// A pixel limit truncated toward zero; values beyond the 64-bit range are
// clamped to it (so a huge limit means none, a huge negative one too), and
// NaN counts as absent.
std::optional<int64_t> longSide(const Json& params, std::string_view key) {
  if (const auto exact = int_(params, key)) return exact;
  const auto d = num(params, key);
  if (!d || std::isnan(*d)) return std::nullopt;
  return *d > 0 ? INT64_MAX : INT64_MIN;
}

// The capture rectangle and its display.
std::pair<Rect, uint32_t> target(Agent& agent, const Json& params) {
  const auto regionIt = params.is_object() ? params.find("region") : params.end();
  const std::optional<Rect> region = rect(regionIt != params.end() ? &*regionIt : nullptr);
  if (!region) {
    const uint32_t id = displayFor(agent, params);
    return {agent.platform.displays().displayBounds(id), id};
  }
  const uint32_t id = params.contains("display") ? displayFor(agent, params) : displayContaining(agent, *region);
  const Rect clipped = region->intersection(agent.platform.displays().displayBounds(id));
  // Written so that NaN coordinates fail too.
  if (clipped.isNull() || !(clipped.width() >= 1) || !(clipped.height() >= 1)) {
    throw HelperError(code::kBadRequest, "the region is outside the display");
  }
  return {clipped, id};
}

// The windows to paint when some are left out: every on-screen window not of
// an excluded process, front to back, then the ones below the desktop
// level, unfiltered. None when no window on screen belongs to those
// processes, since the plain screen then shows the same.
std::optional<std::vector<uint32_t>> windowsToPaint(Agent& agent, const std::set<pid_t>& excluded) {
  if (excluded.empty()) return std::nullopt;
  auto number = [](const WindowInfo& w) -> std::optional<uint32_t> {
    if (!w.number) return std::nullopt;
    return static_cast<uint32_t>(*w.number);
  };
  WindowService& windows = agent.platform.windows();
  std::vector<uint32_t> list;
  bool skipped = false;
  if (const auto first = windows.windowList(WindowService::kOnScreenOnly | WindowService::kExcludeDesktopElements)) {
    for (const WindowInfo& w : *first) {
      if (excluded.count(static_cast<pid_t>(w.ownerPid.value_or(0)))) {
        skipped = true;
        continue;
      }
      if (const auto n = number(w)) list.push_back(*n);
    }
  }
  if (!skipped) return std::nullopt;
  if (const auto second = windows.windowList(WindowService::kOnScreenOnly)) {
    for (const WindowInfo& w : *second) {
      if (!w.layer || *w.layer >= 0) continue;
      if (const auto n = number(w)) list.push_back(*n);
    }
  }
  return list;
}

// Removes the temporary file unless it was renamed into place.
struct TempFile {
  std::string path;
  int fd = -1;
  bool kept = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

// Every capture runs on this runner's thread, so a platform's per-thread
// state (its server link) is set up once.
AsyncRunner& captureRunner() {
  static AsyncRunner* runner = new AsyncRunner;  // never destroyed: a late capture may still run at exit
  return *runner;
}

[[noreturn]] void writeFailed(const std::string& path, int error) {
  throw HelperError(code::kFailed, "could not write " + path + ": " + std::strerror(error));
}

}  // namespace

Image captureRect(Agent& agent, const Rect& rect, uint32_t displayId, const std::set<pid_t>& excludePids) {
  if (!agent.platform.permissions().screenCaptureAccess()) {
    throw HelperError(code::kPermission, "Screen Recording permission is off");
  }
  const double scale = displayScale(agent, displayId);
  const int width = pixelsFor(rect.width(), scale), height = pixelsFor(rect.height(), scale);
  const std::optional<std::vector<uint32_t>> windows = windowsToPaint(agent, excludePids);
  CaptureService& service = agent.platform.capture();
  // The body may outlive this call: it holds copies, and the service lives
  // as long as the process.
  CaptureResult result = captureRunner().run<CaptureResult>(
      kCaptureTimeoutSeconds, "screen capture timed out", [&service, rect, displayId, width, height, windows] {
        return windows ? service.captureWindows(rect, width, height, *windows)
                       : service.captureScreen(rect, displayId, width, height);
      });
  if (!result.image || result.image->width < 1 || result.image->height < 1) {
    if (result.errorCode.empty()) throw HelperError(code::kFailed, "screen capture returned nothing");
    throw HelperError(result.errorCode, result.errorMessage);
  }
  return std::move(*result.image);
}

void saveFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  TempFile tmp;
  tmp.path = path + ".XXXXXX";
  tmp.fd = ::mkstemp(tmp.path.data());
  if (tmp.fd < 0) {
    const int error = errno;
    tmp.path.clear();
    writeFailed(path, error);
  }
  // mkstemp makes the file private; give it what a plain create would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(tmp.fd, 0666 & ~mask);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(tmp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) writeFailed(path, n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) writeFailed(path, errno);
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) writeFailed(path, errno);
  tmp.kept = true;
}

Json screenshot(Agent& agent, const Json& params, const Job&) {
  const auto [captureArea, displayId] = target(agent, params);
  const std::set<pid_t> excluded = excludedPids(params);
  Clock& clock = agent.platform.clock();
  const int64_t start = clock.nowMicros();

  const Image capture = captureRect(agent, captureArea, displayId, excluded);

  const std::string format = str(params, "format").value_or("jpeg");
  const bool png = format == "png";
  const double quality = num(params, "quality").value_or(kDefaultQuality);
  const std::optional<Image> smaller = scaled(capture, longSide(params, "maxLongSide").value_or(kDefaultMaxLongSide));
  const Image& main = smaller ? *smaller : capture;
  const std::optional<std::vector<uint8_t>> bytes = encode(main, format, quality);
  if (!bytes) throw HelperError(code::kFailed, "could not encode the screenshot");

  Json result = {{"format", png ? "png" : "jpeg"},
                 {"width", main.width},
                 {"height", main.height},
                 {"nativeWidth", capture.width},
                 {"nativeHeight", capture.height},
                 {"display", std::to_string(displayId)},
                 {"region", rectJSON(captureArea)},
                 {"scale", main.width / captureArea.width()}};

  if (const auto path = str(params, "savePath")) {
    saveFile(*path, *bytes);
    result["savedTo"] = *path;
  } else {
    result["data"] = base64(bytes->data(), bytes->size());
  }

  const int64_t thumbSide = longSide(params, "thumbLongSide").value_or(0);
  if (thumbSide > 0) {
    const std::optional<Image> thumb = scaled(capture, thumbSide);
    if (const auto jpeg = encode(thumb ? *thumb : capture, "jpeg", kThumbQuality)) {
      result["thumb"] = base64(jpeg->data(), jpeg->size());
    }
  }

  if (bool_(params, "ocr").value_or(false)) {
    const auto ocrIt = params.find("ocrRegion");
    const std::optional<Rect> asked = rect(ocrIt != params.end() ? &*ocrIt : nullptr);
    Rect area = asked ? asked->intersection(captureArea) : captureArea;
    if (area.isNull() || !(area.width() >= kMinOcrSide) || !(area.height() >= kMinOcrSide)) area = captureArea;
    const double k = capture.width / captureArea.width();
    // The smallest whole-pixel rectangle holding the area.
    const double x0 = std::floor((area.minX() - captureArea.minX()) * k);
    const double y0 = std::floor((area.minY() - captureArea.minY()) * k);
    const double x1 = std::ceil((area.maxX() - captureArea.minX()) * k);
    const double y1 = std::ceil((area.maxY() - captureArea.minY()) * k);
    std::optional<Image> piece = cropped(capture, static_cast<int>(x0), static_cast<int>(y0),
                                         static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
    if (!piece) {
      area = captureArea;
      piece = cropped(capture, 0, 0, capture.width, capture.height);  // pixels of its own, not lent ones
    }
    if (!piece) throw HelperError(code::kFailed, "screen capture returned nothing");
    result["ocr"] = recognizeScreenText(agent.platform.textRecognizer(), *piece, area,
                                        bool_(params, "ocrFast").value_or(false));
  }

  result["elapsedMs"] = (clock.nowMicros() - start) / 1000;
  return result;
}

}  // namespace vantor
