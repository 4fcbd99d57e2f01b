// The tree walks of the server document object that copy objects and change
// their security: CopyTo with CopyStreams, and SetAclText.
#include <cstring>
#include <memory>
#include <new>

#include "hss/migrant.h"
#include "hss/stream.h"
#include "platform/crt.h"
#include "platform/files.h"
#include "platform/security.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqmem.h"
#include "tqmisc/tqstats.h"
#include "zeprpc/cdoc.h"

namespace {

constexpr char MODULE[] = "doctree";
constexpr char kProperties[] = "BVK";
constexpr DWORD kRightSystemSecurity = 0x1000000;

// The two classes that SetAclText treats as holders of a second, child descriptor and of the wide
// 0xFF mask. Everything else gets the 0x1F mask and ends the walk.
bool IsContainerClass(SHORT c) {
    return c == DOC_CLASS_FOLDER || c == DOC_CLASS_QUEUE;
}

// What a copy must find online: the property stream alone for entries,
// folders, queues and class 5, the image with it for everything else.
DWORD CopyStreamsOf(SHORT classID) {
    switch (classID) {
        case 2:
        case 3:
        case 5:
        case 9:
            return DOC_STREAM_BVK;
        default:
            return DOC_STREAM_IMG | DOC_STREAM_BVK;
    }
}

// Copies of a parsed owner or group SID, freed with the holder.
struct SidCopy {
    // Null when the text named no owner or group. The destructor then frees nothing, and Changes
    // reads null as no change asked.
    PSID sid = nullptr;
    explicit SidCopy(PSID s) : sid(s) {}
    ~SidCopy() {
        if (sid) TQdelete(sid);
    }
    // A copied holder would free the same SID twice, so copying is disabled.
    SidCopy(const SidCopy&) = delete;
    SidCopy& operator=(const SidCopy&) = delete;
};

// Whether a named SID changes the descriptor's owner or group.
bool Changes(PSID named, PSID current) {
    // With no name given the answer is false whatever the object has. With a name and no current
    // SID it is true, because setting a first owner is a change too.
    return named && (!current || !SidEquals(named, current));
}

// Copies the id out of the list's storage. There is no range test here, so the caller keeps i
// below GetCount.
Uuid At(const UuidList& list, LONG i) {
    Uuid id;
    std::memcpy(id.bytes, list.At(i), sizeof id.bytes);
    return id;
}

}  // namespace

// Copies this object under newParent, then walks down by calling itself on the children. A nil
// *newId is replaced by a fresh id, and that id becomes the parent of the next level. The object's
// own copy is committed and its locks given back before the children are visited, because each
// child's CopyTo opens and locks the new parent by id again. A failure further down therefore
// returns with the copies committed so far still stored.
LONG CDoc::CopyTo(const Uuid& newParent, Uuid* newId, DWORD flags, HANDLE abortEvent,
                  const std::atomic<LONG>* aborted, BOOL firstLevel) {
    if (!migrant_) return TQ_ERROR_NO_DOCUMENT;
    if (LONG s = GetAvailability(1, abortEvent, CopyStreamsOf(GetClass()))) return s;
    if (LONG s = BeginTransaction(DOC_TRANSACTION_READ)) return s;
    CDoc* parentDoc = nullptr;
    CDoc* copy = nullptr;
    // Common exit for the part that works on this object. The order matters: the copy goes first,
    // while its parent is still locked, then the source's read transaction, then the parent.
    // Setting nesting_ to 1 makes the single EndTransaction count as the outermost one. The
    // pointers are cleared so that nothing later can delete them again.
    auto done = [&](LONG result) {
        delete copy;  // aborts its new transaction when still open
        if (transactionType_ != DOC_TRANSACTION_NONE) {
            nesting_ = 1;
            EndTransaction(FALSE);
        }
        delete parentDoc;  // releases its writer flag
        copy = parentDoc = nullptr;
        return result;
    };
    DWORD granted = 0;
    LONG status = AccessCheck(DOC_RIGHT_READ, nullptr, &granted);
    if (status != 0) return done(status);
    // A nil newParent has no object to open, so the add-child right and the writer lock are
    // skipped, but PlaceCheck still runs.
    if (!newParent.IsNil() &&
        ((status = OpenObject(&parentDoc, newParent, 0, DOC_RIGHT_ADD_CHILD)) != 0 ||
         (status = parentDoc->Lock(TRUE)) != 0))
        return done(status);
    if ((status = PlaceCheck(newParent)) != 0) return done(status);
    // The last look at the flag before something is created. From here the object is copied to its
    // end, and the next child's CopyTo sees the flag instead.
    if (aborted && aborted->load()) return done(TQ_STATUS_RECONNECTED);
    if (newId->IsNil() && !UuidCreate(*newId)) return done(TQ_ERROR_SECURITY_FAILURE);
    CProp record;
    {
        // The property sheet is shared through the migrant, so it is copied under the migrant's
        // section. The record is private afterwards and can be edited without it.
        CriticalSectionGuard hold(migrant_->LockSection());
        if (record.CopyFrom(GetPropSheet()) != 0) return done(TQ_ERROR_NO_MEMORY);
    }
    // Everything but the id and the parent is taken over from the source. CopyStreams later writes
    // this same record as the copy's property stream.
    if (record.SetUniqueID(*newId) != 0 || record.SetParent(newParent) != 0)
        return done(TQ_ERROR_NO_MEMORY);
    if ((status = CreateObject(&copy, newId, &record, TRUE)) != 0) return done(status);
    if ((status = copy->BeginTransaction(DOC_TRANSACTION_NEW)) != 0) return done(status);
    SessionStatistics.TotDocs++;
    if ((status = CopyStreams(copy, record)) != 0) return done(status);
    if ((status = copy->EndTransaction(TRUE)) != 0) return done(status);
    // The source was merely read, so its result is not looked at. The done call that follows frees
    // the copy and the parent, which the recursion needs.
    EndTransaction(TRUE);
    done(0);

    // Without DOC_COPY_BELOW the walk goes one level down and takes class 1 alone. For example, a
    // folder holding one class 1 and one class 2 child gets a copy of the first, and that child's
    // own call, with firstLevel FALSE, returns here without listing its children.
    if (!firstLevel && !(flags & DOC_COPY_BELOW)) return 0;
    std::unique_ptr<UuidList> children(new (std::nothrow) UuidList(DOC_CHILD_LIST_SIZE));
    if (!children) return TQ_ERROR_NO_MEMORY;
    if ((status = ListChildren(*children, DOC_CHILD_LIST_SIZE)) != 0) return status;
    const LONG count = static_cast<LONG>(children->GetCount());
    // A full list cannot be told from one that was cut short, so a count equal to
    // DOC_CHILD_LIST_SIZE is refused as well.
    if (count >= DOC_CHILD_LIST_SIZE) return TQ_ERROR_TOO_MANY_CHILDREN;
    for (LONG i = 0; i < count; ++i) {
        CDoc* child = nullptr;
        // Opened with no right asked, since the child's own CopyTo checks the read right.
        if ((status = OpenObject(&child, At(*children, i), 0, 0)) != 0) return status;
        if ((flags & DOC_COPY_BELOW) || child->GetClass() == 1) {
            Uuid childCopy = Uuid::Nil();
            status = child->CopyTo(*newId, &childCopy, flags, abortEvent, aborted, FALSE);
        }
        delete child;
        if (status != 0) return status;
    }
    return 0;
}

// Copies the streams one by one into the target, which must already be in its new transaction. The
// target's writer lock is held over the loop. The loop leaves by break or by status, never by
// return, so the unlock below it is reached on either outcome.
LONG CDoc::CopyStreams(CDoc* target, const CProp& record) {
    if (!migrant_ || !target || !target->migrant_) return TQ_ERROR_NO_DOCUMENT;
    if (LONG s = target->Lock(TRUE)) return s;
    WORD count = 0;
    LONG status = migrant_->FindAll(FALSE, &count, 0);
    // A data folder without files of the document finds none.
    if (status == ERROR_FILE_NOT_FOUND || (status == 0 && count == 0))
        status = HSM_ERROR_STREAM_NOT_FOUND;
    // The first failure stops the loop and is the status returned. If the source stream itself
    // cannot be opened, there is nothing to close yet and the break skips the close.
    for (WORD i = 0; status == 0 && i < count; ++i) {
        char name[STREAM_NAME_BYTES] = {};
        if ((status = migrant_->GetStreamName(i, name, 0)) != 0) break;
        FILETIME times{};
        std::string from;
        if ((status = migrant_->OpenStream(name, STREAM_MODE_READ, &times, &from, 0)) != 0) break;
        if (_stricmp(name, kProperties) == 0) {
            // The record is the new object's properties: its id and parent
            // are the copy's own.
            status = target->PutProperties(&record);
        } else {
            FILETIME targetTimes{};
            std::string to;
            status = target->migrant_->OpenStream(name, STREAM_MODE_CREATE, &targetTimes, &to, 0);
            if (status == 0) {
                // FALSE lets the copy overwrite, as the create-mode open before it may already
                // have made the file.
                if (!CopyFileA(from.c_str(), to.c_str(), FALSE)) {
                    ErrorRecord* error = ErrorThreadRecord();
                    ErrorSet(error, static_cast<LONG>(GetLastError()), "NT Error", MODULE,
                             __LINE__);
                    ErrorReport(error, ERR_ALL, 0);
                    status = HSM_ERROR_WIN32;
                }
                // Closed after a failed copy too, so the open is balanced. The close result counts
                // only when nothing failed earlier.
                LONG closed =
                    target->migrant_->CloseStream(name, STREAM_MODE_CREATE, &targetTimes, 0);
                if (status == 0) status = closed;
            }
        }
        LONG closed = migrant_->CloseStream(name, STREAM_MODE_READ, &times, 0);
        if (status == 0) status = closed;
    }
    target->Lock(FALSE);
    return status;
}

// Applies the parsed security to this object when the flags select it, then goes down the tree.
// The writer lock taken here is kept until the whole subtree is done, and done gives it back on
// each path after the lock. Rights are checked per object, so a refusal deep in the tree leaves
// the objects above it changed.
LONG CDoc::SetAclText(const CSecInfo& own, const CSecInfo& children, DWORD flags,
                      DWORD objectChange, DWORD childrenChange, HANDLE token,
                      const std::atomic<LONG>* aborted, BOOL firstLevel) {
    if (!migrant_) return TQ_ERROR_NO_DOCUMENT;
    if (LONG s = Lock(TRUE)) return s;
    auto done = [&](LONG result) {
        if (transactionType_ != DOC_TRANSACTION_NONE) {
            nesting_ = 1;
            EndTransaction(FALSE);
        }
        Lock(FALSE);
        return result;
    };
    const bool container = IsContainerClass(GetClass());
    const DWORD width = container ? 0xFF : 0x1F;
    // The named object follows DOC_ACL_NAMED. Those below it follow the flag for their kind, so a
    // folder and a document under the same parent can be treated differently.
    const bool changed =
        firstLevel
            ? (flags & DOC_ACL_NAMED) != 0
            : (flags & (container ? DOC_ACL_CONTAINERS_BELOW : DOC_ACL_DOCUMENTS_BELOW)) != 0;
    LONG status = 0;
    if (changed) {
        const DWORD filter = MapAccessMask(width, TRUE);
        DWORD rights = 0;
        {
            // Naming the owner or group the object has already takes
            // nothing; any other owner or group takes ownership.
            SidCopy owner(own.CopyOwnerSid()), group(own.CopyGroupSid());
            // The owner and group pointers read below point into the descriptor itself, so the
            // comparison has to finish before the section is left.
            CriticalSectionGuard hold(migrant_->LockSection());
            PSECURITY_DESCRIPTOR sd = GetPropSheet().SecurityDescriptor().GetDescriptor();
            PSID currentOwner = nullptr, currentGroup = nullptr;
            BOOL defaulted = FALSE;
            if (sd) {
                GetSecurityDescriptorOwner(sd, &currentOwner, &defaulted);
                GetSecurityDescriptorGroup(sd, &currentGroup, &defaulted);
            }
            if (Changes(owner.sid, currentOwner) || Changes(group.sid, currentGroup) ||
                children.HasOwner() || children.HasGroup())
                rights |= DOC_RIGHT_TAKE_OWNERSHIP;
        }
        if (own.HasDacl() || children.HasDacl() || (objectChange & 0x1F) || (childrenChange & 0x1F))
            rights |= DOC_RIGHT_CHANGE_PERMISSIONS;
        if (own.HasSacl() || children.HasSacl()) rights |= kRightSystemSecurity;
        DWORD granted = 0;
        // Naming just the present owner leaves rights at 0, and then no access check is made.
        if (rights != 0 && (status = AccessCheck(rights, token, &granted)) != 0)
            return done(status);
        if (aborted && aborted->load()) return done(TQ_STATUS_RECONNECTED);
        if ((status = BeginTransaction(DOC_TRANSACTION_MODIFY)) != 0) return done(status);
        // The new descriptors are built in a private copy. If either SetFromInfo fails, the
        // object's own property sheet has not been touched and done drops the transaction.
        CProp record;
        {
            CriticalSectionGuard hold(migrant_->LockSection());
            if (record.CopyFrom(GetPropSheet()) != 0) return done(TQ_ERROR_NO_MEMORY);
        }
        status = static_cast<LONG>(
            record.SecurityDescriptor().SetFromInfo(own, objectChange, filter, token));
        if (status == 0 && container)
            status = static_cast<LONG>(
                record.ChildSecurityDesc().SetFromInfo(children, childrenChange, filter, token));
        if (status == 0) status = PutProperties(&record);
        if (status == 0) status = EndTransaction(TRUE);
        if (status != 0) return done(status);
    }
    // With DOC_ACL_DOCUMENTS_BELOW alone, the named folder lists its children and its documents
    // change. A subfolder is visited too, but is not changed and stops here, because firstLevel is
    // FALSE for it.
    if (!container ||
        !((flags & DOC_ACL_CONTAINERS_BELOW) || (firstLevel && (flags & DOC_ACL_DOCUMENTS_BELOW))))
        return done(0);
    std::unique_ptr<UuidList> list(new (std::nothrow) UuidList(DOC_CHILD_LIST_SIZE));
    if (!list) return done(TQ_ERROR_NO_MEMORY);
    if ((status = ListChildren(*list, DOC_CHILD_LIST_SIZE)) != 0) return done(status);
    const LONG count = static_cast<LONG>(list->GetCount());
    // The same limit as in CopyTo: a full list may be incomplete. The object's own change is
    // already committed by then.
    if (count >= DOC_CHILD_LIST_SIZE) return done(TQ_ERROR_TOO_MANY_CHILDREN);
    for (LONG i = 0; i < count; ++i) {
        CDoc* child = nullptr;
        status = OpenObject(&child, At(*list, i), 0, 0);
        if (status == 0)
            status = child->SetAclText(own, children, flags, objectChange, childrenChange, token,
                                       aborted, FALSE);
        delete child;
        if (status != 0) return done(status);
    }
    return done(0);
}
