// vantor-ocr: recognises the text of an image file or PDF document and
// writes one JSON document on standard output.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/arguments.h"
#include "core/documents.h"
#include "sources/image_source.h"
#include "sources/pdf_source.h"
#include "textrec/languages.h"
#include "textrec/recognizer.h"
#include "tool/page_walk.h"

namespace {

// Tesseract allocates and frees large arrays for every text line. Above the
// default threshold glibc maps and unmaps each one, and the page faults cost
// about a sixth of the recognition time; keeping them on the heap avoids it.
void keepLargeBlocksOnHeap() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  keepLargeBlocksOnHeap();
  using namespace vantor::ocr;
  silencePoppler();
  silenceImageDecoders();
  vantor::textrec::silenceEngineMessages();

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParseOutcome parsed = parseArguments(args);
  switch (parsed.kind) {
    case ParseOutcome::Kind::failure:
      fail(parsed.error);
    case ParseOutcome::Kind::supportedLanguages:
      emit(encode(Languages{
          vantor::textrec::installedLanguages(vantor::textrec::tessdataDirectory())}));
      return 0;
    case ParseOutcome::Kind::run:
      break;
  }
  emit(encode(readPages(parsed.settings)));
  return 0;
}
