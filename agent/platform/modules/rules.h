#pragma once
// The functions of the text and image modules, as tables of pointers: the
// executable's own definitions of text/text.h and capture/images.h call
// through them (forward_text.cc, forward_images.cc), so ICU and the image
// codecs are mapped only when a command first needs them. Each member's
// type is taken from the declaration it stands for, so the two sides
// cannot disagree.

#include "capture/images.h"
#include "text/text.h"

namespace vantor::modules {

struct TextRules {
  decltype(&text::isHorizontalSpace) isHorizontalSpaceFn;
  decltype(&text::trimHorizontalSpace) trimHorizontalSpaceFn;
  decltype(&text::foldName) foldNameFn;
  decltype(&text::graphemeCount) graphemeCountFn;
  decltype(&text::graphemePrefixBytes) graphemePrefixBytesFn;
  decltype(&text::graphemesUtf16) graphemesUtf16Fn;
  decltype(&text::clip) clipFn;
  decltype(&text::validUtf8) validUtf8Fn;
  decltype(&text::writingScript) writingScriptFn;
};

struct ImageRules {
  decltype(&vantor::scaledSize) scaledSizeFn;
  decltype(&vantor::pixelsFor) pixelsForFn;
  decltype(&vantor::scaled) scaledFn;
  decltype(&vantor::resized) resizedFn;
  decltype(&vantor::cropped) croppedFn;
  decltype(&vantor::encode) encodeFn;
  decltype(&vantor::base64) base64Fn;
};

// The tables, the module loaded on first use; throw HelperError "failed"
// when it cannot be loaded.
const TextRules& textRules();
const ImageRules& imageRules();

}  // namespace vantor::modules
