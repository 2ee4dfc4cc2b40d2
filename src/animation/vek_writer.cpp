#include <cstring>
#include <filesystem>
#include <sstream>

#include "animation/vekf.h"
#include "base/diagnostics.h"
#include "base/file_io.h"
#include "base/le_io.h"
#include "decode/vek_layout.h"

namespace vekanim {
namespace {

namespace fs = std::filesystem;

// Why `data` cannot be written as a file that reads back as it is, or an
// empty string when it can. Also sums up the size of the file body.
std::string findUnwritable(const VekData& data, std::uint64_t& bodyBytes) {
    std::ostringstream why;
    const std::uint32_t count = data.info.frame_count;
    if (count > data.frames.size()) {
        why << "frame_count is " << count << " but there are " << data.frames.size() << " frames";
        return why.str();
    }
    if (data.has_background && count == 0) return "has_background is set but frame_count is 0";
    bodyBytes = 0;
    // Once a shadow frame has been read, a reader keeps only the low 8 bits
    // of every later height, so later plain frames are held to 255 rows too.
    std::size_t firstShadow = count;
    for (std::size_t i = 0; i < count; ++i) {
        const VekFrame& f = data.frames[i];
        const bool shadow = f.is_shadow != 0;
        const unsigned tallest = shadow ? kShadowHeightMask : kMaxPlainHeight;
        if (f.height > tallest) {
            why << "frame " << i << ": " << (shadow ? "shadow" : "plain") << " frame height " << f.height
                << " exceeds " << tallest;
            return why.str();
        }
        if (shadow && firstShadow == count) firstShadow = i;
        if (firstShadow < i && heightRead(f.height, true) != f.height) {
            why << "frame " << i << ": plain frame height " << f.height << " exceeds " << kShadowHeightMask
                << " after the shadow frame "
                << firstShadow;
            return why.str();
        }
        if (f.height != f.pixel_sets.size()) {
            why << "frame " << i << ": height is " << f.height << " but there are " << f.pixel_sets.size() << " rows";
            return why.str();
        }
        bodyBytes += kFrameHeaderBytes;
        for (std::size_t r = 0; r < f.pixel_sets.size(); ++r) {
            const VekPixelSet& row = f.pixel_sets[r];
            if (row.block_count != row.blocks.size()) {
                why << "frame " << i << " row " << r << ": block_count is " << unsigned{row.block_count}
                    << " but there are " << row.blocks.size() << " runs";
                return why.str();
            }
            bodyBytes += 1 + 2 * row.blocks.size();
            for (std::size_t k = 0; !shadow && k < row.blocks.size(); ++k) {
                const VekPixelBlock& run = row.blocks[k];
                if (run.color_count != run.colors.size()) {
                    why << "frame " << i << " row " << r << " run " << k << ": color_count is "
                        << unsigned{run.color_count} << " but there are " << run.colors.size() << " colors";
                    return why.str();
                }
                bodyBytes += run.colors.size();
            }
        }
    }
    return {};
}

void writeFrame(ByteWriter& w, const VekFrame& f) {
    const bool shadow = f.is_shadow != 0;
    w.write(f.frame_size);
    w.write(static_cast<std::uint16_t>(shadow ? ((f.height & kShadowHeightMask) | kShadowFlag) : f.height));
    w.write(f.width);
    w.write(f.y_offset);
    w.write(f.x_offset);
    w.write(std::uint8_t{0});  // unk1
    w.write(std::uint8_t{1});  // unk2
    for (const VekPixelSet& row : f.pixel_sets) {
        w.write(row.block_count);
        for (const VekPixelBlock& run : row.blocks) {
            w.write(run.offset);
            w.write(run.color_count);
            if (!shadow) w.writeBytes(run.colors.data(), run.colors.size());
        }
    }
}

std::vector<std::uint8_t> encodeVek(const VekData& data, const std::string& reference, std::uint64_t bodyBytes) {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(kExtendedHeaderPrefix + kHeaderFieldBytes + reference.size() + 1 + bodyBytes));
    ByteWriter w(out);
    // A plain header whose speed bytes spell the magic would read back as an
    // extended header; such an animation gets the extended header with the
    // background flag 0 instead.
    if (needsExtendedHeader(data.has_background, data.info.speed)) {
        std::uint8_t header[kExtendedHeaderPrefix] = {};  // magic, reserved zeros, flag
        std::memcpy(header, kVekMagic, kMagicBytes);
        header[kExtendedHeaderPrefix - 1] = data.has_background ? 1 : 0;
        w.writeBytes(header, sizeof header);
    }
    w.write(data.info.speed);
    w.write(static_cast<std::uint32_t>(reference.size() + 1));
    w.writeBytes(reference.data(), reference.size());
    w.write(std::uint8_t{0});
    w.write(data.has_background ? data.info.frame_count - 1 : data.info.frame_count);
    for (std::size_t i = 0; i < data.info.frame_count; ++i) writeFrame(w, data.frames[i]);
    return out;
}

}  // namespace

void VekF::save(std::string file_name, std::string project_root, std::string palette_path) {
    // Paths first: an error here raises before any file is touched.
    const fs::path root = fs::weakly_canonical(fs::path(project_root));
    const fs::path palette = fs::weakly_canonical(fs::path(palette_path));
    const std::string reference = palette.lexically_relative(root).generic_string();

    VekData& data = *animData;
    std::uint64_t bodyBytes = 0;
    const std::string problem = findUnwritable(data, bodyBytes);
    if (!problem.empty()) {
        reportError("Cannot save animation ", file_name, ": ", problem);
        return;
    }
    const std::vector<std::uint8_t> bytes = encodeVek(data, reference, bodyBytes);

    // The animation is staged beside its target and put in place only after
    // the palette has been written; a failure leaves the previous file.
    StagedFile out;
    WriteResult r = out.stage(file_name, bytes);
    if (r.status == WriteStatus::Ok) {
        data.palette->save(palette.string());
        r = out.commit();
    }
    if (r.status == WriteStatus::OpenFailed) {
        reportError("Could not open animation file for writing: ", file_name);
        return;
    }
    if (r.status == WriteStatus::WriteFailed) {
        reportError("Could not write animation file: ", file_name, ": ", r.detail);
        return;
    }
    for (std::size_t i = 0; i < data.info.frame_count; ++i) {
        data.frames[i].unk1 = 0;
        data.frames[i].unk2 = 1;
    }
}

}  // namespace vekanim
