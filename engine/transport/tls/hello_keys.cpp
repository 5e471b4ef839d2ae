#include "engine/transport/tls/hello_keys.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace velmora::engine::tls {
namespace {

// Enough for the burst of connections a page load opens; about 3.6 KiB each.
constexpr std::size_t kStock = 16;

std::unique_ptr<HelloKeys> makeKeys() {
  auto k = std::make_unique<HelloKeys>();
  k->x25519 = x25519Generate();
  k->hybridX25519 = x25519Generate();
  k->kem = mlkem::keygen();
  return k;
}

// Keeps kStock sets ready; the thread starts with the first hello and sleeps while the
// stock is full.
class KeyStock {
 public:
  static KeyStock& instance() {
    static KeyStock stock;
    return stock;
  }
  // The worker draws random bytes and hashes with OpenSSL, whose clean-up at exit may come
  // before this object's end: it is stopped at the start of that clean-up as well.
  KeyStock() {
    OPENSSL_init_crypto(0, nullptr);
    live().store(this);
    OPENSSL_atexit([] {
      if (KeyStock* stock = live().load()) stock->stop();
    });
  }
  ~KeyStock() {
    stop();
    live().store(nullptr);
  }

  void stop() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    wanted_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

  std::unique_ptr<HelloKeys> take() {
    std::unique_lock l(mu_);
    if (!worker_.joinable() && !stop_) worker_ = std::thread([this] { fill(); });
    // The worker is woken once half the stock is gone, not on every take: waking it is a
    // system call on the dial's path.
    if (stock_.size() <= kStock / 2) wanted_.notify_one();
    if (stock_.empty()) {
      l.unlock();
      return makeKeys();
    }
    auto k = std::move(stock_.back());
    stock_.pop_back();
    return k;
  }

 private:
  static std::atomic<KeyStock*>& live() {
    static std::atomic<KeyStock*> stock{nullptr};
    return stock;
  }

  void fill() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "tls keys");  // for profilers
    // Only time no one else wants: a dial that finds the stock empty makes its own keys.
    sched_param idle{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
#endif
    std::unique_lock l(mu_);
    while (!stop_) {
      if (stock_.size() >= kStock) {
        wanted_.wait(l);
        continue;
      }
      l.unlock();
      auto k = makeKeys();
      l.lock();
      stock_.push_back(std::move(k));
    }
  }

  std::mutex mu_;
  std::condition_variable wanted_;
  std::vector<std::unique_ptr<HelloKeys>> stock_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace

HelloKeys::~HelloKeys() {
  OPENSSL_cleanse(x25519.priv.data(), x25519.priv.size());
  OPENSSL_cleanse(hybridX25519.priv.data(), hybridX25519.priv.size());
  OPENSSL_cleanse(kem.dk.data(), kem.dk.size());
}

std::unique_ptr<HelloKeys> takeHelloKeys() { return KeyStock::instance().take(); }

}  // namespace velmora::engine::tls
