#include "platform/x11/permissions.h"

#include <cstdlib>

namespace vantor::x11 {

bool X11Permissions::accessibilityTrusted() { return session_.get().accessibilityEnabled(); }

bool X11Permissions::requestAccessibility() { return session_.get().enableAccessibility(); }

bool X11Permissions::screenCaptureAccess() {
  Link& l = c_.here();
  xcb_generic_error_t* error = nullptr;
  auto image = l.reply<xcb_get_image_reply_t>(
      xcb_get_image(l.xcb(), XCB_IMAGE_FORMAT_Z_PIXMAP, l.root(), 0, 0, 1, 1, ~0u), &error);
  std::free(error);
  return image != nullptr;
}

}  // namespace vantor::x11
