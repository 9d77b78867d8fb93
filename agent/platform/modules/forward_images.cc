// The executable's image functions: each calls its counterpart in
// vantor-images.so.
#include "platform/modules/rules.h"

namespace vantor {

PixelSize scaledSize(int width, int height, int64_t maxLongSide) {
  return modules::imageRules().scaledSizeFn(width, height, maxLongSide);
}
int pixelsFor(double points, double scale) { return modules::imageRules().pixelsForFn(points, scale); }
std::optional<Image> scaled(const Image& image, int64_t maxLongSide) {
  return modules::imageRules().scaledFn(image, maxLongSide);
}
std::optional<Image> resized(const Image& image, int width, int height) {
  return modules::imageRules().resizedFn(image, width, height);
}
std::optional<Image> cropped(const Image& image, int x, int y, int width, int height) {
  return modules::imageRules().croppedFn(image, x, y, width, height);
}
std::optional<std::vector<uint8_t>> encode(const Image& image, const std::string& format, double quality) {
  return modules::imageRules().encodeFn(image, format, quality);
}
std::string base64(const uint8_t* data, size_t size) { return modules::imageRules().base64Fn(data, size); }

}  // namespace vantor
