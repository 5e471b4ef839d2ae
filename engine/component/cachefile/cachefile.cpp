/*
 * Keeps string pairs in named buckets of one LMDB file and builds the fake-ip store on top.
 * CacheFile's operations hand a callback to Impl's read() or write(), which finds the bucket's
 * handle and wraps the callback in a transaction. FakeIPStore turns host and address relations
 * into prefixed keys of a single bucket. A store shares ownership of its file, so the environment
 * stays open as long as a store uses it.
 */
#include "engine/component/cachefile/cachefile.h"

#include <cstring>
#include <map>

#include <lmdb.h>

#include "common/log.h"

namespace velmora::engine::cachefile {

namespace {

Error lmdbError(std::string_view what, int rc) {
  return Error(fmt::format("cache file {}: {}", what, mdb_strerror(rc)));
}

// Points at the caller's bytes without copying, so they must live until the LMDB call returns. The
// cast is there because MDB_val holds a non-const pointer.
MDB_val value(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// Copies the bytes out, since LMDB's own memory may be read only until the transaction ends.
std::string text(const MDB_val& v) { return std::string(static_cast<const char*>(v.mv_data), v.mv_size); }

// Key spaces inside a pool's bucket; the state keys are plain text and cannot collide.
std::string hostKey(std::string_view host) { return "h:" + std::string(host); }
std::string ipKey(const asio::ip::address& ip) {
  std::string key = "i:";
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    key.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    auto b = ip.to_v6().to_bytes();
    key.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return key;
}
std::string ipBytes(const asio::ip::address& ip) { return ipKey(ip).substr(2); }
// The length alone tells the family. Any other length gives nullopt, so callers treat such a value
// as absent.
std::optional<asio::ip::address> fromBytes(std::string_view b) {
  if (b.size() == 4) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), b.data(), 4);
    return asio::ip::address_v4(bytes);
  }
  if (b.size() == 16) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), b.data(), 16);
    return asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

}  // namespace

struct CacheFile::Impl {
  MDB_env* env = nullptr;
  // Guards `dbis` and keeps bucket opening to one thread at a time, as LMDB requires of
  // mdb_dbi_open.
  std::mutex dbiMu;
  std::map<std::string, MDB_dbi, std::less<>> dbis;
  // Also cleans up after a failed Open(): LMDB wants the environment closed even when mdb_env_open
  // fails.
  ~Impl() {
    if (env != nullptr) mdb_env_close(env);
  }

  // Opens a bucket in a short write transaction of its own and remembers the handle. Never call it
  // from inside a write() body: LMDB allows one writer at a time, so the nested begin would wait
  // for itself.
  Result<MDB_dbi> dbi(std::string_view bucket) {
    std::lock_guard lock(dbiMu);
    if (auto it = dbis.find(bucket); it != dbis.end()) return it->second;
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc != 0) return std::unexpected(lmdbError("begin", rc));
    MDB_dbi handle = 0;
    // The copy supplies the terminating null that a string_view may lack. With MDB_CREATE, even
    // reading an unknown bucket creates it.
    rc = mdb_dbi_open(txn, std::string(bucket).c_str(), MDB_CREATE, &handle);
    if (rc != 0) {
      mdb_txn_abort(txn);
      return std::unexpected(lmdbError("open bucket", rc));
    }
    rc = mdb_txn_commit(txn);
    if (rc != 0) return std::unexpected(lmdbError("commit", rc));
    // Stored only after the commit, because other transactions may not use a new handle before
    // that.
    dbis.emplace(std::string(bucket), handle);
    return handle;
  }

  // One write transaction around `body`.
  template <class F>
  Result<> write(std::string_view bucket, F&& body) {
    auto handle = dbi(bucket);
    if (!handle) return std::unexpected(handle.error());
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc != 0) return std::unexpected(lmdbError("begin", rc));
    rc = body(txn, *handle);
    // A missing key is no failure here, so deleting an absent entry commits and succeeds.
    if (rc != 0 && rc != MDB_NOTFOUND) {
      mdb_txn_abort(txn);
      return std::unexpected(lmdbError("write", rc));
    }
    rc = mdb_txn_commit(txn);
    // A failed commit has already freed the transaction, so it must not be aborted as well.
    if (rc != 0) return std::unexpected(lmdbError("commit", rc));
    return {};
  }

  template <class F>
  Result<> read(std::string_view bucket, F&& body) {
    auto handle = dbi(bucket);
    if (!handle) return std::unexpected(handle.error());
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return std::unexpected(lmdbError("begin", rc));
    rc = body(txn, *handle);
    // Aborting is the plain way to end a read, as there is nothing to commit. `body` must have
    // copied its results by now.
    mdb_txn_abort(txn);
    if (rc != 0 && rc != MDB_NOTFOUND) return std::unexpected(lmdbError("read", rc));
    return {};
  }
};

CacheFile::CacheFile(std::unique_ptr<Impl> impl, std::filesystem::path path)
    : impl_(std::move(impl)), path_(std::move(path)) {}
CacheFile::~CacheFile() = default;

Result<std::shared_ptr<CacheFile>> CacheFile::Open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  int rc = mdb_env_create(&impl->env);
  if (rc != 0) return std::unexpected(lmdbError("create", rc));
  // Must be set before the environment is opened. An attempt to open a ninth bucket fails in
  // dbi().
  mdb_env_set_maxdbs(impl->env, 8);
  // Both relations of a full /16 pool take about 15 MiB; the rest is headroom. Kept
  // modest because some platforms allocate the whole map in the file.
  mdb_env_set_mapsize(impl->env, std::size_t{64} << 20);
  // One data file (and LMDB's lock file beside it) rather than a directory.
  // Relations are written on the query path, so commits do not wait for the disk; the
  // file is flushed when the pool state is saved (shutdown). A crash of the machine can
  // lose the latest relations, never the file.
  rc = mdb_env_open(impl->env, path.string().c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOSYNC, 0600);
  if (rc != 0) return std::unexpected(lmdbError(fmt::format("open {}", path.string()), rc));
  return std::shared_ptr<CacheFile>(new CacheFile(std::move(impl), path));
}

Result<> CacheFile::Sync() {
  // The 1 forces the flush; without it LMDB skips syncing an environment opened with MDB_NOSYNC.
  if (int rc = mdb_env_sync(impl_->env, 1); rc != 0) return std::unexpected(lmdbError("sync", rc));
  return {};
}

// Three outcomes: an error when LMDB fails, an empty optional when the key is absent, and
// otherwise the value, which may itself be an empty string.
Result<std::optional<std::string>> CacheFile::Get(std::string_view bucket, std::string_view key) {
  std::optional<std::string> out;
  auto done = impl_->read(bucket, [&](MDB_txn* txn, MDB_dbi dbi) {
    MDB_val k = value(key), v{};
    int rc = mdb_get(txn, dbi, &k, &v);
    if (rc == 0) out = text(v);
    return rc;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

Result<> CacheFile::Put(std::string_view bucket, std::string_view key, std::string_view val) {
  return impl_->write(bucket, [&](MDB_txn* txn, MDB_dbi dbi) {
    MDB_val k = value(key), v = value(val);
    // With no flags set, an existing value under the key is replaced.
    return mdb_put(txn, dbi, &k, &v, 0);
  });
}

Result<> CacheFile::Delete(std::string_view bucket, std::string_view key) {
  return impl_->write(bucket, [&](MDB_txn* txn, MDB_dbi dbi) {
    MDB_val k = value(key);
    return mdb_del(txn, dbi, &k, nullptr);
  });
}

Result<> CacheFile::Drop(std::string_view bucket) {
  // The 0 empties the bucket but keeps it, so the handle remembered in `dbis` stays valid; a 1
  // would delete the bucket and close the handle.
  return impl_->write(bucket, [&](MDB_txn* txn, MDB_dbi dbi) { return mdb_drop(txn, dbi, 0); });
}

// Copies the whole bucket into memory in key order, so the caller can write to the same file while
// going through the result.
Result<std::vector<std::pair<std::string, std::string>>> CacheFile::Entries(std::string_view bucket) {
  std::vector<std::pair<std::string, std::string>> out;
  auto done = impl_->read(bucket, [&](MDB_txn* txn, MDB_dbi dbi) {
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &cursor);
    if (rc != 0) return rc;
    MDB_val k{}, v{};
    for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      out.emplace_back(text(k), text(v));
    }
    // Ending a read-only transaction does not free its cursors, so this one is closed by hand.
    mdb_cursor_close(cursor);
    return rc == MDB_NOTFOUND ? 0 : rc;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

namespace {

// The pool calls these under its lock. A failed write is logged: the pool keeps
// working from what it has, and the file catches up on the next write.
class FakeIPStore final : public fakeip::Store {
 public:
  FakeIPStore(std::shared_ptr<CacheFile> file, std::string bucket)
      : file_(std::move(file)), bucket_(std::move(bucket)) {}

  std::optional<asio::ip::address> GetByHost(const std::string& host) override {
    auto v = file_->Get(bucket_, hostKey(host));
    // A read error and a missing entry look the same to the pool, and neither is logged here.
    if (!v || !*v) return std::nullopt;
    return fromBytes(**v);
  }
  void PutByHost(const std::string& host, const asio::ip::address& ip) override {
    check(file_->Put(bucket_, hostKey(host), ipBytes(ip)));
  }
  std::optional<std::string> GetByIP(const asio::ip::address& ip) override {
    auto v = file_->Get(bucket_, ipKey(ip));
    if (!v || !*v) return std::nullopt;
    return **v;
  }
  void PutByIP(const asio::ip::address& ip, const std::string& host) override {
    check(file_->Put(bucket_, ipKey(ip), host));
  }
  void DelByIP(const asio::ip::address& ip) override {
    if (auto host = GetByIP(ip)) {
      // The host may already point at a newer address; keep that relation.
      if (auto current = GetByHost(*host); current && *current == ip) check(file_->Delete(bucket_, hostKey(*host)));
    }
    check(file_->Delete(bucket_, ipKey(ip)));
  }
  bool Exist(const asio::ip::address& ip) override { return GetByIP(ip).has_value(); }
  void CloneTo(fakeip::Store& other) override {
    if (&other == this) return;
    // Another store on the same bucket already holds every relation.
    if (auto* same = dynamic_cast<FakeIPStore*>(&other); same && same->file_ == file_ && same->bucket_ == bucket_)
      return;
    auto entries = file_->Entries(bucket_);
    if (!entries) return check(std::unexpected(entries.error()));
    // Keys with neither prefix are passed over, so the saved pool state is not cloned.
    for (const auto& [key, val] : *entries) {
      if (key.starts_with("i:")) {
        if (auto ip = fromBytes(std::string_view(key).substr(2))) other.PutByIP(*ip, val);
      } else if (key.starts_with("h:")) {
        if (auto ip = fromBytes(val)) other.PutByHost(key.substr(2), *ip);
      }
    }
  }
  // The saved offset and cycle flag live in the same bucket, so they are dropped along with the
  // relations.
  Result<> FlushFakeIP() override { return file_->Drop(bucket_); }
  bool Persistent() const override { return true; }
  void StoreState(const asio::ip::address& offset, bool cycle) override {
    check(file_->Put(bucket_, kKeyOffset, ipBytes(offset)));
    // The flag is the key's presence: LoadState() never looks at the value, so false has to delete
    // the key.
    if (cycle) {
      check(file_->Put(bucket_, kKeyCycle, "1"));
    } else {
      check(file_->Delete(bucket_, kKeyCycle));
    }
    // Comes last so that the flush covers the state just written as well as the earlier unsynced
    // relations.
    check(file_->Sync());
  }
  SavedState LoadState() override {
    SavedState state;
    // Without a readable offset the field keeps its default, which is also what a new file gives.
    if (auto v = file_->Get(bucket_, kKeyOffset); v && *v) state.offset = fromBytes(**v);
    if (auto v = file_->Get(bucket_, kKeyCycle); v && *v) state.cycle = true;
    return state;
  }

 private:
  static void check(const Result<>& done) {
    if (!done) log::warning(fmt::format("[CacheFile] write fake-ip store failed: {}", done.error().message()));
  }
  std::shared_ptr<CacheFile> file_;
  std::string bucket_;
};

}  // namespace

std::shared_ptr<fakeip::Store> CacheFile::FakeIPStore(bool v6) {
  // `class` is needed because the member function of the same name hides the type here.
  // shared_from_this() relies on the file being owned by a shared_ptr, as Open() arranges.
  return std::make_shared<class FakeIPStore>(shared_from_this(), std::string(v6 ? kBucketFakeIP6 : kBucketFakeIP4));
}

Result<std::shared_ptr<CacheFile>> Default(const std::filesystem::path& homeDir) {
  static std::mutex mu;
  // Weak pointers let a file close once its last user is gone. While it is open, callers share it,
  // since LMDB forbids opening one file twice in a process.
  static std::map<std::filesystem::path, std::weak_ptr<CacheFile>> opened;
  // Held across Open() too, so two first calls at once end up with the same file.
  std::lock_guard lock(mu);
  const auto path = homeDir / kFileName;
  if (auto it = opened.find(path); it != opened.end()) {
    if (auto file = it->second.lock()) return file;
  }
  std::error_code ec;
  // The error is not checked: if the directory is missing, Open() fails and reports it.
  std::filesystem::create_directories(homeDir, ec);
  auto file = CacheFile::Open(path);
  if (!file) return file;
  // Also replaces the expired entry left by a file that has since been closed.
  opened[path] = *file;
  return file;
}

}  // namespace velmora::engine::cachefile
