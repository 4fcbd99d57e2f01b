// CProp: the properties of one document, folder, queue or queue entry, as
// the server moves them between clients, property files and the database.
// The record converts itself to and from property-table text (header row of
// property names, one value row, each value in its property's text form),
// reads and writes that text as a property file, and merges another record
// into itself. One thread at a time per record.
#pragma once

#include "platform/nttypes.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/qestatus.h"
#include "tqmisc/secdesc.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/uuid.h"

class CQString;
class CQueryTable;

// ToTable modes.
constexpr int PROP_TABLE_BOTH = 0;    // header row, CR, value row
constexpr int PROP_TABLE_HEADER = 1;  // header row only
constexpr int PROP_TABLE_VALUES = 2;  // value row only

// Widths of the fixed texts, terminating zero included.
constexpr DWORD PROP_NAME_SIZE = 33;
constexpr DWORD PROP_ACCOUNT_SIZE = 33;
constexpr DWORD PROP_TEMPLATE_SIZE = 17;
constexpr DWORD PROP_USER_SIZE = 25;
constexpr DWORD PROP_DESCRIPTION_SIZE = 41;
constexpr DWORD PROP_FORMAT_SIZE = 33;

class CProp {
  public:
    // The fixed columns, kept together so they copy as one block.
    struct Fixed {
        Uuid uniqueID;
        Uuid parent;
        SHORT classID;
        FILETIME dateCreated;
        FILETIME dateMostRecentUpdate;
        FILETIME expirationDate;
        DWORD size;
        DWORD pageCount;
        Uuid familyID;
        Uuid resolutionID;
        SHORT targetClass;
        DWORD deleteInProgress;
        DWORD version;
        char documentName[PROP_NAME_SIZE];
        char account[PROP_ACCOUNT_SIZE];
        char templateName[PROP_TEMPLATE_SIZE];
        char createdBy[PROP_USER_SIZE];
        char mostRecentUpdateBy[PROP_USER_SIZE];
        char description[PROP_DESCRIPTION_SIZE];
        char format[PROP_FORMAT_SIZE];
    };

    CProp();
    ~CProp();
    CProp(const CProp& other);
    // Clears, then copies every field; heap texts and descriptors are
    // duplicated. A copy that runs out of memory leaves the record empty.
    CProp& operator=(const CProp& other);
    // The same with the status: 0 or 12289.
    DWORD CopyFrom(const CProp& other);

    void Clear();

    // Loads from property-table text. Unless keep, the record is cleared
    // first; a missing column leaves its field. With security, descriptor
    // cells replace the descriptors. 0, 12289, 13313 for text that is no
    // table of one value row or holds an unreadable value, or a descriptor's
    // status.
    DWORD FromTable(const char* text, BOOL keep, BOOL withSecurity);
    // Appends the record as property-table text in the mode; each header
    // name gets the prefix when one is given. No row end after the value
    // row. 0, 12289, or 13313 when a value holds TAB, CR or LF (which would
    // split the table for its reader; nothing is appended).
    DWORD ToTable(CQString& text, int mode, const char* prefix) const;

    // Property files: exactly the ToTable text, no row end and no zero.
    DWORD ReadFromHandle(HANDLE file, DWORD count);
    DWORD ReadFile(const char* path);
    DWORD WriteToHandle(HANDLE file, DWORD* written, int mode, const char* prefix) const;
    DWORD WriteFile(const char* path, DWORD* written, int mode, const char* prefix) const;

    // Merges every field of `other` that differs into this record and adds
    // each changed column to `changes` (a value table; empty when nothing
    // changed). 0, 12318 when both ids are set and differ, 12289.
    DWORD Merge(const CProp& other, CQueryTable& changes);

    // The database operations, through the query engine (qeConnect first).
    // Load: the document row of the id with its dependent rows and both
    // descriptors; 12566 when there is none. Store: the whole record as a
    // new row (insert) or over the row of its uniqueID. Update: Merge, then
    // the whole record with insert, else only the changed columns (nothing
    // at all when none changed). 0 or a status.
    DWORD Load(const Uuid& uniqueID);
    DWORD Store(BOOL insert);
    DWORD Update(const CProp* other, BOOL insert);

    // 1 when every field is equal: dates within HSMFileTimeResolution, texts
    // with case, heap texts both missing or both the same, descriptors by
    // their contents.
    BOOL Compare(const CProp& other) const;

    // Setters: 0; 12292 for a text longer than its field (the field keeps
    // its text); 12289 when a heap text cannot be copied. A null heap text
    // leaves none.
    DWORD SetUniqueID(const Uuid& id);
    DWORD SetParent(const Uuid& id);
    DWORD SetFamilyID(const Uuid& id);
    DWORD SetResolutionID(const Uuid& id);
    DWORD SetClass(SHORT value);
    DWORD SetTargetClass(SHORT value);
    DWORD SetDateCreated(DWORD low, DWORD high);
    DWORD SetDateMostRecentUpdate(DWORD low, DWORD high);
    DWORD SetExpirationDate(DWORD low, DWORD high);
    DWORD SetSize(DWORD value);
    DWORD SetPageCount(DWORD value);
    DWORD SetDeleteInProgress(DWORD value);
    DWORD SetVersion(DWORD value);
    DWORD SetDocumentName(const char* text);
    DWORD SetAccount(const char* text);
    DWORD SetTemplate(const char* text);
    DWORD SetCreatedBy(const char* text);
    DWORD SetMostRecentUpdateBy(const char* text);
    DWORD SetDescription(const char* text);
    DWORD SetFormat(const char* text);
    DWORD SetAllKw(const char* text);
    DWORD SetAllUser(const char* text);
    DWORD SetOriginalPath(const char* text);

    const Fixed& Fields() const { return f_; }
    const char* GetAccount() const { return f_.account; }
    const char* GetAllKw() const { return allKw_; }
    const char* GetAllUser() const { return allUser_; }
    const char* GetOriginalPath() const { return originalPath_; }
    CSecDesc& SecurityDescriptor() { return securityDescriptor_; }
    CSecDesc& ChildSecurityDesc() { return childSecurityDesc_; }
    const CSecDesc& SecurityDescriptor() const { return securityDescriptor_; }
    const CSecDesc& ChildSecurityDesc() const { return childSecurityDesc_; }

    // The value table of the whole record (the ToTable columns).
    DWORD BuildValues(CQueryTable& values) const;

  private:
    DWORD ReadTable(const CQueryTable& table, DWORD row, BOOL withSecurity, bool defaults);

    Fixed f_;
    char* allKw_;
    char* allUser_;
    char* originalPath_;
    CSecDesc securityDescriptor_;
    CSecDesc childSecurityDesc_;
};
