#include "platform/x11/permissions.h"

#include <cstdlib>

namespace vantor::x11 {

bool X11Permissions::accessibilityTrusted() { return session_.get().accessibilityEnabled(); }

bool X11Permissions::requestAccessibility() { return session_.get().enableAccessibility(); }

bool X11Permissions::screenCaptureAccess() {
  // A client may read the root or not for the life of its connection (the
  // server decides by its credentials when it connects), and every link of
  // this process connects with the same ones: once allowed, always allowed.
  if (screenCaptureAllowed_.load(std::memory_order_relaxed)) return true;
  Link& l = c_.here();
  xcb_generic_error_t* error = nullptr;
  auto image = l.reply<xcb_get_image_reply_t>(
      xcb_get_image(l.xcb(), XCB_IMAGE_FORMAT_Z_PIXMAP, l.root(), 0, 0, 1, 1, ~0u), &error);
  std::free(error);
  if (image) screenCaptureAllowed_.store(true, std::memory_order_relaxed);
  return image != nullptr;
}

}  // namespace vantor::x11
