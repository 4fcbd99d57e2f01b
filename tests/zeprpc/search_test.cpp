// ctest-lock: port1019
// ctest-fixtures: pgcluster
// SearchDocuments on a server in this process over the pipe: the request's
// form, the row counts, the caller's rights on the folder searched and on
// searching everything, and the cut of a reply that runs past 60000 bytes.
#include "zeprpc/search.h"

#include <gtest/gtest.h>

#include <string>

#include "inprocess.h"
#include "stored_objects.h"
#include "support/test_home.h"
#include "tqmisc/qestatus.h"
#include "tqmisc/tqlog.h"
#include "tqmisc/tqstatus.h"
#include "zeprpc/cdoc.h"

namespace {

// The objects searched below: documents, since the folder objects are not
// built into this server yet (the server opens a parent through them).
constexpr SHORT kParentClass = 5;

// The numbers are kept apart so that the sets never meet: 1 to 3 are parents, 10 to 12 the small
// documents, 100 to 479 the large set, and 99 is left without an object.
const std::string kListable = StoredObjectId(1);
const std::string kClosed = StoredObjectId(2);
const std::string kLarge = StoredObjectId(3);

class SearchTest : public HomeTest, public ::testing::WithParamInterface<Backend> {
  protected:
    // Stores the objects but does not start the server, so that a test can still change settings
    // or add objects before it calls Start.
    void SetUp() override {
        if (GetParam() == Backend::Postgres && PgClusterConnInfo().empty())
            GTEST_SKIP() << "no PostgreSQL cluster in this run";
        server_.installed().UseBackend(GetParam());
        ASSERT_TRUE(server_.Install());
        ASSERT_EQ(StoreObject({kListable, "0", kParentClass, "Listable",
                               DOC_RIGHT_READ | DOC_RIGHT_LIST, false}),
                  0u);
        // Readable but without the list right, which is what the search below is refused for.
        ASSERT_EQ(StoreObject({kClosed, "0", kParentClass, "Closed", DOC_RIGHT_READ, false}), 0u);
        for (unsigned i = 0; i < 3; ++i)
            ASSERT_EQ(StoreObject({StoredObjectId(10 + i), kListable, 5,
                                   std::string("Doc-") + static_cast<char>('A' + i), 0, false}),
                      0u);
    }
    void Start() {
        ASSERT_TRUE(server_.Start());
        client_ = server_.Pipe();
        ASSERT_TRUE(client_);
        ASSERT_EQ(ZepLogon(*client_, ZEP_CLIENT_VERSION, "searcher", &session_), 0);
    }
    struct Reply {
        LONG status, found, maxRows;
        ZepBuffer result;
    };
    // The row limit goes in and comes back through the same field: the number asked for on the way
    // in, the number returned on the way out. The found count starts at -7, so a call that leaves
    // it unset cannot pass for one that found 0.
    Reply Search(const std::string& query, LONG maxRows) {
        Reply r{0, -7, maxRows, {}};
        r.status =
            client_->SearchDocuments(session_.handle, query, &r.result, &r.found, &r.maxRows);
        return r;
    }
    InProcessServer server_;
    std::unique_ptr<ZepClient> client_;
    ZepSession session_;
};

TEST_P(SearchTest, RequestsRowsAndRights) {
    server_.installed().SetNumber("Debug", "TraceOptions", ZEP_TRACE_SEARCH);
    Start();
    // Criteria come first, then the byte 0x1B, then the columns and their sort row. The separator
    // stays a literal of its own because a hex escape takes in every hex digit after it, and the d
    // of documentName is one.
    const std::string inListable = "parent\r\n=" + kListable + "\x1B" + "documentName\r\nA1";
    struct Case {
        const char* what;
        std::string query;
        LONG asked;
        LONG status, maxRows, found;
        const char* text;
    } cases[] = {
        {"no separator", "parent\r\n=" + kListable, 10, TQ_ERROR_INVALID_ARGUMENT, 0, 0, nullptr},
        {"no rows asked", inListable, 0, TQ_ERROR_INVALID_ARGUMENT, 0, 0, nullptr},
        {"fewer rows than match", inListable, 2, 0, 2, 3, "documentName\r\nDoc-A\r\nDoc-B\r\n"},
        {"every row", inListable, 10, 0, 3, 3, "documentName\r\nDoc-A\r\nDoc-B\r\nDoc-C\r\n"},
        {"a folder the caller may not list", "parent\r\n=" + kClosed + "\x1B" + "documentName", 10,
         TQ_ERROR_ACCESS_DENIED, 0, 0, nullptr},
        {"an unknown folder", "parent\r\n=" + StoredObjectId(99) + "\x1B" + "documentName", 10,
         TQ_ERROR_ACCESS_DENIED, 0, 0, nullptr},
        {"more than four criteria rows",
         "class\r\n=1\r\n=2\r\n=3\r\n=5\x1B" + std::string("documentName"), 10,
         QE_TOO_MANY_CRITERIA, 0, 0, nullptr},
        {"an unknown column", "parent\r\n=" + kListable + "\x1B" + "noSuchColumn", 10,
         QE_INVALID_INPUT, 0, 0, nullptr},
        // An administrator may search every folder.
        {"everything", "class\r\n=5\x1B" + std::string("documentName\r\nA1"), 10, 0, 5, 5,
         "documentName\r\nClosed\r\nDoc-A\r\nDoc-B\r\nDoc-C\r\nListable\r\n"},
    };
    // The found count covers all matches even when fewer rows are returned: asking for 2 of the 3
    // documents gives 2 rows and found 3. A folder that may not be listed and one that does not
    // exist get the same status, so the caller cannot tell them apart.
    for (const Case& c : cases) {
        Reply r = Search(c.query, c.asked);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.maxRows, c.maxRows) << c.what;
        EXPECT_EQ(r.found, c.found) << c.what;
        if (c.text) {
            EXPECT_EQ(r.result.Text(), c.text) << c.what;
            // The buffer holds one byte more than its text: the two-row reply has 14 + 7 + 7 = 28
            // characters and so 29 bytes.
            EXPECT_EQ(r.result.bytes.size(), std::string(c.text).size() + 1) << c.what;
        } else {
            // A refused search must give a null result, not an empty string.
            EXPECT_TRUE(r.result.null) << c.what;
        }
    }
    std::string log = Slurp(TqLogPath());
    EXPECT_NE(log.find("Document search, number found=3, returned=2"), std::string::npos);
    EXPECT_NE(log.find("Query Error: Access permission denied."), std::string::npos) << log;
}

TEST_P(SearchTest, SearchingEverythingNeedsTheSearchAllGroup) {
    server_.installed().Set("Permissions", "SearchAllGroup", "imaging");
    Start();
    // With no parent row the search covers every folder, so the group setting refuses it. The same
    // session may still search a single folder it can list, as the next call shows.
    EXPECT_EQ(Search("class\r\n=5\x1B" + std::string("documentName"), 10).status,
              static_cast<LONG>(QE_SEARCH_ALL_REFUSED));
    Reply r = Search("parent\r\n=" + kListable + "\x1B" + "documentName", 10);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.maxRows, 3);
}

TEST_P(SearchTest, AReplyOverTheLimitLosesItsLastRowAndSaysMoreMatch) {
    // 380 rows of 158 bytes under a 62-byte header: the last row ends at
    // 60102, the one before at 59944. Every row is asked for.
    server_.installed().SetNumber("Database", "RowCount", 400);
    ASSERT_EQ(
        StoreObject({kLarge, "0", kParentClass, "Large", DOC_RIGHT_READ | DOC_RIGHT_LIST, false}),
        0u);
    // Each name is 32 characters, "D000" to "D379" and 28 times n, which keeps all rows the same
    // length so that the byte sums hold.
    for (unsigned i = 0; i < 380; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "D%03u", i);
        ASSERT_EQ(
            StoreObject({StoredObjectId(100 + i), kLarge, 5, name + std::string(28, 'n'), 0, true}),
            0u);
    }
    Start();
    const std::string columns = "documentName\tdescription\tformat\tcreatedBy\tmostRecentUpdateBy";
    // The sort row has one place for each of the five columns, four of them left empty.
    Reply r = Search("parent\r\n=" + kLarge + "\x1B" + columns + "\r\nA1\t\t\t\t", 380);
    ASSERT_EQ(r.status, 0);
    // One row fewer than asked for, while the found count stays at 380; the difference tells the
    // caller that more match.
    EXPECT_EQ(r.maxRows, 379);
    // The engine had read the last document; the cut one matched all the same.
    EXPECT_EQ(r.found, 380);
    // 62 + 379 * 158 = 59944, less the two bytes of the last row break, and one closing byte on
    // top.
    ASSERT_EQ(r.result.bytes.size(), 59942u + 1);
    const std::string text = r.result.Text();
    // rfind from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(text.rfind(columns + "\r\nD000", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 5), "uuuuu") << "the kept rows end without a row break";
    EXPECT_NE(text.find("\r\nD378n"), std::string::npos);
    EXPECT_EQ(text.find("D379"), std::string::npos);
}

ZEP_ON_BOTH_BACKENDS(SearchTest);

}  // namespace
