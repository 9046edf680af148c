/*
 * Runs the subnet scan against fake HTTP servers on loopback addresses and compares the JSON it
 * returns, then tests two helpers directly: the ordering of servers and the clipping of their
 * text. The fixture's simulated network supplies the local address, which decides the subnet, and
 * its log capture shows what the scan reported. The fake servers have to share one port, because a
 * scan tries a single port on each address.
 */
#include "api_fixture.hpp"
#include "fake_service.hpp"

#include "engine/api_engines/network_scan.hpp"

#include <gmock/gmock.h>

#include <memory>

namespace brimvale::engine::api_engines {
namespace {

using brimvale::testing::FakeService;
using Json = nlohmann::json;

class NetworkScan : public brimvale::testing::ApiFixture {};

// Servers on four loopback addresses, all on one port: a full server with
// information, one whose /info is missing, one that is not ready (204),
// and one more full server. The simulated machine's address is 127.0.0.1,
// so the scan covers 127.0.0.1 to 127.0.0.254 on the loopback interface.
TEST_F(NetworkScan, FindsReadyServersInTextOrderWithTheirInformation) {
    // Created without a port, so its own port is read back and handed to the other three servers.
    auto nine = std::make_unique<FakeService>("127.0.0.9");
    ASSERT_TRUE(nine->listening());
    const int port = nine->port();
    FakeService ten("127.0.0.10", port), eleven("127.0.0.11", port), twelve("127.0.0.12", port);
    ASSERT_TRUE(ten.listening() && eleven.listening() && twelve.listening());
    for (FakeService* s : {nine.get(), &ten, &twelve}) s->answer("GET", "/health/ready", 200, "{}");
    eleven.answer("GET", "/health/ready", 204, "");
    nine->answer("GET", "/info", 200, R"({"model":"large-v3","device":"cuda","gpu_available":true})");
    // Each field is wrong in its own way: the numeric model becomes "unknown", the 300-byte device
    // is cut to 200 bytes plus "...", and the string "true" does not count as a GPU.
    ten.answer("GET", "/info", 200, R"({"model":7,"device":")" + std::string(300, 'd') + R"(","gpu_available":"true"})");

    const auto answer = scan_network_servers({{"port", port}, {"timeout", 2.0}});
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ((*answer)["local_ip"], "127.0.0.1");
    EXPECT_EQ((*answer)["scanned_port"], port);
    const Json& servers = (*answer)["servers"];
    ASSERT_EQ(servers.size(), 3u) << servers.dump();
    const auto server = [port](const std::string& ip, const std::string& model, const std::string& device, bool gpu) {
        return Json{{"url", "http://" + ip + ":" + std::to_string(port)},
                    {"ip", ip},
                    {"port", port},
                    {"model", model},
                    {"device", device},
                    {"gpu_available", gpu},
                    {"is_local", false}};
    };
    EXPECT_EQ(servers[0], server("127.0.0.10", "unknown", std::string(200, 'd') + "...", false));
    // This server has no /info answer, yet it stays in the list with default values, since
    // readiness alone decides whether a server is found.
    EXPECT_EQ(servers[1], server("127.0.0.12", "unknown", "unknown", false));
    EXPECT_EQ(servers[2], server("127.0.0.9", "large-v3", "cuda", true));
    // A 204 is not taken as ready, and such a server is never asked for /info.
    EXPECT_TRUE(eleven.requests().size() == 1 && eleven.requests()[0].path == "/health/ready");
    EXPECT_EQ(log_.count(log::Level::Info, fmt::format("Scanning /24 subnet from 127.0.0.1 on port {} (timeout: 2.0s)", port)), 1u);
    EXPECT_EQ(log_.count(log::Level::Info, "Network scan complete: found 3 servers"), 1u);
}

TEST_F(NetworkScan, ParameterAndAddressErrorsLeaveNoScanRunning) {
    EXPECT_EQ(scan_network_servers({{"port", 0}}).error().display(), "Engine error: Invalid port number: 0 (must be 1-65535)");
    EXPECT_EQ(scan_network_servers({{"port", 65536}}).error().display(),
              "Engine error: Invalid port number: 65536 (must be 1-65535)");
    // An IPv6 address has no dotted form from which a /24 range could be built, so the scan ends
    // with an error.
    sim_->network->set_address("::1");
    EXPECT_EQ(scan_network_servers({{"port", 1}}).error().display(), "Engine error: Invalid local IP format: ::1");
    // The flag was cleared each time: a scan runs now (port 1 is closed everywhere).
    sim_->network->set_address("127.0.0.1");
    // The negative timeout is treated as zero, as the log line below shows, and finding nothing is
    // a success with an empty array.
    const auto answer = scan_network_servers({{"port", 1}, {"timeout", -4}});
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(*answer, (Json{{"servers", Json::array()}, {"local_ip", "127.0.0.1"}, {"scanned_port", 1}}));
    EXPECT_EQ(log_.count(log::Level::Info, "Scanning /24 subnet from 127.0.0.1 on port 1 (timeout: 0.0s)"), 1u);
}

TEST(DiscoveredServers, LocalFirstThenAddressAsText) {
    std::vector<Json> servers = {
        {{"ip", "10.0.0.9"}, {"is_local", false}},
        {{"ip", "10.0.0.20"}, {"is_local", true}},
        {{"ip", "10.0.0.10"}, {"is_local", false}},
        {{"ip", "10.0.0.100"}},
        {{"is_local", "yes"}},
    };
    std::stable_sort(servers.begin(), servers.end(), compare_discovered_servers);
    std::vector<std::string> order;
    for (const auto& s : servers) order.push_back(s.value("ip", std::string("-")));
    EXPECT_THAT(order, ::testing::ElementsAre("10.0.0.20", "-", "10.0.0.10", "10.0.0.100", "10.0.0.9"));
}

TEST(ClipServerText, CutsOnACharacterBoundary) {
    const Json ascii = std::string(300, 'a');
    EXPECT_EQ(clip_server_text(&ascii), std::string(200, 'a') + "...");
    const Json wide = std::string(199, 'a') + "я";  // 201 bytes, the last character straddling 200
    // Cutting at byte 200 would split the two-byte character, so the cut moves back to 199.
    EXPECT_EQ(clip_server_text(&wide), std::string(199, 'a') + "...");
    // Exactly 200 bytes is still within the limit, so no dots are added.
    const Json exact = std::string(200, 'a');
    EXPECT_EQ(clip_server_text(&exact), std::string(200, 'a'));
    const Json number = 5;
    EXPECT_EQ(clip_server_text(&number), "unknown");
    // A null pointer means that the field is absent, which reads the same as a wrong type.
    EXPECT_EQ(clip_server_text(nullptr), "unknown");
}

}  // namespace
}  // namespace brimvale::engine::api_engines
