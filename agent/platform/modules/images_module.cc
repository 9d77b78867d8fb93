// vantor-images.so: scaling and the PNG and JPEG encoders.
#include "platform/modules/entries.h"

namespace {

using namespace vantor;

const modules::ImageRules kRules{scaledSize, pixelsFor, scaled, resized, cropped, encode, base64};

}  // namespace

const vantor::modules::ImageRules* vantor_image_rules() { return &kRules; }
