#include "animation/vekf.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "model/le_io.h"
#include "model/memory.h"

namespace vekanim {
namespace {

namespace fs = std::filesystem;

// The whole file, read once; the parser then works on memory. The size of a
// regular file sizes the buffer up front; anything else (a pipe, a directory,
// whose reads fail) is read in chunks until it ends.
std::vector<std::uint8_t> readStream(std::istream& in, const std::string& file_name) {
    std::error_code ec;
    std::uint64_t hint = 0;
    if (fs::is_regular_file(fs::path(file_name), ec)) hint = fs::file_size(fs::path(file_name), ec);
    if (ec) hint = 0;
    requireMemory(hint);
    std::vector<std::uint8_t> bytes;
    std::size_t chunk = hint > 0 ? static_cast<std::size_t>(hint) : std::size_t{1} << 16;
    for (;;) {
        const std::size_t have = bytes.size();
        bytes.resize(have + chunk);
        in.read(reinterpret_cast<char*>(bytes.data() + have), static_cast<std::streamsize>(chunk));
        const auto got = static_cast<std::size_t>(in.gcount());
        bytes.resize(have + got);
        if (got < chunk || !in || in.peek() == std::char_traits<char>::eof()) break;
        chunk = std::size_t{1} << 16;
    }
    return bytes;
}

void readRun(ByteReader& rd, bool shadowFrame, VekPixelBlock& run) {
    rd.read(run.offset);
    rd.read(run.color_count);
    if (shadowFrame) return;
    run.colors.resize(run.color_count);
    rd.readBytes(run.colors.data(), run.colors.size());
}

// Reads one frame record. A shadow frame makes `shadowMode` true, which cuts
// the heights of every later frame of the same file to their low 8 bits.
VekFrame readFrame(ByteReader& rd, bool& shadowMode) {
    VekFrame f;
    rd.read(f.frame_size);
    std::uint16_t h = 0;
    rd.read(h);
    if (h & 0x8000) {
        f.is_shadow = 1;
        f.height = h & 0xFF;
        shadowMode = true;
    } else {
        f.height = shadowMode ? (h & 0xFF) : h;
    }
    rd.read(f.width);
    rd.read(f.y_offset);
    rd.read(f.x_offset);
    rd.read(f.unk1);
    rd.read(f.unk2);
    f.pixel_sets.resize(f.height);
    if (rd.failed()) return f;  // the rest of the file is gone: empty rows
    const bool shadowFrame = f.is_shadow != 0;
    for (VekPixelSet& row : f.pixel_sets) {
        rd.read(row.block_count);
        row.blocks.resize(row.block_count);
        for (VekPixelBlock& run : row.blocks) readRun(rd, shadowFrame, run);
    }
    return f;
}

// Frames are announced by a 32-bit count before anything behind it is read.
void requireFrameMemory(std::uint64_t count) { requireMemory(mulSaturate(count, sizeof(VekFrame))); }

}  // namespace

VekF::VekF() : animData(std::make_shared<VekData>()) {}

VekF::~VekF() { replaceFrames(*animData, {}); }

int VekF::hasMagic(std::istream& stream) {
    char buf[5] = {0, 0, 0, 0, 0};
    stream.read(buf, 4);
    const bool magic = stream.gcount() == 4 && std::strcmp(buf, "FKEV") == 0;
    stream.clear();
    stream.seekg(0, std::ios::beg);
    return magic ? 1 : 0;
}

std::shared_ptr<VekData> VekF::load(std::string file_name, std::int32_t color_profile, std::string io_pal) {
    colorProfile = color_profile;
    std::vector<std::uint8_t> bytes;
    bool extended = false;
    {
        std::ifstream in(file_name, std::ios::binary);
        if (!in) return nullptr;
        extended = hasMagic(in) == 1;
        bytes = readStream(in, file_name);
    }

    // Everything is read into new storage and committed only at the end, so
    // a load that throws (memory, file system) leaves the data as it was.
    ByteReader rd(bytes.data(), bytes.size());
    VekData next;
    next.info = animData->info;
    next.has_background = animData->has_background;
    if (extended) {
        rd.seek(8);
        rd.read(next.has_background);
    }
    rd.read(next.info.speed);
    std::uint32_t refLength = 0;
    rd.read(refLength);
    const std::string ref = rd.readString(refLength);
    rd.read(next.info.frame_count);
    requireFrameMemory(next.info.frame_count);
    if (next.has_background) {
        next.info.frame_count += 1;
        requireFrameMemory(next.info.frame_count);
    }

    auto palette = std::make_shared<PalF>(*animData->palette);
    palette->locationSize(refLength);
    palette->location(io_pal.empty() ? ref.substr(0, ref.find('\0')) : io_pal);
    next.palette = palette;
    if (!io_pal.empty()) {
        fs::path path(io_pal);
        if (!path.has_root_directory()) path = fs::current_path() / path;
        palette->load(path.string());
    } else {
        palette->load(resolvePalPath(fs::path(file_name), fs::path(palette->location())).string());
    }

    next.frames.resize(next.info.frame_count);
    bool shadow = false;
    const auto count = static_cast<std::int32_t>(next.info.frame_count);
    for (std::int32_t i = 0; i < count; ++i) next.frames[static_cast<std::size_t>(i)] = readFrame(rd, shadow);

    VekFrameBuffer rendered(next);

    // Commit: the same VekData and PalF objects receive the new content.
    animData->info = next.info;
    animData->has_background = next.has_background;
    replaceFrames(*animData, std::move(next.frames));
    *animData->palette = *palette;
    frameBuffers = std::move(rendered.getBuffer());
    shadowMode = shadow;
    if (frameBuffers.empty()) return nullptr;
    return animData;
}

}  // namespace vekanim
