#pragma once
// The one failure record of every command: a code from the fixed list and
// a short message, written as "code" and "error".

#include <stdexcept>
#include <string>

namespace vantor {

namespace code {
inline constexpr const char* kBadRequest = "bad_request";
inline constexpr const char* kUnknownCommand = "unknown_command";
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kPermission = "permission";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kCancelled = "cancelled";
}  // namespace code

class HelperError : public std::runtime_error {
 public:
  HelperError(std::string errorCode, std::string text)
      : std::runtime_error(text), code(std::move(errorCode)), message(std::move(text)) {}
  std::string code;
  std::string message;
};

}  // namespace vantor
