// Whole-document steps of the client library, as tessctl and the tests take
// them: store a local file as a new document (NewDocumentId, BeginSave with
// its properties and thumbnail, the data over the channel asked for, EndSave
// with commit, CloseDocument) and fetch a document's image into a local file
// (BeginGet, the data over the channel the server chose, EndGet). Each step
// is one thread's, on one session.
#pragma once

#include <string>

#include "platform/zepclient.h"
#include "platform/zeppipe.h"

// The channel a client asks for: its own path (the server copies from or
// to it; a local absolute path), "ForcePipe", "ForceRPC", or none (the
// server chooses).
enum class ZepAsk { kClientPath, kPipe, kBlocks, kAny };

struct ZepTransferResult {
    ZepChannel channel = ZepChannel::kUnknown;
    LONG beginStatus = 0;  // 0, or 12308 when the client path was not used
    ULONGLONG bytes = 0;   // the bytes the client moved itself
};

// The file name a Begin call sends for the ask.
std::string ZepAskText(ZepAsk ask, const std::string& path);

// Stores `path` as a new document and closes it again; *documentId gets its
// id. path: an absolute native path of the caller's own, anywhere it may read
// (OpenOwnPath). properties: property-table text (header row, CR or CR LF, value row).
// The first failing step's status (a Win32 error of the client's own file
// or pipe as such).
LONG ZepStoreFile(ZepClient& client, const ZepSession& session, const std::string& path,
                  const std::string& properties, const std::string& thumbnail, ZepAsk ask,
                  std::string* documentId, ZepTransferResult* result);

// Fetches the document's image into `path` (made or emptied), without
// keeping it open, waiting while a copy on a cartridge is recalled;
// *properties gets its property text when asked for.
LONG ZepFetchFile(ZepClient& client, const ZepSession& session, const std::string& reference,
                  const std::string& path, ZepAsk ask, std::string* properties,
                  ZepTransferResult* result);
