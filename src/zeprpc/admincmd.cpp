#include "zeprpc/admincmd.h"

#include <cstring>
#include <string>

#include "tqmisc/tqerror.h"
#include "zeprpc/session.h"
#include "zeprpc/zepstubs.h"

namespace {
constexpr char MODULE[] = "admincmd";
constexpr SHORT kSetUserName = 2;

// The request as text: its bytes up to the first NUL or its length.
std::string RequestText(const RpcBuffer* request) {
    if (!request || !request->data || request->length <= 0) return {};
    size_t n = strnlen(request->data, static_cast<size_t>(request->length));
    return std::string(request->data, n);
}
}  // namespace

LONG ZepAdminCommand(void* userContext, SHORT code, const RpcBuffer* request, RpcBuffer* reply) {
    reply->data = nullptr;
    reply->length = 0;
    UserContext* c = CallEntry(userContext);
    if (!c) return TQ_ERROR_INVALID_ARGUMENT;
    LONG status;
    if (code == kSetUserName) {
        status = SetUserName(c, RequestText(request).c_str());
    } else {
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                    "AdminCommand %d is not built into this server yet", code);
        status = static_cast<LONG>(ERROR_CALL_NOT_IMPLEMENTED);
    }
    CallExit(c);
    return status;
}
