// The one reader of animation file bytes: fixed-width little-endian fields
// read front to back, from a stream through a fixed buffer or straight from
// bytes in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <string>
#include <type_traits>

#include "base/le_io.h"

namespace vekanim {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "fields are decoded by copying little-endian bytes");

// Reads the file front to back, with the rule of ByteReader for a file that
// ends early: a field that the file holds only in part receives the bytes
// that are there in its low-order bytes, the reader becomes failed, and
// every later read stores nothing. From a stream the file passes through a
// fixed buffer, so that it is never held whole in memory; from memory the
// bytes are read in place.
class StreamReader {
public:
    // Starts at the stream's current position (0 after hasMagic). A stream
    // that has failed already (a pipe, which cannot seek back to 0) reads as
    // a file that has ended.
    explicit StreamReader(std::istream& in)
        : in_(&in), owned_(new std::uint8_t[kChunk]), buf_(owned_.get()), failed_(!in) {}

    // Reads the `size` bytes at `data`, which must outlive the reader.
    StreamReader(const std::uint8_t* data, std::size_t size) : buf_(data), end_(size), atEnd_(true) {}

    bool failed() const { return failed_; }

    // Bytes consumed since the start (where a failed reader stopped).
    std::uint64_t offset() const { return base_ + pos_; }

    // The next `n` bytes (n <= kChunk), consumed; null, with nothing
    // consumed, when the reader has failed or the file holds fewer.
    const std::uint8_t* take(std::size_t n) {
        if (failed_ || (end_ - pos_ < n && !refill(n))) return nullptr;
        const std::uint8_t* p = buf_ + pos_;
        pos_ += n;
        return p;
    }

    // The next `n` bytes (n <= kChunk) without consuming them; null when
    // the reader has failed or the file holds fewer.
    const std::uint8_t* peek(std::size_t n) {
        if (failed_ || (end_ - pos_ < n && !refill(n))) return nullptr;
        return buf_ + pos_;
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
        ByteReader tail(buf_ + pos_, end_ - pos_);  // the rest of the file, shorter than the field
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
    void skip(std::uint64_t count) {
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
            sink(buf_ + pos_, n);
            pos_ += n;
            count -= n;
        }
    }

    // Makes at least `n` bytes available; false when the file ends first.
    bool refill(std::size_t n) {
        if (!in_) return end_ - pos_ >= n;
        std::memmove(owned_.get(), owned_.get() + pos_, end_ - pos_);
        base_ += pos_;
        end_ -= pos_;
        pos_ = 0;
        while (end_ < n && !atEnd_) {
            in_->read(reinterpret_cast<char*>(owned_.get() + end_), static_cast<std::streamsize>(kChunk - end_));
            end_ += static_cast<std::size_t>(in_->gcount());
            if (!*in_) atEnd_ = true;
        }
        return end_ >= n;
    }

    std::istream* in_ = nullptr;
    std::unique_ptr<std::uint8_t[]> owned_;
    const std::uint8_t* buf_;
    std::uint64_t base_ = 0;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
    bool failed_ = false;
};

}  // namespace vekanim
