// Storage for decoded images: buffers placed and advised so that the kernel
// backs them with huge pages and makes their pages present ahead of the
// writes. Every decoder and the companion's numpy arrays allocate here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vekanim {

// Below this size a buffer is left to the allocator as it is.
constexpr std::size_t kPrepareMin = 64 * 1024;
// Pages are made present this far ahead of the writes, so that the kernel's
// clearing of a page is still in the cache when the image is written there.
constexpr std::size_t kPrepareStep = 512 * 1024;

// Makes the pages of a large image buffer present ahead of the writes that
// fill it. Fresh memory costs a page fault per 4 KiB page on first touch,
// which for large images can cost more than painting them; asking the kernel
// for the pages in bulk (and for huge pages where a buffer spans them) is
// cheaper. The contents of the buffer are not changed; small buffers, which
// the allocator usually serves from memory it already holds, are left alone.
class ImagePages {
public:
    ImagePages(std::uint8_t* data, std::size_t bytes);
    // Makes the pages up to byte `end` (and some way beyond) present.
    void ready(std::size_t end) {
        if (end > readyEnd_) advance(end);
    }

private:
    void advance(std::size_t end);

    std::uint8_t* data_;
    std::size_t bytes_;
    std::size_t readyEnd_;
};

// Storage for one image: a buffer that spans huge pages starts on a
// huge-page boundary, so that the kernel can back all of it with huge pages
// (see ImagePages) instead of its first and last stretch with 4 KiB pages,
// each a fault of its own. Null when there is no memory. Release it with
// freeImage; resizeImage changes its size as std::realloc does.
void* allocateImage(std::size_t bytes) noexcept;
void freeImage(void* image) noexcept;
void* resizeImage(void* image, std::size_t bytes) noexcept;

// Storage for the images of one animation, planned from their sizes before
// any is allocated and taken in the same order: images too small to span
// huge pages of their own share blocks of a few huge pages, one fault per
// 2 MiB instead of one per 4 KiB. A block is released when the last of its
// images is (freeImage), so that an image kept alone holds at most one
// block. Images that span huge pages, and empty ones, are not planned here:
// take() gives null for them, as for a size out of turn.
class ImageBatch {
public:
    explicit ImageBatch(const std::vector<std::uint64_t>& sizes);
    ~ImageBatch();
    ImageBatch(const ImageBatch&) = delete;
    ImageBatch& operator=(const ImageBatch&) = delete;

    // Storage for the next planned image, of `bytes` bytes; null (the plan
    // moves on) when this image is not planned here or its size differs.
    void* take(std::size_t bytes) noexcept;

    struct Block;

private:
    struct Place {
        Block* block = nullptr;  // null: not planned here
        std::size_t offset = 0;
        std::size_t bytes = 0;
    };
    std::vector<Place> places_;
    std::vector<Block*> blocks_;
    std::size_t next_ = 0;
};

// Makes the pages of every image present at once (images[i] of bytes[i]
// bytes; null or empty ones are left out), as ImagePages does for one:
// large images each on their own, smaller ones that lie next to each other
// (those of an ImageBatch block) in one request per stretch.
void makeImagesPresent(const std::vector<std::uint8_t*>& images, const std::vector<std::uint64_t>& bytes);

// Copies `n` bytes into `dst`, fresh storage of the caller's, making its pages
// present ahead of the writes as ImagePages does.
void copyToFresh(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

}  // namespace vekanim
