/*
 * Finds, downloads, validates and caches the geodata files in the home directory. A request first
 * looks in its cache; on a miss, ensureFileLocked locates the file, fetches it if it is absent or
 * invalid, and returns a path from which the reader or list is loaded. Settings, caches and the
 * record of checked files share the mutex mu_, which the public methods take and the "Locked"
 * methods expect to be held already. It stays held during a download, so other callers wait
 * instead of fetching the same file twice.
 */
#include <atomic>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "engine/component/geodata/geodata.h"

#ifdef _WIN32
#include <process.h>
#define VELMORA_GETPID _getpid
#else
#include <unistd.h>
#define VELMORA_GETPID getpid
#endif

namespace velmora::engine::geodata {

namespace fs = std::filesystem;

namespace {

// Folds ASCII letters only, so the result doesn't depend on the locale and the bytes of multi-byte
// UTF-8 characters pass unchanged.
std::string lowerName(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<std::string> readFile(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return failf("read {}: {}", utf8Path(path), ec.message());
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (size > kMaxDatabaseBytes) return failf("read {}: file larger than {} bytes", utf8Path(path), kMaxDatabaseBytes);
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("read {}: cannot open", utf8Path(path));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // Exactly the size queried above is read; a file that has shrunk since then fails here instead
  // of leaving trailing zero bytes.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    return failf("read {}: short read", utf8Path(path));
  return bytes;
}

Result<> checkMmdb(const fs::path& path) {
  // Only tests that the library can open the file, without looking at any record, which is why the
  // ASN file can share this check. The reader is closed again on return.
  auto reader = CountryReader::Open(path);
  if (!reader) return std::unexpected(reader.error());
  return {};
}

Result<> checkGeoIP(const fs::path& path) {
  auto bytes = readFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  return ValidateGeoIPFile(*bytes);
}

Result<> checkGeoSite(const fs::path& path) {
  auto bytes = readFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  return ValidateGeoSiteFile(*bytes);
}

}  // namespace

struct Store::FileKind {
  std::string_view key;
  std::string_view label;  // what the log lines call the file
  std::vector<std::string_view> names;
  std::string_view fallback;
  // A pointer to the member of Urls that holds this file's address, so downloadLocked reads the
  // current setting: for kAsn, settings_.urls.*kind.url is settings_.urls.asn.
  std::string Urls::*url;
  Result<> (*check)(const fs::path&);
  bool errorInInvalidLine;  // the list files' "invalid" line carries the reason
};

// The four files and their log texts.
namespace {
const Store::FileKind kMmdb{
    "mmdb",    "MMDB", {"Country.mmdb", "geoip.db", kOwnCountryFileName}, kOwnCountryFileName, &Urls::mmdb,
    checkMmdb, false};
const Store::FileKind kAsn{"asn", "ASN.mmdb", {"ASN.mmdb"}, "ASN.mmdb", &Urls::asn, checkMmdb, false};
const Store::FileKind kGeoIP{"geoip", "GeoIP.dat", {"GeoIP.dat"}, "GeoIP.dat", &Urls::geoip, checkGeoIP, true};
const Store::FileKind kGeoSite{"geosite",    "GeoSite.dat", {"GeoSite.dat"}, "GeoSite.dat", &Urls::geosite,
                               checkGeoSite, true};
}  // namespace

std::string utf8Path(const fs::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The order of names is the priority, whatever order the directory is listed in, and case is
// ignored. With "geoip.db" and "COUNTRY.mmdb" both present, kMmdb selects "COUNTRY.mmdb", because
// its lowercase form matches the first name. If nothing matches or the directory can't be read,
// the result is the fallback path, which need not exist.
fs::path FindFile(const fs::path& dir, const std::vector<std::string_view>& names, std::string_view fallback) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, because the loop stops on ec: one entry whose type can't be read must
    // not end the scan.
    std::error_code typeError;
    if (it->is_regular_file(typeError)) files.push_back(it->path());
  }
  for (auto name : names) {
    auto wanted = lowerName(name);
    for (const auto& file : files)
      if (lowerName(utf8Path(file.filename())) == wanted) return file;
  }
  return dir / fs::path(std::string(fallback));
}

Store& Store::Global() {
  static Store store;
  return store;
}

void Store::Configure(Settings settings) {
  std::lock_guard lock(mu_);
  // The caches describe files in the old home directory, so they are dropped only when it changes;
  // the comparison must come before the move below. Readers already handed out stay alive through
  // their shared_ptr. A changed address alone discards nothing and takes effect at the next
  // download.
  if (settings.homeDir != settings_.homeDir) {
    country_.reset();
    asn_.reset();
    geoip_.clear();
    geosite_.clear();
    checked_.clear();
  }
  settings_ = std::move(settings);
}

Settings Store::CurrentSettings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

bool Store::GeodataMode() const {
  std::lock_guard lock(mu_);
  return settings_.geodataMode;
}

fs::path Store::pathLocked(const FileKind& kind) const {
  return FindFile(settings_.homeDir, kind.names, kind.fallback);
}

fs::path Store::CountryPath() const {
  std::lock_guard lock(mu_);
  return pathLocked(kMmdb);
}
fs::path Store::AsnPath() const {
  std::lock_guard lock(mu_);
  return pathLocked(kAsn);
}
fs::path Store::GeoIPPath() const {
  std::lock_guard lock(mu_);
  return pathLocked(kGeoIP);
}
fs::path Store::GeoSitePath() const {
  std::lock_guard lock(mu_);
  return pathLocked(kGeoSite);
}

// Needs mu_ held. It leaves checked_ alone; ensureFileLocked sets that once this succeeds.
Result<> Store::downloadLocked(const FileKind& kind, const fs::path& path) {
  const std::string& url = settings_.urls.*kind.url;
  if (url.empty()) return fail("no download address");
  if (!settings_.fetch) return fail("no HTTP client");
  auto body = settings_.fetch(FetchRequest{url, kDownloadTimeout, kMaxDatabaseBytes});
  if (!body) return std::unexpected(body.error());
  // The limit is also passed in the request, but fetch is supplied through the settings, so the
  // size is tested here as well.
  if (body->size() > kMaxDatabaseBytes) return fail("response too large");

  // The new file is checked under a temporary name and only then takes the place of the
  // old one, so a bad download never replaces anything and a crash leaves no half file.
  std::error_code ec;
  // A failure here isn't reported at once; it shows up when the temporary file can't be opened.
  fs::create_directories(path.parent_path(), ec);
  static std::atomic<unsigned> serial{0};
  // The process id and counter keep names apart between processes and between attempts, as in
  // ".GeoIP.dat.4242-0.tmp" and then ".GeoIP.dat.4242-1.tmp". The file sits beside its target so
  // that the rename stays within one directory.
  auto temp = path.parent_path() /
              fmt::format(".{}.{}-{}.tmp", utf8Path(path.filename()), VELMORA_GETPID(), serial.fetch_add(1));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return failf("create {}: cannot open", utf8Path(temp));
    out.write(body->data(), static_cast<std::streamsize>(body->size()));
    // Closing flushes the buffer, so the stream is tested only afterwards; a full disk may not
    // show until then. The check below also needs the complete contents on disk.
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return failf("write {}: failed", utf8Path(temp));
    }
  }
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, ec);  // the daemon's files are its own
  if (auto checked = kind.check(temp); !checked) {
    fs::remove(temp, ec);
    return failf("downloaded file is invalid: {}", checked.error().message());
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
    fs::remove(temp, ec);
    return failf("rename to {}: {}", utf8Path(path), ec.message());
  }
  log::info(fmt::format("Download {} finish", kind.label));
  return {};
}

// Returns the path of a file that is present and has passed its check, downloading at most once
// per call. Needs mu_ held.
Result<fs::path> Store::ensureFileLocked(const FileKind& kind) {
  // Without a home directory the names would resolve against the working directory.
  if (settings_.homeDir.empty()) return failf("can't find {}: engine home directory not set", kind.label);
  auto path = pathLocked(kind);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    log::info(fmt::format("Can't find {}, start download", kind.label));
    if (auto done = downloadLocked(kind, path); !done)
      return failf("can't download {}: {}", kind.label, done.error().message());
    // The download was checked before it was renamed into place, so the check below isn't
    // repeated.
    checked_[std::string(kind.key)] = true;
  }
  // A key seen for the first time is inserted as false, which sends an existing file through its
  // check once. Later calls return here until Configure changes the home directory.
  if (checked_[std::string(kind.key)]) return path;

  if (auto valid = kind.check(path); !valid) {
    if (kind.errorInInvalidLine)
      log::warning(fmt::format("{} invalid, remove and download: {}", kind.label, valid.error().message()));
    else
      log::warning(fmt::format("{} invalid, remove and download", kind.label), {{"error", valid.error()}});
    // remove returns false without an error when the file is already gone, and that is no failure.
    // If the download then fails, no file is left and the next call starts from the missing-file
    // branch.
    if (!fs::remove(path, ec) && ec) return failf("can't remove invalid {}: {}", kind.label, ec.message());
    if (auto done = downloadLocked(kind, path); !done)
      return failf("can't download {}: {}", kind.label, done.error().message());
  }
  checked_[std::string(kind.key)] = true;
  return path;
}

Result<std::shared_ptr<const CountryReader>> Store::Country() {
  std::lock_guard lock(mu_);
  // Only a successful load is cached, so a failed one is tried again on the next call.
  if (country_) return country_;
  auto path = ensureFileLocked(kMmdb);
  if (!path) return std::unexpected(path.error());
  auto reader = CountryReader::Open(*path);
  if (!reader) return std::unexpected(reader.error());
  log::info(fmt::format("Load MMDB file: {}", utf8Path(*path)));
  country_ = *reader;
  return country_;
}

Result<std::shared_ptr<const AsnReader>> Store::Asn() {
  std::lock_guard lock(mu_);
  if (asn_) return asn_;
  auto path = ensureFileLocked(kAsn);
  if (!path) return std::unexpected(path.error());
  auto reader = AsnReader::Open(*path);
  if (!reader) return std::unexpected(reader.error());
  log::info(fmt::format("Load ASN file: {}", utf8Path(*path)));
  asn_ = *reader;
  return asn_;
}

Result<> Store::EnsureGeoIPFile() {
  std::lock_guard lock(mu_);
  // Makes sure the file is there and valid without loading a list from it.
  auto path = ensureFileLocked(kGeoIP);
  if (!path) return std::unexpected(path.error());
  return {};
}

Result<> Store::EnsureGeoSiteFile() {
  std::lock_guard lock(mu_);
  auto path = ensureFileLocked(kGeoSite);
  if (!path) return std::unexpected(path.error());
  return {};
}

Result<std::shared_ptr<const GeoIPMatcher>> Store::GeoIP(std::string_view code) {
  std::lock_guard lock(mu_);
  // The lowercase key lets "CN" and "cn" share one cached matcher. Each code not yet cached reads
  // the whole file again, and only the matcher built from it is kept.
  auto key = lowerName(code);
  if (auto it = geoip_.find(key); it != geoip_.end()) return it->second;
  auto path = ensureFileLocked(kGeoIP);
  if (!path) return std::unexpected(path.error());
  auto bytes = readFile(*path);
  if (!bytes) return std::unexpected(bytes.error());
  auto list = LoadGeoIPList(*bytes, key);
  if (!list) return std::unexpected(list.error());
  geoip_.emplace(key, *list);
  return *list;
}

Result<std::shared_ptr<const GeoSiteMatcher>> Store::GeoSite(std::string_view name) {
  std::lock_guard lock(mu_);
  auto key = lowerName(name);
  if (auto it = geosite_.find(key); it != geosite_.end()) return it->second;
  auto path = ensureFileLocked(kGeoSite);
  if (!path) return std::unexpected(path.error());
  auto bytes = readFile(*path);
  if (!bytes) return std::unexpected(bytes.error());
  auto list = LoadGeoSiteList(*bytes, key);
  if (!list) return std::unexpected(list.error());
  geosite_.emplace(key, *list);
  return *list;
}

}  // namespace velmora::engine::geodata
