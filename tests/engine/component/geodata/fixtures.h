// Test fixtures for the geo databases: writers of the two list formats and of MaxMind DB
// files (through the Perl writer that Debian packages), and a scratch directory.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / fmt::format("velmora-geo-{}-{:x}", ::getpid(), rd());
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Protobuf wire format, just what the list files use.
class ProtoWriter {
 public:
  ProtoWriter& varint(std::uint32_t field, std::uint64_t value) {
    tag(field, 0);
    raw(value);
    return *this;
  }
  ProtoWriter& bytes(std::uint32_t field, std::string_view value) {
    tag(field, 2);
    raw(value.size());
    out_.append(value);
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  void tag(std::uint32_t field, std::uint32_t wire) { raw(std::uint64_t(field) << 3 | wire); }
  void raw(std::uint64_t v) {
    do {
      char byte = static_cast<char>(v & 0x7F);
      v >>= 7;
      if (v) byte = static_cast<char>(byte | 0x80);
      out_.push_back(byte);
    } while (v);
  }
  std::string out_;
};

// Domain kinds of the site list: 0 keyword, 1 regular expression, 2 domain and subdomains,
// 3 full name.
struct SiteEntry {
  int type;
  std::string value;
  std::vector<std::string> attributes = {};
};
struct SiteList {
  std::string code;
  std::vector<SiteEntry> domains;
};

inline std::string siteListFile(const std::vector<SiteList>& lists) {
  ProtoWriter file;
  for (const auto& list : lists) {
    ProtoWriter site;
    site.bytes(1, list.code);
    for (const auto& d : list.domains) {
      ProtoWriter domain;
      domain.varint(1, d.type).bytes(2, d.value);
      for (const auto& a : d.attributes) domain.bytes(3, ProtoWriter().bytes(1, a).varint(2, 1).str());
      site.bytes(2, domain.str());
    }
    file.bytes(1, site.str());
  }
  return file.str();
}

struct AddressListEntry {
  std::string code;
  std::vector<std::pair<std::vector<std::uint8_t>, int>> prefixes;  // address bytes, length
  bool reverse = false;
};

inline std::string addressListFile(const std::vector<AddressListEntry>& lists) {
  ProtoWriter file;
  for (const auto& list : lists) {
    ProtoWriter entry;
    entry.bytes(1, list.code);
    for (const auto& [ip, bits] : list.prefixes)
      entry.bytes(2, ProtoWriter().bytes(1, std::string(ip.begin(), ip.end())).varint(2, bits).str());
    if (list.reverse) entry.varint(3, 1);
    file.bytes(1, entry.str());
  }
  return file.str();
}

// kind: "country" with "<cidr>=<code>" entries, "asn" with "<cidr>=<number>:<organisation>".
inline void writeMmdb(const std::filesystem::path& out, std::string_view kind,
                      const std::vector<std::string>& entries) {
  std::string command = fmt::format("perl '{}/engine/component/geodata/write_mmdb.pl' '{}' {}", VELMORA_TEST_SOURCE_DIR,
                                    out.string(), kind);
  for (const auto& e : entries) command += fmt::format(" '{}'", e);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace velmora::testing

namespace velmora::testing {

// The MaxMind DB data format, for databases the Perl writer cannot make (records that are
// arrays) and for damaged ones.
class MmdbData {
 public:
  MmdbData& string(std::string_view s) {
    control(2, s.size());
    out_.append(s);
    return *this;
  }
  MmdbData& uint(int type, std::uint64_t v) {  // 5 uint16, 6 uint32, 9 uint64
    std::string bytes;
    for (; v; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    control(type, bytes.size());
    out_ += bytes;
    return *this;
  }
  MmdbData& map(std::size_t pairs) {
    control(7, pairs);
    return *this;
  }
  MmdbData& array(std::size_t items) {
    control(11, items);
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  void control(int type, std::size_t size) {
    char first = static_cast<char>((type <= 7 ? type : 0) << 5);
    std::string sizeBytes;
    if (size < 29) {
      first = static_cast<char>(first | size);
    } else {
      first = static_cast<char>(first | 29);
      sizeBytes.push_back(static_cast<char>(size - 29));
    }
    out_.push_back(first);
    if (type > 7) out_.push_back(static_cast<char>(type - 7));
    out_ += sizeBytes;
  }
  std::string out_;
};

// An IPv4 database of one search node: addresses below 128.0.0.0 find `lowHalf`, the others
// nothing. `pointerSkew` moves the record's data pointer (to damage the file).
inline std::string oneNodeMmdb(const MmdbData& lowHalf, std::uint32_t pointerSkew = 0) {
  constexpr std::uint32_t kNodes = 1;
  std::string file;
  auto record = [&](std::uint32_t v) {
    file.push_back(static_cast<char>(v >> 16));
    file.push_back(static_cast<char>(v >> 8));
    file.push_back(static_cast<char>(v));
  };
  record(kNodes + 16 + pointerSkew);  // data at offset 0
  record(kNodes);                     // no data
  file.append(16, '\0');
  file += lowHalf.str();
  file += "\xAB\xCD\xEFMaxMind.com";
  MmdbData meta;
  meta.map(9)
      .string("languages")
      .array(1)
      .string("en")
      .string("description")
      .map(1)
      .string("en")
      .string("test fixture")
      .string("node_count")
      .uint(6, kNodes)
      .string("record_size")
      .uint(5, 24)
      .string("ip_version")
      .uint(5, 4)
      .string("database_type")
      .string("Test-Country")
      .string("binary_format_major_version")
      .uint(5, 2)
      .string("binary_format_minor_version")
      .uint(5, 0)
      .string("build_epoch")
      .uint(9, 1700000000);
  file += meta.str();
  return file;
}

}  // namespace velmora::testing
