// ctest-labels: peer
// An outside decoder reads SAP off the loopback wire: tshark, told that the
// test's tunnel port carries IPX, decodes the first broadcast, a nearest query
// and its answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "sap_fixture.h"
#include "support/tshark.h"

namespace {

using SapPeer = SapTest;

// getline yields no field after a final comma, so the last empty one is added by hand. The query's
// row ends in empty fields, because its four bytes carry no name, socket or hop count: "x,3,y,,,"
// gives five fields from the loop and the sixth from the extra push. An empty row gives none.
std::vector<std::string> Split(const std::string& row) {
    std::vector<std::string> fields;
    std::istringstream in(row);
    for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
    if (!row.empty() && row.back() == ',') fields.push_back("");
    return fields;
}

// Base 0 takes the form from the prefix, so "0xffff" and "65535" both give 65535, whichever way
// tshark prints a field. Empty text gives 0.
unsigned long Number(const std::string& text) {
    return std::strtoul(text.c_str(), nullptr, 0);
}

TEST_F(SapPeer, TsharkDecodesTheFirstBroadcastTheQueryAndTheAnswer) {
    const std::string port = std::to_string(settings_.udpPort);
    // The capture has to run before Start, since the first broadcast leaves at once. The order of
    // the -e options sets the column numbers used on the rows below.
    TsharkCapture tshark(home_.path(), "udp port " + port,
                         {"-d", "udp.port==" + port + ",ipx",
                          "-Y", "ipxsap",
                          "-T", "fields",
                          "-E", "separator=,",
                          "-e", "ipx.checksum",
                          "-e", "ipxsap.packet_type",
                          "-e", "ipxsap.server.type",
                          "-e", "ipxsap.server.name",
                          "-e", "ipxsap.server.socket",
                          "-e", "ipxsap.server.intermediate_networks"});
    if (tshark.state() == TsharkCapture::State::kNotInstalled)
        GTEST_SKIP() << "tshark is not installed";
    if (tshark.state() == TsharkCapture::State::kRefused)
        GTEST_SKIP() << "tshark may not capture on the loopback interface here: " << tshark.said();
    ASSERT_EQ(tshark.state(), TsharkCapture::State::kCapturing) << tshark.said();

    // 61 characters, so the 48-byte name field must cut it to 47 and keep a closing zero.
    const std::string name = "Tessard-Archive-Server-Of-The-Scanning-Department-Third-Floor";
    Start(name);
    IpxDatagram d;
    // Hearing the broadcast before asking fixes the order of the rows: broadcast, query, answer.
    ASSERT_TRUE(peer_->Receive(&d));
    Ask({0x00, 0x03, 0x06, 0x06}, 0x5001);
    ASSERT_TRUE(client_->Receive(&d));

    std::vector<std::vector<std::string>> rows;
    // The count is tested first, so no fourth line is waited for.
    for (std::string line; rows.size() < 3 && tshark.ReadLine(&line);) rows.push_back(Split(line));
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) ASSERT_EQ(row.size(), 6u);
    // The broadcast, then the answer: the same server, by number.
    for (size_t i : {size_t{0}, size_t{2}}) {
        EXPECT_EQ(Number(rows[i][0]), 0xFFFFu) << i;
        EXPECT_EQ(Number(rows[i][1]), i == 0 ? 2u : 4u) << i;
        EXPECT_EQ(Number(rows[i][2]), 0x0606u) << i;
        EXPECT_EQ(rows[i][3], name.substr(0, 47)) << i;
        EXPECT_EQ(Number(rows[i][4]), 0x0452u) << i;
        EXPECT_EQ(Number(rows[i][5]), 1u) << i;
    }
    EXPECT_EQ(Number(rows[1][1]), 3u);  // the nearest query between them
}

}  // namespace
