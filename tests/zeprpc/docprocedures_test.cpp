// ctest-lock: port1019
// ctest-fixtures: pgcluster
// The document procedures end to end: a real RPC server in this process
// with the storage engine brought up under it, driven by the client library
// over the pipe and TCP. Saves and fetches over every pair of channels, the
// block sequence, the channel rules, documents kept open and closed, the
// writer flag across connections, properties and thumbnails, and the
// failures the procedures answer plainly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "docengine.h"
#include "platform/registry.h"
#include "support/program_runner.h"
#include "support/test_home.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/tqstats.h"
#include "tqmisc/tqstatus.h"
#include "zeprpc/admincmd.h"

namespace {

using DocProcedures = DocumentServerBackendTest;

// The text labels failures and also goes into the name of the source file in the first test, so a
// distinct text per ask gives each save a file of its own.
const char* AskName(ZepAsk a) {
    switch (a) {
        case ZepAsk::kClientPath:
            return "client path";
        case ZepAsk::kPipe:
            return "pipe";
        case ZepAsk::kBlocks:
            return "blocks";
        default:
            return "any";
    }
}

// The channel a transfer must report when its ask was met. An ask other than the client path or
// the pipe falls through to blocks.
ZepChannel ChannelOf(ZepAsk a) {
    return a == ZepAsk::kClientPath ? ZepChannel::kClientPath
           : a == ZepAsk::kPipe     ? ZepChannel::kPipe
                                    : ZepChannel::kBlocks;
}

// A get pipe read to its end; *status the receive's.
std::string ReceiveAll(const std::string& pipeName, DWORD* status) {
    std::string got;
    // The byte count the receive gives back is dropped; callers judge by the length of the
    // returned string and by *status.
    ULONGLONG n = 0;
    *status = ZepPipeReceive(
        pipeName,
        [&](const BYTE* data, DWORD size) {
            // Appended with its explicit size, since image data may hold zero bytes that a C
            // string append would stop at.
            got.append(reinterpret_cast<const char*>(data), size);
            return true;
        },
        &n);
    return got;
}

// The statistics table of AdminCommand, by column.
std::map<std::string, long> Statistics(DocClient& c) {
    ZepBuffer table;
    // EXPECT and not ASSERT: an ASSERT returns without a value and so does not compile in a
    // function that returns the map.
    EXPECT_EQ(c.client->AdminCommand(c.session.handle, 1, ZepBuffer{}, &table), 0);
    const std::string text = table.Text();
    // Both min calls guard the cuts. Without a CR LF, find gives npos, eol becomes the text's size
    // and the value row is cut at the very end as an empty string; an unclamped start past the end
    // would make substr throw.
    const size_t eol = std::min(text.find("\r\n"), text.size());
    std::istringstream names(text.substr(0, eol)),
        values(text.substr(std::min(eol + 2, text.size())));
    std::map<std::string, long> cells;
    // The two rows are walked in step, tab by tab, and the loop ends with the shorter one. A
    // missing value or a repeated column name therefore leaves too few cells, which the count
    // check below reports together with the raw text.
    for (std::string n, v; std::getline(names, n, '\t') && std::getline(values, v, '\t');)
        cells[n] = std::stol(v);
    EXPECT_EQ(cells.size(), static_cast<size_t>(ZEP_STATISTICS_COLUMNS)) << text;
    return cells;
}

TEST_P(DocProcedures, EverySaveChannelWithEveryFetchChannelGivesTheBytesBack) {
    DocClient c = Pipe();
    // The counters may already hold earlier transfers, so the test compares differences against
    // this snapshot instead of absolute numbers.
    const std::map<std::string, long> before = Statistics(c);
    const ZepAsk asks[] = {ZepAsk::kClientPath, ZepAsk::kPipe, ZepAsk::kBlocks};
    unsigned seed = 1;
    // Three saves with three fetches after each give nine pairs. The seed moves on with every
    // save, so bytes of an earlier document coming back would not compare equal.
    for (ZepAsk save : asks) {
        // Over a block boundary, and not a multiple of it.
        const std::string bytes = Pattern(150001, seed++);
        std::string path = Path(std::string("saved-") + AskName(save));
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before ZepStoreFile reads it.
        std::ofstream(path, std::ios::binary) << bytes;
        std::string id;
        ZepTransferResult stored;
        ASSERT_EQ(ZepStoreFile(*c.client, c.session, path, NewDocumentText("Letter"), "", save, &id,
                               &stored),
                  0)
            << AskName(save);
        // The channel is checked beside the bytes: a transfer that fell back to another channel
        // would still deliver the right image and go unnoticed.
        EXPECT_EQ(stored.channel, ChannelOf(save)) << AskName(save);
        for (ZepAsk fetch : asks) {
            ZepTransferResult got;
            std::string back = Fetch(c, id, fetch, &got);
            EXPECT_EQ(got.channel, ChannelOf(fetch)) << AskName(save) << " / " << AskName(fetch);
            EXPECT_TRUE(back == bytes) << AskName(save) << " / " << AskName(fetch);
        }
    }
    // The server runs in this process, so its counter can be read directly. Zero means that every
    // transfer begun above was also ended.
    EXPECT_EQ(RpcStatistics.CurTransfers.load(), 0u);
    // The statistics table counts each channel's transfers and their bytes
    // in KB rounded up: one save and three fetches of 147 KB each.
    const std::map<std::string, long> after = Statistics(c);
    for (const char* channel : {"Rpc", "Pipe", "Redir"}) {
        const std::string put = std::string(channel) + "Put", get = std::string(channel) + "Get";
        EXPECT_EQ(after.at(put + "Cnt") - before.at(put + "Cnt"), 1) << channel;
        // 150001 bytes are 146.5 KB, counted as 147. Rounding happens per transfer: three fetches
        // give 3 * 147 = 441, where rounding their sum of 450003 bytes once would give 440.
        EXPECT_EQ(after.at(put + "KB") - before.at(put + "KB"), 147) << channel;
        EXPECT_EQ(after.at(get + "Cnt") - before.at(get + "Cnt"), 3) << channel;
        EXPECT_EQ(after.at(get + "KB") - before.at(get + "KB"), 441) << channel;
        // Not strictly greater, because quick transfers may add nothing to the total time.
        EXPECT_GE(after.at(get + "TotTime"), before.at(get + "TotTime")) << channel;
    }
    // One per stored document; the nine fetches add nothing to it.
    EXPECT_EQ(after.at("TotDocs") - before.at("TotDocs"), 3);
    EXPECT_EQ(after.at("CurTransfers"), 0);
}

TEST_P(DocProcedures, ATransferPipeServesOnlyItsCallersUid) {
    // The test runs as root; the stranger, nobody, may reach the pipe's socket.
    chmod(home_.path().c_str(), 0755);
    DocClient c = Pipe();
    const std::string bytes = Pattern(70000, 9);
    const std::string id = Store(c, bytes);
    std::string pipeName = "ForcePipe";
    ZepBuffer props;
    LONG size = 0;
    NdrContextHandle io{};
    ASSERT_EQ(c.client->BeginGet(c.session.handle, id, 0, 1, &props, &pipeName, &size, &io), 0);
    // The name sent in is replaced by that of the pipe to read. Had the server chosen another
    // channel, the stranger's attempt below would prove nothing, so the test stops here.
    ASSERT_EQ(ZepChannelOf("ForcePipe", pipeName), ZepChannel::kPipe) << pipeName;
    // The uid belongs to a process, so the stranger has to be a separate program started as 65534
    // and given the exact pipe name.
    const std::string stranger = server_.installed().Caller(
        {"--as", "65534:65534", ZepTestServer::PipeBinding(), "pipeget=" + pipeName});
    // It connected (the socket is open to every local user) and was closed
    // unanswered.
    EXPECT_EQ(CallerValue(stranger, "pipeget"), "0") << stranger;
    EXPECT_EQ(CallerValue(stranger, "pipebytes"), "0") << stranger;
    // The pipe waited on: its caller gets every byte.
    DWORD received = 0;
    // Read after the stranger was turned away: the refused connection must not use up the pipe or
    // any of its bytes. The 70000 bytes also exceed one 60000-byte block.
    const std::string back = ReceiveAll(pipeName, &received);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(c.client->EndGet(&io, 0), 0);
    EXPECT_TRUE(back == bytes);
}

// 120000 is exactly two blocks of 60000, so the second read comes back full with status 0 and
// cannot tell the client that it was the last. The end shows in a third read, which is empty and
// carries TQ_STATUS_LAST_BLOCK. A client loop must go by the status and accept an empty block.
TEST_P(DocProcedures, AnImageOfTwoBlocksTakesThreeReads) {
    DocClient c = Pipe();
    std::string id = Store(c, Pattern(120000));
    std::string fileName = "ForceRPC";
    ZepBuffer props;
    LONG size = 0;
    NdrContextHandle io{};
    ASSERT_EQ(c.client->BeginGet(c.session.handle, id, 1, 0, &props, &fileName, &size, &io), 0);
    EXPECT_EQ(size, 120000);
    // An empty name in return stands for the block channel: there is no file or pipe to open, and
    // the image is read with ReadBlock.
    EXPECT_EQ(fileName, "");
    const std::pair<size_t, LONG> expected[] = {{60000, 0}, {60000, 0}, {0, TQ_STATUS_LAST_BLOCK}};
    for (auto [count, status] : expected) {
        std::vector<uint8_t> block;
        EXPECT_EQ(c.client->ReadBlock(io, &block), status);
        EXPECT_EQ(block.size(), count);
    }
    EXPECT_EQ(c.client->EndGet(&io, 0), 0);
    // Closed by EndGet without commit.
    EXPECT_EQ(c.client->CloseDocument(c.session.handle, id, 1), HSM_ERROR_NOT_OWNER);
}

TEST_P(DocProcedures, ChannelRules) {
    DocClient pipe = Pipe();
    std::string id = Store(pipe, Pattern(1000));
    // Written before Tcp() logs on, so that the TCP session starts under the changed setting. The
    // pipe session was already logged on by then.
    server_.installed().Set("Permissions", "AuthenticatedAccess", "Off");
    DocClient tcp = Tcp();
    // One get per row: the name the client sends, the status expected and the channel the returned
    // name stands for. The client pointers refer to the two sessions above, which must outlive the
    // table.
    struct Case {
        const char* what;
        DocClient* client;
        std::string sent;
        LONG status;
        ZepChannel channel;
    } cases[] = {
        {"ForceRPC on the pipe", &pipe, "ForceRPC", 0, ZepChannel::kBlocks},
        {"ForcePipe on TCP", &tcp, "ForcePipe", 0, ZepChannel::kBlocks},
        {"a path on TCP (no identity)", &tcp, Path("tcp.img"), TQ_ERROR_TEMP_NOT_SHARED,
         ZepChannel::kBlocks},
        {"an unreachable path", &pipe, "/nonexistent/folder/x.img", TQ_ERROR_TEMP_NOT_SHARED,
         ZepChannel::kPipe},
        {"a relative path", &pipe, "x.img", TQ_ERROR_TEMP_NOT_SHARED, ZepChannel::kPipe},
        {"a path with ..", &pipe, Path("a/../b.img"), TQ_ERROR_TEMP_NOT_SHARED, ZepChannel::kPipe},
    };
    for (const Case& k : cases) {
        // Copied because BeginGet overwrites the name, while the channel is worked out from the
        // pair of the name sent and the name returned.
        std::string fileName = k.sent;
        ZepBuffer props;
        LONG size = 0;
        NdrContextHandle io{};
        // TQ_ERROR_TEMP_NOT_SHARED is not a failed get. The transfer is open on the substitute
        // channel, so the image can still be read and EndGet is still owed.
        EXPECT_EQ(k.client->client->BeginGet(k.client->session.handle, id, 1, 0, &props, &fileName,
                                             &size, &io),
                  k.status)
            << k.what;
        EXPECT_EQ(ZepChannelOf(k.sent, fileName), k.channel) << k.what << ": " << fileName;
        // The substitute pipe is read to its end before EndGet and must give the 1000 bytes
        // stored. Rows on the block channel skip the reading and end at once, which EndGet also
        // accepts.
        if (k.channel == ZepChannel::kPipe) {
            DWORD received = 0;
            EXPECT_EQ(ReceiveAll(fileName, &received).size(), 1000u) << k.what;
            EXPECT_EQ(received, 0u) << k.what;
        }
        EXPECT_EQ(k.client->client->EndGet(&io, 0), 0) << k.what;
    }
    // The path refused on TCP must not have been created on the way.
    EXPECT_FALSE(std::filesystem::exists(Path("tcp.img")));
}

TEST_P(DocProcedures, PropertiesOnlyNeedsEndGetButNoRead) {
    DocClient c = Pipe();
    std::string id = Store(c, Pattern(5000));
    std::string fileName;
    ZepBuffer props;
    // Starts at -1, so that the 0 expected below shows the call wrote it.
    LONG size = -1;
    NdrContextHandle io{};
    // The 0x100 bit added to mode 1 leaves the image out: the properties arrive and the size is 0,
    // although 5000 bytes are stored.
    ASSERT_EQ(c.client->BeginGet(c.session.handle, id, 0x101, 0, &props, &fileName, &size, &io), 0);
    EXPECT_NE(props.Text().find("Letter"), std::string::npos);
    EXPECT_EQ(size, 0);
    // A second transfer waits for the first to end.
    std::string other;
    NdrContextHandle io2{};
    // The session has one transfer at a time, and a get without image data counts as one until its
    // EndGet.
    EXPECT_EQ(c.client->BeginGet(c.session.handle, id, 1, 0, nullptr, &other, &size, &io2),
              TQ_ERROR_CLIENT_ENDED);
    EXPECT_EQ(c.client->EndGet(&io, 0), 0);
}

TEST_P(DocProcedures, KeptOpenDocumentsCloseOnceAndDisconnectSaysSo) {
    DocClient c = Pipe();
    std::string id = Store(c, Pattern(100));
    // With commit 0 EndGet closes the document itself, so the first CloseDocument is already
    // refused. With commit 1 the document stays open for one close, and the second is refused.
    for (SHORT commit : {0, 1}) {
        std::string fileName = "ForceRPC";
        LONG size = 0;
        NdrContextHandle io{};
        ASSERT_EQ(c.client->BeginGet(c.session.handle, id, 1, 0, nullptr, &fileName, &size, &io),
                  0);
        ASSERT_EQ(c.client->EndGet(&io, commit), 0);
        EXPECT_EQ(c.client->CloseDocument(c.session.handle, id, 1),
                  commit ? 0 : HSM_ERROR_NOT_OWNER);
        EXPECT_EQ(c.client->CloseDocument(c.session.handle, id, 1), HSM_ERROR_NOT_OWNER);
    }
    std::string fileName = "ForceRPC";
    LONG size = 0;
    NdrContextHandle io{};
    // Kept open on purpose with no close after it, so that Disconnect has an open document to
    // report.
    ASSERT_EQ(c.client->BeginGet(c.session.handle, id, 1, 0, nullptr, &fileName, &size, &io), 0);
    ASSERT_EQ(c.client->EndGet(&io, 1), 0);
    EXPECT_EQ(c.client->Disconnect(&c.session.handle), TQ_ERROR_CLIENT_ENDED);
}

TEST_P(DocProcedures, ASecondWriterIsRefusedAtOnce) {
    DocClient a = Pipe();
    DocClient b = Pipe();
    std::string id = Store(a, Pattern(100));
    std::string fileName = "ForceRPC";
    LONG size = 0;
    NdrContextHandle io{};
    // Opened for writing and kept: its writer flag stays.
    ASSERT_EQ(a.client->BeginGet(a.session.handle, id, 2, 0, nullptr, &fileName, &size, &io), 0);
    ASSERT_EQ(a.client->EndGet(&io, 1), 0);
    fileName = "ForceRPC";
    NdrContextHandle other{};
    // Refused in BeginGet itself, without waiting for the holder, so no transfer is left to end on
    // this connection.
    EXPECT_EQ(b.client->BeginGet(b.session.handle, id, 2, 0, nullptr, &fileName, &size, &other),
              HSM_ERROR_ALREADY_WRITING);
    // Readers still read.
    EXPECT_EQ(Fetch(b, id), Pattern(100));
    // A change by its holder: new properties and data, committed.
    ZepBuffer props = ZepBuffer::OfText("documentName\rRevised");
    ZepBuffer thumb;
    fileName = "ForceRPC";
    ASSERT_EQ(a.client->BeginSave(a.session.handle, id, 1, 1, &props, &thumb, &fileName, &io), 0);
    // 700 bytes replace the 100 stored before. The fetch after the commit must give the new length
    // and content, with nothing left of the old image.
    ASSERT_EQ(a.client->WriteBlock(io, std::vector<uint8_t>(700, 'x')), 0);
    ASSERT_EQ(a.client->EndSave(&io, 1), 0);
    EXPECT_EQ(Fetch(b, id), std::string(700, 'x'));
    ZepBuffer text;
    ASSERT_EQ(b.client->GetProperties(b.session.handle, id, 0, &text), 0);
    EXPECT_NE(text.Text().find("Revised"), std::string::npos);
    EXPECT_EQ(a.client->CloseDocument(a.session.handle, id, 2), 0);
    // Another connection may not change a document it does not hold.
    fileName = "ForceRPC";
    // The writer flag is free again after the close above, yet the save is refused: this
    // connection has to hold the document first, not merely find it unheld.
    EXPECT_EQ(b.client->BeginSave(b.session.handle, id, 1, 1, &props, &thumb, &fileName, &io),
              HSM_ERROR_NOT_OWNER);
}

TEST_P(DocProcedures, PropertiesAndThumbnailComeInOneCall) {
    DocClient c = Pipe();
    const std::string thumbnail = Pattern(3000, 7);
    std::string id = Store(c, Pattern(10), ZepAsk::kBlocks, thumbnail);
    ZepBuffer text;
    ASSERT_EQ(c.client->GetProperties(c.session.handle, id, 0, &text), 0);
    // Header row, CR, value row, and the NUL the length counts.
    EXPECT_EQ(text.bytes.back(), '\0');
    std::string t = text.Text();
    ASSERT_NE(t.find('\r'), std::string::npos);
    EXPECT_EQ(t.find('\n'), std::string::npos);
    EXPECT_NE(t.find("documentName"), std::string::npos);
    ZepBuffer thumb;
    ASSERT_EQ(c.client->GetThumbnail(c.session.handle, id, 0, &thumb), 0);
    EXPECT_TRUE(thumb.bytes == thumbnail);
    // Two kinds of unknown document: text that is no id at all fails as a bad id, while a
    // well-formed id that was not stored gets as far as the lookup and fails as not stored.
    EXPECT_EQ(c.client->GetProperties(c.session.handle, "not-an-id", 0, &text),
              TQ_ERROR_BAD_DOCUMENT_ID);
    EXPECT_EQ(
        c.client->GetThumbnail(c.session.handle, "5a5b5c5d-0000-0000-0000-000000000001", 0, &thumb),
        HSM_ERROR_NOT_STORED);
    EXPECT_EQ(c.client->GetProperties(c.session.handle, id, 9, &text), 0) << "online: any mode";
}

TEST_P(DocProcedures, SaveRefusals) {
    DocClient c = Pipe();
    std::string id;
    ASSERT_EQ(c.client->NewDocumentId(c.session.handle, &id), 0);
    std::string second;
    ASSERT_EQ(c.client->NewDocumentId(c.session.handle, &second), 0);
    // The text form of an id: 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_NE(id, second);
    ZepBuffer props = ZepBuffer::OfText(NewDocumentText("Letter"));
    ZepBuffer thumb;
    std::string fileName;
    NdrContextHandle io{};
    // A new document needs data and properties.
    EXPECT_EQ(c.client->BeginSave(c.session.handle, id, 3, 0, &props, &thumb, &fileName, &io),
              TQ_ERROR_INVALID_ARGUMENT);
    ZepBuffer none;
    EXPECT_EQ(c.client->BeginSave(c.session.handle, id, 3, 1, &none, &thumb, &fileName, &io),
              TQ_ERROR_INVALID_ARGUMENT);
    // A save pipe nobody connects to ends at EndSave with 12328 and stores
    // nothing.
    fileName = "ForcePipe";
    // BeginSave succeeds because the pipe is merely offered at this point; that no data came shows
    // at EndSave, even though it asks for a commit.
    ASSERT_EQ(c.client->BeginSave(c.session.handle, id, 3, 1, &props, &thumb, &fileName, &io), 0);
    EXPECT_EQ(ZepChannelOf("ForcePipe", fileName), ZepChannel::kPipe);
    EXPECT_EQ(c.client->EndSave(&io, 1), TQ_ERROR_PIPE_NO_DATA);
    ZepBuffer text;
    EXPECT_EQ(c.client->GetProperties(c.session.handle, id, 0, &text), HSM_ERROR_NOT_STORED);
    // The id is still free for a save that completes; a second is refused.
    std::string stored = Store(c, "abc");
    fileName = "ForceRPC";
    // Refused before any data is sent, so a client need not transfer an image to learn that the id
    // is taken.
    EXPECT_EQ(c.client->BeginSave(c.session.handle, stored, 3, 1, &props, &thumb, &fileName, &io),
              HSM_ERROR_ALREADY_STORED);
}

TEST_P(DocProcedures, AFullDriveFailsTheWriteAndCommitsNothing) {
    DocClient c = Pipe();
    std::string id;
    ASSERT_EQ(c.client->NewDocumentId(c.session.handle, &id), 0);
    // The quota's key is the platform's own, outside the service's.
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessard\\Platform\\DriveQuota", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // 65536 bytes: one block of 60000 is below the limit, two make 120000 and exceed it.
    DWORD quota = 64 * 1024;
    ASSERT_EQ(RegSetValueExA(key, "E:", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&quota),
                             sizeof quota),
              ERROR_SUCCESS);
    ZepBuffer props = ZepBuffer::OfText(NewDocumentText("Big"));
    ZepBuffer thumb;
    std::string fileName = "ForceRPC";
    NdrContextHandle io{};
    ASSERT_EQ(c.client->BeginSave(c.session.handle, id, 3, 1, &props, &thumb, &fileName, &io), 0);
    LONG status = 0;
    // Stops at the first failure and sends at most four blocks. The test asks that the full drive
    // shows within them, not at which one.
    for (int i = 0; i < 4 && status == 0; ++i)
        status = c.client->WriteBlock(io, std::vector<uint8_t>(60000, 'q'));
    EXPECT_EQ(status, TQ_ERROR_SERVER_DISK_FULL);
    // A commit is asked for after the failed write and must be refused, or a truncated image would
    // be stored.
    EXPECT_NE(c.client->EndSave(&io, 1), 0);
    RegDeleteValueA(key, "E:");
    RegCloseKey(key);
    ZepBuffer text;
    EXPECT_EQ(c.client->GetProperties(c.session.handle, id, 0, &text), HSM_ERROR_NOT_STORED);
}

TEST_P(DocProcedures, ADeletedDocumentIsGone) {
    DocClient c = Pipe();
    std::string id = Store(c, Pattern(10));
    EXPECT_EQ(c.client->DeleteDocument(c.session.handle, id), 0);
    ZepBuffer text;
    // A deleted id has an answer of its own, different from HSM_ERROR_NOT_STORED for an id without
    // a document, and a second delete gets the same one.
    EXPECT_EQ(c.client->GetProperties(c.session.handle, id, 0, &text), HSM_ERROR_OCCUPANT_DELETED);
    EXPECT_EQ(c.client->DeleteDocument(c.session.handle, id), HSM_ERROR_OCCUPANT_DELETED);
    EXPECT_EQ(c.client->DeleteDocument(c.session.handle, "0"), TQ_ERROR_BAD_DOCUMENT_ID);
}

}  // namespace

namespace {

// tessctl in a process of its own: put over one channel, get over another,
// the bytes equal; then its properties, and the refusal of delete.
TEST_P(DocProcedures, TessctlPutsAndGetsOverEachChannel) {
    const std::string original = Path("scan.tif");
    const std::string bytes = Pattern(130000, 9);
    std::ofstream(original, std::ios::binary) << bytes;
    // Each channel is used once to put and once to get, and the two differ within a pair, so an
    // image has to survive a change of channel.
    const std::pair<const char*, const char*> pairs[] = {
        {"path", "pipe"}, {"pipe", "rpc"}, {"rpc", "path"}};
    for (auto [put, get] : pairs) {
        ProgramResult p = RunProgram("tessctl", {"--channel", put, "put", original, "Scan"});
        ASSERT_EQ(p.exitCode, 0) << p.err;
        // tessctl prints the new id on its first line. The length check below stops the test
        // before other output is used as an id.
        std::string id = p.out.substr(0, p.out.find('\n'));
        ASSERT_EQ(id.size(), 36u) << p.out;
        const std::string copy = Path(std::string("copy-") + get);
        ProgramResult g = RunProgram("tessctl", {"--channel", get, "get", id, copy});
        ASSERT_EQ(g.exitCode, 0) << g.err;
        EXPECT_TRUE(Slurp(copy) == bytes) << put << " / " << get;
        ProgramResult props = RunProgram("tessctl", {"props", id});
        EXPECT_NE(props.out.find("Scan"), std::string::npos) << props.out;
    }
    // The program must pass a refusal on in two ways: a non-zero exit code, and the status number
    // in its error text.
    ProgramResult d = RunProgram("tessctl", {"delete", "0"});
    EXPECT_NE(d.exitCode, 0);
    EXPECT_NE(d.err.find("12318"), std::string::npos) << d.err;
}

// A TEST_P body does not run until its suite is instantiated with parameters. This one line serves
// the tests in both namespace blocks above.
ZEP_ON_BOTH_BACKENDS(DocProcedures);

}  // namespace
