// The byte layout of a VEK animation file: its magic, the sizes of its
// headers and the bits of a frame's height word. The readers (vek_format.h)
// and the writer take these from here alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vekanim {

// The four bytes that open the extended header.
inline constexpr char kVekMagic[] = "FKEV";
inline constexpr std::size_t kMagicBytes = sizeof kVekMagic - 1;
// Bytes of the extended header before the speed: magic, reserved, flag.
inline constexpr std::size_t kExtendedHeaderPrefix = kMagicBytes + 4 + 1;
// Bytes of the header fields that every file has: speed, reference length
// and frame count (the reference itself comes between the last two).
inline constexpr std::size_t kHeaderFieldBytes = 4 + 4 + 4;
// Where the palette reference begins, counted from the speed: after the
// speed and the reference length.
inline constexpr std::size_t kReferenceOffset = 4 + 4;
// Bytes of a frame header; a row takes at least its one count byte.
inline constexpr std::size_t kFrameHeaderBytes = 14;

// Bit 15 of a frame's height word marks a shadow frame.
inline constexpr std::uint16_t kShadowFlag = 0x8000;
// The bits of the height word that a shadow frame, and every frame after
// one in the same file, is read with.
inline constexpr std::uint16_t kShadowHeightMask = 0x00FF;
// The tallest plain frame that a height word holds beside the shadow flag.
inline constexpr std::uint16_t kMaxPlainHeight = 0x7FFF;

// The magic read as the little-endian 32-bit speed of a plain header.
inline constexpr std::uint32_t kMagicAsSpeed =
    std::uint32_t{static_cast<std::uint8_t>(kVekMagic[0])} |
    std::uint32_t{static_cast<std::uint8_t>(kVekMagic[1])} << 8 |
    std::uint32_t{static_cast<std::uint8_t>(kVekMagic[2])} << 16 |
    std::uint32_t{static_cast<std::uint8_t>(kVekMagic[3])} << 24;

// The height a reader takes from a frame's height word: a shadow frame's,
// and once a shadow frame has been read every later frame's, is cut to the
// low 8 bits; a plain frame before any shadow frame keeps the whole word.
inline constexpr std::uint16_t heightRead(std::uint16_t heightWord, bool afterShadow) {
    return (heightWord & kShadowFlag) != 0 || afterShadow ? heightWord & kShadowHeightMask : heightWord;
}

// Whether a file is written with the extended header: when it holds a
// background frame, or when its speed's bytes would read as the magic.
inline constexpr bool needsExtendedHeader(bool hasBackground, std::uint32_t speed) {
    return hasBackground || speed == kMagicAsSpeed;
}

}  // namespace vekanim
