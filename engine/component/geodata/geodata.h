// The geo databases behind the GEOIP, IP-ASN and GEOSITE rules and the DNS fallback filter:
// the country and ASN databases (MaxMind DB files), and in geodata mode the site and address
// lists ("GeoSite.dat", "GeoIP.dat").
//
// A Store resolves each file in the engine's home directory, downloads it when it is
// missing or unreadable, checks it once per process and keeps the opened readers. Loading
// blocks (file reads, downloads); it happens while a configuration is built, never while a
// connection is matched. The readers are immutable and safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"

namespace velmora::engine::geodata {

// One GET of a database file. The engine supplies the function (its own HTTP client);
// tests supply a local fake. The body is returned whole; a longer body than maxBytes, a
// non-success status or the time limit passing is an error.
struct FetchRequest {
  std::string url;
  std::chrono::seconds timeout;
  std::size_t maxBytes;
};
using Fetcher = std::function<Result<std::string>(const FetchRequest&)>;

inline constexpr std::chrono::seconds kDownloadTimeout{90};
inline constexpr std::size_t kMaxDatabaseBytes = 256u << 20;

// The download addresses (`geox-url`).
struct Urls {
  std::string geoip;    // GeoIP.dat
  std::string mmdb;     // the country database
  std::string asn;      // ASN.mmdb
  std::string geosite;  // GeoSite.dat
};

struct Settings {
  std::filesystem::path homeDir;
  bool geodataMode = false;
  Urls urls;
  Fetcher fetch;  // empty: downloads fail
};

// The file name the engine gives the country database it downloads itself.
inline constexpr std::string_view kOwnCountryFileName = "geoip.mmdb";

// The country database (MaxMind DB). A record is either a map with country.iso_code or an
// array of country codes.
class CountryReader {
 public:
  static Result<std::shared_ptr<const CountryReader>> Open(const std::filesystem::path& path);
  ~CountryReader();
  CountryReader(const CountryReader&) = delete;
  CountryReader& operator=(const CountryReader&) = delete;

  // The codes stored for the address, lower-cased; empty when none.
  std::vector<std::string> LookupCodes(const boost::asio::ip::address& address) const;

 private:
  struct Impl;
  explicit CountryReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct AsnRecord {
  std::uint32_t number = 0;
  std::string organization;
};

class AsnReader {
 public:
  static Result<std::shared_ptr<const AsnReader>> Open(const std::filesystem::path& path);
  ~AsnReader();
  AsnReader(const AsnReader&) = delete;
  AsnReader& operator=(const AsnReader&) = delete;

  std::optional<AsnRecord> Lookup(const boost::asio::ip::address& address) const;

 private:
  struct Impl;
  explicit AsnReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The address list of one country code from "GeoIP.dat".
class GeoIPMatcher {
 public:
  virtual ~GeoIPMatcher() = default;
  virtual bool Match(const boost::asio::ip::address& address) const = 0;
  virtual std::size_t Count() const = 0;  // prefixes in the list
};

// One named list from "GeoSite.dat" ("name" or "name@attribute").
class GeoSiteMatcher {
 public:
  virtual ~GeoSiteMatcher() = default;
  virtual bool Match(std::string_view host) const = 0;
  virtual std::size_t Count() const = 0;  // domain entries in the list
};

// Readers of the two list files from their bytes (the whole file). Errors name what is
// malformed; a name that is absent is "... not found".
Result<std::shared_ptr<const GeoIPMatcher>> LoadGeoIPList(std::string_view fileBytes, std::string_view code);
Result<std::shared_ptr<const GeoSiteMatcher>> LoadGeoSiteList(std::string_view fileBytes, std::string_view name);
// Whole-file checks, used before a downloaded file replaces anything.
Result<> ValidateGeoIPFile(std::string_view fileBytes);
Result<> ValidateGeoSiteFile(std::string_view fileBytes);

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // New settings. A different home directory forgets what was opened and checked.
  void Configure(Settings settings);
  Settings CurrentSettings() const;
  bool GeodataMode() const;

  // Each resolves, downloads and checks its file on first use and keeps the result.
  Result<std::shared_ptr<const CountryReader>> Country();
  // The list files: present and checked (once per process), downloading when needed.
  Result<> EnsureGeoIPFile();
  Result<> EnsureGeoSiteFile();
  Result<std::shared_ptr<const AsnReader>> Asn();
  Result<std::shared_ptr<const GeoIPMatcher>> GeoIP(std::string_view code);
  Result<std::shared_ptr<const GeoSiteMatcher>> GeoSite(std::string_view name);

  // Where each database is (or would be) in the home directory.
  std::filesystem::path CountryPath() const;
  std::filesystem::path AsnPath() const;
  std::filesystem::path GeoIPPath() const;
  std::filesystem::path GeoSitePath() const;

  // The process-wide store the rules use.
  static Store& Global();

  struct FileKind;  // one of the four files, with its log texts

 private:
  Result<std::filesystem::path> ensureFileLocked(const FileKind& kind);
  Result<> downloadLocked(const FileKind& kind, const std::filesystem::path& path);
  std::filesystem::path pathLocked(const FileKind& kind) const;

  mutable std::mutex mu_;
  Settings settings_;
  std::shared_ptr<const CountryReader> country_;
  std::shared_ptr<const AsnReader> asn_;
  std::unordered_map<std::string, std::shared_ptr<const GeoIPMatcher>> geoip_;
  std::unordered_map<std::string, std::shared_ptr<const GeoSiteMatcher>> geosite_;
  std::unordered_map<std::string, bool> checked_;  // file kind: checked this process
};

// A path as UTF-8 text, whatever the platform's native encoding (user directories on
// Windows often hold characters outside the ANSI code page).
std::string utf8Path(const std::filesystem::path& path);

// Case-insensitive search of `dir` for the first of `names` that is a regular file; the
// found path, else dir / fallback.
std::filesystem::path FindFile(const std::filesystem::path& dir, const std::vector<std::string_view>& names,
                               std::string_view fallback);

}  // namespace velmora::engine::geodata
