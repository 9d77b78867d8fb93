// BCP-47 language codes ("en-US") and Tesseract's model names ("eng").
#pragma once

#include <string>
#include <vector>

namespace vantor::textrec {

// The Tesseract model for a BCP-47 code, matched on the language subtag (and
// the script subtag for Chinese), case-insensitively. A code outside the
// table is returned unchanged so that loading it fails with its own name.
std::string tesseractLanguage(const std::string& bcp47);

// The BCP-47 code reported for a Tesseract model; the model name itself when
// the table has no entry for it.
std::string bcp47Language(const std::string& tesseract);

// Directory holding the *.traineddata files: $TESSDATA_PREFIX when set,
// otherwise the packaged location.
std::string tessdataDirectory();

// BCP-47 codes of the installed models, in file-name order; the orientation
// and script detection model is not a language and is left out.
std::vector<std::string> installedLanguages(const std::string& tessdataDir);

}  // namespace vantor::textrec
