/*
 * Sends and receives datagrams on one UDP socket, translating between the plain IPv4 addresses
 * callers use and the mapped form a dual-stack IPv6 socket needs. ResolveUDP fills in the address
 * of a destination given by name; writePacket resolves nothing, so that has to happen first.
 * Socket failures come back as error codes in the results, not as exceptions.
 */
#include "engine/component/dialer/udp_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "engine/constant/metadata.h"

namespace velmora::engine::dialer {

UdpPacketConn::~UdpPacketConn() { runOnClose(); }

void UdpPacketConn::runOnClose() {
  // The hook is emptied before it runs, so close() followed by the destructor, or a hook that
  // itself calls close(), doesn't run it again.
  if (auto hook = std::exchange(onClose_, nullptr)) hook();
}

void UdpPacketConn::close() {
  runOnClose();
  error_code ignored;
  socket_.close(ignored);
}

asio::ip::udp::endpoint UdpPacketConn::localEndpoint() const {
  error_code ec;
  auto endpoint = socket_.local_endpoint(ec);
  return ec ? asio::ip::udp::endpoint{} : endpoint;
}

asio::awaitable<ReadPacketResult> UdpPacketConn::readPacket(std::span<std::uint8_t> buffer) {
  asio::ip::udp::endpoint from;
  auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                                                     asio::as_tuple(asio::use_awaitable));
  ReadPacketResult result;
  result.ec = ec;
  result.size = n;
  if (!ec) result.from = PacketAddr{resolver::unmap(from.address()), {}, from.port()};
  co_return result;
}

asio::awaitable<error_code> UdpPacketConn::writePacket(std::span<const std::uint8_t> payload, const PacketAddr& to) {
  if (to.ip.is_unspecified()) co_return make_error_code(boost::system::errc::destination_address_required);
  error_code ec;
  const auto local = socket_.local_endpoint(ec);
  if (ec) co_return ec;
  asio::ip::address target = resolver::unmap(to.ip);
  // An IPv6 socket takes no plain IPv4 endpoint, so the 32 bits are placed under the ::ffff
  // prefix. The reverse has no such form and fails.
  if (local.address().is_v6() && target.is_v4()) {
    target = asio::ip::make_address_v6(asio::ip::v4_mapped, target.to_v4());
  } else if (local.address().is_v4() && target.is_v6()) {
    co_return make_error_code(boost::system::errc::address_family_not_supported);
  }
  auto [wec, n] =
      co_await socket_.async_send_to(asio::buffer(payload.data(), payload.size()),
                                     asio::ip::udp::endpoint(target, to.port), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return wec;
}

asio::awaitable<error_code> UdpPacketConn::ResolveUDP(Metadata& metadata) {
  // An address that is already there wins over the name, so a second call does no lookup.
  if (metadata.Host.empty() || isValidIP(metadata.DstIP)) co_return error_code{};
  auto resolver = resolver_ ? resolver_ : resolver::DefaultResolver();
  auto address = co_await resolver::ResolveIPWithPrefer(resolver, metadata.Host, prefer_);
  if (!address) {
    log::debug("can't resolve ip", {{"host", metadata.Host}, {"error", address.error()}});
    co_return make_error_code(asio::error::host_not_found);
  }
  metadata.DstIP = *address;
  co_return error_code{};
}

}  // namespace velmora::engine::dialer
