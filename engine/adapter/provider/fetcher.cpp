#include "engine/adapter/provider/fetcher.h"

#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "engine/adapter/url_test.h"
#include "engine/common/asio.h"

#ifdef _WIN32
#include <process.h>
#define VELMORA_PROVIDER_PID() _getpid()
#else
#include <unistd.h>
#define VELMORA_PROVIDER_PID() ::getpid()
#endif

namespace velmora::engine::provider {

namespace fs = std::filesystem;

namespace {

std::int64_t toNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string pathText(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

Result<> writeOwnerOnlyAtomic(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    // A directory made here is the daemon's own.
    if (fs::create_directories(path.parent_path(), ec) && !ec)
      fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return failf("create {}: {}", pathText(path.parent_path()), ec.message());
  }
  static std::atomic<unsigned> serial{0};
  const fs::path temp = path.parent_path() / fmt::format(".{}.{}-{}.tmp", pathText(path.filename()),
                                                         VELMORA_PROVIDER_PID(), serial.fetch_add(1));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return failf("create {}: cannot open", pathText(temp));
    // Owner-only before the first byte goes in.
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return failf("write {}: failed", pathText(temp));
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    // Where rename does not replace an existing file, make room first.
    std::error_code removeError;
    fs::remove(path, removeError);
    ec.clear();
    fs::rename(temp, path, ec);
  }
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return failf("rename to {}: {}", pathText(path), ec.message());
  }
  return {};
}

Result<std::string> readWholeFile(const fs::path& path, std::size_t maxBytes) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return failf("read {}: {}", pathText(path), ec.message());
  if (size > maxBytes) return failf("read {}: {} bytes is more than the limit of {}", pathText(path), size, maxBytes);
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("read {}: cannot open", pathText(path));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

struct Fetcher::Loop {
  explicit Loop(asio::any_io_executor executor) : timer(executor) {}
  asio::steady_timer timer;
  std::atomic<bool> closed{false};
};

std::shared_ptr<Fetcher> Fetcher::create(std::string name, VehicleOption option, ProxyLookup lookup, ListParser parse) {
  return std::shared_ptr<Fetcher>(new Fetcher(std::move(name), std::move(option), std::move(lookup), std::move(parse)));
}

Fetcher::Fetcher(std::string name, VehicleOption option, ProxyLookup lookup, ListParser parse)
    : name_(std::move(name)), option_(std::move(option)), lookup_(std::move(lookup)), parse_(std::move(parse)) {
  if (option_.maxBytes == 0) option_.maxBytes = kDefaultMaxListBytes;
  if (option_.timeout.count() <= 0) option_.timeout = kDefaultFetchTimeout;
}

Fetcher::~Fetcher() { close(); }

void Fetcher::close() {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(mu_);
    loop = std::move(loop_);
  }
  if (!loop) return;
  loop->closed = true;
  asio::post(loop->timer.get_executor(), [loop] { loop->timer.cancel(); });
}

std::chrono::system_clock::time_point Fetcher::updatedAt() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(updatedAt_.load())));
}

asio::awaitable<Result<std::string>> Fetcher::pull() const {
  if (option_.type != VehicleType::HTTP) co_return fail("nothing to download for this provider");
  const std::string via = option_.proxy.empty() ? std::string("DIRECT") : option_.proxy;
  ProxyPtr outbound = lookup_ ? lookup_(via) : nullptr;
  if (!outbound) co_return failf("proxy {} not found", via);
  adapter::FetchOptions fetch;
  fetch.url = option_.url;
  fetch.timeout = option_.timeout;
  fetch.maxBytes = option_.maxBytes;
  fetch.userAgent = option_.userAgent;
  co_return co_await adapter::getThroughAdapter(outbound, std::move(fetch));
}

Result<bool> Fetcher::apply(const std::string& bytes, bool fromCache) {
  const std::size_t hash = std::hash<std::string_view>{}(bytes);
  {
    std::lock_guard lock(mu_);
    if (loaded_ && hash == hash_) {
      updatedAt_ = toNs(std::chrono::system_clock::now());
      return false;
    }
  }
  auto commit = parse_(bytes);
  if (!commit) return std::unexpected(commit.error());
  if (option_.type == VehicleType::HTTP && !fromCache) {
    // The cache is written only with a list that passed its check.
    if (auto written = writeOwnerOnlyAtomic(option_.path, bytes); !written)
      log::warning(fmt::format("[Provider] {} cache not saved: {}", name_, written.error().message()));
  }
  (*commit)();
  {
    std::lock_guard lock(mu_);
    hash_ = hash;
    loaded_ = true;
  }
  updatedAt_ = toNs(std::chrono::system_clock::now());
  return true;
}

namespace {

// Files are read and lists checked on threads of their own, off the I/O threads: a large
// list takes tens of milliseconds to build, and a classical one may load a geo database.
asio::thread_pool& listWorkers() {
  // Never destroyed: a check may still be queued while the process exits.
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

// Callers name the closure they pass before they co_await: GCC 12 destroys a closure
// temporary of a co_await expression twice.
template <class F>
auto offList(F work) -> asio::awaitable<decltype(work())> {
  using R = decltype(work());
  auto task = [work = std::move(work)]() mutable -> asio::awaitable<R> { co_return work(); };
  co_return co_await runOn(listWorkers().get_executor(), task());
}

}  // namespace

asio::awaitable<Result<bool>> Fetcher::update() {
  auto self = shared_from_this();
  Result<std::string> bytes = fail("not read");
  if (option_.type == VehicleType::File) {
    auto read = [self] { return readWholeFile(self->option_.path, self->option_.maxBytes); };
    bytes = co_await offList(std::move(read));
  } else {
    bytes = co_await pull();
  }
  if (!bytes) co_return std::unexpected(bytes.error());
  auto check = [self, bytes = std::move(*bytes)] { return self->apply(bytes, false); };
  co_return co_await offList(std::move(check));
}

asio::awaitable<Result<>> Fetcher::initial(asio::any_io_executor executor) {
  auto self = shared_from_this();
  Result<> loaded = fail("not loaded");
  bool fresh = false;
  if (option_.type == VehicleType::HTTP) {
    std::error_code ec;
    if (fs::exists(option_.path, ec)) {
      auto readCache = [self]() -> Result<bool> {
        auto cached = readWholeFile(self->option_.path, self->option_.maxBytes);
        if (!cached) return std::unexpected(cached.error());
        return self->apply(*cached, true);
      };
      Result<bool> applied = co_await offList(std::move(readCache));
      if (applied) {
        loaded = {};
        const auto written = fs::last_write_time(option_.path, ec);
        const auto age =
            ec ? std::chrono::seconds::max()
               : std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - written);
        fresh = option_.interval.count() == 0 || age < option_.interval;
      } else {
        log::warning(fmt::format("[Provider] {} cache {} not used: {}", name_, pathText(option_.path),
                                 applied.error().message()));
      }
    }
    if (!fresh) {
      auto updated = co_await update();
      if (updated) {
        loaded = {};
      } else if (loaded) {
        log::warning(
            fmt::format("[Provider] {} update failed, the cached list stays: {}", name_, updated.error().message()));
      } else {
        loaded = std::unexpected(updated.error());
      }
    }
  } else {
    auto updated = co_await update();
    if (updated)
      loaded = {};
    else
      loaded = std::unexpected(updated.error());
  }

  if (option_.interval.count() > 0 && option_.type != VehicleType::Inline) {
    std::shared_ptr<Loop> state;
    {
      std::lock_guard lock(mu_);
      if (!loop_) loop_ = state = std::make_shared<Loop>(executor);
    }
    if (state) asio::co_spawn(executor, loop(weak_from_this(), state), asio::detached);
  }
  co_return loaded;
}

asio::awaitable<void> Fetcher::loop(std::weak_ptr<Fetcher> weak, std::shared_ptr<Loop> state) {
  for (;;) {
    std::chrono::seconds interval{0};
    if (auto self = weak.lock()) interval = self->option_.interval;
    if (interval.count() == 0) co_return;
    state->timer.expires_after(interval);
    co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (state->closed.load()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    auto updated = co_await self->update();
    if (state->closed.load()) co_return;
    if (!updated) {
      log::warning(fmt::format("[Provider] {} pull error: {}", self->name_, updated.error().message()));
    } else if (*updated) {
      log::info(fmt::format("[Provider] {}'s content update", self->name_));
    }
  }
}

}  // namespace velmora::engine::provider
