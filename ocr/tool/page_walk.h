// Turns the input file into page results: reads each PDF page or image frame
// in turn and recognises it.
#pragma once

#include <string>

#include "core/arguments.h"
#include "core/documents.h"

namespace vantor::ocr {

// True when the file name's extension, lower-cased, is "pdf".
bool isPdfName(const std::string& path);

// Reads the file named in `settings` and returns the document of a completed
// run. Every failure ends the process through `fail`.
Success readPages(const Settings& settings);

}  // namespace vantor::ocr
