// The storage engine of a document-procedure test, brought up in the server
// process in the storage start-up's order (the one object cache making
// migrants, the accounts with their compartment, the volume set "Primary"
// and its fixed-disk volume VOL001 on "E:\BVServer" mounted) and taken down
// again; plus the RPC server of InProcessServer on top, and a logged-on
// client session over the pipe or TCP.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hss/account.h"
#include "hss/mednt.h"
#include "hss/ocache.h"
#include "hss/volset.h"
#include "hss/volume_fixture.h"
#include "inprocess.h"
#include "platform/zepclient.h"
#include "platform/zepdocs.h"

class DocumentEngine {
  public:
    // Requires: the server installed (its home, registry and database).
    DocumentEngine();
    ~DocumentEngine();
    DocumentEngine(const DocumentEngine&) = delete;
    DocumentEngine& operator=(const DocumentEngine&) = delete;

    // The folder of E:\BVServer on this machine.
    const std::string& root() const { return root_; }
    OCache* cache() const { return cache_.get(); }

  private:
    class Directory;
    std::unique_ptr<Directory> directory_;
    std::unique_ptr<VolumeSet> set_;
    FakeDrive drive_;
    MediaNT* volume_ = nullptr;
    std::unique_ptr<OCache> cache_;
    std::string root_;
};

// A logged-on client.
struct DocClient {
    std::unique_ptr<ZepClient> client;
    ZepSession session;
};

// The server with its engine, for one test case.
class DocumentServerTest : public HomeTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    // A session over the pipe (protocol 1 declared) or TCP (3).
    DocClient Pipe();
    DocClient Tcp();
    // A new document of `bytes` stored over the channel; its id.
    std::string Store(DocClient& c, const std::string& bytes, ZepAsk ask = ZepAsk::kBlocks,
                      const std::string& thumbnail = "");
    // The image fetched over the channel.
    std::string Fetch(DocClient& c, const std::string& id, ZepAsk ask = ZepAsk::kBlocks,
                      ZepTransferResult* result = nullptr, LONG* status = nullptr);
    std::string Path(const std::string& name) const { return home_ / name; }

    InProcessServer server_;
    std::unique_ptr<DocumentEngine> engine_;
};

// The same on the backend of the parameter.
class DocumentServerBackendTest : public DocumentServerTest,
                                  public ::testing::WithParamInterface<Backend> {
  protected:
    void SetUp() override;
};

// Bytes that differ at every offset a block boundary could hide a fault at.
std::string Pattern(size_t size, unsigned seed = 1);
// The property text of a new document.
std::string NewDocumentText(const std::string& name);
