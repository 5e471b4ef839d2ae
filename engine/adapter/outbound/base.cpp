/*
 * Reads the shared proxy keys one after another into the caller's struct and returns the first
 * decoding error. On an error the struct may already be partly filled.
 */
#include "engine/adapter/outbound/base.h"

#include "common/log.h"

namespace velmora::engine::outbound {

Result<> decodeBasicOption(const StructDecoder& decoder, BasicOption& out) {
  if (auto r = decoder.field("tfo", out.TFO); !r) return r;
  if (auto r = decoder.field("mptcp", out.MPTCP); !r) return r;
  if (auto r = decoder.field("interface-name", out.Interface); !r) return r;
  if (auto r = decoder.field("routing-mark", out.RoutingMark); !r) return r;
  // Read as text first, so that an unknown name ends in a warning instead of an error. Empty text
  // leaves the caller's IPVersion as it was.
  std::string ipVersion;
  if (auto r = decoder.field("ip-version", ipVersion); !r) return r;
  if (!ipVersion.empty()) {
    if (auto prefer = resolver::parseDNSPrefer(ipVersion)) {
      out.IPVersion = *prefer;
    } else {
      log::warning("unknown ip-version, using dual", {{"value", ipVersion}});
      out.IPVersion = resolver::DNSPrefer::DualStack;
    }
  }
  if (auto r = decoder.field("dialer-proxy", out.DialerProxy); !r) return r;
  return {};
}

}  // namespace velmora::engine::outbound
