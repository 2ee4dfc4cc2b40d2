/*
 * Lets callers refuse a size before allocating it: sums and products stick at the maximum instead
 * of wrapping to a small number, and requireMemory throws when the result exceeds the limit in
 * force.
 */
#include "base/memory.h"

#include <unistd.h>

#include <limits>
#include <new>

namespace vekanim {

std::uint64_t physicalMemoryBytes() {
    static const std::uint64_t total = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        // With the size unknown, the maximum stands in for it, so requireMemory refuses nothing
        // unless a ceiling is set.
        if (pages <= 0 || pageSize <= 0) return std::numeric_limits<std::uint64_t>::max();
        return mulSaturate(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(pageSize));
    }();
    return total;
}

std::uint64_t mulSaturate(std::uint64_t a, std::uint64_t b) {
    // Dividing detects overflow without causing it: for a = b = 2^32 the quotient is 2^32 - 1, b
    // exceeds it, and the result saturates.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

std::uint64_t addSaturate(std::uint64_t a, std::uint64_t b) {
    if (b > std::numeric_limits<std::uint64_t>::max() - a) return std::numeric_limits<std::uint64_t>::max();
    return a + b;
}

namespace {
std::uint64_t memoryCeiling = 0;  // 0: the physical memory decides
}  // namespace

void setMemoryCeiling(std::uint64_t bytes) { memoryCeiling = bytes; }

std::uint64_t memoryLimit() { return memoryCeiling != 0 ? memoryCeiling : physicalMemoryBytes(); }

void requireMemory(std::uint64_t bytes) {
    if (bytes > memoryLimit()) throw std::bad_alloc();
}

}  // namespace vekanim
