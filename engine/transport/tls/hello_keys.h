// Key material for the built-in client's hellos, made ahead of use on a thread of its
// own: generating an ML-KEM key pair and two X25519 keys is most of what a hello costs,
// and a dial should not wait for it.
#pragma once

#include <memory>

#include "engine/transport/tls/crypto.h"
#include "engine/transport/tls/mlkem/mlkem768.h"

namespace velmora::engine::tls {

struct HelloKeys {
  X25519Key x25519;        // the stand-alone X25519 share
  X25519Key hybridX25519;  // the X25519 half of X25519MLKEM768, a key of its own as in the browser
  mlkem::KeyPair kem;
  HelloKeys() = default;
  HelloKeys(const HelloKeys&) = delete;
  HelloKeys& operator=(const HelloKeys&) = delete;
  ~HelloKeys();
};

// A fresh set, never handed out twice; made on the spot when none is in stock.
std::unique_ptr<HelloKeys> takeHelloKeys();

}  // namespace velmora::engine::tls
