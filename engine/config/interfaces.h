// The addresses of the machine's network interfaces (hosts "lan" values, the IPv6 check).
#pragma once

#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"

namespace velmora::engine::config {

struct InterfaceAddress {
  boost::asio::ip::address address;
  bool loopback = false;
};

Result<std::vector<InterfaceAddress>> ListInterfaceAddresses();

}  // namespace velmora::engine::config
