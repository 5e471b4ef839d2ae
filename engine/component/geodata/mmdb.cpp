/*
 * Looks up an IP address in memory-mapped MaxMind databases and turns the record into country
 * codes or an autonomous system number. Open maps a file into a Database held by the reader. A
 * lookup then takes two steps: lookup() finds the entry for the address, and MMDB_aget_value walks
 * a path of keys inside it. A file that can't be opened is an error, while an absent address or
 * field gives an empty result.
 */
#include <maxminddb.h>

#include <boost/asio/ip/udp.hpp>

#include "engine/component/geodata/geodata.h"

namespace velmora::engine::geodata {

namespace {

struct Database {
  MMDB_s mmdb{};
  // Set only after MMDB_open succeeds, so the destructor doesn't close a handle that was never
  // opened.
  bool open = false;
  ~Database() {
    if (open) MMDB_close(&mmdb);
  }
};

Result<> openDatabase(const std::filesystem::path& path, Database& db) {
  // The library takes UTF-8 file names on every platform.
  auto name = utf8Path(path);
  int status = MMDB_open(name.c_str(), MMDB_MODE_MMAP, &db.mmdb);
  if (status != MMDB_SUCCESS) return failf("open {}: {}", name, MMDB_strerror(status));
  db.open = true;
  return {};
}

std::optional<MMDB_entry_s> lookup(const Database& db, const boost::asio::ip::address& address) {
  // The endpoint only turns the address into the sockaddr the library expects; the port plays no
  // part in the lookup.
  boost::asio::ip::udp::endpoint endpoint(address, 0);
  int mmdbError = MMDB_SUCCESS;
  auto result = MMDB_lookup_sockaddr(&db.mmdb, endpoint.data(), &mmdbError);
  // An error, such as an IPv6 address asked of an IPv4-only database, counts as not found.
  if (mmdbError != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
  return result.entry;
}

std::string lowerText(const char* data, std::uint32_t size) {
  std::string out(data, size);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> stringAt(MMDB_entry_s& entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING)
    return std::nullopt;
  // Strings in the database have no terminating null, so the length must come from data_size. The
  // copy stays valid after the database is closed.
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace

struct CountryReader::Impl {
  Database db;
};

CountryReader::CountryReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CountryReader::~CountryReader() = default;

Result<std::shared_ptr<const CountryReader>> CountryReader::Open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  if (auto opened = openDatabase(path, impl->db); !opened) return std::unexpected(opened.error());
  return std::shared_ptr<const CountryReader>(new CountryReader(std::move(impl)));
}

std::vector<std::string> CountryReader::LookupCodes(const boost::asio::ip::address& address) const {
  std::vector<std::string> codes;
  auto entry = lookup(impl_->db, address);
  if (!entry) return codes;
  MMDB_entry_data_s top{};
  // A path with no keys selects the record itself, which shows its type before any field is read.
  const char* const root[] = {nullptr};
  if (MMDB_aget_value(&*entry, &top, root) != MMDB_SUCCESS || !top.has_data) return codes;
  if (top.type == MMDB_DATA_TYPE_ARRAY) {
    // Some databases store every code that applies to the address as an array of strings.
    for (std::uint32_t i = 0; i < top.data_size && i < 64; ++i) {
      auto index = std::to_string(i);
      // The library takes array indexes as decimal text, so element 2 is reached by the path {"2",
      // nullptr}.
      const char* const path[] = {index.c_str(), nullptr};
      MMDB_entry_data_s item{};
      // A failed element ends the loop and keeps the codes found so far; one that is empty or not
      // a string is merely passed over.
      if (MMDB_aget_value(&*entry, &item, path) != MMDB_SUCCESS || !item.has_data) break;
      if (item.type == MMDB_DATA_TYPE_UTF8_STRING && item.data_size > 0)
        codes.push_back(lowerText(item.utf8_string, item.data_size));
    }
    return codes;
  }
  if (top.type != MMDB_DATA_TYPE_MAP) return codes;
  const char* const country[] = {"country", "iso_code", nullptr};
  auto code = stringAt(*entry, country);
  if (code && !code->empty()) codes.push_back(lowerText(code->data(), static_cast<std::uint32_t>(code->size())));
  return codes;
}

struct AsnReader::Impl {
  Database db;
};

AsnReader::AsnReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AsnReader::~AsnReader() = default;

Result<std::shared_ptr<const AsnReader>> AsnReader::Open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  if (auto opened = openDatabase(path, impl->db); !opened) return std::unexpected(opened.error());
  return std::shared_ptr<const AsnReader>(new AsnReader(std::move(impl)));
}

std::optional<AsnRecord> AsnReader::Lookup(const boost::asio::ip::address& address) const {
  auto entry = lookup(impl_->db, address);
  if (!entry) return std::nullopt;
  MMDB_entry_data_s data{};
  const char* const numberPath[] = {"autonomous_system_number", nullptr};
  if (MMDB_aget_value(&*entry, &data, numberPath) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  AsnRecord record;
  // The number is accepted in several integer types. Any other type means no result, even if an
  // organization is present.
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16: record.number = data.uint16; break;
    case MMDB_DATA_TYPE_UINT32: record.number = data.uint32; break;
    case MMDB_DATA_TYPE_INT32: record.number = static_cast<std::uint32_t>(data.int32); break;
    case MMDB_DATA_TYPE_UINT64: record.number = static_cast<std::uint32_t>(data.uint64); break;
    default: return std::nullopt;
  }
  const char* const orgPath[] = {"autonomous_system_organization", nullptr};
  if (auto org = stringAt(*entry, orgPath)) record.organization = std::move(*org);
  return record;
}

}  // namespace velmora::engine::geodata
