/*
 * Walks an animation file once from front to back and records its structure and oddities, keeping
 * frame headers but no pixel data. The overload for bytes in memory wraps them in a StreamReader
 * and calls the streaming one, which reads the header and then frame after frame until the count
 * is met or the reader fails. Rows go through a visitor that checks their runs, and findings from
 * both levels reach the same VekScan through Scanner.
 */
#include "decode/vek_scan.h"

#include <algorithm>

#include "base/memory.h"

namespace vekanim {
namespace {

class Scanner {
public:
    Scanner(VekScan& scan, const ScanOptions& options) : scan_(scan), options_(options) {}

    void problem(ScanProblemKind kind, std::uint32_t frame, std::uint32_t row, std::uint32_t run,
                 std::uint64_t value) {
        ++scan_.problemCount;
        if (scan_.problems.size() < options_.maxProblems) scan_.problems.push_back({kind, frame, row, run, value});
    }

    // Row visitor of one frame (see readRows).
    struct Rows {
        Scanner& s;
        std::uint32_t frame;
        std::uint64_t width;
        std::uint32_t lastRow = 0;
        std::uint64_t x = 0;

        void row(std::uint32_t r, std::uint8_t) {
            lastRow = r;
            x = 0;
        }
        void run(std::uint32_t k, std::uint8_t offset, std::uint8_t colorCount, const std::uint8_t* colors) {
            x += offset;
            // In a frame 10 pixels wide, a run with offset 4 and 7 colours ends at 11 and is
            // reported with that value. A run without colours covers no pixel, so it may lie past
            // the edge unreported, but its offset still moves x.
            if (colorCount != 0 && x + colorCount > width)
                s.problem(ScanProblemKind::RunPastWidth, frame, lastRow, k, x + colorCount);
            x += colorCount;
            const std::uint32_t limit = s.options_.paletteColors;
            // Shadow runs carry no indices, and a one-byte index cannot reach a limit of all
            // loaded colours.
            if (!colors || limit >= PalF::kLoadedColors) return;
            for (std::size_t i = 0; i < colorCount; ++i)
                if (colors[i] >= limit) {
                    s.problem(ScanProblemKind::IndexOutOfPalette, frame, lastRow, k, colors[i]);
                    // One finding per run is enough, as the rasteriser stops the run at this
                    // index.
                    return;
                }
        }
    };

private:
    VekScan& scan_;
    const ScanOptions& options_;
};

// Bytes of the file after the reader's position (a file that shrank while
// it was read has none).
std::uint64_t bytesAfter(const StreamReader& rd, std::uint64_t size) {
    return rd.offset() < size ? size - rd.offset() : 0;
}

}  // namespace

VekScan scanVek(const std::uint8_t* data, std::size_t size, const ScanOptions& options) {
    StreamReader rd(data, size);
    return scanVek(rd, size, options);
}

VekScan scanVek(StreamReader& rd, std::uint64_t size, const ScanOptions& options) {
    VekScan scan;
    Scanner scanner(scan, options);
    scan.fileSize = size;
    // Only peeks: readHeaderStart must begin at byte 0, where a plain header already holds its
    // speed.
    const std::uint8_t* magic = rd.peek(kMagicBytes);
    scan.extended = magic && startsWithMagic(magic, kMagicBytes);
    readHeaderStart(rd, scan.extended, scan.header);
    // The reference is read only as far as the file holds it; a length that
    // claims more is a finding, not an allocation.
    const std::uint64_t referenceAt = (scan.extended ? kExtendedHeaderPrefix : 0) + kReferenceOffset;
    // The reference starts at byte 17 of an extended file and at byte 8 of a plain one. The inner
    // comparison keeps the unsigned subtraction from wrapping in a file shorter than that.
    const bool pastEnd = scan.header.ref_length > (size > referenceAt ? size - referenceAt : 0);
    if (pastEnd) scanner.problem(ScanProblemKind::ReferencePastEnd, 0, 0, 0, scan.header.ref_length);
    if (scan.header.ref_length > options.maxReference) {
        if (!pastEnd) scanner.problem(ScanProblemKind::ReferenceTooLong, 0, 0, 0, scan.header.ref_length);
        scan.header.reference = rd.readString(options.maxReference);
        // Nothing after it is scanned: no frames, and no bytes called trailing.
        scan.framesOffset = rd.offset();
        scan.complete = !pastEnd;
        scan.dataEnd = pastEnd ? size : rd.offset();
        return scan;
    }
    scan.header.reference = rd.readString(scan.header.ref_length);
    rd.read(scan.header.frame_count);
    scan.framesOffset = rd.offset();
    scan.announced = announcedFrames(scan.header);
    scan.toRead = framesToRead(scan.announced);
    if (scan.header.has_background && scan.header.frame_count == 0)
        scanner.problem(ScanProblemKind::BackgroundWithoutFrames, 0, 0, 0, 0);
    if (rd.failed()) {
        scan.complete = false;
    } else if (mulSaturate(scan.announced, kFrameHeaderBytes) > bytesAfter(rd, size)) {
        scanner.problem(ScanProblemKind::FramesExceedFile, 0, 0, 0, scan.announced);
    }
    // Every frame record takes at least its header: no more can start in the file.
    const std::uint64_t fit = bytesAfter(rd, size) / kFrameHeaderBytes + 1;
    // With 30 bytes left, fit is 30 / 14 + 1 = 3: two whole records and one cut short. Taking the
    // smallest bound keeps a huge announced count from reserving memory.
    scan.frames.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({scan.toRead, fit, options.maxFrames})));
    bool shadowMode = false;
    // The failure test comes before a record is begun, so the frame in which the reader runs out
    // is still counted and is the last one.
    for (std::uint32_t i = 0; i < scan.toRead && !rd.failed(); ++i) {
        ScanFrame f;
        f.offset = rd.offset();
        f.background = scan.header.has_background && i + 1 == scan.announced;
        readFrameHeader(rd, shadowMode, f.header);
        const FrameHeader& h = f.header;
        // A plain frame's height differs from its word only through the cut: 0x0105 read as 5 is
        // reported, 0x0005 is not.
        if (!h.shadow && h.height != h.height_word)
            scanner.problem(ScanProblemKind::HeightCut, i, 0, 0, h.height_word);
        const std::uint64_t pixels = std::uint64_t{h.width} * h.height;
        scan.imageBytes += rgbaBytes(pixels);
        if (pixels > scan.maxFramePixels) scan.maxFramePixels = pixels;
        if (rd.failed()) {
            scan.complete = false;
            scan.endFrame = i;
        } else {
            // A row takes at least one byte. The rows are scanned even so, to find where the file
            // ends.
            if (h.height > bytesAfter(rd, size)) scanner.problem(ScanProblemKind::RowsExceedFile, i, 0, 0, h.height);
            Scanner::Rows rows{scanner, i, h.width};
            readRows(rd, h, rows);
            if (rd.failed()) {
                scan.complete = false;
                scan.endFrame = i;
                // readRows visits a row even when its count byte is missing, so lastRow is the row
                // in which the reader ran out.
                scan.endRow = rows.lastRow;
            }
        }
        ++scan.framesHeld;
        scan.rows += h.height;
        if (scan.frames.size() < options.maxFrames) scan.frames.push_back(f);
    }
    scan.dataEnd = rd.offset();
    scan.trailing = scan.complete ? bytesAfter(rd, size) : 0;
    return scan;
}

}  // namespace vekanim
