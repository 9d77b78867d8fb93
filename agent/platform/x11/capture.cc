#include "platform/x11/capture.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "capture/images.h"
#include "platform/x11/connection.h"

namespace vantor::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Each request to the server must be answered by then; a request that is
// not leaves the connection in an unknown state, so it is dropped.
constexpr auto kServerDeadline = std::chrono::seconds(10);
// Windows redirected for the first time have only what was on screen in
// their pixmaps; their clients repaint the hidden parts on the expose
// events that follow. This is how long they are given.
constexpr auto kFirstRepaint = std::chrono::milliseconds(250);

// Ends the request with a failure; `drop` when the connection is unusable.
struct Failure {
  std::string code;
  std::string message;
  bool drop = false;
};

template <class T>
using Reply = XcbReply<T>;

// How the server lays out pixels of one depth.
struct PixelFormat {
  int bitsPerPixel = 32;
  int scanlinePad = 32;
  bool msbFirst = false;
  uint32_t red = 0xff0000, green = 0xff00, blue = 0xff;
};

// Copies a server image into the canvas at (dx, dy), clipped to it. Images
// of 32 bits per pixel in the usual layout are copied row by row as they
// are; anything else goes through the masks.
void blit(const uint8_t* data, size_t length, int width, int height, const PixelFormat& f, Image& canvas, int dx,
          int dy) {
  const size_t stride = (static_cast<size_t>(width) * f.bitsPerPixel + f.scanlinePad - 1) / f.scanlinePad *
                        (f.scanlinePad / 8);
  if (width <= 0 || height <= 0 || length < stride * static_cast<size_t>(height)) return;
  const int x0 = std::max(0, -dx), y0 = std::max(0, -dy);
  const int x1 = std::min(width, canvas.width - dx), y1 = std::min(height, canvas.height - dy);
  if (x1 <= x0 || y1 <= y0) return;
  const bool plain = f.bitsPerPixel == 32 && !f.msbFirst && f.red == 0xff0000 && f.green == 0xff00 && f.blue == 0xff;
  auto channel = [](uint32_t v, uint32_t mask) -> uint8_t {
    if (!mask) return 0;
    const int shift = __builtin_ctz(mask);
    const uint32_t max = mask >> shift;
    return static_cast<uint8_t>(((v & mask) >> shift) * 255 / max);
  };
  const int bytes = f.bitsPerPixel / 8;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* src = data + stride * static_cast<size_t>(y);
    uint8_t* dst = canvas.rgba.data() + (static_cast<size_t>(dy + y) * canvas.width + dx) * 4;
    if (plain) {
      std::memcpy(dst + x0 * 4, src + x0 * 4, static_cast<size_t>(x1 - x0) * 4);
      continue;
    }
    for (int x = x0; x < x1; ++x) {
      uint32_t v = 0;
      const uint8_t* p = src + static_cast<size_t>(x) * bytes;
      for (int b = 0; b < bytes; ++b) v |= uint32_t{p[f.msbFirst ? bytes - 1 - b : b]} << (8 * b);
      uint8_t* o = dst + static_cast<size_t>(x) * 4;
      o[0] = channel(v, f.blue);
      o[1] = channel(v, f.green);
      o[2] = channel(v, f.red);
      o[3] = 255;
    }
  }
}

// Everything the owning thread keeps between requests.
class Session {
 public:
  ~Session() { close(); }

  CaptureResult screen(const Rect& rect, int pixelWidth, int pixelHeight) {
    return guarded([&] {
      const Area area = rootArea(rect);
      if (std::optional<Image> direct = sharedRoot(area)) return fitted(std::move(*direct), pixelWidth, pixelHeight);
      Image canvas = blank(area);
      readInto(screen_->root, area.x, area.y, area.width, area.height, canvas, 0, 0, true);
      return fitted(std::move(canvas), pixelWidth, pixelHeight);
    });
  }

  CaptureResult windows(const Rect& rect, int pixelWidth, int pixelHeight, const std::vector<uint32_t>& list) {
    return guarded([&] {
      if (!composite_) throw Failure{"failed", "screen capture failed: the X server has no Composite extension"};
      redirect();
      const Area area = rootArea(rect);
      Image canvas = blank(area);
      paintBackground(area, canvas);
      const std::vector<xcb_window_t> frames = topLevels(list);
      for (auto it = frames.rbegin(); it != frames.rend(); ++it) paintWindow(*it, area, canvas);
      return fitted(std::move(canvas), pixelWidth, pixelHeight);
    });
  }

 private:
  struct Area {
    int x = 0, y = 0, width = 0, height = 0;  // root pixels
  };

  template <class Body>
  CaptureResult guarded(Body body) {
    CaptureResult result;
    try {
      deadline_ = Clock::now() + kServerDeadline;
      open();
      result.image = body();
    } catch (const Failure& f) {
      if (f.drop) close();
      result.errorCode = f.code;
      result.errorMessage = f.message;
    } catch (const std::bad_alloc&) {
      result.errorCode = "failed";
      result.errorMessage = "screen capture failed: out of memory";
    }
    return result;
  }

  void open() {
    if (c_) return;
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      throw Failure{"failed", "screen capture failed: cannot open the X display"};
    }
    c_ = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) throw Failure{"failed", "screen capture failed: the X display has no such screen", true};
    screen_ = it.data;
    // Looked up together, then one round trip makes every answer local.
    xcb_prefetch_extension_data(c_, &xcb_shm_id);
    xcb_prefetch_extension_data(c_, &xcb_composite_id);
    xcb_prefetch_extension_data(c_, &xcb_randr_id);
    sync();
    const auto present = [&](xcb_extension_t* ext) {
      const xcb_query_extension_reply_t* r = xcb_get_extension_data(c_, ext);
      return r && r->present;
    };
    if (present(&xcb_shm_id)) {
      shm_ = await<xcb_shm_query_version_reply_t>(xcb_shm_query_version(c_).sequence) != nullptr;
    }
    if (present(&xcb_composite_id)) {
      auto v = await<xcb_composite_query_version_reply_t>(xcb_composite_query_version(c_, 0, 4).sequence);
      composite_ = v && (v->major_version > 0 || v->minor_version >= 2);
    }
    if (present(&xcb_randr_id)) {
      auto v = await<xcb_randr_query_version_reply_t>(xcb_randr_query_version(c_, 1, 5).sequence);
      monitors_ = v && (v->major_version > 1 || v->minor_version >= 5);
    }
  }

  void close() {
    if (!c_) return;
    if (segment_.addr) ::shmdt(segment_.addr);
    segment_ = {};
    xcb_disconnect(c_);
    c_ = nullptr;
    screen_ = nullptr;
    shm_ = composite_ = monitors_ = redirected_ = false;
  }

  // The reply to request `sequence`, or null when the server answered with
  // an error. Throws when the deadline passes or the connection breaks.
  template <class T>
  Reply<T> await(unsigned sequence) {
    xcb_flush(c_);
    for (;;) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(c_, sequence, &reply, &error)) {
        std::free(error);
        return Reply<T>(static_cast<T*>(reply));
      }
      if (xcb_connection_has_error(c_)) throw Failure{"failed", "screen capture failed: the X server went away", true};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) throw Failure{"timeout", "screen capture timed out", true};
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
  }

  void sync() { await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_).sequence); }

  // The capture rectangle in root pixels: global points are root pixels
  // shifted by the main monitor's corner, widened to whole pixels and
  // clipped to the root.
  Area rootArea(const Rect& rect) {
    int ox = 0, oy = 0;
    if (monitors_) {
      auto r = await<xcb_randr_get_monitors_reply_t>(xcb_randr_get_monitors(c_, screen_->root, 1).sequence);
      bool found = false;
      for (auto it = r ? xcb_randr_get_monitors_monitors_iterator(r.get()) : xcb_randr_monitor_info_iterator_t{};
           r && it.rem; xcb_randr_monitor_info_next(&it)) {
        if (!found || it.data->primary) {
          ox = it.data->x;
          oy = it.data->y;
        }
        found = true;
        if (it.data->primary) break;
      }
    }
    const double x0 = std::max(0.0, std::floor(rect.minX() + ox)), y0 = std::max(0.0, std::floor(rect.minY() + oy));
    const double x1 = std::min<double>(screen_->width_in_pixels, std::ceil(rect.maxX() + ox));
    const double y1 = std::min<double>(screen_->height_in_pixels, std::ceil(rect.maxY() + oy));
    if (!(x1 > x0) || !(y1 > y0)) throw Failure{"failed", "screen capture returned nothing"};
    return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
  }

  static Image blank(const Area& a) {
    Image image;
    image.width = a.width;
    image.height = a.height;
    image.order = PixelOrder::BGRX;
    image.rgba.assign(static_cast<size_t>(a.width) * a.height * 4, 0);
    return image;
  }

  static Image fitted(Image canvas, int width, int height) {
    if (canvas.width == width && canvas.height == height) return canvas;
    std::optional<Image> out = resized(canvas, width, height);
    if (!out) throw Failure{"failed", "screen capture returned nothing"};
    return std::move(*out);
  }

  PixelFormat formatOf(uint8_t depth, xcb_visualid_t visual) const {
    PixelFormat f;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    f.msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
      if (it.data->depth != depth) continue;
      f.bitsPerPixel = it.data->bits_per_pixel;
      f.scanlinePad = it.data->scanline_pad;
    }
    // A pixmap has no visual: take the first one of its depth.
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d)) {
      if (d.data->depth != depth) continue;
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (visual && v.data->visual_id != visual) continue;
        f.red = v.data->red_mask;
        f.green = v.data->green_mask;
        f.blue = v.data->blue_mask;
        return f;
      }
    }
    return f;
  }

  // A shared segment of at least `bytes`, kept for later requests; false
  // when the server cannot share memory with us (a remote display).
  bool sharedSegment(size_t bytes) {
    if (!shm_) return false;
    if (segment_.addr && segment_.size >= bytes) return true;
    if (segment_.addr) {
      xcb_shm_detach(c_, segment_.id);
      ::shmdt(segment_.addr);
      segment_ = {};
    }
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return shm_ = false;
    void* addr = ::shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      return shm_ = false;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(c_);
    const xcb_void_cookie_t attached = xcb_shm_attach_checked(c_, seg, static_cast<uint32_t>(id), 0);
    sync();  // the attach has been answered; the check below does not wait
    xcb_generic_error_t* error = xcb_request_check(c_, attached);
    // Marked for removal now: it goes away with the last detach, even if we crash.
    ::shmctl(id, IPC_RMID, nullptr);
    if (error) {
      std::free(error);
      ::shmdt(addr);
      return shm_ = false;
    }
    segment_ = {seg, addr, bytes};
    return true;
  }

  // The root area over shared memory in the server's usual layout, copied
  // out once; none when that is not how this server works.
  std::optional<Image> sharedRoot(const Area& a) {
    const size_t bytes = static_cast<size_t>(a.width) * a.height * 4;
    if (!sharedSegment(bytes)) return std::nullopt;
    auto r = await<xcb_shm_get_image_reply_t>(xcb_shm_get_image(c_, screen_->root, static_cast<int16_t>(a.x),
                                                                static_cast<int16_t>(a.y), static_cast<uint16_t>(a.width),
                                                                static_cast<uint16_t>(a.height), ~0u,
                                                                XCB_IMAGE_FORMAT_Z_PIXMAP, segment_.id, 0)
                                                  .sequence);
    if (!r) return std::nullopt;
    const PixelFormat f = formatOf(r->depth, r->visual);
    const bool plain = f.bitsPerPixel == 32 && !f.msbFirst && f.red == 0xff0000 && f.green == 0xff00 &&
                       f.blue == 0xff && f.scanlinePad <= 32;
    if (!plain || r->size < bytes) {
      Image canvas = blank(a);
      blit(static_cast<const uint8_t*>(segment_.addr), std::min<size_t>(r->size, segment_.size), a.width, a.height, f,
           canvas, 0, 0);
      return canvas;
    }
    const auto* data = static_cast<const uint8_t*>(segment_.addr);
    Image image;
    image.width = a.width;
    image.height = a.height;
    image.order = PixelOrder::BGRX;
    image.rgba.assign(data, data + bytes);
    return image;
  }

  // Reads a rectangle of a drawable into the canvas; false when the server
  // refused (a window that vanished).
  bool readInto(xcb_drawable_t drawable, int x, int y, int width, int height, Image& canvas, int dx, int dy,
                bool useShm) {
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    if (useShm && sharedSegment(bytes)) {
      auto r = await<xcb_shm_get_image_reply_t>(xcb_shm_get_image(c_, drawable, static_cast<int16_t>(x),
                                                                  static_cast<int16_t>(y), static_cast<uint16_t>(width),
                                                                  static_cast<uint16_t>(height), ~0u,
                                                                  XCB_IMAGE_FORMAT_Z_PIXMAP, segment_.id, 0)
                                                    .sequence);
      if (r) {
        blit(static_cast<const uint8_t*>(segment_.addr), std::min<size_t>(r->size, segment_.size), width, height,
             formatOf(r->depth, r->visual), canvas, dx, dy);
        return true;
      }
    }
    auto r = await<xcb_get_image_reply_t>(xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable,
                                                        static_cast<int16_t>(x), static_cast<int16_t>(y),
                                                        static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u)
                                              .sequence);
    if (!r) return false;
    blit(xcb_get_image_data(r.get()), static_cast<size_t>(xcb_get_image_data_length(r.get())), width, height,
         formatOf(r->depth, r->visual), canvas, dx, dy);
    return true;
  }

  // Every top-level window keeps its contents in a pixmap from now on, for
  // as long as this connection lives.
  void redirect() {
    if (redirected_) return;
    xcb_composite_redirect_subwindows(c_, screen_->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    sync();
    redirected_ = true;
    std::this_thread::sleep_for(kFirstRepaint);
    deadline_ = Clock::now() + kServerDeadline;
    sync();
  }

  // The desktop picture a desktop program published (_XROOTPMAP_ID), else black.
  void paintBackground(const Area& area, Image& canvas) {
    auto atom = await<xcb_intern_atom_reply_t>(xcb_intern_atom(c_, 1, 12, "_XROOTPMAP_ID").sequence);
    if (!atom || atom->atom == XCB_ATOM_NONE) return;
    auto prop = await<xcb_get_property_reply_t>(
        xcb_get_property(c_, 0, screen_->root, atom->atom, XCB_ATOM_PIXMAP, 0, 1).sequence);
    if (!prop || prop->format != 32 || xcb_get_property_value_length(prop.get()) < 4) return;
    xcb_pixmap_t pixmap = 0;
    std::memcpy(&pixmap, xcb_get_property_value(prop.get()), 4);
    auto geometry = await<xcb_get_geometry_reply_t>(xcb_get_geometry(c_, pixmap).sequence);
    if (!geometry) return;
    const int w = std::min(area.width, geometry->width - area.x), h = std::min(area.height, geometry->height - area.y);
    if (w > 0 && h > 0) readInto(pixmap, area.x, area.y, w, h, canvas, 0, 0, false);
  }

  // The root's child holding each listed window (the manager's frame, or the
  // window itself), front to back, each once.
  std::vector<xcb_window_t> topLevels(const std::vector<uint32_t>& list) {
    std::vector<xcb_window_t> current(list.begin(), list.end()), found(list.size(), 0);
    std::vector<size_t> pending(list.size());
    for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
    // One pipelined round per level of nesting; frames are rarely deeper than two.
    for (int depth = 0; depth < 8 && !pending.empty(); ++depth) {
      std::vector<unsigned> cookies;
      for (size_t i : pending) cookies.push_back(xcb_query_tree(c_, current[i]).sequence);
      std::vector<size_t> next;
      for (size_t k = 0; k < pending.size(); ++k) {
        auto tree = await<xcb_query_tree_reply_t>(cookies[k]);
        if (!tree) continue;  // gone
        const size_t i = pending[k];
        if (tree->parent == screen_->root || tree->parent == XCB_WINDOW_NONE) {
          found[i] = tree->parent == screen_->root ? current[i] : 0;
        } else {
          current[i] = tree->parent;
          next.push_back(i);
        }
      }
      pending = std::move(next);
    }
    std::vector<xcb_window_t> out;
    for (xcb_window_t w : found)
      if (w && std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
    return out;
  }

  void paintWindow(xcb_window_t window, const Area& area, Image& canvas) {
    const auto attrCookie = xcb_get_window_attributes(c_, window).sequence;
    const auto geometryCookie = xcb_get_geometry(c_, window).sequence;
    auto attributes = await<xcb_get_window_attributes_reply_t>(attrCookie);
    auto geometry = await<xcb_get_geometry_reply_t>(geometryCookie);
    if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
      return;
    }
    // The pixmap holds the border too; the geometry's corner is the border's.
    const int wx = geometry->x, wy = geometry->y;
    const int ww = geometry->width + 2 * geometry->border_width, wh = geometry->height + 2 * geometry->border_width;
    const int x0 = std::max(wx, area.x), y0 = std::max(wy, area.y);
    const int x1 = std::min(wx + ww, area.x + area.width), y1 = std::min(wy + wh, area.y + area.height);
    if (x1 <= x0 || y1 <= y0) return;
    const xcb_pixmap_t pixmap = xcb_generate_id(c_);
    xcb_composite_name_window_pixmap(c_, window, pixmap);
    readInto(pixmap, x0 - wx, y0 - wy, x1 - x0, y1 - y0, canvas, x0 - area.x, y0 - area.y, false);
    xcb_free_pixmap(c_, pixmap);
  }

  struct Segment {
    xcb_shm_seg_t id = 0;
    void* addr = nullptr;
    size_t size = 0;
  };

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  Clock::time_point deadline_;
  bool shm_ = false, composite_ = false, monitors_ = false, redirected_ = false;
  Segment segment_;
};

}  // namespace

// The thread that owns the connection: requests run on it one at a time,
// in the order they came.
class CaptureWorker {
 public:
  CaptureWorker() : thread_([this] { run(); }) {}
  ~CaptureWorker() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  CaptureResult call(std::function<CaptureResult(Session&)> job) {
    auto done = std::make_shared<std::promise<CaptureResult>>();
    std::future<CaptureResult> result = done->get_future();
    {
      std::lock_guard<std::mutex> hold(lock_);
      jobs_.push_back([done, job = std::move(job)](Session& s) {
        try {
          done->set_value(job(s));
        } catch (...) {
          done->set_value(CaptureResult{std::nullopt, "failed", "screen capture failed"});
        }
      });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  void run() {
    Session session;
    for (;;) {
      std::function<void(Session&)> job;
      {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job(session);
    }
  }

  std::mutex lock_;  // guards jobs_ and stop_
  std::condition_variable wake_;
  std::deque<std::function<void(Session&)>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

X11Capture::X11Capture() : worker_(std::make_unique<CaptureWorker>()) {}
X11Capture::~X11Capture() = default;

CaptureResult X11Capture::captureScreen(const Rect& rect, uint32_t, int pixelWidth, int pixelHeight) {
  return worker_->call([=](Session& s) { return s.screen(rect, pixelWidth, pixelHeight); });
}

CaptureResult X11Capture::captureWindows(const Rect& rect, int pixelWidth, int pixelHeight,
                                         const std::vector<uint32_t>& windowsFrontToBack) {
  return worker_->call([=](Session& s) { return s.windows(rect, pixelWidth, pixelHeight, windowsFrontToBack); });
}

}  // namespace vantor::x11
