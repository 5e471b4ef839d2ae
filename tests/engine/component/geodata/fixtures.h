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
inline void writeMmdb(const std::filesystem::path& out, std::string_view kind, const std::vector<std::string>& entries) {
  std::string command = fmt::format("perl '{}/engine/component/geodata/write_mmdb.pl' '{}' {}", VELMORA_TEST_SOURCE_DIR,
                                    out.string(), kind);
  for (const auto& e : entries) command += fmt::format(" '{}'", e);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace velmora::testing
