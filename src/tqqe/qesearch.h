// Searches: CSearchQuery runs one SELECT built from a criteria table and an
// output specification on one or two pooled connections and hands the rows
// back in binary form or as query-table text; qeRunSearch, qeSearchDocuments
// (the client interface's search, with its access rules) and qeSearchToArray
// stand around it. A search belongs to one thread.
#pragma once

#include "platform/nttypes.h"
#include "tqmisc/qestatus.h"
#include "tqmisc/tqstatus.h"
#include "tqmisc/uuid.h"
#include "tqmisc/vmarray.h"
#include "tqqe/qedblib.h"
#include "tqqe/qetable.h"

constexpr DWORD QE_SEARCH_TEXT_LIMIT = 60000;  // characters of a text result
constexpr DWORD QE_CRITERIA_ROW_LIMIT = 4;     // rows of a client's criteria, header included
constexpr DWORD QE_FOLDER_LIST_ACCESS = 32;    // the right a folder search needs
constexpr DWORD QE_LIST_CELL_WIDTH = 128;      // room made for a list cell's text

class CSearchQuery {
  public:
    CSearchQuery();
    ~CSearchQuery();
    CSearchQuery(const CSearchQuery&) = delete;
    CSearchQuery& operator=(const CSearchQuery&) = delete;

    // Builds and runs the SELECT; 0 or a status. rowLimit -1 is none.
    DWORD SearchBegin(const char* criteria, const char* output, LONG rowLimit);
    // The same with the columns bound to the given descriptors; no user
    // fields or keywords, and no row limit.
    DWORD SearchBegin(const char* criteria, const QeProperty* const* criteriaDescriptors,
                      DWORD criteriaCount, const char* output,
                      const QeProperty* const* outputDescriptors, DWORD outputCount);
    // The next row into the output's bound row; false at the end. Raises.
    bool GetNextRow();
    // The current row's value of the property into buffer (at least the
    // property's size); false when the output has no such column.
    bool GetColumnValue(const QeProperty* property, void* buffer);
    // The same into a given buffer of `length` bytes, or a new debug-heap
    // block (buffer null; free with TQdelete); length gets the value's size.
    bool GetColumnValue(const QeProperty* property, void*& buffer, DWORD& length);
    // Appends rows as query-table text: 1 when the result ended, 0 when it
    // stopped at the count or the text limit (rows is then one more than
    // written). Raises.
    int WriteRows(CQString& text, LONG count, LONG& rows);
    void CancelResults();
    // Discards unread rows and releases the connections with commit.
    void ReleaseConnections();

    COutputTable& Output() { return output_; }

  private:
    DWORD Begin(LONG rowLimit, bool bound);
    void Bind();
    void ListText(WORD kind, CQString& cell);
    void WriteCell(const QeColumn& column, CQString& text);
    DWORD RowWidth() const;
    const BYTE* UniqueID() const;

    CCriteriaTable criteria_;
    COutputTable output_;
    CQEConnection* slots_[2];
    bool headerWritten_;
};

DWORD qeRunSearch(const char* criteria, const char* output, LONG count, LONG* rows, LONG* end,
                  CQString& text);
// A client's search: at most `asked` rows, and never more than the Database
// RowCount setting unless `rowCountCaps` is FALSE (the server's own searches
// that bound their rows themselves).
DWORD qeSearchDocuments(const char* criteria, const char* output, LONG asked, LONG* rows, LONG* end,
                        CQString& text, BOOL checkAllFolders, BOOL rowCountCaps = TRUE);
DWORD qeSearchToArray(const CQString& criteria, const CQString& output, CSearchQuery& search,
                      VmArray& array, LONG count);

// The checks a client search makes of its caller, supplied by the client
// interface: may the calling client open this folder with this right (0, or
// a status), and is it a member of the group. Without a folder check
// installed every folder search is refused; the group check defaults to
// the calling RPC client's token.
using QeFolderCheck = DWORD (*)(const Uuid& folder, DWORD access);
using QeGroupCheck = BOOL (*)(const char* group);
void qeSetFolderCheck(QeFolderCheck check);
void qeSetGroupCheck(QeGroupCheck check);
