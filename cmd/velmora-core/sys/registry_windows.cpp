// The current user's hive through the Reg* functions. Names and string data cross as UTF-8
// and are converted at this boundary only.
#include "cmd/velmora-core/sys/win_text.h"

#include <vector>

#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/registry_detail.h"

namespace velmora::core::sys {
namespace {

using detail::systemErrorText;
using detail::toUtf8;
using detail::toWide;

// Maps the requested access onto the rights asked of Windows. On a handle opened with Query alone
// the system refuses setDword, setString and deleteValue, which need KEY_SET_VALUE.
REGSAM samFor(KeyAccess access) {
  switch (access) {
    case KeyAccess::Query: return KEY_QUERY_VALUE;
    case KeyAccess::Set: return KEY_SET_VALUE;
    case KeyAccess::QueryAndSet: return KEY_QUERY_VALUE | KEY_SET_VALUE;
  }
  return KEY_QUERY_VALUE;
}

// Only the system's text survives, not the number, which is why isNotFound has to recognise a
// missing key or value by its message.
std::unexpected<Error> failCode(LSTATUS code) { return fail(systemErrorText(static_cast<DWORD>(code))); }

std::unexpected<Error> badText(std::string_view what) { return failf("{} is not valid UTF-8", what); }

// Registry strings are limited far below this; a larger answer is not a string we wrote.
constexpr DWORD kMaxStringBytes = 1u << 20;

class WinKey final : public RegistryKey {
 public:
  explicit WinKey(HKEY key) : key_(key) {}
  ~WinKey() override { ::RegCloseKey(key_); }
  WinKey(const WinKey&) = delete;
  WinKey& operator=(const WinKey&) = delete;

  Result<std::uint32_t> getDword(std::string_view name) override {
    auto wname = toWide(name);
    if (!wname) return badText("value name");
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    const LSTATUS rc = ::RegQueryValueExW(key_, wname->c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (rc == ERROR_MORE_DATA) return fail(std::string(detail::kTypeMismatchText));
    if (rc != ERROR_SUCCESS) return failCode(rc);
    if (type != REG_DWORD || size != sizeof(value)) return fail(std::string(detail::kTypeMismatchText));
    return static_cast<std::uint32_t>(value);
  }

  Result<std::string> getString(std::string_view name) override {
    auto wname = toWide(name);
    if (!wname) return badText("value name");
    // The value can change between the size query and the read; a few rounds settle it.
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD type = 0;
      DWORD size = 0;
      // Without a buffer the call reports only type and byte size, so wrong types and oversized
      // values are turned away before anything is allocated.
      LSTATUS rc = ::RegQueryValueExW(key_, wname->c_str(), nullptr, &type, nullptr, &size);
      if (rc != ERROR_SUCCESS) return failCode(rc);
      if (type != REG_SZ && type != REG_EXPAND_SZ) return fail(std::string(detail::kTypeMismatchText));
      if (size > kMaxStringBytes) return fail("registry string value too large");
      // The extra unit covers an odd byte that the division drops: 5 bytes give 5 / 2 + 1 = 3
      // units, which is 6 bytes of room.
      std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
      DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
      rc = ::RegQueryValueExW(key_, wname->c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
      if (rc == ERROR_MORE_DATA) continue;
      if (rc != ERROR_SUCCESS) return failCode(rc);
      // The value may have been replaced by one of another type since the size query, so the check
      // is repeated on what was actually read.
      if (type != REG_SZ && type != REG_EXPAND_SZ) return fail(std::string(detail::kTypeMismatchText));
      std::wstring_view text(buf.data(), got / sizeof(wchar_t));
      // Stored strings normally carry their terminator, but nothing enforces it.
      while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
      return toUtf8(text);
    }
    return fail("registry value kept changing while being read");
  }

  Result<> setDword(std::string_view name, std::uint32_t value) override {
    auto wname = toWide(name);
    if (!wname) return badText("value name");
    const DWORD data = value;
    const LSTATUS rc =
        ::RegSetValueExW(key_, wname->c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
    if (rc != ERROR_SUCCESS) return failCode(rc);
    return {};
  }

  Result<> setString(std::string_view name, std::string_view value) override {
    auto wname = toWide(name);
    if (!wname) return badText("value name");
    auto wvalue = toWide(value);
    if (!wvalue) return badText("value data");
    // The size given to the system includes the terminator: "ab" takes (2 + 1) * 2 = 6 bytes. The
    // cap is the one getString applies, so a string stored here is not too large to read back, and
    // the narrowing to DWORD loses nothing.
    const std::size_t bytes = (wvalue->size() + 1) * sizeof(wchar_t);
    if (bytes > kMaxStringBytes) return fail("registry string value too large");
    const LSTATUS rc = ::RegSetValueExW(key_, wname->c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wvalue->c_str()),
                                        static_cast<DWORD>(bytes));
    if (rc != ERROR_SUCCESS) return failCode(rc);
    return {};
  }

  Result<> deleteValue(std::string_view name) override {
    auto wname = toWide(name);
    if (!wname) return badText("value name");
    const LSTATUS rc = ::RegDeleteValueW(key_, wname->c_str());
    if (rc != ERROR_SUCCESS) return failCode(rc);
    return {};
  }

 private:
  HKEY key_;
};

class WinRegistry final : public Registry {
 public:
  Result<std::unique_ptr<RegistryKey>> createKey(std::string_view path, KeyAccess access) override {
    auto wpath = toWide(path);
    if (!wpath) return badText("key path");
    HKEY key = nullptr;
    // Opens the key if it exists and creates it otherwise, whereas openKey fails on an absent key.
    const LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, wpath->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         samFor(access), nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return failCode(rc);
    return std::unique_ptr<RegistryKey>(std::make_unique<WinKey>(key));
  }

  Result<std::unique_ptr<RegistryKey>> openKey(std::string_view path, KeyAccess access) override {
    auto wpath = toWide(path);
    if (!wpath) return badText("key path");
    HKEY key = nullptr;
    const LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, wpath->c_str(), 0, samFor(access), &key);
    if (rc != ERROR_SUCCESS) return failCode(rc);
    return std::unique_ptr<RegistryKey>(std::make_unique<WinKey>(key));
  }
};

}  // namespace

bool isNotFound(const Error& e) {
  // This is the text failCode gives for a missing key or value. Comparing only the end of the
  // message still recognises errors wrapped as "prefix: underlying".
  static const std::string systemText = systemErrorText(ERROR_FILE_NOT_FOUND);
  return detail::endsWithMessage(e.message(), detail::kNotFoundText) ||
         detail::endsWithMessage(e.message(), systemText);
}

std::shared_ptr<Registry> currentUserRegistry() {
  static const auto hive = std::make_shared<WinRegistry>();
  return hive;
}

}  // namespace velmora::core::sys
