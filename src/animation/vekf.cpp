#include "animation/vekf.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <type_traits>

#include "model/diagnostics.h"
#include "model/le_io.h"
#include "model/memory.h"

namespace vekanim {
namespace {

namespace fs = std::filesystem;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "fields are decoded by copying little-endian bytes");

// Reads the file front to back through a fixed buffer, so that the file is
// never held whole in memory, with the rule of ByteReader for a file that
// ends early: a field that the file holds only in part receives the bytes
// that are there in its low-order bytes, the reader becomes failed, and
// every later read stores nothing.
class StreamReader {
public:
    // Starts at the stream's current position (0 after hasMagic). A stream
    // that has failed already (a pipe, which cannot seek back to 0) reads as
    // a file that has ended.
    explicit StreamReader(std::istream& in) : in_(in), buf_(new std::uint8_t[kChunk]), failed_(!in) {}

    bool failed() const { return failed_; }

    // The next `n` bytes (n <= kChunk), consumed; null, with nothing
    // consumed, when the reader has failed or the file holds fewer.
    const std::uint8_t* take(std::size_t n) {
        if (failed_ || (end_ - pos_ < n && !refill(n))) return nullptr;
        const std::uint8_t* p = buf_.get() + pos_;
        pos_ += n;
        return p;
    }

    template <typename T>
    void read(T& field) {
        if (const std::uint8_t* p = take(sizeof(T))) {
            if constexpr (std::is_same_v<T, bool>) {
                field = *p != 0;
            } else {
                std::memcpy(&field, p, sizeof(T));
            }
            return;
        }
        if (failed_) return;
        ByteReader tail(buf_.get() + pos_, end_ - pos_);  // the rest of the file, shorter than the field
        tail.read(field);
        fail();
    }

    // Copies up to `count` bytes into `out` (which must have room for them);
    // a short read fails the reader.
    void readBytes(std::uint8_t* out, std::size_t count) {
        consume(count, [&](const std::uint8_t* p, std::size_t n) {
            std::memcpy(out, p, n);
            out += n;
        });
    }

    // Up to `count` bytes as a string: only those the file holds, so a count
    // that claims more than the file allocates nothing extra.
    std::string readString(std::uint64_t count) {
        std::string out;
        consume(count, [&](const std::uint8_t* p, std::size_t n) { out.append(reinterpret_cast<const char*>(p), n); });
        return out;
    }

    // Passes over `count` bytes; a file that ends first fails the reader.
    void skip(std::size_t count) {
        consume(count, [](const std::uint8_t*, std::size_t) {});
    }

private:
    static constexpr std::size_t kChunk = 64 * 1024;

    void fail() {
        failed_ = true;
        pos_ = end_;
    }

    // Hands the next `count` bytes to `sink` piece by piece as the buffer
    // holds them; a file that ends first fails the reader.
    template <typename Sink>
    void consume(std::uint64_t count, Sink&& sink) {
        while (!failed_ && count != 0) {
            if (pos_ == end_ && !refill(1)) {
                fail();
                return;
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - pos_));
            sink(buf_.get() + pos_, n);
            pos_ += n;
            count -= n;
        }
    }

    // Makes at least `n` bytes available; false when the file ends first.
    bool refill(std::size_t n) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        while (end_ < n && !atEnd_) {
            in_.read(reinterpret_cast<char*>(buf_.get() + end_), static_cast<std::streamsize>(kChunk - end_));
            end_ += static_cast<std::size_t>(in_.gcount());
            if (!in_) atEnd_ = true;
        }
        return end_ >= n;
    }

    std::istream& in_;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
    bool failed_ = false;
};

// Reads one frame record into `f`, a fresh record. A shadow frame makes
// `shadowMode` true, which cuts the heights of every later frame of the same
// file to their low 8 bits.
void readFrame(StreamReader& rd, bool& shadowMode, VekFrame& f) {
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
    const bool shadowFrame = f.is_shadow != 0;
    for (VekPixelSet& row : f.pixel_sets) {
        // Once the file has ended, the remaining rows stay empty.
        if (rd.failed()) return;
        rd.read(row.block_count);
        row.blocks.resize(row.block_count);
        for (VekPixelBlock& run : row.blocks) {
            if (const std::uint8_t* p = rd.take(2)) {
                run.offset = p[0];
                run.color_count = p[1];
            } else {
                rd.read(run.offset);
                rd.read(run.color_count);
            }
            if (shadowFrame) continue;
            const std::size_t n = run.color_count;
            if (const std::uint8_t* p = rd.take(n)) {
                run.colors.assign(p, p + n);
            } else {
                // The file ends inside the run: the missing indices are 0.
                run.colors.resize(n);
                rd.readBytes(run.colors.data(), n);
            }
        }
    }
}

// Frames are announced by a 32-bit count before anything behind it is read.
void requireFrameMemory(std::uint64_t count) { requireMemory(mulSaturate(count, sizeof(VekFrame))); }

// The palette reference as the header holds it: its announced length, and
// the bytes of it that the file holds.
struct PaletteReference {
    std::uint32_t length = 0;
    std::string text;
};

// Reads the header into `next`, which holds the values that a file too short
// to give them keeps. The background frame counts after the header's frames
// (a count of 0xFFFFFFFF wraps to 0).
PaletteReference readHeader(StreamReader& rd, bool extended, VekData& next) {
    if (extended) {
        rd.skip(8);
        rd.read(next.has_background);
    }
    rd.read(next.info.speed);
    PaletteReference ref;
    rd.read(ref.length);
    ref.text = rd.readString(ref.length);
    rd.read(next.info.frame_count);
    if (next.has_background) next.info.frame_count += 1;
    requireFrameMemory(next.info.frame_count);
    return ref;
}

// A copy of `previous` that holds the reference (or `io_pal`) as its location
// and the colours of the palette file: `io_pal`, taken relative to the
// working directory, or else the file that the search from the animation's
// folder finds for the reference.
std::shared_ptr<PalF> loadPalette(const PalF& previous, const PaletteReference& ref, const std::string& file_name,
                                  const std::string& io_pal) {
    auto palette = std::make_shared<PalF>(previous);
    palette->locationSize(ref.length);
    palette->location(io_pal.empty() ? ref.text.substr(0, ref.text.find('\0')) : io_pal);
    if (!io_pal.empty()) {
        fs::path path(io_pal);
        if (!path.has_root_directory()) path = fs::current_path() / path;
        palette->load(path.string());
    } else {
        palette->load(VekF::resolvePalPath(fs::path(file_name), fs::path(palette->location())).string());
    }
    return palette;
}

// How many frame records the file's count makes the reader read: the count
// is compared as a signed 32-bit number, so a count of 2^31 or more reads
// none, and its frames stay empty records.
std::uint32_t frameRecordsToRead(std::uint32_t frameCount) {
    return static_cast<std::int32_t>(frameCount) < 0 ? 0 : frameCount;
}

struct ReadFrames {
    std::vector<VekFrameBufferObject> images;
    bool shadowMode = false;
};

// Reads the frame records into `frames` (sized to the frame count) and
// renders them with `colors`; `file` is closed once its last record is read.
//
// Frames are rendered as soon as they are read, while their runs are still
// in the cache. The outcome is that of rendering all frames afterwards with
// VekFrameBuffer: the same images, the same messages in the same order (held
// back until every frame is done, so that a load refused for memory prints
// none of them), and the same refusal when all images together would exceed
// physical memory. So that a file whose images cannot fit makes the load
// fail before it has used much memory, frames are rendered early only while
// their images stay below an eighth of physical memory; the rest wait for the
// check of the total.
ReadFrames readAndRenderFrames(StreamReader& rd, std::ifstream& file, std::vector<VekFrame>& frames,
                               const std::vector<PalF::Color>& colors) {
    const bool paint = !frames.empty() && !colors.empty();
    std::optional<FrameRenderer> renderer;
    ReadFrames out;
    std::vector<VekFrameBufferObject>& images = out.images;
    std::string messages;
    std::uint64_t renderedBytes = mulSaturate(frames.size(), sizeof(VekFrameBufferObject));
    if (paint) {
        requireMemory(renderedBytes);
        renderer.emplace(colors);
        images.reserve(frames.size());
    }
    const std::uint64_t earlyLimit = memoryLimit() / 8;
    bool early = paint;
    const std::uint32_t records = frameRecordsToRead(static_cast<std::uint32_t>(frames.size()));
    for (std::uint32_t i = 0; i < records; ++i) {
        VekFrame& f = frames[i];
        readFrame(rd, out.shadowMode, f);
        if (!early) continue;
        const std::uint64_t total = addSaturate(renderedBytes, imageBytes(f));
        if (total > earlyLimit) {
            early = false;
            continue;
        }
        renderedBytes = total;
        images.push_back(renderer->render(f, &messages));
    }
    file.close();
    if (paint) {
        std::uint64_t total = renderedBytes;
        for (std::size_t k = images.size(); k < frames.size(); ++k) total = addSaturate(total, imageBytes(frames[k]));
        requireMemory(total);
        for (std::size_t k = images.size(); k < frames.size(); ++k) images.push_back(renderer->render(frames[k], &messages));
        if (!messages.empty()) std::cerr << messages << std::flush;
    } else if (!frames.empty()) {
        reportError("No palette data available!");
    }
    return out;
}

}  // namespace

VekF::VekF() : animData(std::make_shared<VekData>()) {}

VekF::~VekF() { replaceFrames(*animData, {}); }

std::vector<VekFrameBufferObject> VekF::getFrameBuffer() const {
    std::vector<VekFrameBufferObject> copies;
    copies.reserve(frameBuffers.size());
    for (const VekFrameBufferObject& image : frameBuffers) copies.push_back(copyImage(image));
    return copies;
}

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
    std::ifstream in(file_name, std::ios::binary);
    if (!in) return nullptr;
    const bool extended = hasMagic(in) == 1;

    // Everything is read into new storage and committed only at the end, so
    // a load that throws (memory, file system) leaves the data as it was.
    StreamReader rd(in);
    VekData next;
    next.info = animData->info;
    // A plain header does not set the flag: it starts false, or as the
    // caller set it for this load.
    next.has_background = animData->backgroundSetByCaller && animData->has_background;
    const PaletteReference ref = readHeader(rd, extended, next);
    const std::shared_ptr<PalF> palette = loadPalette(*animData->palette, ref, file_name, io_pal);
    next.frames.resize(next.info.frame_count);
    ReadFrames read = readAndRenderFrames(rd, in, next.frames, palette->colorList());

    // Commit: the same VekData and PalF objects receive the new content.
    animData->info = next.info;
    animData->has_background = next.has_background;
    animData->backgroundSetByCaller = false;
    replaceFrames(*animData, std::move(next.frames));
    *animData->palette = *palette;
    frameBuffers = std::move(read.images);
    shadowMode = read.shadowMode;
    if (frameBuffers.empty()) return nullptr;
    return animData;
}

}  // namespace vekanim
