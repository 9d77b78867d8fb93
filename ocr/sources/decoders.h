// One ImageSource per file format; each returns null when the file does not
// open as that format.
#pragma once

#include <memory>
#include <string>

#include "sources/image_source.h"

namespace vantor::ocr {

std::unique_ptr<ImageSource> openPng(const std::string& path);
std::unique_ptr<ImageSource> openJpeg(const std::string& path);
std::unique_ptr<ImageSource> openGif(const std::string& path);
std::unique_ptr<ImageSource> openTiff(const std::string& path);
std::unique_ptr<ImageSource> openLeptonica(const std::string& path);

}  // namespace vantor::ocr
