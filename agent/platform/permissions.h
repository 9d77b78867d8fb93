#pragma once

namespace vantor {

// What the process may do on this desktop. Queries never prompt; only the
// two request calls may change anything.
class PermissionService {
 public:
  virtual ~PermissionService() = default;
  virtual bool accessibilityTrusted() = 0;
  // Asks for accessibility and answers whether it now holds.
  virtual bool requestAccessibility() = 0;
  virtual bool screenCaptureAccess() = 0;
  virtual bool requestScreenCaptureAccess() = 0;
  virtual bool postEventAccess() = 0;
};

}  // namespace vantor
