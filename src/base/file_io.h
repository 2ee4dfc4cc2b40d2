// Whole-file reading and crash-safe replacement of output files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vekanim {

// Outcome of writing a file in full.
enum class WriteStatus {
    Ok,
    OpenFailed,   // the target (or a temporary file beside it) could not be created
    WriteFailed,  // writing, flushing or renaming failed; the previous file is intact
};

struct WriteResult {
    WriteStatus status = WriteStatus::Ok;
    std::string detail;  // the system's error text when status is not Ok
};

// A file written beside its target and put in place by commit(): until then
// the target is untouched, and a staged file that is never committed is
// removed. Regular files (and new ones) are staged in a temporary file in the
// target's directory, flushed to disk and renamed over the target; a symbolic
// link is followed and its target replaced; an existing file keeps its
// permission bits, owner and group. Where a replacement would change what
// the target is, the target is truncated and written in place at commit
// instead, without that protection: devices and pipes (a rename would
// replace the special file itself), files with more than one name (a rename
// would part them), files whose owner or group the process may not give to
// a new file, and writable files in a folder where the process may not
// create files.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    WriteResult stage(const std::string& path, const std::vector<std::uint8_t>& bytes);
    WriteResult commit();

private:
    WriteResult stageInPlace(const std::vector<std::uint8_t>& bytes);

    std::string target_;
    std::string temp_;
    const std::vector<std::uint8_t>* inPlace_ = nullptr;
};

// Replaces the file at `path` with `bytes`, never leaving it half-written.
WriteResult replaceFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace vekanim
