// tessctl: the command-line client of a Tessard server, on the client library.
//   tessctl [options] info        the server's name, display name and flag
//   tessctl [options] version     the server's interface version
//   tessctl [options] connect     logs on (and off again), printing the reply
//   tessctl [options] newid       a new document id
//   tessctl [options] put FILE [NAME]   stores FILE as a new document named
//                         NAME (the file's name unless given); prints its id
//   tessctl [options] get ID FILE       fetches the document's image into FILE
//   tessctl [options] props ID    the document's property table
//   tessctl [options] thumb ID FILE     writes the document's thumbnail to FILE
//   tessctl [options] close ID    closes a document kept open (on this session)
//   tessctl [options] delete ID   deletes the document
// and, each within one session:
//   search CRITERIA COLUMNS [MAX] the documents found (rows returned, found)
//   admin CODE [REQUEST]          any administrative command and its reply
//   stats | users                 the statistics table | the connected users
//   agents [TYPE]                 the task agents (of one type)
//   agent-start TYPE SPEC         creates and starts an agent, its table
//   agent-query|agent-stop|agent-remove ID
//   domains                       the domains the server sees
//   accounts DOMAIN [FLAGS]       users 1, global 2, local groups 4, well-known 8
//   user-groups DOMAIN USER | group-members DOMAIN GROUP G|L
//   acl ID [FLAGS] | rights ID... an object's security text | the caller's rights
//   set-acl LIST FLAGS OBJECT-CHANGE CHILD-CHANGE TEXT
//                                 changes security: 2 the objects, 1 the folders
//                                 and queues below, 4 the documents below
//   mkfolder PARENT NAME | mkqueue PARENT NAME   a new folder or queue; its id
//   enqueue QUEUE DOCUMENT        a new entry for the document; its id
//   relation ID ID                0 unrelated, 1 same, 2 siblings, 3 the second
//                                 below the first, 4 above
//   parents ID [all]              the object's name and parent (up to the root)
//   rmfolder LIST [FLAGS]         deletes (1: with what lies below)
//   move LIST DEST [FLAGS]        new parent ("0": the root level)
//   copy LIST DEST [FLAGS]        copies (1: with everything below); new ids
//   lock-next QUEUE [DEST]        locks the oldest free entry, prints its
//                                 document reference and id, and with DEST
//                                 moves it there ("" deletes it); the lock
//                                 ends with the session
//   entry-move ENTRY DEST         moves an entry to another queue
// LIST: ids separated by commas (or TABs).
// In CRITERIA, COLUMNS, REQUEST and SPEC, "\t" stands for a TAB and "\n" for a
// row break (CR LF).
// Options:
//   --tcp HOST            TCP port 1019 of HOST instead of the local pipe
//   --binding TEXT        any string binding ("ncacn_np:[\pipe\bvkrpc]", ...)
//   --user NAME           log on over TCP with NTLM as NAME; the password comes
//                         from the terminal (without echo) or --password-file
//   --domain NAME         the account's domain (empty, "." or the server)
//   --password-file FILE  the password is the file's first line
//   --level 2|5|6         connect, integrity (every PDU signed) or privacy
//                         (sealed); 6 unless given
//   --visible             show TAB, CR and LF in replies as \t, \r and \n
//   --channel path|pipe|rpc   how put and get move the image: the server
//                         copies the local file itself (path), a transfer
//                         pipe, or RPC blocks; the server chooses unless given
// Replies are printed raw. The exit code is the status's low byte (255 for
// larger ones); a failure prints the full status.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/ntlm.h"
#include "platform/process.h"
#include "platform/rpcauth.h"
#include "platform/zepclient.h"
#include "platform/zepdocs.h"

namespace {

struct Options {
    std::string binding = std::string("ncacn_np:[") + ZEP_PIPE_ENDPOINT + "]";
    std::string user, domain, passwordFile;
    BYTE level = RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
    bool visible = false;
    ZepAsk ask = ZepAsk::kAny;
    std::string command;
    std::vector<std::string> operands;
};

[[noreturn]] void Usage() {
    std::cerr << "usage: tessctl [--tcp HOST | --binding TEXT] [--user NAME [--domain NAME]\n"
                 "               [--password-file FILE] [--level 2|5|6]] [--visible]\n"
                 "               [--channel path|pipe|rpc]\n"
                 "               info | version | connect | newid | put FILE [NAME] |\n"
                 "               get ID FILE | props ID | thumb ID FILE | close ID | delete ID |\n"
                 "               search | admin | stats | users | agents | agent-start |\n"
                 "               agent-query | agent-stop | agent-remove | domains | accounts |\n"
                 "               user-groups | group-members | acl | rights | set-acl |\n"
                 "               mkfolder | mkqueue | enqueue | relation | parents | rmfolder |\n"
                 "               move | copy | lock-next | entry-move\n";
    ExitProcess(ERROR_INVALID_PARAMETER);
}

// Prints a failed step with its full status and ends with the 8-bit rule.
[[noreturn]] void Fail(const std::string& what, LONG status) {
    std::string text = Win32ErrorText(static_cast<DWORD>(status));
    std::fprintf(stderr, "tessctl: %s: status %ld (0x%lX)%s%s\n", what.c_str(),
                 static_cast<long>(status), static_cast<unsigned long>(static_cast<ULONG>(status)),
                 text.empty() ? "" : ": ", text.c_str());
    std::fflush(stdout);
    _exit(ExitStatusByte(static_cast<DWORD>(status)));
}

std::string Shown(const std::string& text, bool visible) {
    if (!visible) return text;
    std::string out;
    for (char c : text) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n\n";
        else
            out += c;
    }
    return out;
}

std::string PasswordFromTerminal() {
    std::string line;
    if (!StdinIsTerminal() || !ReadSecretLine("Password: ", &line)) {
        std::cerr << "tessctl: a password comes from the terminal or --password-file\n";
        ExitProcess(ERROR_INVALID_PARAMETER);
    }
    return line;
}

std::string PasswordFromFile(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        std::cerr << "tessctl: cannot read a password from " << path << "\n";
        ExitProcess(ERROR_FILE_NOT_FOUND);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

Options Parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) Usage();
            return args[++i];
        };
        if (a == "--tcp")
            o.binding = "ncacn_ip_tcp:" + value() + "[" + ZEP_TCP_PORT + "]";
        else if (a == "--binding")
            o.binding = value();
        else if (a == "--user")
            o.user = value();
        else if (a == "--domain")
            o.domain = value();
        else if (a == "--password-file")
            o.passwordFile = value();
        else if (a == "--visible")
            o.visible = true;
        else if (a == "--channel") {
            std::string c = value();
            if (c == "path")
                o.ask = ZepAsk::kClientPath;
            else if (c == "pipe")
                o.ask = ZepAsk::kPipe;
            else if (c == "rpc")
                o.ask = ZepAsk::kBlocks;
            else
                Usage();
        } else if (a == "--level") {
            std::string l = value();
            if (l != "2" && l != "5" && l != "6") Usage();
            o.level = static_cast<BYTE>(l[0] - '0');
        } else if (a.rfind("--", 0) == 0) {
            Usage();
        } else if (o.command.empty()) {
            o.command = a;
        } else {
            o.operands.push_back(a);
        }
    }
    if (o.command.empty()) Usage();
    return o;
}

std::unique_ptr<ZepClient> Open(const Options& o) {
    RpcClientOptions rpc;
    if (!o.user.empty()) {
        std::string password =
            o.passwordFile.empty() ? PasswordFromTerminal() : PasswordFromFile(o.passwordFile);
        rpc.auth.level = o.level;
        rpc.auth.user = o.user;
        rpc.auth.domain = o.domain;
        rpc.auth.ntHash = NtOwfV1(password);
        SecureZero(password.data(), password.size());
    }
    std::unique_ptr<ZepClient> client;
    RPC_STATUS status = ZepClient::Open(o.binding, rpc, &client);
    SecureZero(rpc.auth.ntHash.data(), rpc.auth.ntHash.size());
    if (status != RPC_S_OK) Fail("cannot reach " + o.binding, status);
    return client;
}

// An absolute form of a local path, as the server's copy needs it.
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char here[4096];
    return getcwd(here, sizeof here) ? std::string(here) + "/" + path : path;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The document commands, on a logged-on session.
void RunDocumentCommand(const Options& o, ZepClient& client, const ZepSession& session) {
    const std::vector<std::string>& a = o.operands;
    auto need = [&](size_t low, size_t high) {
        if (a.size() < low || a.size() > high) Usage();
    };
    if (o.command == "newid") {
        need(0, 0);
        std::string id;
        if (LONG s = client.NewDocumentId(session.handle, &id)) Fail("newid", s);
        std::printf("%s\n", id.c_str());
    } else if (o.command == "put") {
        need(1, 2);
        std::string name = a.size() > 1 ? a[1] : BaseName(a[0]);
        for (char& c : name)
            if (c == '\t' || c == '\r' || c == '\n') c = ' ';
        std::string id;
        ZepTransferResult r;
        if (LONG s = ZepStoreFile(client, session, Absolute(a[0]),
                                  "documentName\tclass\r" + name + "\t1", "", o.ask, &id, &r))
            Fail("put", s);
        std::printf("%s\n", id.c_str());
    } else if (o.command == "get") {
        need(2, 2);
        ZepTransferResult r;
        if (LONG s = ZepFetchFile(client, session, a[0], Absolute(a[1]), o.ask, nullptr, &r))
            Fail("get", s);
    } else if (o.command == "props") {
        need(1, 1);
        ZepBuffer text;
        if (LONG s = client.GetProperties(session.handle, a[0], 0, &text)) Fail("props", s);
        std::printf("%s\n", Shown(text.Text(), o.visible).c_str());
    } else if (o.command == "thumb") {
        need(2, 2);
        ZepBuffer thumb;
        if (LONG s = client.GetThumbnail(session.handle, a[0], 0, &thumb)) Fail("thumb", s);
        std::ofstream out(a[1], std::ios::binary);
        out << thumb.bytes;
        if (!out) Fail("thumb", static_cast<LONG>(ERROR_WRITE_FAULT));
    } else if (o.command == "close") {
        need(1, 1);
        if (LONG s = client.CloseDocument(session.handle, a[0], 2)) Fail("close", s);
    } else if (o.command == "delete") {
        need(1, 1);
        if (LONG s = client.DeleteDocument(session.handle, a[0])) Fail("delete", s);
    } else {
        Usage();
    }
}

// "\t" as TAB and "\n" as CR LF.
std::string Unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 't' || text[i + 1] == 'n')) {
            out += text[++i] == 't' ? "\t" : "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

const std::string& Arg(const Options& o, size_t i) {
    if (i >= o.operands.size()) Usage();
    return o.operands[i];
}

LONG Number(const std::string& text) {
    try {
        return static_cast<LONG>(std::stol(text, nullptr, 0));
    } catch (const std::exception&) {
        Usage();
    }
}

void PrintReply(const ZepBuffer& reply, bool visible) {
    if (!reply.null) std::printf("%s\n", Shown(reply.Text(), visible).c_str());
}

// An id list of the command line: commas stand for TABs.
std::string IdList(const std::string& text) {
    std::string out = text;
    for (char& ch : out)
        if (ch == ',') ch = '\t';
    return out;
}

// The commands of the folder tree and its queues; false for another name.
bool TreeCommand(const Options& o, ZepClient& c, const NdrContextHandle& h) {
    const std::string& cmd = o.command;
    ZepBuffer out;
    LONG s = 0;
    auto flagsAt = [&](size_t i) { return o.operands.size() > i ? Number(o.operands[i]) : 0; };
    auto newId = [&] {
        std::string id;
        if ((s = c.NewDocumentId(h, &id)) != 0) Fail(cmd, s);
        return id;
    };
    if (cmd == "mkfolder" || cmd == "mkqueue") {
        const std::string& parent = Arg(o, 0);
        const std::string& name = Arg(o, 1);
        const bool queue = cmd == "mkqueue";
        const std::string id = newId();
        const std::string props = "uniqueID\tparent\tclass\tdocumentName\r" + id + "\t" + parent +
                                  (queue ? "\t9\t" : "\t3\t") + name;
        s = queue ? c.CreateQueue(h, parent, id, props) : c.CreateFolder(h, parent, id, props);
        if (s != 0) Fail(cmd, s);
        std::printf("%s\n", id.c_str());
    } else if (cmd == "enqueue") {
        const std::string& queue = Arg(o, 0);
        const std::string id = newId();
        const std::string props = "uniqueID\tparent\tclass\tresolutionID\ttargetClass\r" + id +
                                  "\t" + queue + "\t2\t" + Arg(o, 1) + "\t2";
        if ((s = c.CreateQueueEntry(h, queue, id, props)) != 0) Fail(cmd, s);
        std::printf("%s\n", id.c_str());
    } else if (cmd == "relation") {
        USHORT r = 0;
        if ((s = c.GetFolderRelationship(h, Arg(o, 0), Arg(o, 1), &r)) != 0) Fail(cmd, s);
        std::printf("%u\n", static_cast<unsigned>(r));
    } else if (cmd == "parents") {
        LONG count = 0;
        const SHORT all = o.operands.size() > 1 && o.operands[1] == "all";
        if ((s = c.GetParentFolders(h, Arg(o, 0), all, &count, &out)) != 0) Fail(cmd, s);
        PrintReply(out, o.visible);
    } else if (cmd == "rmfolder") {
        if ((s = c.DeleteFolder(h, IdList(Arg(o, 0)), flagsAt(1))) != 0) Fail(cmd, s);
    } else if (cmd == "move") {
        if ((s = c.MoveDocsFolders(h, IdList(Arg(o, 0)), Arg(o, 1), flagsAt(2))) != 0) Fail(cmd, s);
    } else if (cmd == "copy") {
        s = c.CopyDocsFolders(h, IdList(Arg(o, 0)), Arg(o, 1), &out, flagsAt(2));
        // The copies made before a failure are printed too.
        PrintReply(out, o.visible);
        if (s != 0) Fail(cmd, s);
    } else if (cmd == "lock-next") {
        ZepBuffer ref;
        if ((s = c.LockNextQueueEntry(h, Arg(o, 0), ZepBuffer{}, 1, 1, &ref, &out)) != 0)
            Fail(cmd, s);
        std::printf("%s\t%s\n", ref.Text().c_str(), out.Text().c_str());
        if (o.operands.size() > 1 && (s = c.QueueEntryMove(h, out.Text(), o.operands[1])) != 0)
            Fail("entry-move", s);
    } else if (cmd == "entry-move") {
        if ((s = c.QueueEntryMove(h, Arg(o, 0), Arg(o, 1))) != 0) Fail(cmd, s);
    } else if (cmd == "set-acl") {
        if ((s = c.SetObjectAcls(h, IdList(Arg(o, 0)), Number(Arg(o, 1)), Number(Arg(o, 2)),
                                 Number(Arg(o, 3)), ZepBuffer::OfText(Unescaped(Arg(o, 4))))) != 0)
            Fail(cmd, s);
    } else {
        return false;
    }
    return true;
}

// The commands that run inside a session; false for another name.
bool SessionCommand(const Options& o, ZepClient& c, const NdrContextHandle& h) {
    const std::string& cmd = o.command;
    ZepBuffer out;
    LONG s = 0;
    auto admin = [&](SHORT code, const std::string& request) {
        s = c.AdminCommand(h, code, request.empty() ? ZepBuffer{} : ZepBuffer::OfText(request),
                           &out);
        if (s != 0) Fail(cmd, s);
        PrintReply(out, o.visible);
    };
    if (cmd == "search") {
        LONG found = 0, rows = o.operands.size() > 2 ? Number(o.operands[2]) : 200;
        std::string query = Unescaped(Arg(o, 0)) + '\x1B' + Unescaped(Arg(o, 1));
        if ((s = c.SearchDocuments(h, query, &out, &found, &rows)) != 0) Fail(cmd, s);
        PrintReply(out, o.visible);
        std::printf("returned %ld found %ld\n", static_cast<long>(rows), static_cast<long>(found));
    } else if (cmd == "admin") {
        admin(static_cast<SHORT>(Number(Arg(o, 0))),
              o.operands.size() > 1 ? Unescaped(o.operands[1]) : "");
    } else if (cmd == "stats" || cmd == "users") {
        admin(cmd == "stats" ? 1 : 3, "");
    } else if (cmd == "agents") {
        admin(1005, o.operands.empty() ? "" : "TaskID\r\n" + o.operands[0] + "\r\n");
    } else if (cmd == "agent-start") {
        admin(static_cast<SHORT>(Number(Arg(o, 0))), Unescaped(Arg(o, 1)));
    } else if (cmd == "agent-query" || cmd == "agent-stop" || cmd == "agent-remove") {
        SHORT code = cmd == "agent-query" ? 1000 : cmd == "agent-remove" ? 1001 : 1002;
        admin(code, "AgentID\r\n" + Arg(o, 0) + "\r\n");
    } else if (cmd == "domains") {
        LONG count = 0;
        if ((s = c.ListDomains(h, &out, &count)) != 0) Fail(cmd, s);
        PrintReply(out, o.visible);
    } else if (cmd == "accounts") {
        LONG counts[5];
        LONG flags = o.operands.size() > 1 ? Number(o.operands[1]) : 0xF;
        if ((s = c.GetDomainAccounts(h, Arg(o, 0), flags, &out, counts)) != 0) Fail(cmd, s);
        PrintReply(out, o.visible);
    } else if (cmd == "user-groups") {
        LONG global = 0, local = 0, rows = 0;
        if ((s = c.GetUserGroups(h, Arg(o, 0), Arg(o, 1), &out, &global, &local, &rows)) != 0)
            Fail(cmd, s);
        PrintReply(out, o.visible);
    } else if (cmd == "group-members") {
        LONG total = 0, rows = 0;
        if ((s = c.GetGroupMembers(h, Arg(o, 0), Arg(o, 1), Arg(o, 2).c_str()[0], &out, &total,
                                   &rows)) != 0)
            Fail(cmd, s);
        PrintReply(out, o.visible);
    } else if (cmd == "acl") {
        LONG entries = 0, sum = 0, flags = o.operands.size() > 1 ? Number(o.operands[1]) : 0xF3;
        if ((s = c.GetObjectAcl(h, Arg(o, 0), flags, &out, &entries, &sum)) != 0) Fail(cmd, s);
        PrintReply(out, o.visible);
    } else if (cmd == "rights") {
        std::string ids;
        for (const std::string& id : o.operands) ids += (ids.empty() ? "" : "\t") + id;
        std::vector<LONG> rights(o.operands.size(), 0);
        if (rights.empty()) Usage();
        if ((s = c.GetAccessRights(h, ids, &rights)) != 0) Fail(cmd, s);
        for (size_t i = 0; i < rights.size(); ++i)
            std::printf("%s\t0x%04lX\n", o.operands[i].c_str(),
                        static_cast<unsigned long>(rights[i]));
    } else {
        return TreeCommand(o, c, h);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = Parse(argc, argv);
    const bool plain = o.command == "info" || o.command == "version" || o.command == "connect";
    if (plain && !o.operands.empty()) Usage();
    std::unique_ptr<ZepClient> client = Open(o);

    if (o.command == "info") {
        RpcServerInfo info;
        if (LONG s = client->GetServerInfo(&info); s != 0) Fail("info", s);
        std::printf("%.*s\n%.*s\n%d\n", static_cast<int>(sizeof info.uncName), info.uncName,
                    static_cast<int>(sizeof info.displayName), info.displayName, info.flag);
        return 0;
    }
    if (o.command == "version") {
        RpcVersion v;
        if (LONG s = client->GetServerVersion(&v); s != 0) Fail("version", s);
        std::printf("%d.%d\n", v.major, v.minor);
        return 0;
    }
    ZepSession session;
    std::string name = o.user.empty() ? "tessctl" : o.user;
    if (LONG s = ZepLogon(*client, ZEP_CLIENT_VERSION, name, &session); s != 0) Fail("connect", s);
    if (o.command == "connect")
        std::printf("%s\n", Shown(session.referencePrefix, o.visible).c_str());
    else if (!SessionCommand(o, *client, session.handle))
        RunDocumentCommand(o, *client, session);
    if (LONG s = client->Disconnect(&session.handle); s != 0) Fail("disconnect", s);
    return 0;
}
