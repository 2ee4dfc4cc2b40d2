// Little-endian reading and writing of the fixed-width integers of the
// palette and animation file formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace vekanim {

// Reads little-endian fields from a byte buffer with the semantics of an
// unchecked stream read: a field that the input holds only in part receives
// the bytes that are there in its low-order bytes (its other bytes keep their
// value), the reader becomes failed, and every later read stores nothing.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool failed() const { return failed_; }
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }

    // Moves to an absolute offset; an offset past the end makes the next
    // read fail, as a stream positioned there would.
    void seek(std::size_t offset) { pos_ = offset; }

    template <typename T>
    void read(T& field) {
        static_assert(std::is_integral_v<T>, "integer fields only");
        constexpr std::size_t n = sizeof(T);
        if (failed_) return;
        using U = std::make_unsigned_t<std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>>;
        const std::size_t have = remaining() < n ? remaining() : n;
        U value = 0;
        std::memcpy(&value, &field, n);
        for (std::size_t i = 0; i < have; ++i) {
            const U shift = static_cast<U>(8 * i);
            value = static_cast<U>(value & ~static_cast<U>(U(0xFF) << shift));
            value = static_cast<U>(value | static_cast<U>(U(data_[pos_ + i]) << shift));
        }
        pos_ += have;
        if (have < n) failed_ = true;
        if constexpr (std::is_same_v<T, bool>) {
            field = value != 0;
        } else {
            std::memcpy(&field, &value, n);
        }
    }

    // Copies up to `count` bytes into `out` (which must have room for them)
    // and returns how many the input held; a short read fails the reader.
    std::size_t readBytes(std::uint8_t* out, std::size_t count) {
        if (failed_) return 0;
        const std::size_t have = remaining() < count ? remaining() : count;
        if (have) std::memcpy(out, data_ + pos_, have);
        pos_ += have;
        if (have < count) failed_ = true;
        return have;
    }

    // Up to `count` bytes as a string: only those the input holds, so a
    // count that claims more than the input allocates nothing extra.
    std::string readString(std::uint64_t count) {
        if (failed_) return {};
        const std::size_t have = count < remaining() ? static_cast<std::size_t>(count) : remaining();
        std::string out(reinterpret_cast<const char*>(data_ + pos_), have);
        pos_ += have;
        if (have < count) failed_ = true;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// Appends little-endian fields to a growing byte buffer.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    template <typename T>
    void write(T value) {
        static_assert(std::is_integral_v<T>, "integer fields only");
        using U = std::make_unsigned_t<T>;
        const U v = static_cast<U>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    void writeBytes(const void* data, std::size_t count) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), p, p + count);
    }

private:
    std::vector<std::uint8_t>& out_;
};

}  // namespace vekanim
