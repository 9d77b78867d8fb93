#pragma once
// The image functions the screenshot command uses: sizes, scaling and
// cropping (scale.h), encoding and Base64 (encode.h).

#include "capture/encode.h"
#include "capture/scale.h"
