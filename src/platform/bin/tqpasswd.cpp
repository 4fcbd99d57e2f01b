// tqpasswd: keeps the NT hashes NTLM logons over TCP are checked against.
//   tqpasswd set USER      the password twice with echo off on a terminal,
//                          else one line of standard input
//   tqpasswd delete USER
//   tqpasswd list
// A password is never taken from the command line, and never printed.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/credstore.h"
#include "platform/errors.h"
#include "platform/ntlm.h"
#include "platform/process.h"

namespace {

constexpr DWORD kPasswordsDiffer = 86;  // ERROR_INVALID_PASSWORD

[[noreturn]] void Usage() {
    std::cerr << "usage: tqpasswd set USER      (the password comes from the terminal or one "
                 "line of standard input)\n"
                 "       tqpasswd delete USER\n"
                 "       tqpasswd list\n";
    ExitProcess(ERROR_INVALID_PARAMETER);
}

[[noreturn]] void Fail(const std::string& what, DWORD status) {
    std::string text = Win32ErrorText(status);
    std::cerr << "tqpasswd: " << what << ": " << (text.empty() ? "error" : text) << " (" << status
              << ")\n";
    ExitProcess(status);
}

// One line without its end; FALSE at end of input.
bool ReadLine(std::string* line) {
    line->clear();
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') line->push_back(static_cast<char>(c));
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return c != EOF || !line->empty();
}

std::string Prompted(const char* prompt) {
    std::string line;
    if (!ReadSecretLine(prompt, &line)) Fail("no password given", ERROR_INVALID_PARAMETER);
    return line;
}

std::string ReadPassword() {
    std::string password;
    if (StdinIsTerminal()) {
        password = Prompted("New password: ");
        std::string again = Prompted("Retype new password: ");
        bool same = again == password;
        SecureZero(again.data(), again.size());
        if (!same) {
            SecureZero(password.data(), password.size());
            Fail("the two passwords differ", kPasswordsDiffer);
        }
    } else if (!ReadLine(&password)) {
        Fail("no password on standard input", ERROR_INVALID_PARAMETER);
    }
    if (password.empty()) Fail("an empty password is refused", ERROR_INVALID_PARAMETER);
    return password;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) Usage();
    const std::string& command = args[0];
    if (command == "list" && args.size() == 1) {
        std::vector<std::string> users;
        if (DWORD e = CredentialStoreList(&users); e != ERROR_SUCCESS) Fail("list", e);
        for (const auto& u : users) std::cout << u << "\n";
        ExitProcess(0);
    }
    // Exactly one user: anything more would be a password on the command line.
    if (args.size() != 2 || args[1].empty() || args[1][0] == '-') Usage();
    const std::string& user = args[1];
    if (command == "set") {
        if (!LocalAccountExists(user)) Fail("no such user: " + user, ERROR_NO_SUCH_USER);
        std::string password = ReadPassword();
        Digest16 hash = NtOwfV1(password);
        SecureZero(password.data(), password.size());
        DWORD e = CredentialStoreSet(user, hash);
        SecureZero(hash.data(), hash.size());
        if (e != ERROR_SUCCESS) Fail("set " + user, e);
        std::cout << "tqpasswd: password of " << user << " set\n";
        ExitProcess(0);
    }
    if (command == "delete") {
        if (DWORD e = CredentialStoreDelete(user); e != ERROR_SUCCESS) Fail("delete " + user, e);
        std::cout << "tqpasswd: password of " << user << " deleted\n";
        ExitProcess(0);
    }
    Usage();
}
