// The machine's limits for producing a workload's output bytes, frame by
// frame, as yardsticks for the loader:
//   floor: allocate each frame and zero it, in memory the allocator has used
//          before (a warm-up pass runs first and freed memory stays with it);
//   cold:  write each frame's bytes into never-touched memory (a fresh
//          anonymous mapping per repetition, every byte written once);
//   cold_huge: the same into a mapping that asks for transparent huge pages
//          (MADV_HUGEPAGE), as the loader's large images do: the floor of
//          writing the output once where the kernel backs it with 2 MiB pages;
//   copy:  allocate each frame and copy it from an existing image (warm).
// Usage: vekanim_limits FRAMES FRAME_BYTES [REPS]; prints one JSON object with
// the median seconds of each.
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping stores to memory nobody reads.
void keep(void* p) { asm volatile("" : : "g"(p) : "memory"); }

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double floorOnce(std::size_t frames, std::size_t bytes, std::vector<void*>& held) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < frames; ++i) {
        void* p = std::malloc(bytes);
        std::memset(p, 0, bytes);
        keep(p);
        held[i] = p;
    }
    const auto t1 = Clock::now();
    for (void* p : held) std::free(p);
    return seconds(t0, t1);
}

double coldOnce(std::size_t frames, std::size_t bytes, bool huge) {
    const std::size_t total = frames * bytes;
    void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) std::abort();
    if (huge) madvise(map, total, MADV_HUGEPAGE);  // refused harmlessly without THP
    auto* base = static_cast<std::uint8_t*>(map);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < frames; ++i) {
        std::memset(base + i * bytes, 0x5A, bytes);
        keep(base + i * bytes);
    }
    const auto t1 = Clock::now();
    munmap(map, total);
    return seconds(t0, t1);
}

double copyOnce(std::size_t frames, std::size_t bytes, const std::vector<std::uint8_t*>& src,
                std::vector<void*>& held) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < frames; ++i) {
        void* p = std::malloc(bytes);
        std::memcpy(p, src[i], bytes);
        keep(p);
        held[i] = p;
    }
    const auto t1 = Clock::now();
    for (void* p : held) std::free(p);
    return seconds(t0, t1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FRAMES FRAME_BYTES [REPS]\n", argv[0]);
        return 2;
    }
    const std::size_t frames = std::strtoull(argv[1], nullptr, 10);
    const std::size_t bytes = std::max<std::size_t>(std::strtoull(argv[2], nullptr, 10), 1);
    const int reps = argc > 3 ? std::atoi(argv[3]) : 7;
    // Freed memory stays with the allocator, so later passes reuse it.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 64 << 20);

    std::vector<void*> held(frames);
    std::vector<std::uint8_t*> src(frames);
    for (auto& s : src) {
        s = static_cast<std::uint8_t*>(std::malloc(bytes));
        std::memset(s, 0x33, bytes);
    }
    floorOnce(frames, bytes, held);  // warm-up
    copyOnce(frames, bytes, src, held);
    std::vector<double> f, c, h, k;
    for (int r = 0; r < reps; ++r) {
        f.push_back(floorOnce(frames, bytes, held));
        k.push_back(copyOnce(frames, bytes, src, held));
        c.push_back(coldOnce(frames, bytes, false));
        h.push_back(coldOnce(frames, bytes, true));
    }
    for (auto* s : src) std::free(s);
    std::printf("{\"floor\": %.9f, \"cold\": %.9f, \"cold_huge\": %.9f, \"copy\": %.9f}\n", median(f), median(c),
                median(h), median(k));
    return 0;
}
