/*
 * Turns the bytes of an animation file into header fields and frame records, strictly in file
 * order from one StreamReader. The header comes first, then the frames one after another; the
 * caller passes the same shadowMode flag to all frames of a file, because a shadow frame changes
 * how later heights are read. readFrame leaves row parsing to readRows and only stores what it is
 * handed.
 */
#include "decode/vek_format.h"

namespace vekanim {

void readHeaderStart(StreamReader& rd, bool extended, VekHeader& header) {
    if (extended) {
        // Skipping 8 of the 9 prefix bytes leaves the reader on the background flag.
        rd.skip(kExtendedHeaderPrefix - 1);
        rd.read(header.has_background);
    }
    rd.read(header.speed);
    // Without this, a refilled header in a file that ends here would keep its old length and
    // readHeader would ask for that many bytes.
    header.ref_length = 0;
    rd.read(header.ref_length);
}

void readHeader(StreamReader& rd, bool extended, VekHeader& header) {
    readHeaderStart(rd, extended, header);
    header.reference = rd.readString(header.ref_length);
    rd.read(header.frame_count);
}

void readFrameHeader(StreamReader& rd, bool& shadowMode, FrameHeader& h) {
    rd.read(h.frame_size);
    rd.read(h.height_word);
    h.shadow = (h.height_word & kShadowFlag) != 0;
    // Needs shadowMode as the earlier frames left it, so the update comes after: 0x0105 gives 261
    // rows before any shadow frame and 5 after one.
    h.height = heightRead(h.height_word, shadowMode);
    shadowMode = shadowMode || h.shadow;
    rd.read(h.width);
    rd.read(h.y_offset);
    rd.read(h.x_offset);
    rd.read(h.unk1);
    rd.read(h.unk2);
}

namespace {

// Builds the records of the rows: one heap array per row and per run.
struct RecordRows {
    std::vector<VekPixelSet>& rows;
    VekPixelSet* row_ = nullptr;

    void row(std::uint32_t r, std::uint8_t blockCount) {
        row_ = &rows[r];
        row_->block_count = blockCount;
        row_->blocks.resize(blockCount);
    }
    void run(std::uint32_t k, std::uint8_t offset, std::uint8_t colorCount, const std::uint8_t* colors) {
        VekPixelBlock& run = row_->blocks[k];
        run.offset = offset;
        run.color_count = colorCount;
        if (colors) run.colors.assign(colors, colors + colorCount);
    }
};

}  // namespace

void readFrame(StreamReader& rd, bool& shadowMode, VekFrame& f) {
    FrameHeader h;
    readFrameHeader(rd, shadowMode, h);
    f.frame_size = h.frame_size;
    f.height = h.height;
    f.is_shadow = h.shadow ? 1 : 0;
    f.width = h.width;
    f.y_offset = h.y_offset;
    f.x_offset = h.x_offset;
    f.unk1 = h.unk1;
    f.unk2 = h.unk2;
    f.pixel_sets.resize(f.height);
    RecordRows rows{f.pixel_sets};
    readRows(rd, h, rows);
}

}  // namespace vekanim
