// `CDoc`: the server document object the client procedures work through. It
// wraps the `Migrant` of one stored object (a document, folder, queue or
// queue entry: rows of the one document table told apart by their class)
// taken from the object cache, and adds opening by id with a class and
// access check, creating with inherited security, the object's counted
// writer flag, client transactions with nesting, the property record as
// text, the image and thumbnail streams, the availability check, access
// checks, the security text, the relationship of two objects in the folder
// tree, the list of children and the delete of an object with everything
// below it. One call at a time uses an object (the caller's callLock); it
// has no lock of its own. Objects of different connections naming one id
// share its migrant and exclude each other through the writer flag and the
// migrant's transactions.
#pragma once

#include <atomic>
#include <string>

#include "hss/migrant.h"
#include "platform/nttypes.h"
#include "platform/rpc.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/uuid.h"
#include "tqmisc/vmarray.h"
#include "tqqe/cprop.h"

// Class codes of the document table's objects; any other is a document.
constexpr SHORT DOC_CLASS_QUEUE_ENTRY = 2;
constexpr SHORT DOC_CLASS_FOLDER = 3;
constexpr SHORT DOC_CLASS_QUEUE = 9;

// Object access rights (server bits).
constexpr DWORD DOC_RIGHT_READ = 0x1;
constexpr DWORD DOC_RIGHT_WRITE = 0x2;
constexpr DWORD DOC_RIGHT_DELETE = 0x4;
constexpr DWORD DOC_RIGHT_CHANGE_PERMISSIONS = 0x8;
constexpr DWORD DOC_RIGHT_TAKE_OWNERSHIP = 0x10;
constexpr DWORD DOC_RIGHT_LIST = 0x20;
constexpr DWORD DOC_RIGHT_ADD_CHILD = 0x40;
constexpr DWORD DOC_RIGHT_REMOVE_CHILD = 0x80;

// Client transaction types (the migrant's intents 1 to 4).
constexpr DWORD DOC_TRANSACTION_NONE = 0;
constexpr DWORD DOC_TRANSACTION_NEW = 1;
constexpr DWORD DOC_TRANSACTION_READ = 2;
constexpr DWORD DOC_TRANSACTION_MODIFY = 3;
constexpr DWORD DOC_TRANSACTION_DELETE = 4;

// Stream selection of GetAvailability.
constexpr DWORD DOC_STREAM_IMG = 0x1;
constexpr DWORD DOC_STREAM_BVK = 0x2;
constexpr DWORD DOC_STREAM_TNL = 0x4;
constexpr DWORD DOC_STREAM_OCR = 0x8;

// Delete flags.
constexpr DWORD DOC_DELETE_BELOW = 0x1;
constexpr DWORD DOC_DELETE_NO_CHECKS = 0x80000000u;

// CopyTo flags.
constexpr DWORD DOC_COPY_BELOW = 0x1;

// SetAclText flags: the folders and queues below, the named objects, the
// documents and entries below.
constexpr DWORD DOC_ACL_CONTAINERS_BELOW = 0x1;
constexpr DWORD DOC_ACL_NAMED = 0x2;
constexpr DWORD DOC_ACL_DOCUMENTS_BELOW = 0x4;

// Room of a child-id list.
constexpr LONG DOC_CHILD_LIST_SIZE = 16384;

// The wait of a client transaction for the document.
constexpr DWORD DOC_TRANSACTION_WAIT_MS = 30000;

// Relationships of GetRelationship.
enum DocRelationship : DWORD {
    DOC_UNRELATED = 0,
    DOC_SAME = 1,
    DOC_SIBLINGS = 2,
    DOC_BELOW = 3,  // the other object lies below this one
    DOC_ABOVE = 4,  // the other object lies above this one
    DOC_RELATIONSHIP_UNKNOWN = 5,
};

// A text or bytes going back to the client: stub-allocator memory.
struct DocBuffer {
    char* data = nullptr;
    LONG length = 0;
};

// Purges the queue entries that stand for a deleted object; the queue
// module installs it. Without one there are no entries to purge.
using DocPurgeEntries = LONG (*)(const Uuid& objectId);
void SetDocPurgeEntries(DocPurgeEntries purge);

// A procedure's error records name the document it works on by the first
// four bytes of its id, low byte first.
inline void SetWorkingObject(const Uuid& id) {
    ErrorSetObject(ErrorThreadRecord(), static_cast<DWORD>(id.bytes[0]) |
                                            static_cast<DWORD>(id.bytes[1]) << 8 |
                                            static_cast<DWORD>(id.bytes[2]) << 16 |
                                            static_cast<DWORD>(id.bytes[3]) << 24);
}

class CDoc {
  public:
    CDoc();
    virtual ~CDoc();
    CDoc(const CDoc&) = delete;
    CDoc& operator=(const CDoc&) = delete;

    // A new object of the class's type (CFolder, CQueue, CQueueEntry or a
    // plain document); null when memory runs out.
    static CDoc* NewByClass(SHORT classID);
    // Opens any object by id as its own type: 0 or a status (12555 when no
    // such object is stored), the out object null on failure.
    static LONG OpenObject(CDoc** out, const Uuid& id, SHORT expectedClass, DWORD access);
    // Makes and creates a new object of the record's class: 0 or a status.
    static LONG CreateObject(CDoc** out, Uuid* id, CProp* record, BOOL keepSecurity);
    static LONG CreateFromText(CDoc** out, Uuid* id, const char* text, BOOL keepSecurity);

    const Uuid* GetUniqueID() const;
    Uuid GetParent() const;
    SHORT GetClass() const;
    // Requires: open. The migrant's record (its document lock is taken for
    // each read the object makes of it).
    CProp& GetPropSheet() const;
    Migrant* GetMigrant() const { return migrant_; }
    LONG GetWriterCount() const { return writerCount_; }
    DWORD GetTransactionType() const { return transactionType_; }

    virtual LONG Open(const Uuid& id, SHORT expectedClass, DWORD access);
    virtual LONG Create(Uuid* id, CProp* record, BOOL keepSecurity);
    virtual LONG Close();
    virtual LONG Lock(BOOL take);
    // abortEvent: ends the wait of mode 1 (12543); may be null.
    virtual LONG GetAvailability(DWORD mode, HANDLE abortEvent, DWORD streams);
    virtual LONG BeginTransaction(DWORD type);
    virtual LONG EndTransaction(BOOL commit);
    virtual LONG PutProperties(const CProp* record);
    virtual LONG GetProperties(DocBuffer* out);
    // aborted: the caller's abort flag, or null.
    virtual LONG Delete(DWORD flags, const std::atomic<LONG>* aborted);
    virtual LONG ListChildren(UuidList& list, LONG maximum);
    // Gives the object another parent (nil: the root level); the old parent
    // must grant remove child and the new one add child, both held by their
    // writer flags for the time of the move.
    virtual LONG MoveTo(const Uuid& newParent, HANDLE abortEvent);
    // Copies the object under another parent (nil: the root level) as
    // newId (nil: a new id, given back), keeping its security. A copy
    // waiting for a recall ends at the abort event; a set abort flag ends
    // it before the new object is made. The named object (firstLevel)
    // brings its direct documents of class 1 along, DOC_COPY_BELOW the
    // whole tree below it.
    virtual LONG CopyTo(const Uuid& newParent, Uuid* newId, DWORD flags, HANDLE abortEvent,
                        const std::atomic<LONG>* aborted, BOOL firstLevel);
    // Copies every stream of this object's online copy onto the target
    // (open, in its new transaction); the property stream is the record,
    // written by the target's PutProperties.
    virtual LONG CopyStreams(CDoc* target, const CProp& record);
    // Changes the security of the object and, by flags, of what lies below
    // it (DOC_ACL_*), each object under its writer flag; the rights are
    // checked with the token on each object changed.
    virtual LONG SetAclText(const CSecInfo& own, const CSecInfo& children, DWORD flags,
                            DWORD objectChange, DWORD childrenChange, HANDLE token,
                            const std::atomic<LONG>* aborted, BOOL firstLevel);
    // token null: the impersonated RPC client.
    virtual LONG AccessCheck(DWORD desired, HANDLE token, DWORD* granted);
    virtual LONG GetAclText(char* text, DWORD size, DWORD flags, DWORD* entries, DWORD* sum);
    virtual LONG GetRelationship(const Uuid& other, DWORD* relationship);
    // Whether the object may go under newParent: 0, 12338 for itself,
    // 12339 for an object below it, 12292 when the relationship is unknown.
    LONG PlaceCheck(const Uuid& newParent);
    virtual LONG OpenImageStream(DWORD mode);
    virtual DWORD GetImageSize();
    virtual LONG OpenImageFile();
    virtual BOOL ReadImage(void* buffer, DWORD size, DWORD* read);
    virtual BOOL WriteImage(const void* buffer, DWORD size, DWORD* written);
    virtual LONG CloseImageStream();
    virtual LONG ForgetCopy();
    virtual LONG PutThumbnail(const void* data, DWORD size);
    virtual LONG GetThumbnail(DocBuffer* out);

    // The open image file (invalid when none), for the channels' copies.
    HANDLE ImageFile() const { return imageFile_; }
    DWORD ImageMode() const { return imageMode_; }

  private:
    Migrant* migrant_ = nullptr;
    LONG writerCount_ = 0;
    DWORD transactionType_ = DOC_TRANSACTION_NONE;
    FILETIME transactionRecord_{};
    LONG nesting_ = 0;
    DWORD imageMode_ = 0;
    std::string imagePath_;
    bool imagePathHeld_ = false;
    FILETIME imageRecord_{};
    HANDLE imageFile_ = INVALID_HANDLE_VALUE;
};

// Deletes an object (closing it); null is fine.
void DeleteDoc(CDoc* doc);

// The query engine's folder check: may the calling client open the folder
// with the right.
DWORD DocFolderCheck(const Uuid& folder, DWORD access);
