#include "decode/vek_decode.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>

#include "base/memory.h"

namespace vekanim {
namespace {

// Row visitor that paints one frame's rows into its image, each byte written
// once: the runs in their colours and the pixels between and after them
// transparent, row after row, so that no zero fill is written over again.
// Its runs are drawn by FrameRenderer::drawRun, as the module's renderer
// draws them; only the walk differs: rows streamed from the file into
// memory the caller gives, where FrameRenderer::render walks records (whose
// run lengths and colour lists may disagree once edited, and whose missing
// rows it reports) into a vector that it grows row by row.
class PaintRows {
public:
    PaintRows(const FrameRenderer& renderer, const FrameHeader& h, std::uint8_t* image, std::string* messages)
        : renderer_(renderer),
          image_(image),
          width_(h.width),
          rowBytes_(rgbaBytes(h.width)),
          height_(h.height),
          shadow_(h.shadow),
          messages_(messages),
          pages_(image, image ? rowBytes_ * height_ : 0) {}

    void row(std::uint32_t r, std::uint8_t) {
        if (!image_) return;
        endRow();
        pages_.ready((std::uint64_t{r} + 1) * rowBytes_);
        row_ = image_ + r * rowBytes_;
        x_ = 0;
        rows_ = std::uint64_t{r} + 1;
    }
    void run(std::uint32_t, std::uint8_t offset, std::uint8_t colorCount, const std::uint8_t* colors) {
        if (!image_) return;
        clearTo(x_ + offset);
        x_ = renderer_.drawRun(row_, width_, x_, offset, colorCount, colors, colorCount, shadow_, messages_);
    }
    // Clears the rest of the last row and the rows that the file did not reach.
    void finish() {
        if (!image_) return;
        endRow();
        pages_.ready(height_ * rowBytes_);
        std::memset(image_ + rows_ * rowBytes_, 0, (height_ - rows_) * rowBytes_);
    }

private:
    // Clears the pixels of the current row from the cursor up to `x`.
    void clearTo(std::uint64_t x) {
        const std::uint64_t end = x < width_ ? x : width_;
        if (x_ < end) std::memset(row_ + 4 * x_, 0, 4 * (end - x_));
    }
    void endRow() {
        if (row_) clearTo(width_);
        row_ = nullptr;
    }

    const FrameRenderer& renderer_;
    std::uint8_t* image_;
    std::uint64_t width_;
    std::uint64_t rowBytes_;
    std::uint64_t height_;
    bool shadow_;
    std::string* messages_;
    ImagePages pages_;
    std::uint8_t* row_ = nullptr;
    std::uint64_t x_ = 0;      // the cursor in the current row; pixels before it are written
    std::uint64_t rows_ = 0;   // rows begun
};

// Row visitor that writes one frame's palette indices and coverage.
class IndexRows {
public:
    IndexRows(const FrameHeader& h, std::size_t paletteColors, std::uint8_t* indices, std::uint8_t* covered,
              std::string* messages)
        : width_(h.width),
          shadow_(h.shadow),
          paletteColors_(paletteColors),
          indices_(indices),
          covered_(covered),
          messages_(messages) {
        const std::size_t bytes = static_cast<std::size_t>(width_ * h.height);
        if (bytes == 0) return;
        std::memset(indices_, 0, bytes);
        std::memset(covered_, 0, bytes);
    }

    void row(std::uint32_t r, std::uint8_t) {
        rowAt_ = r * width_;
        x_ = 0;
    }
    void run(std::uint32_t, std::uint8_t offset, std::uint8_t colorCount, const std::uint8_t* colors) {
        const RunSpan s = clipRun(width_, x_, offset, colorCount, colors, colorCount, shadow_, paletteColors_);
        if (s.count != 0) {
            if (colors) std::memcpy(indices_ + rowAt_ + s.start, colors, s.count);
            std::memset(covered_ + rowAt_ + s.start, 1, s.count);
        }
        if (s.stopped) reportOutOfPalette(messages_, colors[s.count]);
        x_ = s.next();
    }

private:
    std::uint64_t width_;
    bool shadow_;
    std::size_t paletteColors_;
    std::uint8_t* indices_;
    std::uint8_t* covered_;
    std::string* messages_;
    std::uint64_t rowAt_ = 0;
    std::uint64_t x_ = 0;
};

// Reads the rows of `frame` from the `size` bytes at `data` into `visit`, as
// the reader reads them after the frame's header. A frame whose header the
// file ends in has no rows: the reader has ended.
template <typename Visitor>
void readFrameRows(const std::uint8_t* data, std::size_t size, const ScanFrame& frame, Visitor& visit) {
    if (frame.offset + kFrameHeaderBytes > size) return;
    const std::size_t at = static_cast<std::size_t>(frame.offset + kFrameHeaderBytes);
    StreamReader rd(data + at, size - at);
    readRows(rd, frame.header, visit);
}

}  // namespace

void requireImageMemory(const VekScan& scan) { requireMemory(renderBytes(scan.announced, scan.imageBytes)); }

namespace {

// Paints frames [first, last) of `scan` from `rd`, which reads from the
// start of the first one's record; `shadowMode` as the reader has it there.
void paintRange(StreamReader& rd, bool shadowMode, const VekScan& scan, std::size_t first, std::size_t last,
                const FrameRenderer& renderer, const std::vector<std::uint8_t*>& images, std::string* messages) {
    for (std::size_t i = first; i < last; ++i) {
        FrameHeader h;
        readFrameHeader(rd, shadowMode, h);
        if (h.width != scan.frames[i].header.width || h.height != scan.frames[i].header.height) throw FileChanged();
        std::uint8_t* image = h.width != 0 && h.height != 0 ? images[i] : nullptr;
        PaintRows rows(renderer, h, image, messages);
        readRows(rd, h, rows);
        rows.finish();
    }
}

// Splits `n` frames into at most `parts` runs of consecutive frames of about
// equal work (the bytes written and read for them): the first frame of each
// run, then n.
std::vector<std::size_t> splitFrames(const VekScan& scan, std::size_t n, std::size_t parts) {
    std::vector<std::uint64_t> work(n);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const ScanFrame& f = scan.frames[i];
        const std::uint64_t end = i + 1 < scan.frames.size() ? scan.frames[i + 1].offset : scan.dataEnd;
        // Each frame also costs a little of its own, however small.
        work[i] = imageBytes(f.header) + 4 * (end > f.offset ? end - f.offset : 0) + 256;
        total += work[i];
    }
    std::vector<std::size_t> starts{0};
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < n; ++i) {
        done += work[i];
        // Run k ends where the work done reaches k/parts of the total.
        if (starts.size() < parts && i + 1 < n && done * parts >= total * starts.size()) starts.push_back(i + 1);
    }
    starts.push_back(n);
    return starts;
}

}  // namespace

void paintFrames(StreamReader& rd, const VekScan& scan, const FrameRenderer& renderer,
                 const std::vector<std::uint8_t*>& images, std::string* messages) {
    VekHeader header;
    readHeader(rd, scan.extended, header);
    paintRange(rd, false, scan, 0, std::min(scan.frames.size(), images.size()), renderer, images, messages);
}

void paintFramesOn(std::size_t threads, const ReadAt& readAt, const VekScan& scan, const FrameRenderer& renderer,
                   const std::vector<std::uint8_t*>& images, std::string* messages) {
    const std::size_t n = std::min(scan.frames.size(), images.size());
    const std::vector<std::size_t> starts = splitFrames(scan, n, std::max<std::size_t>(1, threads));
    const std::size_t parts = starts.size() - 1;
    // Each run's messages and failure, handed on in the order of the frames.
    std::vector<std::string> said(parts);
    std::vector<std::exception_ptr> failed(parts);
    // The images' pages are made present here, on one thread, before any is
    // painted: fresh pages that two threads touch first at the same time can
    // cost the kernel several times what one thread pays for them (8 frames
    // of 2048x2048 from a dropped page cache: a median of 49 ms on 2 threads
    // against 27 ms with this, 32 ms on one).
    if (parts > 1) {
        std::vector<std::uint64_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = imageBytes(scan.frames[i].header);
        makeImagesPresent(std::vector<std::uint8_t*>(images.begin(), images.begin() + n), bytes);
    }
    const auto paint = [&](std::size_t k) {
        try {
            const std::size_t first = starts[k];
            if (first == starts[k + 1]) return;
            bool shadowMode = false;
            for (std::size_t i = 0; i < first && !shadowMode; ++i) shadowMode = scan.frames[i].header.shadow;
            readAt(scan.frames[first].offset, [&](StreamReader& rd) {
                paintRange(rd, shadowMode, scan, first, starts[k + 1], renderer, images, &said[k]);
            });
        } catch (...) {
            failed[k] = std::current_exception();
        }
    };
    {
        std::vector<std::thread> workers;
        // Joined however this block ends: a thread that cannot start leaves
        // its run to this one.
        struct JoinAll {
            std::vector<std::thread>& all;
            ~JoinAll() {
                for (std::thread& t : all) t.join();
            }
        } joinAll{workers};
        std::vector<bool> started(parts, false);
        for (std::size_t k = 1; k < parts; ++k) {
            try {
                workers.emplace_back(paint, k);
                started[k] = true;
            } catch (const std::system_error&) {
                break;
            }
        }
        paint(0);
        for (std::size_t k = 1; k < parts; ++k)
            if (!started[k]) paint(k);
    }
    for (std::size_t k = 0; k < parts; ++k) {
        if (messages) {
            *messages += said[k];
        } else if (!said[k].empty()) {
            std::cerr << said[k] << std::flush;
        }
        if (failed[k]) std::rethrow_exception(failed[k]);
    }
}

void paintFrame(const std::uint8_t* data, std::size_t size, const ScanFrame& frame, const FrameRenderer& renderer,
                std::uint8_t* image, std::string* messages) {
    const FrameHeader& h = frame.header;
    PaintRows rows(renderer, h, h.width != 0 && h.height != 0 ? image : nullptr, messages);
    readFrameRows(data, size, frame, rows);
    rows.finish();
}

void paintFrameIndices(const std::uint8_t* data, std::size_t size, const ScanFrame& frame, std::size_t paletteColors,
                       std::uint8_t* indices, std::uint8_t* covered, std::string* messages) {
    IndexRows rows(frame.header, paletteColors, indices, covered, messages);
    if (frame.header.width != 0) readFrameRows(data, size, frame, rows);
}

}  // namespace vekanim
