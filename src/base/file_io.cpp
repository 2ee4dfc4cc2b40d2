#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vekanim {
namespace {

namespace fs = std::filesystem;

WriteResult failure(WriteStatus status, int err) { return {status, std::strerror(err)}; }

// Follows a chain of symbolic links to the path that a write would reach.
std::string followLinks(const std::string& path) {
    fs::path p(path);
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::error_code ec;
        fs::path target = fs::read_symlink(p, ec);
        if (ec) break;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return p.string();
}

bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Mode of a newly created file: 0666 less the process's umask.
mode_t newFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

WriteResult writeInPlace(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return failure(WriteStatus::OpenFailed, errno);
    const bool ok = writeAll(fd, bytes);
    const int err = errno;
    if (::close(fd) != 0 && ok) return failure(WriteStatus::WriteFailed, errno);
    return ok ? WriteResult{} : failure(WriteStatus::WriteFailed, err);
}

// Gives the file open as `fd` the owner and group in `st`; false when that is
// not allowed.
bool giveOwner(int fd, const struct stat& st) {
    struct stat own;
    if (::fstat(fd, &own) != 0) return false;
    if (own.st_uid == st.st_uid && own.st_gid == st.st_gid) return true;
    return ::fchown(fd, st.st_uid, st.st_gid) == 0;
}

}  // namespace

StagedFile::~StagedFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

WriteResult StagedFile::stage(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // An empty name opens nothing; without this check a temporary file would
    // be staged in the current directory and only the rename would fail.
    if (path.empty()) return failure(WriteStatus::OpenFailed, ENOENT);
    target_ = followLinks(path);
    struct stat st;
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    // Only a missing file is created; any other failure (a loop of links, a
    // file used as a folder, no search permission) means the target cannot
    // be opened, and a rename would wrongly replace whatever is there.
    if (!exists && errno != ENOENT) return failure(WriteStatus::OpenFailed, errno);
    if (exists && S_ISDIR(st.st_mode)) return failure(WriteStatus::OpenFailed, EISDIR);
    if (exists && ::access(target_.c_str(), W_OK) != 0) return failure(WriteStatus::OpenFailed, errno);
    // A file with other names (hard links) is rewritten in place, so that
    // every name sees the new contents.
    if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) return stageInPlace(bytes);

    const fs::path t(target_);
    const fs::path dir = t.has_parent_path() ? t.parent_path() : fs::path(".");
    // "." + name + ".tmp-XXXXXX", the name cut short so that the temporary
    // name stays within NAME_MAX (255) for a target name of any length.
    std::string tmp = (dir / ("." + t.filename().string().substr(0, 255 - 12) + ".tmp-XXXXXX")).string();
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        // A folder that the user may not add files to can still hold a
        // writable file. Any other failure (a full disk, no inodes left)
        // would fail a rewrite too, after it had emptied the old file.
        if (exists && (errno == EACCES || errno == EPERM)) return stageInPlace(bytes);
        return failure(WriteStatus::OpenFailed, errno);
    }
    temp_ = tmp;
    // The replacement takes the owner and group of the file it replaces;
    // where it may not, the file is rewritten in place instead.
    if (exists && !giveOwner(fd, st)) {
        ::close(fd);
        ::unlink(temp_.c_str());
        temp_.clear();
        return stageInPlace(bytes);
    }

    int err = 0;
    if (!writeAll(fd, bytes)) err = errno;
    if (!err && ::fchmod(fd, exists ? (st.st_mode & 07777) : newFileMode()) != 0) err = errno;
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    return err ? failure(WriteStatus::WriteFailed, err) : WriteResult{};
}

WriteResult StagedFile::stageInPlace(const std::vector<std::uint8_t>& bytes) {
    inPlace_ = &bytes;
    return {};
}

WriteResult StagedFile::commit() {
    if (inPlace_) {
        const std::vector<std::uint8_t>* bytes = inPlace_;
        inPlace_ = nullptr;
        return writeInPlace(target_, *bytes);
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return failure(WriteStatus::WriteFailed, errno);
    temp_.clear();
    return {};
}

WriteResult replaceFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    StagedFile file;
    WriteResult r = file.stage(path, bytes);
    return r.status == WriteStatus::Ok ? file.commit() : r;
}

}  // namespace vekanim
