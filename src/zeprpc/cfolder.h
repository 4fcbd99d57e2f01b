// Folders, queues and queue entries: server document objects of their own
// class. Opening checks the class; folders and queues refuse a property
// record without a name or with the name of a sibling of the same class
// that is not being deleted. Everything else is CDoc's. Also the folder
// procedures of the client interface, which build and rearrange the folder
// tree through these objects.
#pragma once

#include <string>
#include <vector>

#include "platform/ndrtypes.h"
#include "tqmisc/tqstring.h"
#include "zeprpc/cdoc.h"

// TraceOptions bit of the folder procedures' traces.
constexpr DWORD ZEP_TRACE_FOLDERS = 0x4000;

// Folder procedure flags.
constexpr LONG ZEP_FOLDER_STOP_DELETE_COPY = 0x4;  // DeleteFolder, CopyDocsFolders
constexpr LONG ZEP_FOLDER_STOP_MOVE = 0x1;         // MoveDocsFolders

class CFolder : public CDoc {
  public:
    LONG Open(const Uuid& id, SHORT expectedClass, DWORD access) override;
    // The sibling name check, then CDoc's.
    LONG PutProperties(const CProp* record) override;

  protected:
    virtual SHORT OwnClass() const { return DOC_CLASS_FOLDER; }
};

class CQueue : public CFolder {
  protected:
    SHORT OwnClass() const override { return DOC_CLASS_QUEUE; }
};

class CQueueEntry : public CDoc {
  public:
    LONG Open(const Uuid& id, SHORT expectedClass, DWORD access) override;
};

// 0, 13319 for an empty name, 12292 for a name holding TAB, CR or LF, 13318
// when a sibling of the same class has the name, or the search's status.
LONG DocSiblingNameCheck(const CProp& record);

// Creates the object of the record's class with the security of its
// parent and stores the record in a new transaction: the first failure.
LONG DocCreateAndStore(Uuid* id, CProp& record);

// Hands a text to the client in stub-allocator memory, its length counting
// the terminating zero; false when memory runs out.
bool DocGiveText(const CQString& text, RpcBuffer* out);

// A client's id list split at TAB or LF, empty items skipped.
std::vector<std::string> DocSplitIdList(const char* list);

LONG ZepCreateFolder(void* handle, const char* parentId, const char* objectId,
                     const char* properties);
LONG ZepGetFolderRelationship(void* handle, const char* firstId, const char* secondId,
                              LONG* relationship);
LONG ZepDeleteFolder(void* handle, const char* idList, LONG flags);
LONG ZepMoveDocsFolders(void* handle, const char* idList, const char* destinationId, LONG flags);
// The new ids go back TAB-joined, also those made before a later failure.
LONG ZepCopyDocsFolders(void* handle, const char* idList, const char* destinationId,
                        RpcBuffer* newIds, LONG flags);
LONG ZepGetParentFolders(void* handle, const char* objectId, SHORT allLevels, LONG* count,
                         RpcBuffer* parents);
