#include "engine/constant/metadata.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::engine {
namespace {

using asio::ip::make_address;

struct AddressCase {
  const char* name;
  std::string host;
  const char* dstIP;  // nullptr: unknown
  std::uint16_t port;
  const char* remote;
  bool valid;
};

// The host is preferred to the address, but Resolved depends only on DstIP, so a row with both
// prints the name and still counts as resolved. Text containing a colon is bracketed to keep the
// port apart: fe80::1 with port 22 gives [fe80::1]:22.
TEST(MetadataTest, RemoteAddressForms) {
  const AddressCase cases[] = {
      {"host name", "example.com", nullptr, 443, "example.com:443", true},
      {"host wins over address", "example.com", "192.0.2.1", 80, "example.com:80", true},
      {"ipv4 only", "", "192.0.2.1", 8080, "192.0.2.1:8080", true},
      {"ipv6 only", "", "::1", 53, "[::1]:53", true},
      {"host with colon", "fe80::1", nullptr, 22, "[fe80::1]:22", true},
      {"nothing known", "", nullptr, 443, "<nil>:443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m;
    m.Host = c.host;
    if (c.dstIP) m.DstIP = make_address(c.dstIP);
    m.DstPort = c.port;
    EXPECT_EQ(m.RemoteAddress(), c.remote);
    EXPECT_EQ(m.Valid(), c.valid);
    EXPECT_EQ(m.Resolved(), c.dstIP != nullptr);
  }
}

struct SourceCase {
  const char* name;
  Type type;
  const char* srcIP;
  std::string process;
  std::optional<std::uint32_t> uid;
  const char* detail;
};

// The brackets after the address appear only when a process or uid is known. The uid is optional
// because 0 is a real value: root prints uid=0, while nullopt prints nothing. For Type::Inner the
// address, process and uid are all ignored in favour of a fixed word.
TEST(MetadataTest, SourceDetailFormats) {
  const SourceCase cases[] = {
      {"address only", Type::HTTP, "10.0.0.2", "", std::nullopt, "10.0.0.2:5000"},
      {"process and uid", Type::Socks5, "10.0.0.2", "curl", 1000u, "10.0.0.2:5000(curl, uid=1000)"},
      {"uid only, root counts", Type::Tun, "10.0.0.2", "", 0u, "10.0.0.2:5000(uid=0)"},
      {"process only", Type::HTTP, "2001:db8::5", "firefox.exe", std::nullopt, "[2001:db8::5]:5000(firefox.exe)"},
      {"inner ignores everything", Type::Inner, "10.0.0.2", "curl", 7u, "nimbra"},
      {"unknown source", Type::HTTP, nullptr, "", std::nullopt, "<nil>:5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m;
    m.Type = c.type;
    if (c.srcIP) m.SrcIP = make_address(c.srcIP);
    m.SrcPort = 5000;
    m.Process = c.process;
    m.Uid = c.uid;
    EXPECT_EQ(m.SourceDetail(), c.detail);
  }
}

TEST(MetadataTest, RuleHostPrefersSniffedName) {
  Metadata m;
  m.Host = "a.example";
  EXPECT_EQ(m.RuleHost(), "a.example");
  m.SniffHost = "b.example";
  EXPECT_EQ(m.RuleHost(), "b.example");
}

TEST(MetadataTest, PureClearsHostOnlyForMappedAddresses) {
  struct Case {
    DNSMode mode;
    bool withIP;
    bool hostKept;
  } cases[] = {
      {DNSMode::RedirHost, true, false}, {DNSMode::Hosts, true, false}, {DNSMode::RedirHost, false, true},
      {DNSMode::FakeIP, true, true},     {DNSMode::Normal, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.mode));
    Metadata m;
    m.Host = "example.com";
    m.DNSMode = c.mode;
    if (c.withIP) m.DstIP = make_address("192.0.2.7");
    Metadata pure = m.Pure();
    EXPECT_EQ(pure.Host.empty(), !c.hostKept);
    EXPECT_EQ(pure.DstIP, m.DstIP);
    EXPECT_EQ(m.Host, "example.com");  // the original is untouched
  }
}

TEST(MetadataTest, JsonForm) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::Socks5;
  m.SrcIP = make_address("127.0.0.1");
  m.SrcPort = 50000;
  m.DstPort = 443;
  m.InIP = make_address("::1");
  m.InPort = 7890;
  m.Host = "example.com";
  m.DNSMode = DNSMode::FakeIP;
  m.DstGeoIP = {"cn", "lan"};
  m.DSCP = 46;
  m.Uid = 501;
  m.RawSrcAddr = {make_address("127.0.0.1"), 50000};
  m.RawDstAddr = {make_address("198.51.100.1"), 443};

  auto j = nlohmann::json::parse(m.MarshalJSON());
  EXPECT_EQ(j["network"], "udp");
  EXPECT_EQ(j["type"], "Socks5");
  EXPECT_EQ(j["sourceIP"], "127.0.0.1");
  EXPECT_EQ(j["destinationIP"], "");
  EXPECT_EQ(j["sourcePort"], "50000");
  EXPECT_EQ(j["destinationPort"], "443");
  EXPECT_EQ(j["inboundIP"], "::1");
  EXPECT_EQ(j["inboundPort"], "7890");
  EXPECT_EQ(j["host"], "example.com");
  EXPECT_EQ(j["dnsMode"], "fake-ip");
  EXPECT_EQ(j["destinationGeoIP"], nlohmann::json::array({"cn", "lan"}));
  EXPECT_EQ(j["sourceGeoIP"], nlohmann::json::array());
  EXPECT_EQ(j["dscp"], 46);
  EXPECT_EQ(j["uid"], 501);

  const std::set<std::string> expected{"network",           "type",
                                       "sourceIP",          "destinationIP",
                                       "sourceGeoIP",       "destinationGeoIP",
                                       "sourceIPASN",       "destinationIPASN",
                                       "sourcePort",        "destinationPort",
                                       "inboundIP",         "inboundPort",
                                       "inboundName",       "inboundUser",
                                       "rematchName",       "host",
                                       "dnsMode",           "uid",
                                       "process",           "processPath",
                                       "specialProxy",      "specialRules",
                                       "remoteDestination", "dscp",
                                       "sniffHost"};
  std::set<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.insert(it.key());
  EXPECT_EQ(keys, expected);
  // The raw endpoints never reach the output.
  EXPECT_EQ(m.MarshalJSON().find("198.51.100.1"), std::string::npos);
}

// The bytes ff and fe never occur in UTF-8, and nlohmann's default dump throws on them. The output
// must still parse, but only the readable prefix is checked, leaving the replacement text open.
TEST(MetadataTest, JsonSurvivesInvalidUtf8) {
  Metadata m;
  m.SniffHost = std::string("bad\xff\xfe", 5);
  auto j = nlohmann::json::parse(m.MarshalJSON());
  EXPECT_TRUE(j["sniffHost"].get<std::string>().starts_with("bad"));
}

}  // namespace
}  // namespace velmora::engine
