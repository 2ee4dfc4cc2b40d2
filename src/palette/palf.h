// A palette of RGBA colours and its file format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vekanim {

class PalF {
public:
    struct Color {
        std::uint8_t r = 0;
        std::uint8_t g = 0;
        std::uint8_t b = 0;
        std::uint8_t a = 0;
    };

    // Largest number of colours that the 16-bit count of a palette file holds.
    static constexpr std::size_t kMaxFileColors = 65535;
    // Colours that a loaded palette always offers (one per 8-bit index).
    static constexpr std::size_t kLoadedColors = 256;

    // Fills `colors` up to kLoadedColors with opaque black, as a loaded
    // palette file that holds fewer colours is filled.
    static void padToLoaded(std::vector<Color>& colors);

    PalF() = default;
    virtual ~PalF() = default;

    std::string location() const { return location_; }
    void location(std::string value) { location_ = std::move(value); }

    std::uint32_t locationSize() const { return locationSize_; }
    void locationSize(std::uint32_t value) { locationSize_ = value; }

    std::int32_t colorModel() const { return colorModel_; }
    void colorModel(std::int32_t value) { colorModel_ = value; }

    std::vector<Color> colors() const { return colors_; }
    void colors(const std::vector<Color>& value);
    // The colour list without a copy, for renderers.
    const std::vector<Color>& colorList() const { return colors_; }

    // The colour at `index`; prints a message and throws std::out_of_range
    // "Color index out of bounds" for an index outside the list.
    Color getColor(std::int32_t index) const;

    // Reads a palette file. Returns 1 when loaded, -1 when the file did not
    // open, -2 for a colour count outside 1..256 (the palette is unchanged).
    std::int32_t load(std::string path);
    // Writes the palette file, replacing any previous file only once the new
    // one is complete; failures are reported on standard error.
    void save(std::string path) const;

    // The file image of the palette as save() writes it.
    std::vector<std::uint8_t> encode() const;

private:
    std::vector<Color> colors_;
    std::string location_;
    std::uint32_t locationSize_ = 0;
    std::int32_t colorModel_ = 0;
};

}  // namespace vekanim
