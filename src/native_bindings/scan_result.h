// What a scan of an animation gives Python: read-only result classes with
// named fields (the header, the frame table, the problems), made from the
// core's VekScan without copying its frame table.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "decode/vek_scan.h"

namespace vekanim::native {

// A scan of one file, shared by the result, its frame tables handed out and
// the decoder that paints from it.
struct ScanResult {
    std::shared_ptr<const VekScan> scan;
};

// The frame headers of a scan (scan->frames).
struct FrameTable {
    std::shared_ptr<const VekScan> scan;
    const std::vector<ScanFrame>& frames() const { return scan->frames; }
};

// The result of the scan `s`, which it takes over.
std::shared_ptr<ScanResult> scanResult(VekScan&& s);

}  // namespace vekanim::native
