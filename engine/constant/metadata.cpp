#include "engine/constant/metadata.h"

#include <nlohmann/json.hpp>

namespace velmora::engine {
namespace {

std::string ipText(const asio::ip::address& ip) { return isValidIP(ip) ? ip.to_string() : std::string(); }

}  // namespace

std::string Metadata::RemoteAddress() const {
  if (!Host.empty()) return joinHostPort(Host, DstPort);
  return joinHostPort(isValidIP(DstIP) ? DstIP.to_string() : "<nil>", DstPort);
}

std::string Metadata::SourceAddress() const {
  return joinHostPort(isValidIP(SrcIP) ? SrcIP.to_string() : "<nil>", SrcPort);
}

std::string Metadata::SourceDetail() const {
  if (Type == engine::Type::Inner) return std::string(kInnerSourceName);
  std::string source = SourceAddress();
  if (!Process.empty() && Uid) return fmt::format("{}({}, uid={})", source, Process, *Uid);
  if (Uid) return fmt::format("{}(uid={})", source, *Uid);
  if (!Process.empty()) return fmt::format("{}({})", source, Process);
  return source;
}

Metadata Metadata::Pure() const {
  Metadata copy = *this;
  // Without a valid DstIP the name stays, since clearing it would leave the copy with no
  // destination.
  if ((DNSMode == engine::DNSMode::RedirHost || DNSMode == engine::DNSMode::Hosts) && isValidIP(DstIP))
    copy.Host.clear();
  return copy;
}

// An absent uid is written as 0, so the JSON does not tell it apart from uid 0.
void to_json(nlohmann::json& out, const Metadata& m) {
  out = nlohmann::json{
      {"network", toString(m.NetWork)},
      {"type", toString(m.Type)},
      {"sourceIP", ipText(m.SrcIP)},
      {"destinationIP", ipText(m.DstIP)},
      {"sourceGeoIP", m.SrcGeoIP},
      {"destinationGeoIP", m.DstGeoIP},
      {"sourceIPASN", m.SrcIPASN},
      {"destinationIPASN", m.DstIPASN},
      {"sourcePort", std::to_string(m.SrcPort)},
      {"destinationPort", std::to_string(m.DstPort)},
      {"inboundIP", ipText(m.InIP)},
      {"inboundPort", std::to_string(m.InPort)},
      {"inboundName", m.InName},
      {"inboundUser", m.InUser},
      {"rematchName", m.RematchName},
      {"host", m.Host},
      {"dnsMode", toString(m.DNSMode)},
      {"uid", m.Uid.value_or(0)},
      {"process", m.Process},
      {"processPath", m.ProcessPath},
      {"specialProxy", m.SpecialProxy},
      {"specialRules", m.SpecialRules},
      {"remoteDestination", m.RemoteDst},
      {"dscp", m.DSCP},
      {"sniffHost", m.SniffHost},
  };
}

std::string Metadata::MarshalJSON() const {
  nlohmann::json j;
  to_json(j, *this);
  // Texts from the network (host names, sniffed names) need not be valid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmora::engine
