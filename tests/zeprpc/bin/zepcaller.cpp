// zepcaller: a client of a Tessard server in a process of its own, for the
// client-interface tests: it can take another Unix identity first (the
// server sees it on the pipe), log on over TCP with NTLM, and print what each
// step answered, one "key value" line each.
//   zepcaller [--as UID:GID[:GROUP,...]] [--ntlm USER:PASSWORDFILE[:LEVEL]]
//             BINDING STEP...
// Steps: logon[=MAJOR.MINOR[=SERVERNAME]], name=TEXT (administrative command
// 2), admin=CODE[=REQUEST] (any administrative command), reconnect=CLIENTID, shutdown, disconnect,
// version, pipeget=PIPENAME (reads a transfer's get pipe to its end), hold
// (prints "ready" and waits to be killed).
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ndr.h"
#include "platform/ntlm.h"
#include "platform/rpcauth.h"
#include "platform/zepclient.h"
#include "platform/zeppipe.h"

namespace {

std::vector<std::string> Split(const std::string& s, char c) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, c);) out.push_back(part);
    return out;
}

void Become(const std::string& spec) {
    std::vector<std::string> f = Split(spec, ':');
    std::vector<gid_t> groups;
    if (f.size() > 2)
        for (const auto& g : Split(f[2], ',')) groups.push_back(static_cast<gid_t>(std::stoul(g)));
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(std::stoul(f.at(1))) != 0 ||
        setuid(std::stoul(f.at(0))) != 0) {
        std::perror("zepcaller: cannot take the identity");
        _exit(2);
    }
}

void Print(const char* key, long value) {
    std::printf("%s %ld\n", key, value);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    RpcClientOptions options;
    size_t i = 0;
    for (; i < args.size() && args[i].rfind("--", 0) == 0; i += 2) {
        if (i + 1 >= args.size()) return 2;
        if (args[i] == "--as") {
            Become(args[i + 1]);
        } else if (args[i] == "--ntlm") {
            std::vector<std::string> f = Split(args[i + 1], ':');
            std::ifstream in(f.at(1));
            std::string password;
            std::getline(in, password);
            options.auth.user = f[0];
            options.auth.ntHash = NtOwfV1(password);
            options.auth.level =
                f.size() > 2 ? static_cast<BYTE>(std::stoi(f[2])) : RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
        } else {
            return 2;
        }
    }
    if (i >= args.size()) return 2;
    std::unique_ptr<ZepClient> client;
    RPC_STATUS opened = ZepClient::Open(args[i], options, &client);
    Print("open", opened);
    if (opened != RPC_S_OK) return 1;
    ZepSession session;
    for (++i; i < args.size(); ++i) {
        std::vector<std::string> step = Split(args[i], '=');
        const std::string& what = step[0];
        if (what == "logon") {
            RpcVersion version = ZEP_CLIENT_VERSION;
            if (step.size() > 1) {
                std::vector<std::string> v = Split(step[1], '.');
                version = {static_cast<SHORT>(std::stoi(v.at(0))),
                           static_cast<SHORT>(std::stoi(v.at(1)))};
            }
            RpcServerInfo info;
            client->GetServerInfo(&info);
            session.serverName = step.size() > 2 ? step[2] : std::string(info.uncName);
            session.clientId = ZepNewClientId();
            ZepBuffer reply;
            LONG s = client->Connect(session.serverName, session.clientId, version, &reply,
                                     &session.handle);
            Print("logon", s);
            Print("rpc", client->LastRpcStatus());
            std::printf("clientid %s\nreply %s\n", GuidToString(session.clientId).c_str(),
                        reply.null ? "(null)" : reply.Text().c_str());
        } else if (what == "name") {
            std::string text = step.size() > 1 ? step[1] : "";
            for (char& c : text)
                if (c == '|') c = '\t';  // "alice|3": a tab on the command line
            ZepBuffer reply;
            Print("name", client->AdminCommand(session.handle, 2, ZepBuffer::OfText(text), &reply));
        } else if (what == "admin") {
            // admin=CODE[=REQUEST]: "|" in the request stands for a tab.
            std::string text = step.size() > 2 ? step[2] : "";
            for (char& c : text)
                if (c == '|') c = '\t';
            ZepBuffer reply;
            Print("admin", client->AdminCommand(
                               session.handle, static_cast<SHORT>(std::stoi(step.at(1))),
                               text.empty() ? ZepBuffer{} : ZepBuffer::OfText(text), &reply));
            std::printf("replied %d\n", reply.null ? 0 : 1);
        } else if (what == "reconnect") {
            GUID id{};
            GuidFromString(step.at(1), &id);
            session.clientId = id;
            Print("reconnect", client->Reconnect(id, &session.handle));
            Print("handle", session.handle.IsNull() ? 0 : 1);
        } else if (what == "disconnect") {
            Print("disconnect", client->Disconnect(&session.handle));
        } else if (what == "shutdown") {
            Print("shutdown", client->Shutdown(session.handle));
        } else if (what == "version") {
            RpcVersion v;
            Print("version", client->GetServerVersion(&v));
            Print("fault", static_cast<long>(client->LastFault()));
        } else if (what == "pipeget") {
            ULONGLONG bytes = 0;
            const DWORD s = ZepPipeReceive(
                step.at(1), [](const BYTE*, DWORD) { return true; }, &bytes);
            Print("pipeget", static_cast<long>(s));
            Print("pipebytes", static_cast<long>(bytes));
        } else if (what == "hold") {
            // Holds the session until the test kills the process.
            std::printf("ready\n");
            std::fflush(stdout);
            for (;;) pause();
        } else {
            return 2;
        }
    }
    return 0;
}
