// Native tests of the crash-safe file writer: what a save leaves when it
// succeeds and when it fails, and what kind of thing the target stays
// (permission bits, owner, symbolic links, hard links, devices and pipes).
// Failures that need an unprivileged user or a file size limit run in a
// child process, so that the test process keeps its own rights and limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"

namespace vekanim {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A user and group that own nothing here, for the tests that run as root.
constexpr uid_t kOtherUid = 4242;
constexpr gid_t kOtherGid = 4343;
// The unprivileged user that the permission tests drop to.
constexpr uid_t kNobody = 65534;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

struct stat lstatOf(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Runs `body` in a child process, as `uid` when given (and the test runs as
// root), and returns its exit code; 255 when it did not exit normally.
int inChild(const std::function<int()>& body, uid_t uid = static_cast<uid_t>(-1)) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (uid != static_cast<uid_t>(-1) && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(254);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

int statusCode(const WriteResult& r) { return static_cast<int>(r.status); }

// A fresh folder per test, readable and searchable by every user.
class FileIo : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vekanim-file-io-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms(0755));
        dir_ = fs::canonical(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms(0755), ec);
        fs::remove_all(dir_);
    }

    // The names in the folder, for checking that no temporary file is left.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    static bool root() { return ::geteuid() == 0; }

    fs::path dir_;
};

TEST_F(FileIo, NewFileGetsTheUmaskModeAndNoTemporaryIsLeft) {
    const fs::path p = dir_ / "new.bin";
    const mode_t old = ::umask(027);
    const WriteResult r = replaceFile(p.string(), bytesOf("fresh"));
    ::umask(old);
    ASSERT_EQ(r.status, WriteStatus::Ok) << r.detail;
    EXPECT_EQ(contents(p), "fresh");
    EXPECT_EQ(lstatOf(p).st_mode & 07777, 0640u);
    EXPECT_EQ(names(), std::vector<std::string>{"new.bin"});
}

TEST_F(FileIo, RegularFileIsReplacedWithItsModeKept) {
    const fs::path p = dir_ / "file.bin";
    put(p, "old contents, longer than the new");
    ::chmod(p.c_str(), 02751);
    const ino_t before = lstatOf(p).st_ino;
    const WriteResult r = replaceFile(p.string(), bytesOf("new"));
    ASSERT_EQ(r.status, WriteStatus::Ok) << r.detail;
    EXPECT_EQ(contents(p), "new");
    const struct stat st = lstatOf(p);
    EXPECT_EQ(st.st_mode & 07777, 02751u);
    EXPECT_NE(st.st_ino, before);  // a new file was renamed over the old one
    EXPECT_EQ(names(), std::vector<std::string>{"file.bin"});
}

TEST_F(FileIo, OwnerAndGroupAreKept) {
    if (!root()) GTEST_SKIP() << "giving a file to another user needs root";
    const fs::path p = dir_ / "owned.bin";
    put(p, "old");
    ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherGid), 0);
    ::chmod(p.c_str(), 0604);
    const WriteResult r = replaceFile(p.string(), bytesOf("new"));
    ASSERT_EQ(r.status, WriteStatus::Ok) << r.detail;
    const struct stat st = lstatOf(p);
    EXPECT_EQ(st.st_uid, kOtherUid);
    EXPECT_EQ(st.st_gid, kOtherGid);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(contents(p), "new");
}

TEST_F(FileIo, OwnerThatMayNotBeGivenIsKeptByRewritingInPlace) {
    if (!root()) GTEST_SKIP() << "needs root to drop to another user";
    // A file of root's, writable by all, in a folder that all may write to:
    // a replacement made by another user could not belong to root.
    fs::permissions(dir_, fs::perms(0777));
    const fs::path p = dir_ / "roots.bin";
    put(p, "old");
    ::chmod(p.c_str(), 0666);
    const ino_t before = lstatOf(p).st_ino;
    const int code = inChild([&] { return statusCode(replaceFile(p.string(), bytesOf("written by nobody"))); },
                             kNobody);
    EXPECT_EQ(code, statusCode(WriteResult{}));
    const struct stat st = lstatOf(p);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_ino, before);
    EXPECT_EQ(contents(p), "written by nobody");
    EXPECT_EQ(names(), std::vector<std::string>{"roots.bin"});
}

TEST_F(FileIo, WritableFileInAFolderWithoutWritePermissionIsRewrittenInPlace) {
    if (!root()) GTEST_SKIP() << "needs root to drop to another user";
    const fs::path p = dir_ / "mine.bin";  // the folder stays root's, 0755
    put(p, "old");
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    const ino_t before = lstatOf(p).st_ino;
    const int code = inChild([&] { return statusCode(replaceFile(p.string(), bytesOf("new"))); }, kNobody);
    EXPECT_EQ(code, statusCode(WriteResult{}));
    EXPECT_EQ(contents(p), "new");
    EXPECT_EQ(lstatOf(p).st_ino, before);
    EXPECT_EQ(lstatOf(p).st_uid, kNobody);
}

TEST_F(FileIo, TargetThatMayNotBeWrittenIsKept) {
    if (!root()) GTEST_SKIP() << "needs root to drop to another user";
    fs::permissions(dir_, fs::perms(0777));  // creating the temporary would succeed
    const fs::path p = dir_ / "readonly.bin";
    put(p, "keep me");
    ::chmod(p.c_str(), 0644);
    const int code = inChild([&] { return statusCode(replaceFile(p.string(), bytesOf("lost"))); }, kNobody);
    EXPECT_EQ(code, static_cast<int>(WriteStatus::OpenFailed));
    EXPECT_EQ(contents(p), "keep me");
    EXPECT_EQ(names(), std::vector<std::string>{"readonly.bin"});
}

TEST_F(FileIo, NewFileInAFolderWithoutWritePermissionFails) {
    if (!root()) GTEST_SKIP() << "needs root to drop to another user";
    const fs::path p = dir_ / "new.bin";
    const int code = inChild([&] { return statusCode(replaceFile(p.string(), bytesOf("x"))); }, kNobody);
    EXPECT_EQ(code, static_cast<int>(WriteStatus::OpenFailed));
    EXPECT_TRUE(names().empty());
}

TEST_F(FileIo, WriteErrorKeepsTheTargetAndRemovesTheTemporary) {
    const fs::path p = dir_ / "big.bin";
    put(p, "the previous file");
    // A file size limit makes the write of the temporary fail (EFBIG).
    const int code = inChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit lim{8, 8};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 253;
        return statusCode(replaceFile(p.string(), Bytes(4096, 'x')));
    });
    EXPECT_EQ(code, static_cast<int>(WriteStatus::WriteFailed));
    EXPECT_EQ(contents(p), "the previous file");
    EXPECT_EQ(names(), std::vector<std::string>{"big.bin"});
}

TEST_F(FileIo, StagedFileNeverCommittedLeavesTheTargetAlone) {
    const fs::path p = dir_ / "staged.bin";
    put(p, "old");
    {
        StagedFile f;
        ASSERT_EQ(f.stage(p.string(), bytesOf("new")).status, WriteStatus::Ok);
        EXPECT_EQ(contents(p), "old");
        EXPECT_EQ(names().size(), 2u);  // the target and the staged file
    }
    EXPECT_EQ(contents(p), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"staged.bin"});
}

TEST_F(FileIo, UnopenableTargetsFailWithoutTouchingAnything) {
    fs::create_directory(dir_ / "folder");
    put(dir_ / "plain", "a file, not a folder");
    for (const fs::path& p : {dir_ / "folder", dir_ / "missing" / "x.bin", dir_ / "plain" / "x.bin", fs::path()}) {
        const WriteResult r = replaceFile(p.string(), bytesOf("x"));
        EXPECT_EQ(r.status, WriteStatus::OpenFailed) << p;
        EXPECT_FALSE(r.detail.empty()) << p;
    }
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
    EXPECT_EQ(contents(dir_ / "plain"), "a file, not a folder");
    EXPECT_EQ(names(), (std::vector<std::string>{"folder", "plain"}));
}

TEST_F(FileIo, SymbolicLinkStaysALinkAndItsTargetIsReplaced) {
    fs::create_directory(dir_ / "real");
    const fs::path target = dir_ / "real" / "file.bin";
    put(target, "old");
    ::chmod(target.c_str(), 0600);
    // A chain: a relative link to a link in another folder.
    fs::create_symlink(target, dir_ / "real" / "abs-link");
    fs::create_symlink("real/abs-link", dir_ / "link");
    const WriteResult r = replaceFile((dir_ / "link").string(), bytesOf("new"));
    ASSERT_EQ(r.status, WriteStatus::Ok) << r.detail;
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(fs::read_symlink(dir_ / "link"), fs::path("real/abs-link"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "real" / "abs-link"));
    EXPECT_EQ(contents(target), "new");
    EXPECT_EQ(lstatOf(target).st_mode & 07777, 0600u);
    EXPECT_EQ(names(), (std::vector<std::string>{"link", "real"}));
}

TEST_F(FileIo, DanglingLinkCreatesItsTarget) {
    fs::create_symlink("made.bin", dir_ / "link");
    const WriteResult r = replaceFile((dir_ / "link").string(), bytesOf("new"));
    ASSERT_EQ(r.status, WriteStatus::Ok) << r.detail;
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(contents(dir_ / "made.bin"), "new");
}

TEST_F(FileIo, HardLinksAreRewrittenInPlaceSoEveryNameSeesTheNewContents) {
    const fs::path a = dir_ / "a.bin";
    const fs::path b = dir_ / "b.bin";
    put(a, "old contents");
    fs::create_hard_link(a, b);
    const ino_t before = lstatOf(a).st_ino;
    const WriteResult r = replaceFile(a.string(), bytesOf("new"));
    ASSERT_EQ(r.status, WriteStatus::Ok) << r.detail;
    EXPECT_EQ(contents(a), "new");
    EXPECT_EQ(contents(b), "new");
    EXPECT_EQ(lstatOf(a).st_ino, before);
    EXPECT_EQ(lstatOf(a).st_nlink, 2u);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.bin", "b.bin"}));
}

TEST_F(FileIo, PipeIsWrittenInPlaceAndStaysAPipe) {
    const fs::path p = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = contents(p); });
    const WriteResult r = replaceFile(p.string(), bytesOf("through the pipe"));
    reader.join();
    ASSERT_EQ(r.status, WriteStatus::Ok) << r.detail;
    EXPECT_EQ(got, "through the pipe");
    EXPECT_TRUE(S_ISFIFO(lstatOf(p).st_mode));
    EXPECT_EQ(names(), std::vector<std::string>{"fifo"});
}

TEST_F(FileIo, DevicesAreWrittenInPlaceAndTheirWriteErrorsReported) {
    if (::access("/dev/null", W_OK) != 0 || ::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/null, /dev/full";
    const WriteResult ok = replaceFile("/dev/null", bytesOf("discarded"));
    EXPECT_EQ(ok.status, WriteStatus::Ok) << ok.detail;
    EXPECT_TRUE(S_ISCHR(lstatOf("/dev/null").st_mode));
    const WriteResult full = replaceFile("/dev/full", bytesOf("no room"));
    EXPECT_EQ(full.status, WriteStatus::WriteFailed);
    EXPECT_FALSE(full.detail.empty());
    EXPECT_TRUE(S_ISCHR(lstatOf("/dev/full").st_mode));
}

}  // namespace
}  // namespace vekanim
