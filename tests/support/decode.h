#pragma once
// Decoders for checking what the agent encoded: another library's reading
// of the bytes, not the encoder's own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture.h"

namespace vantor::testing {

// RGBA pixels of a PNG or JPEG; none when the bytes are neither.
std::optional<Image> decodeImage(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> fromBase64(const std::string& text);
bool isPng(const std::vector<uint8_t>& bytes);
bool isJpeg(const std::vector<uint8_t>& bytes);

}  // namespace vantor::testing
