#pragma once
// Light print on dark areas of a screen made dark print on light.

#include <cstdint>
#include <vector>

namespace vantor {

// Inverts, in the grey image of w by h pixels (rows w apart), every dark
// area (a large solid part of pixels darker than 128: a dark panel, bar or
// window) together with the print it holds, stretched so that the area's
// own shade becomes white. Dark print on light and everything outside dark
// areas keeps its pixels. A size that does not match leaves it unchanged.
void invertDarkAreas(std::vector<uint8_t>& luma, int w, int h);

}  // namespace vantor
