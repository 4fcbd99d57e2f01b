/*
 * Moves a file's bytes between the local disk and the server over a channel picked by comparing
 * the file name sent with the one the Begin call hands back. ZepAskText makes the name sent and
 * ZepChannelOf turns the pair into a channel; the bytes then go through a pipe, in blocks, or not
 * through this process when the client path is used. Once a Begin call has started, its End call
 * runs whatever the transfer did, and a transfer error wins over the End call's status.
 */
#include "platform/zepdocs.h"

#include <vector>

#include "platform/errors.h"
#include "platform/fileidentity.h"
#include "platform/files.h"

namespace {

// ReadBlock returns this together with data, so it ends the loop without counting as a failure.
constexpr LONG kLastBlock = 12542;
constexpr LONG kTempNotShared = 12308;

struct FileCloser {
    HANDLE h;
    ~FileCloser() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Status 12308 also counts as started: an I/O context is then open and needs its End call, so
// returning early on it would leave the transfer unfinished.
bool Started(LONG status) {
    return status == 0 || status == kTempNotShared;
}

}  // namespace

std::string ZepAskText(ZepAsk ask, const std::string& path) {
    switch (ask) {
        case ZepAsk::kClientPath:
            return path;
        case ZepAsk::kPipe:
            return "ForcePipe";
        case ZepAsk::kBlocks:
            return "ForceRPC";
        default:
            return "";
    }
}

LONG ZepStoreFile(ZepClient& client, const ZepSession& session, const std::string& path,
                  const std::string& properties, const std::string& thumbnail, ZepAsk ask,
                  std::string* documentId, ZepTransferResult* result) {
    *result = ZepTransferResult{};
    // Opened before the server is asked for anything, so an unreadable file costs no document id.
    FileCloser file{OpenOwnPath(path, GENERIC_READ, OPEN_EXISTING)};
    if (file.h == INVALID_HANDLE_VALUE) return static_cast<LONG>(GetLastError());
    std::string id;
    if (LONG s = client.NewDocumentId(session.handle, &id)) return s;
    *documentId = id;
    ZepBuffer props = ZepBuffer::OfText(properties);
    ZepBuffer thumb;
    if (!thumbnail.empty()) {
        thumb.null = false;
        thumb.bytes = thumbnail;
    }
    const std::string sent = ZepAskText(ask, path);
    // BeginSave may replace this copy; sent keeps the original for the comparison that finds the
    // channel.
    std::string fileName = sent;
    NdrContextHandle io{};
    LONG status = client.BeginSave(session.handle, id, 3, 1, &props, &thumb, &fileName, &io);
    result->beginStatus = status;
    if (!Started(status)) return status;
    result->channel = ZepChannelOf(sent, fileName);
    LONG failure = 0;
    if (result->channel == ZepChannel::kPipe) {
        if (DWORD e = ZepPipeSendFile(fileName, file.h, &result->bytes))
            failure = static_cast<LONG>(e);
    } else if (result->channel == ZepChannel::kBlocks) {
        std::vector<uint8_t> block(ZEP_TRANSFER_BLOCK);
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(file.h, block.data(), ZEP_TRANSFER_BLOCK, &got, nullptr)) {
                failure = static_cast<LONG>(GetLastError());
                break;
            }
            if (got == 0) break;
            // The vector's size is the count WriteBlock sees, so it shrinks to a short read and
            // grows back before the next one.
            block.resize(got);
            if (LONG s = client.WriteBlock(io, block)) {
                failure = s;
                break;
            }
            result->bytes += got;
            block.resize(ZEP_TRANSFER_BLOCK);
        }
    }
    // The second argument is the commit flag: 0 after a failed transfer, so a partly sent file is
    // not committed.
    status = client.EndSave(&io, failure ? 0 : 1);
    if (failure) return failure;
    if (status != 0) return status;
    // Reached only after a successful commit, so an error from here comes with a document already
    // saved under *documentId.
    return client.CloseDocument(session.handle, id, 2);
}

LONG ZepFetchFile(ZepClient& client, const ZepSession& session, const std::string& reference,
                  const std::string& path, ZepAsk ask, std::string* properties,
                  ZepTransferResult* result) {
    *result = ZepTransferResult{};
    const std::string sent = ZepAskText(ask, path);
    std::string fileName = sent;
    ZepBuffer props;
    LONG size = 0;
    NdrContextHandle io{};
    // Wait mode 1: a document on a cartridge only is recalled to disk and
    // the call answers once it is there.
    LONG status = client.BeginGet(session.handle, reference, 1, 1, &props, &fileName, &size, &io);
    result->beginStatus = status;
    if (!Started(status)) return status;
    if (properties) *properties = props.Text();
    result->channel = ZepChannelOf(sent, fileName);
    LONG failure = 0;
    // On the client path the server writes the file itself; opening it here with CREATE_ALWAYS
    // would empty it.
    if (result->channel != ZepChannel::kClientPath) {
        FileCloser file{OpenOwnPath(path, GENERIC_WRITE, CREATE_ALWAYS)};
        if (file.h == INVALID_HANDLE_VALUE) {
            failure = static_cast<LONG>(GetLastError());
        } else if (result->channel == ZepChannel::kPipe) {
            if (DWORD e = ZepPipeReceiveToFile(fileName, file.h, &result->bytes))
                failure = static_cast<LONG>(e);
        } else {
            std::vector<uint8_t> block;
            for (;;) {
                LONG s = client.ReadBlock(io, &block);
                // The last block's data must still be written, so kLastBlock passes this test and
                // is checked again after the write.
                if (s != 0 && s != kLastBlock) {
                    failure = s;
                    break;
                }
                DWORD n = 0;
                if (!block.empty() && (!WriteFile(file.h, block.data(),
                                                  static_cast<DWORD>(block.size()), &n, nullptr) ||
                                       n != block.size())) {
                    failure = static_cast<LONG>(GetLastError());
                    break;
                }
                result->bytes += block.size();
                if (s == kLastBlock) break;
            }
        }
    }
    // The local file is already closed here, as its FileCloser ended with the block above.
    status = client.EndGet(&io, 0);
    return failure ? failure : status;
}
