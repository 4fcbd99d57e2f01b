// ctest-labels: peer
// Outside peers: impacket calls the test interface, tshark decodes our PDUs.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ndrtypes.h"
#include "platform/rpcclient.h"
#include "rpc_testif.h"
#include "support/test_home.h"

namespace {

class RpcPeerTest : public HomeTest {};

// Runs a command (no shell-sensitive text in it comes from outside) and
// returns its output and exit status.
std::string RunCommand(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

TEST_F(RpcPeerTest, ImpacketCallsTheTestInterfaceOverTcp) {
    RpcTestServer server;
    // impacket wants an address it can connect to, not this computer's name.
    std::string binding = server.tcpBinding();
    std::string port = binding.substr(binding.find('[') + 1);
    port.pop_back();
    int status;
    std::string out = RunCommand("/usr/bin/python3 " TESSARD_SOURCE_DIR
                                 "/tests/platform/peers/rpc_impacket.py "
                                 "'ncacn_ip_tcp:127.0.0.1[" +
                                     port + "]'",
                                 &status);
    EXPECT_EQ(status, 0) << out;
    for (const char* line :
         {"ok   bind", "ok   echo", "ok   open gives a handle", "ok   close clears it",
          "ok   block of 60000", "ok   bad opnum faults"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(RpcPeerTest, TsharkDecodesTheConversation) {
    RpcTestServer server;
    // Every PDU the client sends and receives goes into a text2pcap dump,
    // one packet each, marked with its direction.
    std::ostringstream dump;
    RpcClientOptions options;
    options.tap = [&](bool sent, const std::vector<uint8_t>& pdu) {
        dump << (sent ? "O" : "I") << "\n";
        for (size_t i = 0; i < pdu.size(); i += 16) {
            char line[80];
            int n = snprintf(line, sizeof line, "%06zx", i);
            for (size_t k = i; k < pdu.size() && k < i + 16; ++k)
                n += snprintf(line + n, sizeof line - n, " %02x", pdu[k]);
            dump << line << "\n";
        }
    };
    auto c = Connect(server.tcpBinding(), options);
    ASSERT_TRUE(c);
    std::vector<uint8_t> out;
    ASSERT_EQ(c->Call(kOpBlock, StubOf([](NdrWriter& w) { w.I32(9000); }), &out), RPC_S_OK);
    ASSERT_EQ(c->Call(kOpCount + 3, {}, &out), RPC_S_PROCNUM_OUT_OF_RANGE);
    c.reset();

    std::string text = home_ / "dump.txt", pcap = home_ / "dump.pcap";
    std::ofstream(text) << dump.str();
    int status;
    std::string log = RunCommand(
        "text2pcap -q -D -4 10.0.0.1,10.0.0.2 -T 50000,1019 " + text + " " + pcap, &status);
    ASSERT_EQ(status, 0) << log;
    std::string fields =
        RunCommand("tshark -r " + pcap +
                       " -T fields -E separator=, -e dcerpc.pkt_type -e dcerpc.opnum"
                       " -e dcerpc.cn_bind_to_uuid -e dcerpc.cn_ack_result -e dcerpc.cn_status"
                       " -Y dcerpc",
                   &status);
    ASSERT_EQ(status, 0) << fields;
    std::istringstream lines(fields);
    std::vector<std::string> rows;
    // tshark may warn on stderr about running as root; rows start with a digit.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) rows.push_back(line);
    // bind, bind_ack, the request, its two response fragments at 5840, the
    // bad request and its fault.
    ASSERT_EQ(rows.size(), 7u) << fields;
    EXPECT_EQ(rows[0], "11,,906b0ce0-c70b-1067-b317-00dd010662da,,") << fields;
    EXPECT_EQ(rows[1], "12,,,0,") << fields;
    EXPECT_EQ(rows[2], "0,8,,,") << fields;
    EXPECT_EQ(rows[3].substr(0, 3), "2,8") << fields;
    EXPECT_EQ(rows[4].substr(0, 3), "2,8") << fields;
    EXPECT_EQ(rows[5], "0,12,,,") << fields;
    EXPECT_EQ(rows[6], "3,12,,,0x1c010002") << fields;
}

}  // namespace
