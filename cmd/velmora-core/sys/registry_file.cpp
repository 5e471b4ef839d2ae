// The file-backed hive: one file per key in an owner-only directory. Each change reads the
// key's file, edits it and replaces it atomically, so a crash leaves either the old or the
// new contents and several registries on one directory see each other's writes.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cmd/velmora-core/sys/platform.h"
#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/registry_detail.h"

namespace velmora::core::sys {
namespace {

namespace fs = std::filesystem;

// The exact first line of each key file. Changing it makes parse reject the files already stored.
constexpr std::string_view kMagic = "velmora-registry-key 1";
// A key file never legitimately grows this large; anything bigger is not ours.
constexpr std::uintmax_t kMaxKeyFileBytes = 16u << 20;
// Limits the encoded name before ".key" is added. The temporary name used for replacing adds up to
// 22 characters more, so 200 becomes at most 226, below the usual limit of 255.
constexpr std::size_t kMaxFileName = 200;

enum class ValueType { Dword, String };

// `type` tells which of dword and text holds the data; the setters reset the other one.
struct Value {
  std::string name;
  ValueType type;
  std::uint32_t dword = 0;
  std::string text;
};

// Names in `values` are unique under sameName, which parse enforces and slot preserves. `path`
// keeps the letter case it was created with.
struct KeyData {
  std::string path;
  std::vector<Value> values;
};

// One lock for every file store in the process: key files are small, changes are rare, and
// two registries on the same directory must not interleave their read-edit-replace steps.
std::mutex& storeMutex() {
  // The mutex is not recursive: code that holds it must not call a function that locks it again.
  static std::mutex mu;
  return mu;
}

// Works without the locale and leaves bytes from 0x80 up alone, so UTF-8 sequences stay intact.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Key and value names compare without regard to ASCII letter case, as in the hive.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// Gives each key one file name whatever its letter case: "Software\Microsoft" becomes
// "software%5cmicrosoft". A literal "%" becomes "%25", so two different keys cannot share a name.
// Empty path segments are refused, which leaves one spelling per key.
Result<std::string> encodeKeyPath(std::string_view path) {
  if (path.empty() || path.front() == '\\' || path.back() == '\\' || path.find("\\\\") != std::string_view::npos) {
    return failf("invalid registry key path \"{}\"", path);
  }
  std::string out;
  for (char ch : path) {
    const char c = lowerAscii(ch);
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02x}", u);
    }
  }
  // The limit applies after encoding, where a special byte takes three characters: 67 spaces make
  // 201 and are refused.
  if (out.size() > kMaxFileName) return failf("registry key path too long: \"{}\"", path);
  return out;
}

// Tab and newline separate fields and lines in the file, so no escaped text may contain them raw.
// Doubling the backslash keeps the result reversible: C:\temp is stored as C:\\temp, and byte 0x01
// as \x01.
std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

// Reverses escape and returns nullopt for anything escape would not leave behind, such as a raw
// control character, an unknown escape or a lone backslash at the end.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'x': {
        // Here i is on the "x" and two digits must follow. For \x1f, i is 1 and the size 4, so
        // index 3 exists; \x1 has size 3 and is refused.
        if (i + 2 >= s.size()) return std::nullopt;
        unsigned v = 0;
        const auto* begin = s.data() + i + 1;
        auto [p, ec] = std::from_chars(begin, begin + 2, v, 16);
        // from_chars stops quietly at the first non-digit, so "1g" would pass as 1 without the
        // check on p.
        if (ec != std::errc{} || p != begin + 2) return std::nullopt;
        out.push_back(static_cast<char>(v));
        // Lands on the second digit; the loop's own increment then steps past it.
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// Writes the header line, the key line, then one tab-separated line per value, such as dword,
// ProxyEnable and 1. The last line ends in a newline too, because parse refuses a file without it.
std::string serialize(const KeyData& key) {
  std::string out;
  out.append(kMagic).append("\n");
  out.append("key\t").append(escape(key.path)).append("\n");
  for (const Value& v : key.values) {
    if (v.type == ValueType::Dword) {
      out += fmt::format("dword\t{}\t{}\n", escape(v.name), v.dword);
    } else {
      out += fmt::format("sz\t{}\t{}\n", escape(v.name), escape(v.text));
    }
  }
  return out;
}

Result<KeyData> parse(std::string_view text, const fs::path& file) {
  auto corrupt = [&](std::size_t line, std::string_view why) {
    return failf("registry store {}: corrupt at line {}: {}", file.string(), line, why);
  };
  KeyData key;
  std::size_t lineNo = 0;
  bool sawKey = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return corrupt(lineNo + 1, "unterminated line");
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    ++lineNo;
    if (lineNo == 1) {
      if (line != kMagic) return corrupt(lineNo, "not a registry key file");
      continue;
    }
    std::vector<std::string_view> fields;
    for (std::string_view rest = line;;) {
      const auto tab = rest.find('\t');
      fields.push_back(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    if (fields[0] == "key" && fields.size() == 2 && !sawKey) {
      auto path = unescape(fields[1]);
      if (!path) return corrupt(lineNo, "bad key path");
      key.path = std::move(*path);
      sawKey = true;
      continue;
    }
    if (fields.size() != 3 || !sawKey) return corrupt(lineNo, "malformed entry");
    auto name = unescape(fields[1]);
    if (!name) return corrupt(lineNo, "bad value name");
    const bool duplicate =
        std::any_of(key.values.begin(), key.values.end(), [&](const Value& v) { return sameName(v.name, *name); });
    if (duplicate) return corrupt(lineNo, "duplicate value name");
    Value v{std::move(*name), ValueType::String};
    if (fields[0] == "dword") {
      v.type = ValueType::Dword;
      const std::string_view num = fields[2];
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v.dword, 10);
      if (num.empty() || ec != std::errc{} || p != num.data() + num.size()) return corrupt(lineNo, "bad number");
    } else if (fields[0] == "sz") {
      auto data = unescape(fields[2]);
      if (!data) return corrupt(lineNo, "bad string data");
      v.text = std::move(*data);
    } else {
      return corrupt(lineNo, "unknown value type");
    }
    key.values.push_back(std::move(v));
  }
  if (!sawKey) return corrupt(lineNo + 1, "missing key line");
  return key;
}

// Maps encoded key names to files and moves whole keys to and from disk. It caches nothing, so
// each load sees the latest replacement, and it does no locking itself: load, save and keyExists
// all rely on the caller holding the mutex.
class FileStore : public std::enable_shared_from_this<FileStore> {
 public:
  explicit FileStore(fs::path dir) : dir_(std::move(dir)) {}

  const fs::path& dir() const { return dir_; }
  fs::path fileFor(const std::string& encoded) const { return dir_ / (encoded + ".key"); }

  // Callers hold storeMutex().
  Result<std::optional<KeyData>> load(const fs::path& file) const {
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (ec || !fs::exists(status)) {
      // A missing file yields an empty optional, not an error, so callers can tell a key without a
      // file from a store they cannot read.
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return failf("registry store {}: {}", file.string(), ec.message());
      }
      return std::optional<KeyData>{};
    }
    if (!fs::is_regular_file(status)) return failf("registry store {}: not a regular file", file.string());
    const auto size = fs::file_size(file, ec);
    if (ec) return failf("registry store {}: {}", file.string(), ec.message());
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > kMaxKeyFileBytes) return failf("registry store {}: file too large", file.string());
    std::ifstream in(file, std::ios::binary);
    if (!in) return failf("registry store {}: cannot open for reading", file.string());
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // The file may have shrunk since its size was taken.
    if (static_cast<std::uintmax_t>(in.gcount()) != size) return failf("registry store {}: short read", file.string());
    auto parsed = parse(text, file);
    if (!parsed) return std::unexpected(parsed.error());
    return std::optional<KeyData>(std::move(*parsed));
  }

  Result<> save(const fs::path& file, const KeyData& key) const {
    std::string error;
    // The directory is made here, so it need not exist until the first key is saved.
    if (!makeOwnerOnlyDirs(dir_, &error)) return failf("registry store {}: {}", dir_.string(), error);
    if (!writeFileAtomic(file, serialize(key), &error)) return failf("registry store {}: {}", file.string(), error);
    return {};
  }

  // True when the key has its own file or is the parent of a key that has one.
  Result<bool> keyExists(const std::string& encoded) const {
    std::error_code ec;
    if (fs::exists(fileFor(encoded), ec)) return true;
    // Each backslash is encoded as "%5c", so this prefix finds descendants at any depth:
    // "software" matches "software%5cmicrosoft.key" but not "softwarex.key".
    const std::string childPrefix = encoded + "%5c";
    fs::directory_iterator it(dir_, ec);
    if (ec) {
      // No directory yet means that nothing has been stored, which is an ordinary "no".
      if (ec == std::errc::no_such_file_or_directory) return false;
      return failf("registry store {}: {}", dir_.string(), ec.message());
    }
    for (const auto& entry : it) {
      const std::string name = entry.path().filename().string();
      // The suffix test passes over temporary files, whose names end in random characters.
      if (name.starts_with(childPrefix) && name.ends_with(".key")) return true;
    }
    return false;
  }

 private:
  fs::path dir_;
};

class FileKey final : public RegistryKey {
 public:
  FileKey(std::shared_ptr<FileStore> store, std::string path, fs::path file, KeyAccess access)
      : store_(std::move(store)), path_(std::move(path)), file_(std::move(file)), access_(access) {}

  Result<std::uint32_t> getDword(std::string_view name) override {
    auto v = find(name, ValueType::Dword);
    if (!v) return std::unexpected(v.error());
    return v->dword;
  }

  Result<std::string> getString(std::string_view name) override {
    auto v = find(name, ValueType::String);
    if (!v) return std::unexpected(v.error());
    return std::move(v->text);
  }

  Result<> setDword(std::string_view name, std::uint32_t value) override {
    return change([&](KeyData& key) -> Result<> {
      // An existing value is overwritten even if it had the other type.
      Value& v = slot(key, name);
      v.type = ValueType::Dword;
      v.dword = value;
      v.text.clear();
      return {};
    });
  }

  Result<> setString(std::string_view name, std::string_view value) override {
    return change([&](KeyData& key) -> Result<> {
      Value& v = slot(key, name);
      v.type = ValueType::String;
      v.dword = 0;
      v.text.assign(value);
      return {};
    });
  }

  Result<> deleteValue(std::string_view name) override {
    return change([&](KeyData& key) -> Result<> {
      auto it =
          std::find_if(key.values.begin(), key.values.end(), [&](const Value& v) { return sameName(v.name, name); });
      if (it == key.values.end()) return fail(std::string(detail::kNotFoundText));
      key.values.erase(it);
      return {};
    });
  }

 private:
  bool canQuery() const { return access_ != KeyAccess::Set; }
  bool canSet() const { return access_ != KeyAccess::Query; }

  static Value& slot(KeyData& key, std::string_view name) {
    auto it =
        std::find_if(key.values.begin(), key.values.end(), [&](const Value& v) { return sameName(v.name, name); });
    if (it != key.values.end()) return *it;
    key.values.push_back(Value{std::string(name), ValueType::String});
    return key.values.back();
  }

  Result<Value> find(std::string_view name, ValueType type) {
    if (!canQuery()) return fail(std::string(detail::kAccessDeniedText));
    std::lock_guard lock(storeMutex());
    auto key = store_->load(file_);
    if (!key) return std::unexpected(key.error());
    // A key known only as the parent of others has no file, so it reads as having no values.
    if (!*key) return fail(std::string(detail::kNotFoundText));
    for (Value& v : (*key)->values) {
      if (!sameName(v.name, name)) continue;
      // Types are not converted: a number stored as a string is a mismatch, not a missing value.
      if (v.type != type) return fail(std::string(detail::kTypeMismatchText));
      // Moving is fine because the loaded key is a private copy that ends with this call.
      return std::move(v);
    }
    return fail(std::string(detail::kNotFoundText));
  }

  // Holds the lock from load to save so that no other change in the process slips in between.
  // `edit` runs under that lock and must not call this key's public methods, which would lock
  // again.
  template <class Edit>
  Result<> change(Edit edit) {
    if (!canSet()) return fail(std::string(detail::kAccessDeniedText));
    std::lock_guard lock(storeMutex());
    auto loaded = store_->load(file_);
    if (!loaded) return std::unexpected(loaded.error());
    // A key removed behind our back comes back on the next write, as a hive key held
    // open would keep accepting values.
    KeyData key = *loaded ? std::move(**loaded) : KeyData{path_, {}};
    if (auto r = edit(key); !r) return r;
    return store_->save(file_, key);
  }

  std::shared_ptr<FileStore> store_;
  // Used only to rebuild the key when its file has disappeared.
  std::string path_;
  fs::path file_;
  KeyAccess access_;
};

class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(fs::path dir) : store_(std::make_shared<FileStore>(std::move(dir))) {}

  Result<std::unique_ptr<RegistryKey>> createKey(std::string_view path, KeyAccess access) override {
    // An empty directory would make the key files relative to the working directory.
    if (store_->dir().empty()) return fail("registry store: no per-user directory");
    auto encoded = encodeKeyPath(path);
    if (!encoded) return std::unexpected(encoded.error());
    const fs::path file = store_->fileFor(*encoded);
    std::lock_guard lock(storeMutex());
    auto loaded = store_->load(file);
    if (!loaded) return std::unexpected(loaded.error());
    // An existing key keeps its values, and an unreadable one has already failed above. A key that
    // so far existed only through its children gets its own file here, even when only Query access
    // is asked for.
    if (!*loaded) {
      if (auto r = store_->save(file, KeyData{std::string(path), {}}); !r) return std::unexpected(r.error());
    }
    return std::unique_ptr<RegistryKey>(std::make_unique<FileKey>(store_, std::string(path), file, access));
  }

  Result<std::unique_ptr<RegistryKey>> openKey(std::string_view path, KeyAccess access) override {
    if (store_->dir().empty()) return fail("registry store: no per-user directory");
    auto encoded = encodeKeyPath(path);
    if (!encoded) return std::unexpected(encoded.error());
    std::lock_guard lock(storeMutex());
    auto exists = store_->keyExists(*encoded);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return fail(std::string(detail::kNotFoundText));
    // The file is not read here, so damaged contents show up at the first get or set. A parent
    // without a file can be opened as well, and its first set creates the file.
    return std::unique_ptr<RegistryKey>(
        std::make_unique<FileKey>(store_, std::string(path), store_->fileFor(*encoded), access));
  }

 private:
  std::shared_ptr<FileStore> store_;
};

}  // namespace

std::shared_ptr<Registry> fileRegistry(std::filesystem::path dir) {
  // Touches no disk; an unusable directory is reported only by later key operations.
  return std::make_shared<FileRegistry>(std::move(dir));
}

}  // namespace velmora::core::sys
