// The fixture of the folder, queue and tree suites: a server with its
// storage engine on the parameter's backend and one logged-on client, with
// the helpers their cases share (objects made through the client, children
// read in this process, rows made in bulk by SQL of the test's own).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "docengine.h"
#include "tqmisc/uuid.h"
#include "tqmisc/vmarray.h"
#include "zeprpc/cdoc.h"

// A fresh id as text.
std::string NewId();
// A property table of one row: id, parent, class and name, and more columns.
std::string Props(const std::string& id, const std::string& parent, int classID,
                  const std::string& name, const std::string& extraHeader = "",
                  const std::string& extraValues = "");
// The TAB-separated items of a text, empty ones skipped.
std::vector<std::string> Split(const std::string& text);
// A DACL granting Everyone the rights (hexadecimal), replacing the old one.
std::string EveryoneMay(const std::string& mask);
constexpr LONG kReplace = 0x20;

// Statements on a connection of the test's own to the server's database.
void RawSql(const std::string& sql);
// `count` rows made in one statement from the row of `model` (its parent,
// class, dates and all), each with an id and a name of its own and, for
// `orphans`, a resolution id that names no document.
void CopyRows(Backend backend, const std::string& model, unsigned count, bool orphans);

class Tree : public DocumentServerBackendTest {
  protected:
    void SetUp() override {
        DocumentServerBackendTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        c_ = Pipe();
    }
    // A new object of the class under the parent; its id.
    std::string Make(int classID, const std::string& parent, const std::string& name,
                     LONG expected = 0) {
        std::string id = NewId();
        LONG s = classID == DOC_CLASS_QUEUE
                     ? c_.client->CreateQueue(c_.session.handle, parent, id,
                                              Props(id, parent, classID, name))
                     : c_.client->CreateFolder(c_.session.handle, parent, id,
                                               Props(id, parent, classID, name));
        EXPECT_EQ(s, expected) << name;
        return id;
    }
    std::string Entry(const std::string& queue, const std::string& document, LONG expected = 0) {
        std::string id = NewId();
        EXPECT_EQ(c_.client->CreateQueueEntry(
                      c_.session.handle, queue, id,
                      Props(id, queue, DOC_CLASS_QUEUE_ENTRY, "", "\tresolutionID\ttargetClass",
                            "\t" + document + "\t2")),
                  expected);
        return id;
    }
    // The parent rows of an object.
    std::string Parents(DocClient& c, const std::string& id, SHORT all, LONG* count,
                        LONG expected = 0) {
        ZepBuffer rows;
        EXPECT_EQ(c.client->GetParentFolders(c.session.handle, id, all, count, &rows), expected);
        return rows.Text();
    }
    // A document of the bytes stored under the parent; its id.
    std::string StoreIn(const std::string& parent, const std::string& bytes) {
        static int n = 0;
        const std::string path = Path("in" + std::to_string(++n) + ".img");
        std::ofstream(path, std::ios::binary) << bytes;
        std::string id;
        ZepTransferResult result;
        EXPECT_EQ(ZepStoreFile(*c_.client, c_.session, path,
                               "documentName\tclass\tparent\rLetter\t1\t" + parent, "",
                               ZepAsk::kBlocks, &id, &result),
                  0);
        return id;
    }
    // The ids of an object's children, read in this process.
    static std::vector<std::string> Children(const std::string& text) {
        Uuid id;
        EXPECT_TRUE(TextToUuid(id, text.c_str()));
        CDoc* doc = nullptr;
        std::vector<std::string> ids;
        EXPECT_EQ(CDoc::OpenObject(&doc, id, 0, 0), 0) << text;
        if (!doc) return ids;
        UuidList list(DOC_CHILD_LIST_SIZE);
        EXPECT_EQ(doc->ListChildren(list, DOC_CHILD_LIST_SIZE), 0);
        for (LONG i = 0; i < static_cast<LONG>(list.GetCount()); ++i) {
            Uuid child;
            std::memcpy(child.bytes, list.At(i), sizeof child.bytes);
            char out[UUID_TEXT_LENGTH + 1];
            FormatUuid(child, out);
            ids.push_back(out);
        }
        delete doc;
        return ids;
    }
    // The object's own security text (owner, group, DACL and SACL lines).
    std::string Acl(const std::string& id) {
        ZepBuffer text;
        LONG entries = 0, sum = 0;
        EXPECT_EQ(c_.client->GetObjectAcl(c_.session.handle, id, 0x1 | 0xF0, &text, &entries, &sum),
                  0)
            << id;
        return text.Text();
    }
    LONG SetAcl(DocClient& c, const std::string& list, LONG flags, LONG change,
                const std::string& text) {
        return c.client->SetObjectAcls(c.session.handle, list, flags, change, 0,
                                       ZepBuffer::OfText(text));
    }
    DocClient c_;
};
