// Native tests of the core below the rasteriser: the little-endian reader and
// its truncation rule, frame replacement under outside views, the magic test
// the palette search, and messages collected as values.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "animation/vekf.h"
#include "base/diagnostics.h"
#include "base/le_io.h"
#include "palette/palf.h"
#include "model/records.h"

namespace vekanim {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// --- MessageCollector -------------------------------------------------------

// While a collector lives, the loader's message is its text and nothing is
// printed; the innermost of nested collectors takes it; once they end, the
// same message is printed again.
TEST(MessageCollector, TakesThisThreadsMessagesInsteadOfPrinting) {
    // The folder does not exist, so opening the file must fail and load takes its -1 path with one
    // message.
    const std::string missing = "/nonexistent/folder/p.pal";
    const std::string line = "ERROR: Could not open palette file: " + missing + "\n";
    testing::internal::CaptureStderr();
    std::string outer, inner;
    {
        MessageCollector collectOuter;
        {
            MessageCollector collectInner;
            EXPECT_EQ(PalF().load(missing), -1);
            inner = collectInner.text();
        }
        // The inner collector has ended, so this line goes to the outer one. Its text below lacks
        // the loader's message: an inner collector does not pass on what it took.
        reportError("after the inner one");
        outer = collectOuter.text();
    }
    // Reading the capture also ends it, which is why a second capture starts before the last load.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(inner, line);
    EXPECT_EQ(outer, "ERROR: after the inner one\n");
    testing::internal::CaptureStderr();
    PalF().load(missing);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
}

// Another thread's messages are printed: a collector is this thread's.
TEST(MessageCollector, LeavesOtherThreadsPrinting) {
    testing::internal::CaptureStderr();
    MessageCollector collect;
    // Joining first makes sure the message has been written before either text is compared.
    std::thread([] { reportError("from elsewhere"); }).join();
    EXPECT_EQ(collect.text(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: from elsewhere\n");
}

// --- ByteReader -------------------------------------------------------------

TEST(ByteReader, ReadsLittleEndianFieldsAndWriterRoundTrips) {
    Bytes bytes;
    ByteWriter w(bytes);
    w.write(std::uint8_t{0x81});
    w.write(std::uint16_t{0x1234});
    w.write(std::int16_t{-2});
    w.write(std::uint32_t{0xDEADBEEF});
    w.write(std::int32_t{-123456});
    // The fields take 1 + 2 + 2 + 4 + 4 = 13 bytes without padding. Negative values are stored as
    // two's complement: -2 is 0xFFFE, written FE FF, and -123456 is 0xFFFE1DC0, written C0 1D FE
    // FF.
    EXPECT_EQ(bytes, (Bytes{0x81, 0x34, 0x12, 0xFE, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE, 0xC0, 0x1D, 0xFE, 0xFF}));

    ByteReader rd(bytes.data(), bytes.size());
    std::uint8_t a = 0;
    std::uint16_t b = 0;
    std::int16_t c = 0;
    std::uint32_t d = 0;
    std::int32_t e = 0;
    rd.read(a);
    rd.read(b);
    rd.read(c);
    rd.read(d);
    rd.read(e);
    EXPECT_EQ(a, 0x81);
    EXPECT_EQ(b, 0x1234);
    EXPECT_EQ(c, -2);
    EXPECT_EQ(d, 0xDEADBEEFu);
    EXPECT_EQ(e, -123456);
    // Using up the input exactly is not a failure; only a read that asks for more than is left
    // sets the flag.
    EXPECT_FALSE(rd.failed());
    EXPECT_EQ(rd.remaining(), 0u);
}

// One truncated read: a 32-bit field holding `before` is read from `input`, which is shorter than
// four bytes, and must then hold `after`.
struct PartialRead {
    Bytes input;
    std::uint32_t before;
    std::uint32_t after;
};

class ByteReaderPartial : public testing::TestWithParam<PartialRead> {};

// With input 11 22 33 and a field of 0xAABBCCDD, the three bytes replace the low ones and AA stays
// on top, giving 0xAA332211.
TEST_P(ByteReaderPartial, PresentBytesGoLowAndTheRestKeepTheirValue) {
    const PartialRead& p = GetParam();
    ByteReader rd(p.input.data(), p.input.size());
    std::uint32_t field = p.before;
    rd.read(field);
    EXPECT_EQ(field, p.after);
    EXPECT_TRUE(rd.failed());
    // The short read consumes what there was, so the position rests at the end of the input and
    // not beyond it.
    EXPECT_EQ(rd.position(), p.input.size());

    // A failed reader stores nothing, whatever kind of read follows.
    std::uint16_t next = 0x5555;
    // The starting values 0x5555 and 9 are markers: if a later read stored anything, even zero,
    // they would change.
    rd.read(next);
    EXPECT_EQ(next, 0x5555);
    std::uint8_t out[2] = {9, 9};
    EXPECT_EQ(rd.readBytes(out, 2), 0u);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(rd.readString(4), "");
}

// The inputs have 0, 1, 3 and 2 bytes. The last case uses zero bytes over 0xFFFFFFFF, which proves
// that bytes present in the input are stored even when they are zero.
INSTANTIATE_TEST_SUITE_P(Cases, ByteReaderPartial,
                         testing::Values(PartialRead{{}, 0xAABBCCDD, 0xAABBCCDD},
                                         PartialRead{{0x11}, 0xAABBCCDD, 0xAABBCC11},
                                         PartialRead{{0x11, 0x22, 0x33}, 0xAABBCCDD, 0xAA332211},
                                         PartialRead{{0x00, 0x00}, 0xFFFFFFFF, 0xFFFF0000}));

TEST(ByteReader, PartialReadsOfSignedAndBoolFields) {
    const Bytes one = {0x05};
    {
        ByteReader rd(one.data(), one.size());
        // One input byte covers only the low half: FF stays above 05.
        std::int16_t field = -1;  // 0xFFFF
        rd.read(field);
        EXPECT_EQ(field, static_cast<std::int16_t>(0xFF05));
    }
    {
        const Bytes flag = {0x02};
        ByteReader rd(flag.data(), flag.size());
        bool value = false;
        rd.read(value);
        EXPECT_TRUE(value);  // any non-zero byte
        EXPECT_FALSE(rd.failed());
        rd.read(value);  // nothing left: the value stays
        EXPECT_TRUE(value);
        EXPECT_TRUE(rd.failed());
    }
}

TEST(ByteReader, SeekPastEndAndShortBulkReads) {
    const Bytes bytes = {'a', 'b', 'c'};
    {
        ByteReader rd(bytes.data(), bytes.size());
        // Seeking beyond the three bytes is allowed; what remains must be 0 and not 3 - 10 wrapped
        // round to a huge unsigned number.
        rd.seek(10);
        EXPECT_EQ(rd.remaining(), 0u);
        std::uint8_t field = 9;
        rd.read(field);
        EXPECT_EQ(field, 9);
        EXPECT_TRUE(rd.failed());
    }
    {
        ByteReader rd(bytes.data(), bytes.size());
        std::uint8_t out[5] = {9, 9, 9, 9, 9};
        // Bulk reads differ from a failed reader's reads: the available bytes are delivered and
        // counted, the rest of `out` is left alone, and the failure is flagged as well.
        EXPECT_EQ(rd.readBytes(out, 5), 3u);
        EXPECT_EQ(Bytes(out, out + 5), (Bytes{'a', 'b', 'c', 9, 9}));
        EXPECT_TRUE(rd.failed());
    }
    {
        // A length that claims far more than the input yields what is there.
        ByteReader rd(bytes.data(), bytes.size());
        EXPECT_EQ(rd.readString(0xFFFFFFFFu), "abc");
        EXPECT_TRUE(rd.failed());
    }
}

// --- replaceFrames ------------------------------------------------------------

std::vector<VekFrame> framesOfWidths(std::initializer_list<int> widths) {
    // The width is repeated as the first colour index, so both a frame and its run can be
    // recognised after a move. Widths must fit in 8 bits for the two to agree.
    std::vector<VekFrame> frames;
    for (int w : widths) {
        VekFrame f;
        f.width = static_cast<std::uint16_t>(w);
        f.pixel_sets.resize(1);
        f.pixel_sets[0].blocks.resize(1);
        f.pixel_sets[0].blocks[0].colors = {std::uint8_t(w), 2, 3};
        frames.push_back(std::move(f));
    }
    return frames;
}

// Raw pointers taken before the replacement are compared with addresses reached through the anchor
// afterwards. They match only if the old frames were moved as a whole vector; copying them would
// give new addresses.
TEST(ReplaceFrames, HeldAnchorKeepsOldStorageInPlace) {
    VekData data;
    data.frames = framesOfWidths({11, 12});
    const VekFrame* oldFrame = &data.frames[1];
    const VekPixelBlock* oldRun = &data.frames[1].pixel_sets[0].blocks[0];

    // Has to be taken before replaceFrames, since the anchor of the current generation is what
    // receives the old frames.
    std::shared_ptr<RetiredFrames> view = frameViewAnchor(data);
    EXPECT_EQ(frameViewAnchor(data), view);  // one anchor per generation
    replaceFrames(data, framesOfWidths({21}));

    ASSERT_EQ(data.frames.size(), 1u);
    EXPECT_EQ(data.frames[0].width, 21);
    // The view's pointers still name the same, unchanged records.
    ASSERT_EQ(view->frames.size(), 2u);
    EXPECT_EQ(&view->frames[1], oldFrame);
    EXPECT_EQ(&view->frames[1].pixel_sets[0].blocks[0], oldRun);
    EXPECT_EQ(oldFrame->width, 12);
    EXPECT_EQ(oldRun->colors, (Bytes{12, 2, 3}));

    // The next generation gets an anchor of its own; the first view keeps its frames.
    std::shared_ptr<RetiredFrames> second = frameViewAnchor(data);
    EXPECT_NE(second, view);
    // Replacing the frames made `data` give up its share, so `view` is the only owner left. This
    // is what lets the reset below free the storage.
    EXPECT_EQ(view.use_count(), 1);
    // A second replacement must fill only the second anchor: it receives width 21, while the first
    // still shows width 12.
    replaceFrames(data, framesOfWidths({31}));
    ASSERT_EQ(second->frames.size(), 1u);
    EXPECT_EQ(second->frames[0].width, 21);
    EXPECT_EQ(view->frames[1].width, 12);

    // A weak pointer observes the anchor without keeping it alive.
    std::weak_ptr<RetiredFrames> watch = view;
    view.reset();
    EXPECT_TRUE(watch.expired());  // the last holder let go: storage freed
}

TEST(ReplaceFrames, WithoutHoldersOldStorageIsFreed) {
    VekData data;
    data.frames = framesOfWidths({1, 2});
    // The temporary shared pointer dies at the end of this statement, yet the anchor lives on
    // because `data` holds a share until its frames are replaced.
    std::weak_ptr<RetiredFrames> watch = frameViewAnchor(data);  // taken and dropped at once
    EXPECT_FALSE(watch.expired());
    replaceFrames(data, framesOfWidths({3}));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(data.frames.size(), 1u);
    // A new generation's anchor holds no frames until they are replaced; until then they stay in
    // `data`.
    EXPECT_TRUE(frameViewAnchor(data)->frames.empty());
}

TEST(ReplaceFrames, CopyOfDataStartsWithoutAnchor) {
    VekData data;
    data.frames = framesOfWidths({5});
    std::shared_ptr<RetiredFrames> view = frameViewAnchor(data);

    // Copied while an anchor exists, which is the case at stake: if the copy shared it, replacing
    // the copy's frames would put them into the original's view.
    VekData copy = data;
    EXPECT_EQ(copy.frameViews.holder, nullptr);
    EXPECT_EQ(copy.palette, data.palette);  // one more share of the same palette
    replaceFrames(copy, framesOfWidths({6}));
    EXPECT_TRUE(view->frames.empty());  // the original's anchor is not touched
    // The two owners are `view` and `data`; the copy added none.
    EXPECT_EQ(view.use_count(), 2);
    EXPECT_EQ(data.frames[0].width, 5);
}

// --- VekF::hasMagic -------------------------------------------------------------

struct MagicCase {
    std::string bytes;
    int expected;
};

class HasMagic : public testing::TestWithParam<MagicCase> {};

TEST_P(HasMagic, AnswersAndRewinds) {
    std::istringstream in(GetParam().bytes);
    VekF vek;
    EXPECT_EQ(vek.hasMagic(in), GetParam().expected);
    // Inputs shorter than the magic run into the end of the stream, so hasMagic must also clear
    // the stream state, not just seek back.
    EXPECT_TRUE(in.good());
    EXPECT_EQ(in.tellg(), std::streampos(0));
    char first = 0;
    // An empty input has no first byte to read again.
    if (!GetParam().bytes.empty()) {
        in.get(first);
        EXPECT_EQ(first, GetParam().bytes[0]);
    }
}

// Inputs with NUL bytes are given an explicit length, because a plain literal would end at the
// first NUL. Four matching bytes are enough, the comparison is case-sensitive, and a match one
// byte later, as in xFKEV, does not count.
INSTANTIATE_TEST_SUITE_P(Cases, HasMagic,
                         testing::Values(MagicCase{"", 0}, MagicCase{"F", 0}, MagicCase{"FKE", 0},
                                         MagicCase{std::string("FKE\0", 4), 0},
                                         MagicCase{std::string("FKE\0V", 5), 0}, MagicCase{"FKEV", 1},
                                         MagicCase{std::string("FKEV\0\0\0\0\1", 9), 1}, MagicCase{"fkev", 0},
                                         MagicCase{"FKEW", 0}, MagicCase{"xFKEV", 0}));

// --- VekF::resolvePalPath -------------------------------------------------------

// A fresh directory tree per test: root/a/b is where the animation lies.
class ResolvePalPath : public testing::Test {
protected:
    // Process id and test name keep the trees of tests running at the same time apart. The root is
    // made canonical after it exists, because the resolver returns paths with links resolved and a
    // temporary folder may itself lie behind a link.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("vekanim-native-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "a" / "b");
        root_ = fs::canonical(root_);
        cwd_ = fs::current_path();
    }
    void TearDown() override {
        // Done before the removal, as a test may have moved into the tree that is about to be
        // deleted.
        fs::current_path(cwd_);
        fs::remove_all(root_);
    }

    fs::path touch(const fs::path& relative) {
        const fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete when
        // the path is returned.
        std::ofstream(p) << "x";
        return p;
    }

    // Only the path is built; no test creates the animation file, so the search must work from its
    // name alone.
    fs::path anim() const { return root_ / "a" / "b" / "anim.vek"; }

    fs::path root_;
    fs::path cwd_;
};

// Candidates are created from the outermost folder inwards: root, then a, then a/b. Each new one
// must displace the one before, though the older files still exist. With no candidate the answer
// is an empty path.
TEST_F(ResolvePalPath, NearestExistingCandidateWins) {
    EXPECT_EQ(VekF::resolvePalPath(anim(), "p/pal"), fs::path());
    const fs::path far = touch("p/pal");
    EXPECT_EQ(VekF::resolvePalPath(anim(), "p/pal"), far);
    const fs::path mid = touch("a/p/pal");
    EXPECT_EQ(VekF::resolvePalPath(anim(), "p/pal"), mid);
    const fs::path near = touch("a/b/p/pal");
    EXPECT_EQ(VekF::resolvePalPath(anim(), "p/pal"), near);
    // An absolute reference is taken as it is, from any directory.
    EXPECT_EQ(VekF::resolvePalPath(anim(), far), far);
}

TEST_F(ResolvePalPath, NonDirectoryOnTheWayCountsAsMissing) {
    // Looking up a/b/p/pal now passes through a regular file. This must count as not found and let
    // the search go on to a, unlike the loop of links tested at the end.
    touch("a/b/p");  // a file where the reference needs a directory
    const fs::path mid = touch("a/p/pal");
    EXPECT_EQ(VekF::resolvePalPath(anim(), "p/pal"), mid);
}

TEST_F(ResolvePalPath, RelativeAnimationPathsAndTheCurrentDirectory) {
    // The file lies in the folder that becomes current, so the three spellings below differ only
    // in which parents their text names. Just "./b/anim.vek" names the current directory as a
    // parent of b, and so finds it.
    const fs::path inCwd = touch("a/p/pal");
    fs::current_path(root_ / "a");
    EXPECT_EQ(VekF::resolvePalPath("anim.vek", "p/pal"), fs::path());  // bare name: nothing tried
    EXPECT_EQ(VekF::resolvePalPath("b/anim.vek", "p/pal"), fs::path());  // b, not the current directory
    EXPECT_EQ(VekF::resolvePalPath("./b/anim.vek", "p/pal"), inCwd);
    const fs::path near = touch("a/b/p/pal");
    // The detour through b/.. must vanish from the result, which is compared with the plain
    // absolute path.
    const fs::path found = VekF::resolvePalPath("b/../b/anim.vek", "p/pal");
    EXPECT_TRUE(found.is_absolute());
    EXPECT_EQ(found, near);
}

TEST_F(ResolvePalPath, LinksAreResolvedAndDirectoriesAccepted) {
    const fs::path target = touch("real/pal");
    // The expected result is the file behind the link, not the path through lnk.
    fs::create_directory_symlink(root_ / "real", root_ / "a" / "b" / "lnk");
    EXPECT_EQ(VekF::resolvePalPath(anim(), "lnk/pal"), target);
    fs::create_directories(root_ / "a" / "pdir");
    EXPECT_EQ(VekF::resolvePalPath(anim(), "pdir"), root_ / "a" / "pdir");
    // An empty reference joined to the first folder is that folder itself, which exists and is
    // therefore accepted.
    EXPECT_EQ(VekF::resolvePalPath(anim(), ""), root_ / "a" / "b");
}

TEST_F(ResolvePalPath, LoopOfLinksRaises) {
    // The link names itself, so following it fails with an error other than "not found", and the
    // resolver passes that on as an exception.
    fs::create_symlink("loop", root_ / "a" / "b" / "loop");
    touch("a/loop/pal");  // would be found further up, but the search stops
    EXPECT_THROW(VekF::resolvePalPath(anim(), "loop/pal"), fs::filesystem_error);
}

}  // namespace
}  // namespace vekanim
