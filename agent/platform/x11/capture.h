#pragma once
// Screen capture on X11, on the calling thread's link (connection.h), with
// what that thread keeps between captures (shared segments, redirection).
//
// The screen: MIT-SHM (ShmGetImage of the root into a shared segment kept
// between requests), or GetImage where the server has no usable SHM (a
// remote display). Windows left out: the Composite extension keeps every
// top-level window's contents in a pixmap of its own, so the listed windows
// are painted back to front over the root's background picture.
//
// Every wait on the server has the link's deadline.

#include <memory>

#include "platform/capture.h"

namespace vantor::x11 {

class Connection;
class CaptureSession;

class X11Capture : public CaptureService {
 public:
  explicit X11Capture(Connection& connection);
  ~X11Capture() override;
  CaptureResult captureScreen(const Rect& rect, uint32_t displayId, int pixelWidth, int pixelHeight) override;
  CaptureResult captureWindows(const Rect& rect, int pixelWidth, int pixelHeight,
                               const std::vector<uint32_t>& windowsFrontToBack) override;

 private:
  CaptureSession& session();
  Connection& connection_;
};

}  // namespace vantor::x11
