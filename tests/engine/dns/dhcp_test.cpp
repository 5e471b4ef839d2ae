// DHCP-discovered servers: the lease files of systemd-networkd, NetworkManager and
// dhclient under a test root, and a "dhcp://" server whose lease points at dnsmasq. The
// system's name servers: resolv.conf, and "system" skipping the engine's own adapters.
#include <fstream>

#include <gtest/gtest.h>

#include "engine/dns/system_dns.h"
#include "engine/dns/transport_dhcp.h"
#include "tests/engine/dns/transport_support.h"

namespace velmora::engine::dns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Replaces the file if it exists, which the client test uses to change a lease midway. The
// temporary stream closes at the end of the statement, so the text can be read as soon as this
// returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Some clients name their lease files by interface index and others by interface name, so the
// lookup takes both. Neither has to exist on the machine, as the files lie under a test root.
constexpr unsigned kIndex = 7;
const std::string kIf = "eth9";

const char* kDhclient = R"(default-duid "\000\001";
lease {
  interface "eth9";
  fixed-address 192.0.2.50;
  option domain-name-servers 192.0.2.53;
  option dhcp-lease-time 600;
}
lease {
  interface "wlan0";
  option domain-name-servers 203.0.113.9;
}
lease {
  interface "eth9";
  fixed-address 192.0.2.51;
  option domain-name-servers 192.0.2.54,
    192.0.2.55;
  renew 4 2026/12/24 10:00:00;
}
)";

TEST(DhcpLeaseTest, EachClientsLeaseFormatGivesTheServers) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> servers;
  };
  const std::vector<Case> cases = {
      {"systemd-networkd",
       {{"run/systemd/netif/leases/7",
         "# generated\nADDRESS=192.0.2.10\nDNS=192.0.2.1 192.0.2.2 192.0.2.1\nNTP=192.0.2.9\n"}},
       {"192.0.2.1", "192.0.2.2"}},
      {"NetworkManager device state, dhcp4 section only",
       {{"run/NetworkManager/devices/7",
         "[device]\nmanaged=true\n[dhcp6]\ndomain_name_servers=2001:db8::1\n[dhcp4]\ndomain_name_servers=198.51.100.1 "
         "198.51.100.2\n"}},
       {"198.51.100.1", "198.51.100.2"}},
      {"NetworkManager internal client lease",
       {{"var/lib/NetworkManager/internal-0f9b-4c1e-eth9.lease", "ADDRESS=198.51.100.20\nDNS=198.51.100.3\n"},
        {"var/lib/NetworkManager/internal-aaaa-wlan0.lease", "DNS=203.0.113.1\n"}},
       {"198.51.100.3"}},
      {"dhclient, the interface's last lease",
       {{"var/lib/dhcp/dhclient.leases", kDhclient}},
       {"192.0.2.54", "192.0.2.55"}},
      {"dhclient file of the interface, leases without interface statement",
       {{"var/lib/dhcp/dhclient.eth9.leases", "lease {\n  option domain-name-servers 192.0.2.77;\n}\n"}},
       {"192.0.2.77"}},
      {"networkd wins over dhclient",
       {{"run/systemd/netif/leases/7", "DNS=192.0.2.1\n"}, {"var/lib/dhcp/dhclient.leases", kDhclient}},
       {"192.0.2.1"}},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    for (const auto& [path, text] : c.files) write(root.path() / path, text);
    auto servers = detail::dhcpServersFromLeases(kIf, kIndex, root.path().string());
    ASSERT_TRUE(servers) << c.what << ": " << servers.error().message();
    EXPECT_EQ(*servers, c.servers) << c.what;
  }
}

TEST(DhcpLeaseTest, NoLeaseOrNoInterfaceIsAClearError) {
  test::TempDir root;
  // Leases of other interfaces only, and a lease of this one without servers.
  write(root.path() / "run/systemd/netif/leases/8", "DNS=192.0.2.1\n");
  write(root.path() / "var/lib/dhcp/dhclient.leases",
        "lease {\n  interface \"eth9\";\n  fixed-address 192.0.2.5;\n}\n");
  auto none = detail::dhcpServersFromLeases(kIf, kIndex, root.path().string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no DHCP lease with DNS servers found for interface eth9");

  auto missing = InterfaceDhcpDnsServers("no-such-if0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no network interface named no-such-if0");
}

TEST(DhcpClientTest, LeaseServersAnswerInTurn) {
  test::Dnsmasq upstream({"--address=/dhcp.test/10.4.4.4"});
  ASSERT_TRUE(upstream.ready());
  test::TempDir root;
  // The first server refuses (nothing listens there), the second is dnsmasq.
  write(root.path() / "run/systemd/netif/leases/7", "DNS=127.0.0.2 127.0.0.1\n");
  // Counts how often the client asks for the lease, which tells a cached server list from a fresh
  // read.
  std::atomic<int> lookups{0};
  TransportOptions options;
  // Stands in for the system lookup: it reads the lease under the test root and gives each address
  // dnsmasq's port, since a lease holds addresses without ports. A lease error is passed on
  // unchanged.
  options.dhcpServers = [&](const std::string& ifname) -> Result<std::vector<HostPort>> {
    ++lookups;
    auto servers = detail::dhcpServersFromLeases(ifname, kIndex, root.path().string());
    if (!servers) return std::unexpected(servers.error());
    std::vector<HostPort> out;
    for (const auto& s : *servers) out.push_back(HostPort{s, upstream.port()});
    return out;
  };
  auto client = MakeClient(test::nameServer("dhcp", kIf), nullptr, options);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->Address(), "dhcp://eth9");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(test::firstAddress(test::exchange(**client, "dhcp.test")), "10.4.4.4");
  EXPECT_EQ(lookups.load(), 1) << "the lease is read once while its servers answer";

  // The lease goes away: the next failure reads it again and reports why.
  write(root.path() / "run/systemd/netif/leases/7", "DNS=127.0.0.2\n");
  (*client)->ResetConnection();
  // Only the refusing address is left in the lease. The exchange fails, and the count goes from 1
  // to 2 because the failure made the client read the lease again.
  auto answer = test::exchange(**client, "dhcp.test");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message().find("dhcp://eth9: "), std::string::npos) << answer.error().message();
  EXPECT_EQ(lookups.load(), 2);
}

TEST(SystemDnsTest, ResolvConfServers) {
  const char* text =
      "# written by hand\n"
      "search example.test\n"
      "nameserver 192.0.2.1\n"
      "  nameserver\t2001:db8::53  # trailing note\n"
      "nameserver 192.0.2.1\n"     // a repeat
      "nameserver fe80::1%eth0\n"  // scoped: not an address we can ask
      "nameservers 192.0.2.9\n"    // another key
      "nameserver not-an-address\n"
      "; nameserver 192.0.2.8\n"
      "options edns0\n"
      "nameserver 198.51.100.7";  // no final newline
  EXPECT_EQ(detail::resolvConfServers(text), (std::vector<std::string>{"192.0.2.1", "2001:db8::53", "198.51.100.7"}));
  EXPECT_TRUE(detail::resolvConfServers("").empty());
}

TEST(SystemDnsTest, TheAdaptersOwnServerIsNeverAsked) {
  // The "adapter" answers one address, the system's other server another.
  test::Dnsmasq adapter({"--address=/system.test/10.1.1.1"});
  test::Dnsmasq other({"--address=/system.test/10.2.2.2", "--listen-address=::1"});
  ASSERT_TRUE(adapter.ready() && other.ready());
  TransportOptions options;
  options.systemServers = [&]() -> Result<std::vector<HostPort>> {
    return std::vector<HostPort>{{"127.0.0.1", adapter.port()}, {"::1", other.port()}};
  };
  auto client = MakeClient(test::nameServer("system", ""), nullptr, options);
  ASSERT_TRUE(client) << client.error().message();

  AddSystemDnsBlacklist({"127.0.0.1"});
  AddSystemDnsBlacklist({"127.0.0.1"});
  EXPECT_TRUE(IsBlacklistedSystemDns("127.0.0.1"));
  EXPECT_EQ(test::firstAddress(test::exchange(**client, "system.test")), "10.2.2.2");
  EXPECT_EQ(adapter.queriesFor("system.test"), 0);

  // With every server blacklisted (one written another way than the list has it)
  // nothing is asked at all.
  AddSystemDnsBlacklist({"0:0:0:0:0:0:0:1"});
  auto none = test::exchange(**client, "system.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "system: the system's only name servers are the TUN adapter's own");
  RemoveSystemDnsBlacklist({"::1"});
  RemoveSystemDnsBlacklist({"127.0.0.1"});
  EXPECT_TRUE(IsBlacklistedSystemDns("127.0.0.1")) << "one hold is left";
  RemoveSystemDnsBlacklist({"127.0.0.1"});
  EXPECT_FALSE(IsBlacklistedSystemDns("127.0.0.1"));
  EXPECT_EQ(adapter.queriesFor("system.test"), 0);
}

}  // namespace
}  // namespace velmora::engine::dns
