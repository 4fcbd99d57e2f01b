/*
 * Builds document folders on disk under a test home and walks them with NTVolumeEnumerator,
 * checking which document numbers come back and with what status. The fixture mounts one volume
 * whose root is a folder there; AddDocument asks that volume where a number belongs and writes two
 * files, and Walk collects numbers until a call fails or a limit is reached. Tests compare the
 * collected numbers with the set they wrote, since the order of a walk is not assumed. Closing and
 * resuming a walk, document sizes, name parsing and the volume's own enumerator slot are tested on
 * the same fixture.
 */
#include "hss/volenum.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/home.h"
#include "support/fatal_trace.h"
#include "support/test_home.h"
#include "volume_fixture.h"

namespace {

namespace fs = std::filesystem;

class VolumeEnumeratorTest : public HomeTest {
  protected:
    void SetUp() override {
        root_ = HomePath("drives/E/BVServer");
        fs::create_directories(root_ + "/DOCS");
        volume_.SetState(VOLUME_STATE_MOUNTED, &on_.drive);
    }

    // Files "<HEX>.BVK" and "<HEX>.IMG" of document n in its folder.
    std::string AddDocument(DWORD n, std::size_t imgBytes = 10) {
        // No folder is created in this helper, so the two streams below open only if
        // GetDocumentPath, called with TRUE, has left the folder in place.
        char folder[20];
        EXPECT_EQ(volume_.GetDocumentPath(n, folder, sizeof folder, TRUE), 0);
        std::string dir = root_ + "/DOCS" + folder;
        // The volume gives its path with backslashes; the host file system needs forward slashes.
        for (char& c : dir)
            if (c == '\\') c = '/';
        std::string base = dir + "/" + ShortNameToHex(n);
        std::ofstream(base + ".BVK") << "props";
        std::ofstream(base + ".IMG") << std::string(imgBytes, 'i');
        return base;
    }

    // The size test comes before the call, so a walk stopped by the limit has not consumed the
    // next document. Any nonzero status ends the loop, not just the end of the volume.
    std::vector<DWORD> Walk(NTVolumeEnumerator& e, std::size_t limit = 1000) {
        std::vector<DWORD> got;
        DWORD n;
        while (got.size() < limit && e.ZEPFindNext(&n) == 0) got.push_back(n);
        return got;
    }

    std::string root_;
    VolumeOnDrive on_;
    // Bound to the volume inside on_, so on_ must stay declared first: members are initialised in
    // declaration order.
    MediaNT& volume_ = *on_.volume;
};

TEST_F(VolumeEnumeratorTest, WalkGivesEachDocumentOnce) {
    std::set<DWORD> want;
    for (DWORD n : {0u, 1u, 2u, 0x25u, 0x40u, 0x41u, 0x3FFFFu, 0x12345u, 0xFFFFFFFEu}) {
        AddDocument(n);
        want.insert(n);
    }
    fs::create_directories(root_ + "/DOCS/7E");  // a first level with no second level
    fs::create_directories(root_ + "/DOCS/.hidden/0");
    // 0x99 is not in want, so entering the dot folder would show up as an extra number.
    std::ofstream(root_ + "/DOCS/.hidden/0/99.BVK") << "x";
    NTVolumeEnumerator e(&volume_, "*.BVK");
    std::vector<DWORD> got = Walk(e);
    EXPECT_EQ(std::set<DWORD>(got.begin(), got.end()), want);
    // The set comparison alone would hide a document reported twice; equal counts rule that out.
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(e.HighestShortName(), 0xFFFFFFFEu);
    DWORD n;
    EXPECT_EQ(e.ZEPFindNext(&n), HSM_ERROR_STREAM_NOT_FOUND);  // stays at the end
}

TEST_F(VolumeEnumeratorTest, EmptyVolumeEndsAtOnce) {
    NTVolumeEnumerator e(&volume_, "*.BVK");
    DWORD n;
    EXPECT_EQ(e.ZEPFindNext(&n), HSM_ERROR_STREAM_NOT_FOUND);
}

TEST_F(VolumeEnumeratorTest, ResumeAfterDismountContinuesAtTheNextDocument) {
    std::set<DWORD> want;
    for (DWORD n = 0; n < 40; ++n) {
        AddDocument(n * 7);
        want.insert(n * 7);
    }
    // Stops at the first document, at two points inside and at the last but one: after 39 of 40, a
    // single document is left for the resumed walk.
    for (std::size_t stopAfter : {1u, 5u, 17u, 39u}) {
        NTVolumeEnumerator e(&volume_, "*.BVK");
        std::vector<DWORD> got = Walk(e, stopAfter);
        e.Close();
        DWORD n;
        EXPECT_EQ(e.ZEPFindNext(&n), HSM_ERROR_VOLUME_NOT_AVAILABLE) << stopAfter;
        ASSERT_EQ(e.Resume(), 0) << stopAfter;
        for (DWORD rest : Walk(e)) got.push_back(rest);
        // 40 numbers with no repeats means the resumed walk neither returned the current document
        // again nor skipped one.
        EXPECT_EQ(got.size(), want.size()) << stopAfter;
        EXPECT_EQ(std::set<DWORD>(got.begin(), got.end()), want) << stopAfter;
    }
}

TEST_F(VolumeEnumeratorTest, ResumeAfterTheCurrentDocumentWentAway) {
    std::string base;
    for (DWORD n = 0; n < 5; ++n) AddDocument(n);
    NTVolumeEnumerator e(&volume_, "*.BVK");
    DWORD n;
    ASSERT_EQ(e.ZEPFindNext(&n), 0);
    e.Close();
    char folder[20];
    volume_.GetDocumentPath(n, folder, sizeof folder, FALSE);
    std::string dir = root_ + "/DOCS" + folder;
    for (char& c : dir)
        if (c == '\\') c = '/';
    // Only the property file goes; the .IMG file stays, but the spec "*.BVK" does not match it, so
    // the walk has no place to resume from.
    fs::remove(dir + "/" + ShortNameToHex(n) + ".BVK");
    EXPECT_EQ(e.Resume(), HSM_ERROR_STREAM_NOT_FOUND);
    EXPECT_EQ(e.ZEPFindNext(&n), HSM_ERROR_VOLUME_NOT_AVAILABLE);  // left closed
}

TEST_F(VolumeEnumeratorTest, DocumentInfoSumsItsFiles) {
    AddDocument(0x25, 5000);
    volume_.SetClusterSize(4096);
    NTVolumeEnumerator e(&volume_, nullptr);
    VolumeDocumentInfo info;
    ASSERT_EQ(e.GetDocumentInfo(0x25, &info), 0);
    // 5000 image bytes plus the 5 of "props".
    EXPECT_EQ(info.size.Quad(), 5005u);
    // Each file is rounded up to whole clusters by itself: 5000 bytes take two of 4096, and 5
    // bytes take one, 12288 in all.
    EXPECT_EQ(info.allocated, 8192u + 4096u);
    EXPECT_EQ(info.tlm.dwLowDateTime, info.secondTime.dwLowDateTime);
    EXPECT_NE(info.tlm.dwHighDateTime, 0u);
    EXPECT_EQ(e.GetDocumentInfo(0x26, &info), HSM_ERROR_STREAM_NOT_FOUND);
}

TEST_F(VolumeEnumeratorTest, ShortNamesAreTheHexPrefix) {
    fs::create_directories(root_ + "/DOCS/0/0");
    std::ofstream(root_ + "/DOCS/0/0/1A2Bx.BVK") << "x";
    NTVolumeEnumerator e(&volume_, "1A2B*");
    DWORD n;
    ASSERT_EQ(e.ZEPFindNext(&n), 0);
    // Parsing stops at the "x", the first character that is no hex digit. In "zz" there is none at
    // all, which gives 0 below, not an error.
    EXPECT_EQ(n, 0x1A2Bu);
    std::ofstream(root_ + "/DOCS/0/0/zz.BVK") << "x";
    NTVolumeEnumerator z(&volume_, "zz*");
    ASSERT_EQ(z.ZEPFindNext(&n), 0);
    EXPECT_EQ(n, 0u);
    NTVolumeEnumerator longest(&volume_, std::string(32, '*').c_str());
    // 32 characters is the longest spec accepted; the 33rd ends the process. The trace is sent to
    // stderr inside the death statement because EXPECT_DEATH matches its pattern against the
    // child's stderr.
    EXPECT_DEATH(
        (TraceReportsToStderr(), NTVolumeEnumerator(&volume_, std::string(33, '*').c_str())),
        "spec to big");
}

TEST_F(VolumeEnumeratorTest, TheVolumeHoldsOneWalkAtATime) {
    AddDocument(3);
    VolumeEnumerator* first = nullptr;
    ASSERT_EQ(volume_.OpenEnumerator(&first, nullptr), 0);
    // Starts non-null so that the null check below proves the refused call cleared it.
    VolumeEnumerator* second = first;
    EXPECT_EQ(volume_.OpenEnumerator(&second, nullptr), HSM_ERROR_GENERAL);
    EXPECT_EQ(second, nullptr);
    DWORD n;
    // With a null spec both the .BVK and the .IMG file are candidates, yet document 3 must come
    // back one time.
    ASSERT_EQ(first->ZEPFindNext(&n), 0);  // once, by its property file
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(first->ZEPFindNext(&n), HSM_ERROR_STREAM_NOT_FOUND);
    volume_.CloseEnumerator();
    EXPECT_EQ(volume_.OpenEnumerator(&second, nullptr), 0);
    volume_.CloseEnumerator();
}

}  // namespace
