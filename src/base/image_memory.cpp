#include "base/image_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include <sys/mman.h>

namespace vekanim {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it harmlessly
#endif

std::uintptr_t roundUp(std::uintptr_t v, std::uintptr_t to) { return (v + to - 1) / to * to; }
std::uintptr_t roundDown(std::uintptr_t v, std::uintptr_t to) { return v / to * to; }

// Whether the page at `address` (page-aligned) is present in memory.
bool present(std::uintptr_t address) {
    unsigned char state = 0;
    return mincore(reinterpret_cast<void*>(address), kPage, &state) == 0 && (state & 1) != 0;
}


}  // namespace

// Memory that the allocator hands out again is mostly present already, and
// where it extends its heap, the fresh pages lie at the end of a buffer; so
// the last page of a stretch tells whether the stretch needs preparing.
ImagePages::ImagePages(std::uint8_t* data, std::size_t bytes)
    : data_(data), bytes_(bytes), readyEnd_(bytes < kPrepareMin ? bytes : 0) {
    if (bytes < 2 * kHugePage) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t from = roundUp(start, kHugePage);
    const std::uintptr_t to = roundDown(start + bytes, kHugePage);
    // Advice only: the kernel may decline, and nothing depends on it.
    if (to > from && !present(to - kPage)) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void ImagePages::advance(std::size_t end) {
    const std::size_t next = std::min(bytes_, std::max(end, readyEnd_ + kPrepareStep));
    const auto base = reinterpret_cast<std::uintptr_t>(data_);
    // Whole pages inside [readyEnd_, next); the partial pages at either end
    // belong to the allocator's neighbours or are already present.
    const std::uintptr_t from = roundUp(base + readyEnd_, kPage);
    const std::uintptr_t to = std::min(roundUp(base + next, kPage), roundDown(base + bytes_, kPage));
    if (to > from && !present(to - kPage)) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    readyEnd_ = next;
}

void makeImagesPresent(const std::vector<std::uint8_t*>& images, const std::vector<std::uint64_t>& bytes) {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> small;  // where each lies
    for (std::size_t i = 0; i < images.size() && i < bytes.size(); ++i) {
        if (!images[i] || bytes[i] == 0) continue;
        const auto n = static_cast<std::size_t>(bytes[i]);
        if (n >= 2 * kHugePage) {
            ImagePages pages(images[i], n);  // asks for huge pages first
            pages.ready(n);
            continue;
        }
        const auto start = reinterpret_cast<std::uintptr_t>(images[i]);
        small.emplace_back(start, start + n);
    }
    std::sort(small.begin(), small.end());
    // Advice only, as in ImagePages: pages that the kernel leaves out are
    // made present by the writes. Whole pages around each stretch: those
    // that it shares with its neighbours are mapped too, and their bytes
    // stay as they are.
    const auto populate = [](std::uintptr_t from, std::uintptr_t to) {
        from = roundDown(from, kPage);
        to = roundUp(to, kPage);
        madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    };
    for (std::size_t i = 0; i < small.size();) {
        std::uintptr_t from = small[i].first, to = small[i].second;
        for (++i; i < small.size() && small[i].first <= to + kPage; ++i) to = std::max(to, small[i].second);
        populate(from, to);
    }
}

void* allocateImage(std::size_t bytes) noexcept {
    if (bytes < 2 * kHugePage) return std::malloc(bytes == 0 ? 1 : bytes);
    void* p = nullptr;
    return posix_memalign(&p, kHugePage, bytes) == 0 ? p : nullptr;
}

// A block of an ImageBatch: huge-page storage shared by several images,
// released with the last of them (or with the batch, if it lends none).
struct ImageBatch::Block {
    void* base = nullptr;
    std::size_t users = 1;  // the batch, until it ends, and each image lent
};

namespace {

// Images lent out of batch blocks: where each lies and its size. Kept for
// the life of the process, as images may be freed while it ends.
struct Lent {
    ImageBatch::Block* block;
    std::size_t bytes;
};
struct Lending {
    std::mutex lock;
    std::unordered_map<void*, Lent> images;
};
Lending& lending() {
    static auto* all = new Lending;
    return *all;
}

// A block of images is this large at most (it holds at least one image).
constexpr std::size_t kBlockBytes = 8 * kHugePage;
// A block holds at least this many bytes of images.
constexpr std::size_t kLeastBlockBytes = kHugePage / 2;
// Where images start inside a block.
constexpr std::size_t kImageAlign = 64;

// Drops one user of `block` (lending's lock held); the last one frees it.
void release(ImageBatch::Block* block) {
    if (--block->users != 0) return;
    std::free(block->base);
    delete block;
}

}  // namespace

ImageBatch::ImageBatch(const std::vector<std::uint64_t>& sizes) : places_(sizes.size()) {
    std::vector<std::size_t> blockBytes;  // of each block, the end of its last image
    try {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::uint64_t bytes = sizes[i];
            if (bytes == 0 || bytes >= 2 * kHugePage) continue;
            std::size_t at = blocks_.empty() ? 0 : roundUp(blockBytes.back(), kImageAlign);
            if (blocks_.empty() || at + bytes > kBlockBytes) {
                blocks_.reserve(blocks_.size() + 1);
                blocks_.push_back(new Block);
                blockBytes.push_back(0);
                at = 0;
            }
            places_[i] = Place{blocks_.back(), at, static_cast<std::size_t>(bytes)};
            blockBytes.back() = at + bytes;
        }
    } catch (...) {
        for (Block* b : blocks_) delete b;
        throw;
    }
    // A block that would be mostly empty is not made: its images are
    // allocated alone, so that a small animation costs what its images do,
    // not a huge page.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < blocks_.size(); ++k) {
        if (blockBytes[k] >= kLeastBlockBytes) {
            blocks_[kept] = blocks_[k];
            blockBytes[kept++] = blockBytes[k];
            continue;
        }
        for (Place& p : places_)
            if (p.block == blocks_[k]) p = Place{};
        delete blocks_[k];
    }
    blocks_.resize(kept);
    blockBytes.resize(kept);
    for (std::size_t k = 0; k < blocks_.size(); ++k) {
        const std::size_t bytes = roundUp(blockBytes[k], kHugePage);
        if (posix_memalign(&blocks_[k]->base, kHugePage, bytes) != 0) {
            blocks_[k]->base = nullptr;  // its images are allocated alone
            continue;
        }
        // Advice only: the kernel may decline, and nothing depends on it.
        madvise(blocks_[k]->base, bytes, MADV_HUGEPAGE);
    }
}

ImageBatch::~ImageBatch() {
    const std::lock_guard<std::mutex> hold(lending().lock);
    for (Block* b : blocks_) release(b);
}

void* ImageBatch::take(std::size_t bytes) noexcept {
    if (next_ == places_.size()) return nullptr;
    const Place& p = places_[next_++];
    if (!p.block || !p.block->base || p.bytes != bytes) return nullptr;
    void* image = static_cast<std::uint8_t*>(p.block->base) + p.offset;
    Lending& all = lending();
    const std::lock_guard<std::mutex> hold(all.lock);
    try {
        all.images.emplace(image, Lent{p.block, p.bytes});
    } catch (const std::bad_alloc&) {
        return nullptr;  // allocated alone instead
    }
    ++p.block->users;
    return image;
}

void freeImage(void* image) noexcept {
    {
        Lending& all = lending();
        const std::lock_guard<std::mutex> hold(all.lock);
        const auto it = all.images.find(image);
        if (it != all.images.end()) {
            ImageBatch::Block* block = it->second.block;
            all.images.erase(it);
            release(block);
            return;
        }
    }
    std::free(image);
}

void* resizeImage(void* image, std::size_t bytes) noexcept {
    std::size_t had = 0;
    {
        Lending& all = lending();
        const std::lock_guard<std::mutex> hold(all.lock);
        const auto it = all.images.find(image);
        if (it == all.images.end()) return std::realloc(image, bytes);
        had = it->second.bytes;
    }
    // An image lent out of a block moves to storage of its own.
    void* moved = allocateImage(bytes);
    if (!moved) return nullptr;
    std::memcpy(moved, image, std::min(had, bytes));
    freeImage(image);
    return moved;
}

void copyToFresh(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    ImagePages pages(dst, n);
    for (std::size_t at = 0; at < n; at += kPrepareStep) {
        const std::size_t end = std::min(n, at + kPrepareStep);
        pages.ready(end);
        std::memcpy(dst + at, src + at, end - at);
    }
}

}  // namespace vekanim
