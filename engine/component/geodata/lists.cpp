// Readers of "GeoSite.dat" (GeoSiteList: entries of a code and its domains, each domain a
// keyword, regular expression, domain-and-subdomains or full name, with attributes) and
// "GeoIP.dat" (GeoIPList: entries of a code and its prefixes).
#include <algorithm>
#include <unordered_set>

#include <re2/re2.h>

#include "engine/common/text.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/geodata/protobuf_reader.h"

namespace velmora::engine::geodata {

namespace {

// Unwraps a result into `var`, or returns its error from the enclosing function or lambda. It
// expands to several statements and declares two names, so it needs a braced block and a name not
// yet used in that scope.
#define VELMORA_TRY(var, expr)                           \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

// Calls onField(field, wireType, reader) for every field of a message; fields the callback
// does not consume must be skipped by it (return false to have them skipped).
template <class F>
Result<> forEachField(std::string_view message, F&& onField) {
  ProtoReader reader(message);
  while (!reader.AtEnd()) {
    VELMORA_TRY(tag, reader.Tag());
    // A callback that returns true must have read the whole value, since the next tag is read from
    // wherever the reader stands.
    auto handled = onField(tag.first, tag.second, reader);
    if (!handled) return std::unexpected(handled.error());
    if (!*handled)
      if (auto skipped = reader.Skip(tag.second); !skipped) return skipped;
  }
  return {};
}

Result<std::string_view> expectBytes(std::uint32_t wire, ProtoReader& reader) {
  // The type is checked before anything is read, because a value decoded as the wrong type would
  // leave the reader in the middle of the field.
  if (wire != kWireBytes) return fail("unexpected wire type");
  return reader.Bytes();
}

Result<std::uint64_t> expectVarint(std::uint32_t wire, ProtoReader& reader) {
  if (wire != kWireVarint) return fail("unexpected wire type");
  return reader.Varint();
}

// The code of a list entry without decoding the rest of it.
Result<std::string_view> entryCode(std::string_view entry) {
  // Stays empty when the entry has no code, which is not an error. If the field is repeated, the
  // last one counts.
  std::string_view code;
  auto done = forEachField(entry, [&](std::uint32_t field, std::uint32_t wire, ProtoReader& r) -> Result<bool> {
    if (field != 1) return false;
    VELMORA_TRY(text, expectBytes(wire, r));
    code = text;
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return code;
}

// Each top-level entry (field 1 of the list) with its code.
template <class F>
Result<> forEachEntry(std::string_view file, F&& onEntry) {
  return forEachField(file, [&](std::uint32_t field, std::uint32_t wire, ProtoReader& r) -> Result<bool> {
    if (field != 1) return false;
    VELMORA_TRY(entry, expectBytes(wire, r));
    // Only the code is decoded here; the callback gets the raw entry and decides whether to decode
    // the rest.
    VELMORA_TRY(code, entryCode(entry));
    auto handled = onEntry(code, entry);
    if (!handled) return std::unexpected(handled.error());
    return true;
  });
}

// ---- GeoSite ----

enum class DomainType : std::uint8_t { Plain = 0, Regex = 1, Domain = 2, Full = 3 };

// Owns no text: the views are good only while the parsed bytes live. SiteList::Add makes the
// copies that last.
struct SiteDomain {
  DomainType type = DomainType::Plain;
  std::string_view value;
  std::vector<std::string_view> attributes;
};

Result<SiteDomain> parseDomain(std::string_view message) {
  SiteDomain out;
  auto done = forEachField(message, [&](std::uint32_t field, std::uint32_t wire, ProtoReader& r) -> Result<bool> {
    if (field == 1) {
      VELMORA_TRY(type, expectVarint(wire, r));
      // Checked before the cast, so the switch in SiteList::Add meets only the four known types.
      if (type > 3) return fail("unknown domain type");
      out.type = static_cast<DomainType>(type);
      return true;
    }
    if (field == 2) {
      VELMORA_TRY(value, expectBytes(wire, r));
      out.value = value;
      return true;
    }
    if (field == 3) {
      VELMORA_TRY(attribute, expectBytes(wire, r));
      std::string_view key;
      // An attribute is a message of its own, of which only the key is kept; its value is skipped.
      auto parsed = forEachField(attribute, [&](std::uint32_t f, std::uint32_t w, ProtoReader& ar) -> Result<bool> {
        if (f != 1) return false;
        VELMORA_TRY(k, expectBytes(w, ar));
        key = k;
        return true;
      });
      if (!parsed) return std::unexpected(parsed.error());
      out.attributes.push_back(key);
      return true;
    }
    return false;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

template <class F>
Result<> forEachDomain(std::string_view entry, F&& onDomain) {
  return forEachField(entry, [&](std::uint32_t field, std::uint32_t wire, ProtoReader& r) -> Result<bool> {
    if (field != 2) return false;
    VELMORA_TRY(message, expectBytes(wire, r));
    VELMORA_TRY(domain, parseDomain(message));
    auto handled = onDomain(domain);
    if (!handled) return std::unexpected(handled.error());
    return true;
  });
}

// Add fills one container per domain type, and Match tries the hash lookups first, then the
// keywords, then the regular expressions. Texts other than expressions are stored in lower case to
// compare with the lower-cased host.
class SiteList final : public GeoSiteMatcher {
 public:
  Result<> Add(const SiteDomain& domain) {
    ++count_;
    switch (domain.type) {
      case DomainType::Full: full_.insert(asciiLower(domain.value)); break;
      case DomainType::Domain: suffix_.insert(asciiLower(domain.value)); break;
      case DomainType::Plain: keywords_.push_back(asciiLower(domain.value)); break;
      case DomainType::Regex: {
        RE2::Options options;
        // A bad expression is reported through the result instead of the library's log.
        options.set_log_errors(false);
        // The pattern stays as written, because lower-casing it would change its meaning, such as
        // \D into \d.
        auto regex = std::make_unique<RE2>(std::string(domain.value), options);
        if (!regex->ok()) return failf("invalid regular expression {}: {}", domain.value, regex->error());
        regexes_.push_back(std::move(regex));
        break;
      }
    }
    return {};
  }

  bool Match(std::string_view host) const override {
    std::string name = asciiLower(host);
    if (full_.contains(name) || suffix_.contains(name)) return true;
    for (auto dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
      if (suffix_.contains(name.substr(dot + 1))) return true;
    for (const auto& keyword : keywords_)
      if (name.find(keyword) != std::string::npos) return true;
    // The match is unanchored; a pattern for the whole host needs its own ^ and $.
    for (const auto& regex : regexes_)
      if (RE2::PartialMatch(name, *regex)) return true;
    return false;
  }
  std::size_t Count() const override { return count_; }

 private:
  std::unordered_set<std::string> full_, suffix_;
  std::vector<std::string> keywords_;
  std::vector<std::unique_ptr<RE2>> regexes_;
  std::size_t count_ = 0;
};

// ---- GeoIP ----

struct U128 {
  // The default comparison goes in order of declaration, so `hi` must stay before `lo` for sorting
  // and searching to follow address order.
  std::uint64_t hi = 0, lo = 0;
  auto operator<=>(const U128&) const = default;
};

// Reads exactly 16 bytes, most significant first.
U128 toU128(const std::uint8_t* bytes) {
  U128 v;
  for (int i = 0; i < 8; ++i) v.hi = v.hi << 8 | bytes[i];
  for (int i = 8; i < 16; ++i) v.lo = v.lo << 8 | bytes[i];
  return v;
}

// Host bits set: the last address of the prefix.
U128 lastOf(U128 start, unsigned bits) {
  // A length of 128 has to leave early, since shifting a 64-bit half by 64 is undefined. With 72,
  // `hi` is all prefix and ~0ull >> 8 sets the lower 56 bits of `lo`.
  if (bits >= 128) return start;
  if (bits >= 64) return {start.hi, start.lo | (bits == 64 ? ~0ull : (~0ull >> (bits - 64)))};
  return {start.hi | (bits == 0 ? ~0ull : (~0ull >> bits)), ~0ull};
}

// The counterpart of lastOf, clearing the host bits: 48 keeps the top 48 bits of `hi` and makes
// `lo` zero.
U128 maskTo(U128 v, unsigned bits) {
  if (bits >= 128) return v;
  if (bits >= 64) return {v.hi, bits == 64 ? 0 : v.lo & ~(~0ull >> (bits - 64))};
  return {bits == 0 ? 0 : v.hi & ~(~0ull >> bits), 0};
}

// An IPv4 address uses the first four bytes; the rest stay zero.
struct Cidr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  unsigned bits = 0;
};

Result<Cidr> parseCidr(std::string_view message) {
  Cidr out;
  bool haveIP = false;
  // Kept at 64 bits until the range check, so that 2^32 + 24 is refused and not cut down to 24.
  // Without the field it stays 0, which covers the whole family.
  std::uint64_t prefix = 0;
  auto done = forEachField(message, [&](std::uint32_t field, std::uint32_t wire, ProtoReader& r) -> Result<bool> {
    if (field == 1) {
      VELMORA_TRY(ip, expectBytes(wire, r));
      if (ip.size() != 4 && ip.size() != 16) return fail("address of invalid length");
      out.v6 = ip.size() == 16;
      std::copy(ip.begin(), ip.end(), out.bytes.begin());
      haveIP = true;
      return true;
    }
    if (field == 2) {
      VELMORA_TRY(value, expectVarint(wire, r));
      prefix = value;
      return true;
    }
    return false;
  });
  if (!done) return std::unexpected(done.error());
  if (!haveIP) return fail("prefix without address");
  // Checked after the walk, because the limit depends on the address and the fields may come in
  // either order.
  if (prefix > (out.v6 ? 128u : 32u)) return fail("prefix length out of range");
  out.bits = static_cast<unsigned>(prefix);
  return out;
}

// Add collects ranges in any order and Finish sorts and merges them. Match searches by halving and
// gives right answers only after Finish.
class AddressList final : public GeoIPMatcher {
 public:
  void Add(const Cidr& cidr) {
    ++count_;
    if (cidr.v6) {
      U128 start = maskTo(toU128(cidr.bytes.data()), cidr.bits);
      v6_.emplace_back(start, lastOf(start, cidr.bits));
    } else {
      std::uint32_t a = std::uint32_t(cidr.bytes[0]) << 24 | std::uint32_t(cidr.bytes[1]) << 16 |
                        std::uint32_t(cidr.bytes[2]) << 8 | cidr.bytes[3];
      std::uint32_t hostMask = cidr.bits == 0 ? ~0u : (cidr.bits >= 32 ? 0u : (~0u >> cidr.bits));
      v4_.emplace_back(a & ~hostMask, (a & ~hostMask) | hostMask);
    }
  }
  void Finish(bool reverse) {
    reverse_ = reverse;
    merge(v4_);
    merge(v6_);
  }
  bool Match(const boost::asio::ip::address& address) const override {
    bool in;
    if (address.is_v4()) {
      in = contains(v4_, address.to_v4().to_uint());
    } else {
      auto b = address.to_v6().to_bytes();
      in = contains(v6_, toU128(b.data()));
    }
    // A reversed list matches what lies outside its ranges, so a family without ranges then
    // matches entirely.
    return in != reverse_;
  }
  std::size_t Count() const override { return count_; }

 private:
  template <class T>
  static void merge(std::vector<std::pair<T, T>>& ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<T, T>> out;
    for (const auto& r : ranges) {
      // Sorted by start, a range can overlap only the last one kept: 1-5 and 3-9 become 1-9. The
      // larger end is taken because 2-4 may lie inside 1-9. Ranges that merely touch, such as 1-3
      // and 4-6, stay apart, which doesn't affect the search.
      if (!out.empty() && r.first <= out.back().second)
        out.back().second = std::max(out.back().second, r.second);
      else
        out.push_back(r);
    }
    out.shrink_to_fit();
    ranges = std::move(out);
  }
  template <class T>
  static bool contains(const std::vector<std::pair<T, T>>& ranges, T value) {
    // Finds the first range that starts after the value; as the ranges don't overlap, only the one
    // before it can hold the value. With 1-5 and 10-20, the value 7 steps back to 1-5 and fails on
    // its end.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), value,
                               [](const T& v, const std::pair<T, T>& r) { return v < r.first; });
    // The list is empty or the value lies below its first range.
    if (it == ranges.begin()) return false;
    --it;
    return value <= it->second;
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;
  std::vector<std::pair<U128, U128>> v6_;
  bool reverse_ = false;
  std::size_t count_ = 0;
};

// Either pointer may be null: the prefixes are still parsed, and so checked, but nothing is kept.
Result<> addCidrs(std::string_view entry, AddressList* list, bool* reverse) {
  return forEachField(entry, [&](std::uint32_t field, std::uint32_t wire, ProtoReader& r) -> Result<bool> {
    if (field == 2) {
      VELMORA_TRY(message, expectBytes(wire, r));
      VELMORA_TRY(cidr, parseCidr(message));
      if (list) list->Add(cidr);
      return true;
    }
    if (field == 3) {
      VELMORA_TRY(value, expectVarint(wire, r));
      if (reverse) *reverse = value != 0;
      return true;
    }
    return false;
  });
}

}  // namespace

Result<std::shared_ptr<const GeoSiteMatcher>> LoadGeoSiteList(std::string_view fileBytes, std::string_view name) {
  std::string_view code = name, attribute;
  // Without an '@', or with nothing after it, the attribute is empty and the whole list is taken.
  if (auto at = name.find('@'); at != std::string_view::npos)
    code = name.substr(0, at), attribute = name.substr(at + 1);
  auto list = std::make_shared<SiteList>();
  bool found = false;
  auto done = forEachEntry(fileBytes, [&](std::string_view entryCode, std::string_view entry) -> Result<> {
    // The first entry with the code wins. Later ones are passed over, though the walk goes on and
    // still reports broken framing after the match.
    if (found || !asciiIEquals(entryCode, code)) return {};
    found = true;
    return forEachDomain(entry, [&](const SiteDomain& domain) -> Result<> {
      // Domains without the attribute are dropped before Add, so their expressions are never
      // compiled.
      if (!attribute.empty() && std::none_of(domain.attributes.begin(), domain.attributes.end(),
                                             [&](std::string_view a) { return asciiIEquals(a, attribute); }))
        return {};
      return list->Add(domain);
    });
  });
  // Tested before `found`, so a damaged file isn't reported as a missing list. An expression that
  // doesn't compile ends up here too.
  if (!done) return failf("malformed site list file: {}", done.error().message());
  if (!found) return failf("list {} not found", code);
  return list;
}

Result<> ValidateGeoSiteFile(std::string_view fileBytes) {
  std::size_t entries = 0;
  auto done = forEachEntry(fileBytes, [&](std::string_view, std::string_view entry) -> Result<> {
    ++entries;
    // Decodes every domain of every list but compiles no expressions; LoadGeoSiteList does that
    // for the list it loads.
    return forEachDomain(entry, [](const SiteDomain&) -> Result<> { return {}; });
  });
  if (!done) return failf("malformed site list file: {}", done.error().message());
  // An empty file walks through without an error, so it is caught by the count.
  if (entries == 0) return fail("site list file without lists");
  return {};
}

Result<std::shared_ptr<const GeoIPMatcher>> LoadGeoIPList(std::string_view fileBytes, std::string_view code) {
  auto list = std::make_shared<AddressList>();
  bool found = false, reverse = false;
  auto done = forEachEntry(fileBytes, [&](std::string_view entryCode, std::string_view entry) -> Result<> {
    if (found || !asciiIEquals(entryCode, code)) return {};
    found = true;
    return addCidrs(entry, list.get(), &reverse);
  });
  if (!done) return failf("malformed address list file: {}", done.error().message());
  if (!found) return failf("country code {} not found", code);
  // Waits for the end of the walk, as the reverse flag may come after the prefixes.
  list->Finish(reverse);
  return list;
}

Result<> ValidateGeoIPFile(std::string_view fileBytes) {
  std::size_t entries = 0;
  auto done = forEachEntry(fileBytes, [&](std::string_view, std::string_view entry) -> Result<> {
    ++entries;
    return addCidrs(entry, nullptr, nullptr);
  });
  if (!done) return failf("malformed address list file: {}", done.error().message());
  if (entries == 0) return fail("address list file without lists");
  return {};
}

}  // namespace velmora::engine::geodata
