// A folder with more children than one listing holds (16384 ids), on a
// server in a network namespace of this process's own, so that its long run
// holds no port the other client-interface tests need: the delete lists
// again until none are left, the copy stops with 12317.
#include <gtest/gtest.h>
#include <sched.h>

#include "tqmisc/hssstatus.h"
#include "tqmisc/tqstatus.h"
#include "tree_fixture.h"

namespace {

// Before any thread starts: the server's TCP endpoint is then this
// process's alone (the cases speak over the pipe).
const bool kOwnNetwork = unshare(CLONE_NEWNET) == 0;

class LargeFolders : public Tree {
  protected:
    void SetUp() override {
        if (!kOwnNetwork) GTEST_SKIP() << "no network namespace of this process's own";
        Tree::SetUp();
    }
};

TEST_P(LargeFolders, MoreChildrenThanOneListingHoldsAreDeletedButNotCopied) {
    const std::string big = Make(DOC_CLASS_FOLDER, "0", "Big");
    const std::string dest = Make(DOC_CLASS_FOLDER, "0", "Dest");
    // One child through the object, the others rows made from its row in one
    // statement: a listing holds 16384 ids.
    constexpr unsigned kChildren = 16400;
    const std::string first = Make(DOC_CLASS_FOLDER, big, "F0");
    CopyRows(GetParam(), first, kChildren - 1, false);
    ASSERT_EQ(Children(big).size(), static_cast<size_t>(DOC_CHILD_LIST_SIZE));

    // A copy of a folder whose children fill the listing stops there; the
    // folder's own copy stays, empty.
    ZepBuffer ids;
    EXPECT_EQ(c_.client->CopyDocsFolders(c_.session.handle, big, dest, &ids, DOC_DELETE_BELOW),
              TQ_ERROR_TOO_MANY_CHILDREN);
    const std::vector<std::string> copied = Children(dest);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_TRUE(Children(copied[0]).empty());
    // The delete lists again until none are left.
    EXPECT_EQ(c_.client->DeleteFolder(c_.session.handle, big, DOC_DELETE_BELOW), 0);
    USHORT r = 0;
    EXPECT_EQ(c_.client->GetFolderRelationship(c_.session.handle, big, dest, &r),
              HSM_ERROR_OCCUPANT_DELETED);
    EXPECT_EQ(c_.client->GetFolderRelationship(c_.session.handle, first, dest, &r),
              HSM_ERROR_OCCUPANT_DELETED);
}

// The embedded database alone: the listing is the same search on both, and
// the delete of each child is long enough on one.
INSTANTIATE_TEST_SUITE_P(, LargeFolders, ::testing::Values(Backend::Sqlite), BackendName);

}  // namespace
