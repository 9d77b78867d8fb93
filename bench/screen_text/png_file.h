#pragma once
// What the screen text benchmarks share: a PNG file as the recogniser's
// image, and the process's CPU time.

#include <png.h>
#include <sys/resource.h>

#include <cstring>

#include "platform/capture.h"

namespace vantor::bench {

inline bool readPng(const char* path, Image& out) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path)) return false;
  png.format = PNG_FORMAT_RGBA;
  out.width = static_cast<int>(png.width);
  out.height = static_cast<int>(png.height);
  out.rgba.resize(PNG_IMAGE_SIZE(png));
  return png_image_finish_read(&png, nullptr, out.rgba.data(), 0, nullptr) != 0;
}

inline double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace vantor::bench
