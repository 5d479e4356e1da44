// A 5x7 bitmap font for the synthetic display: ASCII 32..126, drawn upper-case.
#pragma once

#include <array>
#include <cstdint>

namespace nolvo::emulator {

inline constexpr int kGlyphW = 5;
inline constexpr int kGlyphH = 7;

// Seven rows of five bits (bit 4 is the leftmost pixel). Lower-case letters map to upper case; characters
// without a glyph draw as a hollow box so unexpected input still shows up on screen.
const std::array<std::uint8_t, kGlyphH>& Glyph(char c);

}  // namespace nolvo::emulator
