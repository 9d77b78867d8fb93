// The virtual key table: host key codes (the ANSI layout's positions) to
// X keysyms.

// gtest first: Xlib defines None.
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <set>

#include "platform/x11/keymap.h"

namespace vantor::x11 {
namespace {

TEST(KeyTable, RowsWhereTheHostLayoutDiffersFromTheKeyLabels) {
  // Codes follow the keys' places, not their labels or order: 5 and 6, 7 to
  // 9 and the brackets sit out of order; the command keys are Super, option
  // is Alt, the keypad's clear key is Num_Lock; F17 to F20 and the volume
  // keys exist; 114 is the help key where a PC keyboard has Insert.
  const std::pair<uint16_t, KeySym> cases[] = {
      {0, XK_a},           {1, XK_s},           {22, XK_6},          {23, XK_5},
      {25, XK_9},          {26, XK_7},          {28, XK_8},          {29, XK_0},
      {30, XK_bracketright}, {33, XK_bracketleft}, {36, XK_Return},  {48, XK_Tab},
      {49, XK_space},      {51, XK_BackSpace},  {53, XK_Escape},     {54, XK_Super_R},
      {55, XK_Super_L},    {56, XK_Shift_L},    {58, XK_Alt_L},      {59, XK_Control_L},
      {61, XK_Alt_R},      {62, XK_Control_R},  {64, XK_F17},        {71, XK_Num_Lock},
      {72, XF86XK_AudioRaiseVolume}, {73, XF86XK_AudioLowerVolume}, {74, XF86XK_AudioMute},
      {76, XK_KP_Enter},   {90, XK_F20},        {114, XK_Help},      {115, XK_Home},
      {116, XK_Prior},     {117, XK_Delete},    {121, XK_Next},      {122, XK_F1},
      {123, XK_Left},      {124, XK_Right},     {125, XK_Down},      {126, XK_Up},
  };
  for (const auto& [code, sym] : cases) EXPECT_EQ(keysymForVirtualKey(code), sym) << code;
}

TEST(KeyTable, GapsAndCodesOutOfRangeHaveNoKey) {
  // The ISO key beside the left shift, fn, and codes no ANSI keyboard sends.
  for (uint16_t code : {10, 52, 63, 66, 68, 70, 77, 93, 94, 95, 102, 104, 108, 110, 112, 127, 128, 1000, 65535})
    EXPECT_EQ(keysymForVirtualKey(code), static_cast<KeySym>(NoSymbol)) << code;
}

TEST(KeyTable, EveryKeyIsNamedOnce) {
  std::set<KeySym> seen;
  for (uint16_t code = 0; code < 128; ++code) {
    const KeySym sym = keysymForVirtualKey(code);
    if (sym == NoSymbol) continue;
    EXPECT_NE(XKeysymToString(sym), nullptr) << code;
    EXPECT_TRUE(seen.insert(sym).second) << code << " repeats " << XKeysymToString(sym);
  }
  EXPECT_GT(seen.size(), 100u);
}

}  // namespace
}  // namespace vantor::x11
