#include "sources/pdf_source.h"

#include <Catalog.h>
#include <Gfx.h>
#include <Error.h>
#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <Stream.h>
#include <goo/GooString.h>
#include <splash/SplashBitmap.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "core/render_size.h"

namespace vantor::ocr {
namespace {

void dropMessage(ErrorCategory, Goffset, const char*) {}

// Page tree nodes deeper than this are not followed: real trees are a few
// levels deep, and a hostile one must not exhaust the stack.
constexpr int kMaxTreeDepth = 64;

}  // namespace

void silencePoppler() {
  static const bool once = [] {
    globalParams = std::make_unique<GlobalParams>();
    setErrorCallback(dropMessage);
    return true;
  }();
  (void)once;
}

// A page found by walking the tree, with the attributes it inherits.
struct WalkedPage {
  Object dict;
  PDFRectangle media{0, 0, 612, 792};  // Letter when no node gives a box
  std::optional<PDFRectangle> crop;
  int rotate = 0;
  Object resources;
};

// What rendering needs of a page, from either kind.
struct PageView {
  PDFRectangle media, crop;
  int rotate = 0;  // 0, 90, 180 or 270
};

namespace {

std::optional<PDFRectangle> readBox(const Object& value) {
  if (!value.isArray() || value.arrayGetLength() != 4) return std::nullopt;
  double v[4];
  for (int i = 0; i < 4; ++i) {
    Object n = value.arrayGet(i);
    if (!n.isNum()) return std::nullopt;
    v[i] = n.getNum();
  }
  return PDFRectangle(std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]),
                      std::max(v[1], v[3]));
}

// The crop box lies inside the media box, as Poppler keeps it.
PDFRectangle clipTo(PDFRectangle crop, const PDFRectangle& media) {
  crop.x1 = std::clamp(crop.x1, media.x1, media.x2);
  crop.x2 = std::clamp(crop.x2, media.x1, media.x2);
  crop.y1 = std::clamp(crop.y1, media.y1, media.y2);
  crop.y2 = std::clamp(crop.y2, media.y1, media.y2);
  return crop;
}

int normalTurn(int degrees) {
  const int turn = ((degrees % 360) + 360) % 360;
  return turn - turn % 90;
}

}  // namespace

struct PdfSource::Doc {
  std::string bytes;  // backs a document opened from memory
  std::unique_ptr<PDFDoc> pdf;
  // Pages found by walking the tree when Poppler rejected the count.
  std::vector<WalkedPage> walked;
  bool useWalk = false;

  // Collects up to `limit` pages in tree order with what they inherit.
  // Each node is visited once, so a tree whose kids point back at an
  // ancestor ends.
  void walk(Object& node, Ref ref, const WalkedPage& inherited, int depth, int limit,
            std::set<Ref>& seen) {
    if (static_cast<int>(walked.size()) >= limit || depth > kMaxTreeDepth || !node.isDict()) return;
    if (ref != Ref::INVALID() && !seen.insert(ref).second) return;
    WalkedPage here;
    here.media = inherited.media;
    here.crop = inherited.crop;
    here.rotate = inherited.rotate;
    here.resources = inherited.resources.copy();
    if (auto box = readBox(node.dictLookup("MediaBox"))) here.media = *box;
    if (auto box = readBox(node.dictLookup("CropBox"))) here.crop = *box;
    Object rotate = node.dictLookup("Rotate");
    if (rotate.isInt()) here.rotate = normalTurn(rotate.getInt());
    Object resources = node.dictLookup("Resources");
    if (resources.isDict()) here.resources = std::move(resources);
    Object kids = node.dictLookup("Kids");
    if (kids.isArray()) {
      for (int i = 0; i < kids.arrayGetLength(); ++i) {
        const Object& kidRef = kids.arrayGetNF(i);
        Object kid = kids.arrayGet(i);
        walk(kid, kidRef.isRef() ? kidRef.getRef() : Ref::INVALID(), here, depth + 1, limit, seen);
      }
      return;
    }
    if (!node.dictIs("Page")) return;
    here.dict = std::move(node);
    walked.push_back(std::move(here));
  }

  std::optional<PageView> view(int index) {
    if (useWalk) {
      if (index < 0 || index >= static_cast<int>(walked.size())) return std::nullopt;
      const WalkedPage& w = walked[index];
      return PageView{w.media, clipTo(w.crop.value_or(w.media), w.media), w.rotate};
    }
    Page* page = pdf->getCatalog()->getPage(index + 1);
    if (!page) return std::nullopt;
    return PageView{*page->getMediaBox(), *page->getCropBox(), normalTurn(page->getRotate())};
  }

  // Draws the crop box, turned by the page's rotation, into `out`.
  void draw(int index, const PageView& view, SplashOutputDev& out, double hDpi, double vDpi) {
    if (!useWalk) {
      pdf->getCatalog()->getPage(index + 1)->displaySlice(&out, hDpi, vDpi, 0, false, true, -1, -1,
                                                          -1, -1, false);
      return;
    }
    WalkedPage& w = walked[index];
    Dict* resources = w.resources.isDict() ? w.resources.getDict() : nullptr;
    Gfx gfx(pdf.get(), &out, index + 1, resources, hDpi, vDpi, &view.crop, &view.crop, view.rotate);
    Object contents = w.dict.dictLookup("Contents");
    if (contents.isArray() || contents.isStream()) {
      gfx.saveState();
      gfx.display(&contents);
      gfx.restoreState();
    } else {
      out.dump();
    }
  }
};

PdfSource::PdfSource(std::unique_ptr<Doc> doc) : doc_(std::move(doc)) {}
PdfSource::~PdfSource() = default;

std::unique_ptr<PdfSource> PdfSource::checked(std::unique_ptr<Doc> doc, Status& status) {
  if (!doc->pdf->isOk()) {
    // Encrypted documents that open with the empty password are not locked.
    status = doc->pdf->getErrorCode() == errEncrypted ? Status::locked : Status::unreadable;
    return nullptr;
  }
  status = Status::ok;
  return std::unique_ptr<PdfSource>(new PdfSource(std::move(doc)));
}

std::unique_ptr<PdfSource> PdfSource::open(const std::string& path, Status& status) {
  silencePoppler();
  auto doc = std::make_unique<Doc>();
  doc->pdf = std::make_unique<PDFDoc>(std::make_unique<GooString>(path));
  return checked(std::move(doc), status);
}

std::unique_ptr<PdfSource> PdfSource::openBytes(const std::string& bytes, Status& status) {
  silencePoppler();
  auto doc = std::make_unique<Doc>();
  doc->bytes = bytes;
  auto* stream = new MemStream(doc->bytes.data(), 0, static_cast<Goffset>(doc->bytes.size()),
                               Object(objNull));
  doc->pdf = std::make_unique<PDFDoc>(stream);  // owns the stream
  return checked(std::move(doc), status);
}

int PdfSource::pageCount(int limit) {
  const int claimed = doc_->pdf->getNumPages();
  if (claimed > 0) return claimed;
  // Poppler answers 0 both for an empty tree and for a count it refuses.
  doc_->walked.clear();
  Object catalog = doc_->pdf->getXRef()->getCatalog();
  if (!catalog.isDict()) return 0;
  const Object& rootRef = catalog.dictLookupNF("Pages");
  Object root = catalog.dictLookup("Pages");
  std::set<Ref> seen;
  doc_->walk(root, rootRef.isRef() ? rootRef.getRef() : Ref::INVALID(), WalkedPage{}, 0,
             std::max(0, limit), seen);
  doc_->useWalk = true;
  return static_cast<int>(doc_->walked.size());
}

std::optional<Bitmap> PdfSource::render(int index, DrawResolution limit) {
  const std::optional<PageView> page = doc_->view(index);
  if (!page) return std::nullopt;
  const PDFRectangle& media = page->media;
  const double mediaW = media.x2 - media.x1, mediaH = media.y2 - media.y1;
  const RenderSize size = renderSize(mediaW, mediaH);
  if (size.width <= 0 || size.height <= 0) return std::nullopt;
  double hScale = size.scale, vScale = size.scale;
  if (limit.horizontal > 0) hScale = std::min(hScale, limit.horizontal / 72.0);
  if (limit.vertical > 0) vScale = std::min(vScale, limit.vertical / 72.0);

  // The bitmap follows the media box; a page turned a quarter is drawn
  // upright, so its bitmap is turned too. Resolutions are of the bitmap's
  // own axes.
  const bool quarter = page->rotate == 90 || page->rotate == 270;
  Bitmap bitmap;
  bitmap.width = static_cast<int>((quarter ? mediaH : mediaW) * hScale);
  bitmap.height = static_cast<int>((quarter ? mediaW : mediaH) * vScale);
  if (bitmap.width <= 0 || bitmap.height <= 0) return std::nullopt;
  bitmap.resolution = static_cast<int>(std::lround(vScale * 72));
  if (hScale != vScale) bitmap.horizontalResolution = static_cast<int>(std::lround(hScale * 72));
  bitmap.gray.assign(static_cast<std::size_t>(bitmap.width) * bitmap.height, 255);

  SplashColor paper;
  paper[0] = paper[1] = paper[2] = 0xff;
  SplashOutputDev out(splashModeMono8, 4, false, paper);
  // Without antialiasing thin glyph strokes break up at 300 dpi and words
  // are lost.
  out.setFontAntialias(true);
  out.setVectorAntialias(true);
  out.startDoc(doc_->pdf.get());
  doc_->draw(index, *page, out, hScale * 72, vScale * 72);
  SplashBitmap* drawn = out.getBitmap();
  if (!drawn || drawn->getMode() != splashModeMono8 || !drawn->getDataPtr()) return std::nullopt;
  // Poppler draws the crop box; place it where it lies inside the media box
  // so that the media box's corner is the bitmap's corner.
  int offsetX = 0, offsetY = 0;
  if (page->rotate == 0) {
    offsetX = static_cast<int>(std::lround((page->crop.x1 - media.x1) * hScale));
    offsetY = static_cast<int>(std::lround((media.y2 - page->crop.y2) * vScale));
    offsetX = std::clamp(offsetX, 0, bitmap.width);
    offsetY = std::clamp(offsetY, 0, bitmap.height);
  }
  const int copyW = std::min(drawn->getWidth(), bitmap.width - offsetX);
  const int copyH = std::min(drawn->getHeight(), bitmap.height - offsetY);
  const SplashColorPtr src = drawn->getDataPtr();
  for (int y = 0; y < copyH; ++y) {
    std::memcpy(&bitmap.gray[static_cast<std::size_t>(y + offsetY) * bitmap.width + offsetX],
                src + static_cast<std::ptrdiff_t>(y) * drawn->getRowSize(),
                static_cast<std::size_t>(std::max(0, copyW)));
  }
  return bitmap;
}

}  // namespace vantor::ocr
