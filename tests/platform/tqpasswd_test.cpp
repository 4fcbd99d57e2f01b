// ctest-labels: peer
// tqpasswd and the credential store behind it, with users from nss_wrapper
// files; the terminal case drives the program through a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/credstore.h"
#include "platform/ntlm.h"
#include "support/nss_wrapper.h"
#include "support/program_runner.h"
#include "support/test_home.h"

namespace {

// Only these two users exist, both in the group 2001, so mallory in the refused commands is
// unknown to the system.
const std::vector<NssUser> kUsers = {{"alice", 2001, 2001, "Alice"}, {"bob", 2002, 2001, "Bob"}};
const std::vector<NssGroup> kGroups = {{"staff", 2001, {}}};

class TqpasswdTest : public HomeTest {};

TEST_F(TqpasswdTest, SetStoresTheNtHashUnderTheMachineKey) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    // The password arrives on standard input; its line end is not part of it, as the hash of the
    // bare text below shows.
    ProgramResult r = RunProgram("tqpasswd", {"set", "alice"}, "Secret-1\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string canonical;
    Digest16 hash{};
    ASSERT_TRUE(CredentialStoreLookup("ALICE", &canonical, &hash));
    EXPECT_EQ(canonical, "alice");
    EXPECT_EQ(hash, NtOwfV1("Secret-1"));

    std::string path = home_ / "secrets/credentials";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Neither the password nor the hash is in the file or the output.
    std::string file = Slurp(path);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // Two lower-case digits a byte, high half first: 0x3f becomes 3f.
    for (uint8_t b : hash) hex += {digits[b >> 4], digits[b & 15]};
    for (const std::string& secret : {std::string("Secret-1"), hex}) {
        EXPECT_EQ(file.find(secret), std::string::npos);
        EXPECT_EQ((r.out + r.err).find(secret), std::string::npos);
    }

    // Set again replaces; list shows each user once.
    ASSERT_EQ(RunProgram("tqpasswd", {"set", "bob"}, "b\n").exitCode, 0);
    // A CR LF line end is stripped whole, else the hash would be that of Secret-2 with a CR.
    ASSERT_EQ(RunProgram("tqpasswd", {"set", "alice"}, "Secret-2\r\n").exitCode, 0);
    ASSERT_TRUE(CredentialStoreLookup("alice", &canonical, &hash));
    EXPECT_EQ(hash, NtOwfV1("Secret-2"));
    EXPECT_EQ(RunProgram("tqpasswd", {"list"}).out, "alice\nbob\n");
}

TEST_F(TqpasswdTest, RefusedCommandsStoreNothing) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    // Windows error codes up to 255 become the exit code as they are, so 87 stays 87. Larger ones
    // end as 255, since an exit status holds eight bits and 1317 would otherwise wrap to 37 and
    // 1168 to 144.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
    } cases[] = {
        {{"set", "alice", "Secret-1"}, "", 87},      // a password argument
        {{"set", "alice", "--password=x"}, "", 87},  // in any spelling
        {{"set"}, "", 87},
        {{"frobnicate", "alice"}, "", 87},
        {{"set", "mallory"}, "x\n", 255},  // 1317: the system does not know the user
        {{"set", "alice"}, "", 87},        // no password at all
        {{"set", "alice"}, "\n", 87},      // an empty one
        {{"delete", "alice"}, "", 255},    // 1168: nothing to delete
    };
    for (const auto& c : cases) {
        ProgramResult r = RunProgram("tqpasswd", c.args, c.input);
        std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.exitCode, c.exitCode) << what << "\n" << r.err;
        EXPECT_NE(r.err, "") << what;
    }
    std::vector<std::string> users;
    CredentialStoreList(&users);
    EXPECT_TRUE(users.empty());
}

TEST_F(TqpasswdTest, DeleteRemovesOnlyThatUser) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    ASSERT_EQ(RunProgram("tqpasswd", {"set", "alice"}, "a\n").exitCode, 0);
    ASSERT_EQ(RunProgram("tqpasswd", {"set", "bob"}, "b\n").exitCode, 0);
    ASSERT_EQ(RunProgram("tqpasswd", {"delete", "alice"}).exitCode, 0);
    std::string canonical;
    Digest16 hash;
    EXPECT_FALSE(CredentialStoreLookup("alice", &canonical, &hash));
    EXPECT_TRUE(CredentialStoreLookup("bob", &canonical, &hash));
}

TEST_F(TqpasswdTest, AnEntryMovedToAnotherUserDoesNotCount) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    ASSERT_EQ(RunProgram("tqpasswd", {"set", "alice"}, "a\n").exitCode, 0);
    std::string path = home_ / "secrets/credentials";
    std::string file = Slurp(path);
    ASSERT_EQ(file.rfind("alice\t", 0), 0u);
    // substr(5) keeps everything from the tab on, so alice's stored data now stands under the name
    // bob. The lookup must still fail: an entry is valid only for the user it was made for.
    std::ofstream(path) << "bob" << file.substr(5);
    std::string canonical;
    Digest16 hash;
    EXPECT_FALSE(CredentialStoreLookup("bob", &canonical, &hash));
}

// Runs tqpasswd on a pseudo-terminal, answering each prompt with a line.
struct TerminalRun {
    int exitCode = -1;
    std::string screen;
};

// The parent reads the terminal's output and answers in step with the prompts until the program
// closes its side or falls silent; the exit code is -1 when a signal ended it.
TerminalRun RunOnTerminal(const std::vector<std::string>& args,
                          const std::vector<std::string>& answers) {
    TerminalRun run;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::string path = ProgramPath("tqpasswd");
        std::vector<char*> argv = {path.data()};
        // execv wants writable char pointers, so argv points into this copy, which must not change
        // until the call.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails; _exit leaves without running the exit handlers the child
        // inherited from the test process.
        _exit(127);
    }
    size_t answered = 0;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // Bounded: a program that stops answering fails the test.
        if (poll(&p, 1, 10000) <= 0) break;
        char buf[256];
        ssize_t n = read(master, buf, sizeof buf);
        // Once the program has exited, reading the master side fails on Linux rather than giving
        // end of file.
        if (n <= 0) break;
        run.screen.append(buf, static_cast<size_t>(n));
        // Only the bytes just read are searched, so a prompt already answered does not draw a
        // second answer.
        if (answered < answers.size() &&
            run.screen.find("password: ", run.screen.size() - static_cast<size_t>(n)) !=
                std::string::npos) {
            std::string line = answers[answered++] + "\n";
            (void)!write(master, line.data(), line.size());
        }
    }
    // Closing the master hangs up the terminal, which by default ends a program still waiting on
    // it, so waitpid does not block forever.
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(TqpasswdTest, TerminalAsksTwiceWithoutEcho) {
    NSS_CHILD_ONLY(kUsers, kGroups);
    TerminalRun same = RunOnTerminal({"set", "alice"}, {"Echo-free-1", "Echo-free-1"});
    EXPECT_EQ(same.exitCode, 0) << same.screen;
    EXPECT_NE(same.screen.find("Retype new password: "), std::string::npos) << same.screen;
    // A terminal echoes input unless told not to, so the typed password would show on the screen.
    EXPECT_EQ(same.screen.find("Echo-free-1"), std::string::npos) << same.screen;
    std::string canonical;
    Digest16 hash;
    ASSERT_TRUE(CredentialStoreLookup("alice", &canonical, &hash));
    EXPECT_EQ(hash, NtOwfV1("Echo-free-1"));

    TerminalRun differ = RunOnTerminal({"set", "bob"}, {"one", "two"});
    // Answers that differ end with 86 and leave bob without an entry.
    EXPECT_EQ(differ.exitCode, 86) << differ.screen;
    EXPECT_FALSE(CredentialStoreLookup("bob", &canonical, &hash));
}

}  // namespace
