#include "text/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uloc.h>
#include <unicode/utf8.h>

#include <memory>

namespace vantor::text {
namespace {

// Character iterators are costly to open; one per thread is reused.
icu::BreakIterator* characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return it.get();
}

bool isValidUtf8(std::string_view s) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Walks the grapheme boundaries of the text (as UTF-16) and returns how
// many clusters were passed and the UTF-16 offset after the last one, never
// passing `count`.
struct Walk {
  size_t clusters = 0;
  int32_t end16 = 0;
};

Walk walkClusters(const icu::UnicodeString& u, size_t count) {
  Walk w;
  if (u.isEmpty() || count == 0) return w;
  icu::BreakIterator* it = characterBreaks();
  if (!it) {  // no break data: fall back to code points
    int32_t at = 0;
    while (at < u.length() && w.clusters < count) {
      at = u.moveIndex32(at, 1);
      ++w.clusters;
    }
    w.end16 = at;
    return w;
  }
  it->setText(u);
  int32_t at = it->first();
  while (w.clusters < count) {
    const int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) break;
    at = next;
    ++w.clusters;
  }
  w.end16 = at;
  return w;
}

size_t utf8Length(const icu::UnicodeString& u, int32_t start, int32_t length) {
  std::string out;
  u.tempSubString(start, length).toUTF8String(out);
  return out.size();
}

}  // namespace

bool isHorizontalSpace(char32_t c) { return u_isblank(static_cast<UChar32>(c)) != 0; }

std::string_view trimHorizontalSpace(std::string_view s) {
  int32_t begin = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  while (begin < n) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0 || !isHorizontalSpace(static_cast<char32_t>(c))) break;
    begin = i;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s.data(), begin, i, c);
    if (c < 0 || !isHorizontalSpace(static_cast<char32_t>(c))) break;
    end = i;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string foldName(std::string_view utf8) {
  if (!isValidUtf8(utf8)) return std::string(utf8);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(utf8);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // Decompose first so a base letter's mapping keeps its combining marks.
  icu::UnicodeString decomposed = nfd->normalize(u, status);
  if (U_FAILURE(status)) return std::string(utf8);
  decomposed.toLower(icu::Locale::getRoot());
  icu::UnicodeString composed = nfc->normalize(decomposed, status);
  if (U_FAILURE(status)) return std::string(utf8);
  std::string out;
  composed.toUTF8String(out);
  return out;
}

std::vector<std::u16string> graphemesUtf16(std::string_view utf8) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  const auto* units = reinterpret_cast<const char16_t*>(u.getBuffer());
  std::vector<std::u16string> out;
  icu::BreakIterator* it = characterBreaks();
  if (it) it->setText(u);
  int32_t at = 0;
  while (at < u.length()) {
    int32_t end = it ? it->following(at) : u.moveIndex32(at, 1);
    if (end == icu::BreakIterator::DONE || end <= at) end = u.length();
    out.emplace_back(units + at, static_cast<size_t>(end - at));
    at = end;
  }
  return out;
}

size_t graphemeCount(std::string_view utf8, size_t stopAfter) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  return walkClusters(u, stopAfter).clusters;
}

size_t graphemePrefixBytes(std::string_view utf8, size_t count) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  return utf8Length(u, 0, walkClusters(u, count).end16);
}

std::string clip(std::string_view utf8, size_t limit) {
  std::string clean;
  clean.reserve(utf8.size());
  for (char c : utf8)
    if (c != '\0') clean.push_back(c);
  clean = validUtf8(clean);
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())));
  const Walk head = walkClusters(u, limit);
  if (head.end16 >= u.length()) return clean;
  // Exactly `limit` clusters stay whole: cut only when another follows.
  std::string out;
  u.tempSubString(0, head.end16).toUTF8String(out);
  out += "\xE2\x80\xA6";
  return out;
}

std::string validUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes.data(), i, n, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.data() + start, static_cast<size_t>(i - start));
  }
  return out;
}

std::string writingScript(std::string_view bcp47) {
  const std::string tag(bcp47);
  if (tag.empty()) return {};  // the root locale, no language
  char locale[ULOC_FULLNAME_CAPACITY] = "", likely[ULOC_FULLNAME_CAPACITY] = "", script[ULOC_SCRIPT_CAPACITY] = "";
  UErrorCode status = U_ZERO_ERROR;
  int32_t parsed = 0;
  uloc_forLanguageTag(tag.c_str(), locale, sizeof locale, &parsed, &status);
  if (U_FAILURE(status) || parsed != static_cast<int32_t>(tag.size())) return {};
  uloc_addLikelySubtags(locale, likely, sizeof likely, &status);
  const int32_t n = uloc_getScript(likely, script, sizeof script, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return {};
  return std::string(script, static_cast<size_t>(n));
}

}  // namespace vantor::text
