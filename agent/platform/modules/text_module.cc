// vantor-text.so: the Unicode rules, with ICU.
#include "platform/modules/entries.h"

namespace {

using namespace vantor;

const modules::TextRules kRules{
    text::isHorizontalSpace, text::trimHorizontalSpace, text::foldName, text::graphemeCount, text::graphemePrefixBytes,
    text::graphemesUtf16,    text::clip,                text::validUtf8, text::writingScript,
};

}  // namespace

const vantor::modules::TextRules* vantor_text_rules() { return &kRules; }
