// One place that sizes allocations announced by file contents and decides
// whether the machine can hold them at all.
#pragma once

#include <cstdint>

namespace vekanim {

// Total physical memory of the machine in bytes (never 0).
std::uint64_t physicalMemoryBytes();

// a * b, saturating at UINT64_MAX instead of wrapping.
std::uint64_t mulSaturate(std::uint64_t a, std::uint64_t b);
// a + b, saturating at UINT64_MAX instead of wrapping.
std::uint64_t addSaturate(std::uint64_t a, std::uint64_t b);

// Bytes of an RGBA image (or row) of `pixels` pixels, four bytes each.
inline constexpr std::uint64_t rgbaBytes(std::uint64_t pixels) { return pixels * 4; }
// Bytes of an RGBA image of `width` by `height` pixels.
inline constexpr std::uint64_t rgbaBytes(std::uint64_t width, std::uint64_t height) { return rgbaBytes(width * height); }

// Throws std::bad_alloc when `bytes` exceed the machine's physical memory:
// such a request can only end with the process killed by an overcommitting
// kernel, so it is refused before anything is allocated or changed.
void requireMemory(std::uint64_t bytes);

// Lowers the limit of requireMemory() to `bytes` (0 restores the machine's
// physical memory). For fuzzing and tests, which must refuse large inputs
// long before the machine runs out of memory.
void setMemoryCeiling(std::uint64_t bytes);

// The limit that requireMemory() applies: the ceiling when one is set, else
// the physical memory. Sizes other budgets that must scale with it.
std::uint64_t memoryLimit();

}  // namespace vekanim
