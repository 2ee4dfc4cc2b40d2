/*
 * Holds a palette in memory and converts it to and from a binary image: a four-byte header, then
 * four bytes per colour. Loading checks the header before it replaces the list, then pads the list
 * to 256 entries. Saving encodes the list as it stands and hands the bytes to replaceFile.
 */
#include "palette/palf.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "base/diagnostics.h"
#include "base/file_io.h"
#include "base/le_io.h"

namespace vekanim {

void PalF::colors(const std::vector<Color>& value) {
    if (&value != &colors_) colors_ = value;
}

void PalF::padToLoaded(std::vector<Color>& colors) {
    if (colors.size() < kLoadedColors) colors.resize(kLoadedColors, Color{0, 0, 0, 255});
}

PalF::Color PalF::getColor(std::int32_t index) const {
    if (index >= 0 && static_cast<std::size_t>(index) < colors_.size()) return colors_[static_cast<std::size_t>(index)];
    reportError("Color index out of bounds: ", index);
    throw std::out_of_range("Color index out of bounds");
}

std::int32_t PalF::load(std::string path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reportError("Could not open palette file: ", path);
        return -1;
    }
    std::uint8_t header[4] = {0, 0, 0, 0};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    // Low byte first: header bytes 0x00 0x01 give 256, the largest count accepted here. A file too
    // short to fill these bytes leaves zeros in them.
    const std::uint16_t count = static_cast<std::uint16_t>(header[0] | (header[1] << 8));
    if (count == 0 || count > kLoadedColors) {
        reportError("Invalid color count: ", static_cast<unsigned>(count));
        return -2;
    }

    // Entries the file does not hold in full read as zero bytes.
    std::uint8_t entries[4 * kLoadedColors] = {};
    // The count check above keeps this read within the 1024 bytes of entries.
    if (in) in.read(reinterpret_cast<char*>(entries), 4 * static_cast<std::streamsize>(count));

    colors_.clear();
    colors_.reserve(kLoadedColors);
    const bool bgra = colorModel_ == 1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = entries + 4 * i;
        colors_.push_back(bgra ? Color{e[2], e[1], e[0], e[3]} : Color{e[0], e[1], e[2], e[3]});
    }
    // With a count of 10, entries 10 to 255 become black with alpha 255, unlike entries cut off in
    // the file, whose alpha is 0.
    padToLoaded(colors_);
    return 1;
}

std::vector<std::uint8_t> PalF::encode() const {
    std::vector<std::uint8_t> out;
    out.reserve(4 + 4 * colors_.size());
    ByteWriter w(out);
    w.write(static_cast<std::uint16_t>(colors_.size()));
    w.write(static_cast<std::uint16_t>(colorModel_));
    for (const Color& c : colors_) {
        const std::uint8_t e[4] = {c.r, c.g, c.b, c.a};
        w.writeBytes(e, sizeof e);
    }
    return out;
}

void PalF::save(std::string path) const {
    // encode() narrows the count to 16 bits, so 65536 colours would be written as 0.
    if (colors_.size() > kMaxFileColors) {
        reportError("Too many colors for a palette file: ", colors_.size(), " (at most 65535): ", path);
        return;
    }
    const WriteResult r = replaceFile(path, encode());
    if (r.status == WriteStatus::OpenFailed) reportError("Could not open palette file for writing: ", path);
    if (r.status == WriteStatus::WriteFailed) reportError("Could not write palette file: ", path, ": ", r.detail);
}

}  // namespace vekanim
