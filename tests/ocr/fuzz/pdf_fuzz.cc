// The PDF page walk on the fuzzer's bytes: open, the locked test, the page
// count (with the tree walk for counts Poppler refuses), and each page drawn
// small, as the tool does before recognition.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sources/pdf_source.h"

// fontconfig, which Poppler asks for stand-ins of the base-14 fonts, keeps
// a pattern it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  vantor::ocr::PdfSource::Status status;
  std::unique_ptr<vantor::ocr::PdfSource> pdf = vantor::ocr::PdfSource::openBytes(bytes, status);
  if (!pdf) return 0;
  const int pages = pdf->pageCount(5);
  for (int i = 0; i < std::min(pages, 4); ++i) {
    std::optional<vantor::ocr::Bitmap> bitmap = pdf->render(i, {12, 12});
    if (bitmap && bitmap->gray.size() !=
                      static_cast<std::size_t>(bitmap->width) * bitmap->height) {
      __builtin_trap();
    }
  }
  return 0;
}
