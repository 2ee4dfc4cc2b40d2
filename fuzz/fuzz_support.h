// Shared pieces of the fuzz targets: a scratch directory, file writing,
// silencing of the module's messages and record comparison.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/memory.h"
#include "model/records.h"

namespace fuzz {

// Fails the run with a message on the real standard error: libFuzzer then
// saves the input that broke the invariant.
#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

// Discards everything written to it.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Sends std::cerr to a null buffer: the module reports every odd input there,
// and the messages would dominate the run time.
inline void silenceErrors() {
    static NullBuffer sink;
    std::cerr.rdbuf(&sink);
}

// Requests that the machine could serve but a fuzzing process should not
// (an 8 GB image from 20 bytes of input) are refused like ones beyond the
// physical memory: with std::bad_alloc before anything is allocated.
inline void limitMemory() { vekanim::setMemoryCeiling(std::uint64_t{4} << 20); }

// A private directory for this process, made once.
inline const std::string& scratchDir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vekanim-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        return tmpl;
    }();
    return dir;
}

inline std::string scratchPath(const char* name) { return scratchDir() + "/" + name; }

inline void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
}

inline std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A palette of 200 colours (the loader fills it up to 256), for the reader's
// io_pal argument.
inline const std::string& palettePath() {
    static const std::string path = [] {
        std::vector<std::uint8_t> bytes = {200, 0, 0, 0};
        for (int i = 0; i < 200; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(i));
            bytes.push_back(static_cast<std::uint8_t>(255 - i));
            bytes.push_back(static_cast<std::uint8_t>(i * 7));
            bytes.push_back(static_cast<std::uint8_t>(i < 100 ? 255 : i));
        }
        const std::string p = scratchPath("fixed.pal");
        writeFile(p, bytes.data(), bytes.size());
        return p;
    }();
    return path;
}

inline bool sameColors(const vekanim::PalF& a, const vekanim::PalF& b) {
    const auto& x = a.colorList();
    const auto& y = b.colorList();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].r != y[i].r || x[i].g != y[i].g || x[i].b != y[i].b || x[i].a != y[i].a) return false;
    return true;
}

// Where two decoded animations differ, or an empty string.
inline std::string difference(const vekanim::VekData& a, const vekanim::VekData& b) {
    std::ostringstream why;
    if (a.info.speed != b.info.speed) why << "speed";
    else if (a.info.frame_count != b.info.frame_count) why << "frame_count";
    else if (a.has_background != b.has_background) why << "has_background";
    else if (a.frames.size() != b.frames.size()) why << "number of frames";
    else if (!sameColors(*a.palette, *b.palette)) why << "palette";
    if (!why.str().empty()) return why.str();
    for (std::size_t i = 0; i < a.frames.size(); ++i) {
        const vekanim::VekFrame& f = a.frames[i];
        const vekanim::VekFrame& g = b.frames[i];
        if (f.frame_size != g.frame_size || f.height != g.height || f.is_shadow != g.is_shadow ||
            f.width != g.width || f.y_offset != g.y_offset || f.x_offset != g.x_offset || f.unk1 != g.unk1 ||
            f.unk2 != g.unk2 || f.pixel_sets.size() != g.pixel_sets.size()) {
            why << "frame " << i << " header";
            return why.str();
        }
        for (std::size_t r = 0; r < f.pixel_sets.size(); ++r) {
            const vekanim::VekPixelSet& p = f.pixel_sets[r];
            const vekanim::VekPixelSet& q = g.pixel_sets[r];
            if (p.block_count != q.block_count || p.blocks.size() != q.blocks.size()) {
                why << "frame " << i << " row " << r;
                return why.str();
            }
            for (std::size_t k = 0; k < p.blocks.size(); ++k) {
                const vekanim::VekPixelBlock& u = p.blocks[k];
                const vekanim::VekPixelBlock& v = q.blocks[k];
                if (u.offset != v.offset || u.color_count != v.color_count || u.colors != v.colors) {
                    why << "frame " << i << " row " << r << " run " << k;
                    return why.str();
                }
            }
        }
    }
    return {};
}

}  // namespace fuzz
