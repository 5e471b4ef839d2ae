// The per-connection record: the inbound listener fills it, the tunnel and the rules read
// and amend it, the statistics report it.
//
// An IP field holds an unspecified address (0.0.0.0 or ::, the default) while it is
// unknown; isValidIP() is the test for "known". Field names follow the texts the logs,
// the rules and the statistics use for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include "engine/common/text.h"
#include "engine/constant/enums.h"

namespace velmora::engine {

namespace asio = boost::asio;

inline bool isValidIP(const asio::ip::address& ip) { return !ip.is_unspecified(); }

// What the logs call the engine itself as the source of an inner connection.
inline constexpr std::string_view kInnerSourceName = "nimbra";

struct Metadata {
  engine::NetWork NetWork = engine::NetWork::TCP;
  engine::Type Type = engine::Type::HTTP;
  asio::ip::address SrcIP;
  asio::ip::address DstIP;
  std::vector<std::string> SrcGeoIP;  // country codes found by GEOIP rules, kept for later rules
  std::vector<std::string> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  asio::ip::address InIP;
  std::uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string RematchName;
  std::string Host;  // empty when the destination is an address
  engine::DNSMode DNSMode = engine::DNSMode::Normal;
  std::optional<std::uint32_t> Uid;  // owner of the client socket, when found
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;  // when set: this proxy, bypassing mode and rules
  std::string SpecialRules;  // when set and naming a sub-rule list: that list instead of the rules
  std::string RemoteDst;
  std::uint8_t DSCP = 0;
  // As accepted; never serialised. UDP listeners store their endpoints here as well.
  asio::ip::tcp::endpoint RawSrcAddr;
  asio::ip::tcp::endpoint RawDstAddr;
  std::string SniffHost;  // preferred over Host by domain rules

  // Host (or DstIP, "<nil>" when invalid) and DstPort.
  std::string RemoteAddress() const;
  // SrcIP and SrcPort.
  std::string SourceAddress() const;
  // For logs: "nimbra" for inner connections, else the source address with the process
  // and uid as far as they are known.
  std::string SourceDetail() const;
  // SniffHost when set, else Host.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  // With DNSMode redir-host or hosts and a valid DstIP, a copy without Host, so the dial
  // goes to the address; otherwise an unchanged copy.
  Metadata Pure() const;
  bool Resolved() const { return isValidIP(DstIP); }
  bool Valid() const { return !Host.empty() || isValidIP(DstIP); }

  // The statistics API's form: ports as strings, the raw endpoints left out.
  std::string MarshalJSON() const;
};

// For embedding in larger documents (statistics).
void to_json(nlohmann::json& out, const Metadata& metadata);

}  // namespace velmora::engine
