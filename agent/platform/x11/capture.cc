#include "platform/x11/capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "image/images.h"
#include "platform/run_async.h"
#include "core/errors.h"
#include "platform/x11/connection.h"

namespace vantor::x11 {
namespace {

// Windows redirected for the first time have only what was on screen in
// their pixmaps; their clients repaint the hidden parts on the expose
// events that follow. This is how long they are given.
constexpr auto kFirstRepaint = std::chrono::milliseconds(250);

// How long the windows stay redirected after the last capture that left
// windows out: setting it up again costs the repaint wait above, keeping it
// costs every client's drawing an extra copy and a pixmap per window.
constexpr auto kRedirectionKept = std::chrono::seconds(3);

// Ends the request with a failure.
struct Failure {
  std::string code;
  std::string message;
};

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

// A shared memory segment the server writes captures into. While an image
// borrows its pixels it is not written again; the owning thread detaches it
// from the server, and the memory is unmapped when the last borrower is done.
struct Segment {
  xcb_shm_seg_t id = 0;
  void* addr = nullptr;
  size_t size = 0;
  std::atomic<bool> lent{false};
  Segment(xcb_shm_seg_t i, void* a, size_t n) : id(i), addr(a), size(n) {}
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment() { ::shmdt(addr); }
};

}  // namespace

// What a capturing thread keeps between requests, on its own link to the
// server (Connection::here() of that thread).
class CaptureSession {
 public:
  explicit CaptureSession(Connection& connection) : connection_(connection) {}
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;
  ~CaptureSession() {
    // The link may outlive this session; what the server holds for us goes now.
    if (!link_) return;
    for (const auto& s : segments_) xcb_shm_detach(link_->xcb(), s->id);
    unredirect();
    // A release left for later must not outlive this session.
    AsyncRunner::whenIdle(AsyncRunner::Clock::now(), nullptr);
  }

  const Connection& connection() const { return connection_; }

  CaptureResult screen(const Rect& rect, int pixelWidth, int pixelHeight) {
    return guarded([&] {
      const Area area = rootArea(rect);
      if (std::optional<Image> direct = sharedRoot(area)) return fitted(std::move(*direct), pixelWidth, pixelHeight);
      Image canvas = blank(area);
      readInto(link_->root(), area.x, area.y, area.width, area.height, canvas, 0, 0, true);
      return fitted(std::move(canvas), pixelWidth, pixelHeight);
    });
  }

  CaptureResult windows(const Rect& rect, int pixelWidth, int pixelHeight, const std::vector<uint32_t>& list) {
    // However the capture ends, the user's windows go back to how they were
    // once captures stop leaving windows out.
    struct Release {
      CaptureSession& session;
      ~Release() { session.unredirectWhenIdle(); }
    } release{*this};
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
      open();
      result.image = body();
    } catch (const Failure& f) {
      result.errorCode = f.code;
      result.errorMessage = f.message;
    } catch (const HelperError& e) {
      // The link's own failures: a display that cannot be opened, a server
      // that does not answer in time.
      result.errorCode = code::kFailed;
      result.errorMessage = "screen capture failed: " + e.message;
    } catch (const std::bad_alloc&) {
      result.errorCode = "failed";
      result.errorMessage = "screen capture failed: out of memory";
    }
    return result;
  }

  void open() {
    if (link_) return;
    std::shared_ptr<Link> held = connection_.share();
    Link& link = *held;
    xcb_connection_t* c = link.xcb();
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < DefaultScreen(link.display()) && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) throw Failure{"failed", "screen capture failed: the X display has no such screen"};
    // Looked up together; after one round trip every answer is local.
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_composite_id);
    link.sync();
    const auto present = [&](xcb_extension_t* ext) {
      const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);
      return r && r->present;
    };
    const auto shmVersion = present(&xcb_shm_id) ? xcb_shm_query_version(c).sequence : 0;
    const auto compositeVersion = present(&xcb_composite_id) ? xcb_composite_query_version(c, 0, 4).sequence : 0;
    if (shmVersion) shm_ = link.reply<xcb_shm_query_version_reply_t>(xcb_shm_query_version_cookie_t{shmVersion}) != nullptr;
    if (compositeVersion) {
      auto v = link.reply<xcb_composite_query_version_reply_t>(xcb_composite_query_version_cookie_t{compositeVersion});
      composite_ = v && (v->major_version > 0 || v->minor_version >= 2);
    }
    screen_ = it.data;
    link_ = std::move(held);
  }

  // The capture rectangle in root pixels: global points are root pixels
  // shifted by the main monitor's corner, widened to whole pixels and
  // clipped to the root.
  Area rootArea(const Rect& rect) {
    const Point origin = connection_.origin();  // also takes in a root resize
    Screen* s = DefaultScreenOfDisplay(link_->display());
    const double x0 = std::max(0.0, std::floor(rect.minX() + origin.x));
    const double y0 = std::max(0.0, std::floor(rect.minY() + origin.y));
    const double x1 = std::min<double>(WidthOfScreen(s), std::ceil(rect.maxX() + origin.x));
    const double y1 = std::min<double>(HeightOfScreen(s), std::ceil(rect.maxY() + origin.y));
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
    const xcb_setup_t* setup = xcb_get_setup(link_->xcb());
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

  // A shared segment of at least `bytes` that no image is reading, kept for
  // later requests; none when the server cannot share memory with us (a
  // remote display).
  std::shared_ptr<Segment> sharedSegment(size_t bytes) {
    if (!shm_) return nullptr;
    for (auto it = segments_.begin(); it != segments_.end();) {
      if ((*it)->lent.load(std::memory_order_acquire)) {
        ++it;
      } else if ((*it)->size >= bytes) {
        return *it;
      } else {
        // Too small: a larger one replaces it.
        xcb_shm_detach(link_->xcb(), (*it)->id);
        it = segments_.erase(it);
      }
    }
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return shm_ = false, nullptr;
    void* addr = ::shmat(id, nullptr, 0);
    // Marked for removal at once: it goes with the last detach, even if we crash.
    ::shmctl(id, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1)) return shm_ = false, nullptr;
    auto segment = std::make_shared<Segment>(xcb_generate_id(link_->xcb()), addr, bytes);
    if (!link_->succeeded(xcb_shm_attach_checked(link_->xcb(), segment->id, static_cast<uint32_t>(id), 0))) {
      return shm_ = false, nullptr;
    }
    segments_.push_back(segment);
    return segment;
  }

  // The root area over shared memory; in the server's usual layout the image
  // borrows the segment's pixels instead of copying them. None when this
  // server cannot do it.
  std::optional<Image> sharedRoot(const Area& a) {
    const size_t bytes = static_cast<size_t>(a.width) * a.height * 4;
    const std::shared_ptr<Segment> segment = sharedSegment(bytes);
    if (!segment) return std::nullopt;
    auto r = link_->reply<xcb_shm_get_image_reply_t>(
        xcb_shm_get_image(link_->xcb(), link_->root(), static_cast<int16_t>(a.x), static_cast<int16_t>(a.y),
                          static_cast<uint16_t>(a.width), static_cast<uint16_t>(a.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0));
    if (!r) return std::nullopt;
    const PixelFormat f = formatOf(r->depth, r->visual);
    const bool plain = f.bitsPerPixel == 32 && !f.msbFirst && f.red == 0xff0000 && f.green == 0xff00 &&
                       f.blue == 0xff && f.scanlinePad <= 32;
    if (!plain || r->size < bytes) {
      Image canvas = blank(a);
      blit(static_cast<const uint8_t*>(segment->addr), std::min<size_t>(r->size, segment->size), a.width, a.height, f,
           canvas, 0, 0);
      return canvas;
    }
    Image image;
    image.width = a.width;
    image.height = a.height;
    image.order = PixelOrder::BGRX;
    segment->lent.store(true, std::memory_order_relaxed);
    image.lent = std::shared_ptr<const uint8_t>(static_cast<const uint8_t*>(segment->addr),
                                                [segment](const uint8_t*) { segment->lent.store(false, std::memory_order_release); });
    return image;
  }

  // Reads a rectangle of a drawable into the canvas; false when the server
  // refused (a window that vanished).
  bool readInto(xcb_drawable_t drawable, int x, int y, int width, int height, Image& canvas, int dx, int dy,
                bool useShm) {
    xcb_connection_t* c = link_->xcb();
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    if (const std::shared_ptr<Segment> segment = useShm ? sharedSegment(bytes) : nullptr) {
      auto r = link_->reply<xcb_shm_get_image_reply_t>(
          xcb_shm_get_image(c, drawable, static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(width),
                            static_cast<uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0));
      if (r) {
        blit(static_cast<const uint8_t*>(segment->addr), std::min<size_t>(r->size, segment->size), width, height,
             formatOf(r->depth, r->visual), canvas, dx, dy);
        return true;
      }
    }
    auto r = link_->reply<xcb_get_image_reply_t>(xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable,
                                                               static_cast<int16_t>(x), static_cast<int16_t>(y),
                                                               static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u));
    if (!r) return false;
    blit(xcb_get_image_data(r.get()), static_cast<size_t>(xcb_get_image_data_length(r.get())), width, height,
         formatOf(r->depth, r->visual), canvas, dx, dy);
    return true;
  }

  // Every top-level window keeps its contents in a pixmap from now on, until
  // unredirect().
  void redirect() {
    if (redirected_) return;
    xcb_composite_redirect_subwindows(link_->xcb(), link_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    link_->sync();
    redirected_ = true;
    std::this_thread::sleep_for(kFirstRepaint);
    link_->sync();
  }

  void unredirect() {
    if (!redirected_) return;
    redirected_ = false;
    xcb_composite_unredirect_subwindows(link_->xcb(), link_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(link_->xcb());
  }

  // After a quiet period on the capture runner's thread; at once on any
  // other thread, which may never capture again.
  void unredirectWhenIdle() {
    if (!redirected_) return;
    if (!AsyncRunner::whenIdle(AsyncRunner::Clock::now() + kRedirectionKept, [this] { unredirect(); })) unredirect();
  }

  // The desktop picture a desktop program published (_XROOTPMAP_ID), else black.
  void paintBackground(const Area& area, Image& canvas) {
    xcb_connection_t* c = link_->xcb();
    auto atom = link_->reply<xcb_intern_atom_reply_t>(xcb_intern_atom(c, 1, 12, "_XROOTPMAP_ID"));
    if (!atom || atom->atom == XCB_ATOM_NONE) return;
    auto prop = link_->reply<xcb_get_property_reply_t>(
        xcb_get_property(c, 0, link_->root(), atom->atom, XCB_ATOM_PIXMAP, 0, 1));
    if (!prop || prop->format != 32 || xcb_get_property_value_length(prop.get()) < 4) return;
    xcb_pixmap_t pixmap = 0;
    std::memcpy(&pixmap, xcb_get_property_value(prop.get()), 4);
    auto geometry = link_->reply<xcb_get_geometry_reply_t>(xcb_get_geometry(c, pixmap));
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
      std::vector<xcb_query_tree_cookie_t> cookies;
      for (size_t i : pending) cookies.push_back(xcb_query_tree(link_->xcb(), current[i]));
      std::vector<size_t> next;
      for (size_t k = 0; k < pending.size(); ++k) {
        auto tree = link_->reply<xcb_query_tree_reply_t>(cookies[k]);
        if (!tree) continue;  // gone
        const size_t i = pending[k];
        if (tree->parent == link_->root() || tree->parent == XCB_WINDOW_NONE) {
          found[i] = tree->parent == link_->root() ? current[i] : 0;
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
    xcb_connection_t* c = link_->xcb();
    const auto attrCookie = xcb_get_window_attributes(c, window);
    const auto geometryCookie = xcb_get_geometry(c, window);
    auto attributes = link_->reply<xcb_get_window_attributes_reply_t>(attrCookie);
    auto geometry = link_->reply<xcb_get_geometry_reply_t>(geometryCookie);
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
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    // Checked, so that a window unmapped meanwhile costs no error report.
    // The image request comes after it, so once that is answered the check
    // answers at once, without a round trip.
    const xcb_void_cookie_t named = xcb_composite_name_window_pixmap_checked(c, window, pixmap);
    readInto(pixmap, x0 - wx, y0 - wy, x1 - x0, y1 - y0, canvas, x0 - area.x, y0 - area.y, false);
    xcb_generic_error_t* error = xcb_request_check(c, named);
    std::free(error);
    if (!error) xcb_free_pixmap(c, pixmap);
  }

  Connection& connection_;
  std::shared_ptr<Link> link_;  // this thread's, once opened; held, so it is open while this session ends
  xcb_screen_t* screen_ = nullptr;
  bool shm_ = false, composite_ = false, redirected_ = false;
  std::vector<std::shared_ptr<Segment>> segments_;
};

X11Capture::X11Capture(Connection& connection) : connection_(connection) {}
X11Capture::~X11Capture() = default;

// Each calling thread captures on its own link with a session of its own;
// the caller keeps one thread for every capture, so there is one session.
// It ends with its thread.
CaptureSession& X11Capture::session() {
  thread_local std::unique_ptr<CaptureSession> mine;
  if (!mine || &mine->connection() != &connection_) mine = std::make_unique<CaptureSession>(connection_);
  return *mine;
}

CaptureResult X11Capture::captureScreen(const Rect& rect, uint32_t, int pixelWidth, int pixelHeight) {
  return session().screen(rect, pixelWidth, pixelHeight);
}

CaptureResult X11Capture::captureWindows(const Rect& rect, int pixelWidth, int pixelHeight,
                                         const std::vector<uint32_t>& windowsFrontToBack) {
  return session().windows(rect, pixelWidth, pixelHeight, windowsFrontToBack);
}

}  // namespace vantor::x11
