#include "decode/vek_decode.h"

#include <cstring>

#include "base/memory.h"

namespace vekanim {
namespace {

// Row visitor that paints one frame's rows into its image, each byte written
// once: the runs in their colours and the pixels between and after them
// transparent, row after row, so that no zero fill is written over again.
class PaintRows {
public:
    PaintRows(const FrameRenderer& renderer, const FrameHeader& h, std::uint8_t* image, std::string* messages)
        : renderer_(renderer),
          image_(image),
          width_(h.width),
          rowBytes_(std::uint64_t{h.width} * 4),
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

void paintFrames(StreamReader& rd, const VekScan& scan, const FrameRenderer& renderer,
                 const std::vector<std::uint8_t*>& images, std::string* messages) {
    VekHeader header;
    readHeader(rd, scan.extended, header);
    bool shadowMode = false;
    for (std::size_t i = 0; i < scan.frames.size() && i < images.size(); ++i) {
        FrameHeader h;
        readFrameHeader(rd, shadowMode, h);
        if (h.width != scan.frames[i].header.width || h.height != scan.frames[i].header.height) throw FileChanged();
        std::uint8_t* image = h.width != 0 && h.height != 0 ? images[i] : nullptr;
        PaintRows rows(renderer, h, image, messages);
        readRows(rd, h, rows);
        rows.finish();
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
