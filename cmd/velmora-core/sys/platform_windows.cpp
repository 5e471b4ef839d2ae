#include "cmd/velmora-core/sys/win_text.h"

#include <bcrypt.h>
#include <io.h>
#include <share.h>
#include <fcntl.h>
#include <shlobj.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cmd/velmora-core/sys/file_io.h"
#include "cmd/velmora-core/sys/platform.h"

namespace velmora::core::sys {
namespace {

namespace fs = std::filesystem;

// A null `error` means the caller does not want the text, so failure paths need not check for it.
void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// The thread's last-error code can be overwritten by the next system call, so take the text before
// any cleanup.
std::string lastErrorText() { return detail::systemErrorText(::GetLastError()); }

using InternetSetOptionWFn = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);

constexpr DWORD kInternetOptionSettingsChanged = 39;
constexpr DWORD kInternetOptionRefresh = 37;

// wininet is loaded only when a proxy change is announced, so the daemon starts without it
// and a system without it still runs.
InternetSetOptionWFn internetSetOption() {
  // Initialised once, even with several threads calling. A failed load is remembered as null and
  // not tried again, and the library is never released, so the pointer stays valid.
  static InternetSetOptionWFn fn = [] {
    HMODULE lib = ::LoadLibraryW(L"wininet.dll");
    if (!lib) return InternetSetOptionWFn{};
    return reinterpret_cast<InternetSetOptionWFn>(reinterpret_cast<void*>(::GetProcAddress(lib, "InternetSetOptionW")));
  }();
  return fn;
}

}  // namespace

namespace detail {

// Converts in two passes, the first measuring and the second filling: the two bytes of "é" give n
// = 1. Empty input returns early because the system call treats length 0 as an error, and
// malformed UTF-8 gives nullopt instead of replacement characters.
std::optional<std::wstring> toWide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring{};
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int len = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, out.data(), n) != n) return std::nullopt;
  return out;
}

// An empty result stands for empty input, oversized input or a failed conversion alike;
// systemErrorText covers that with its numeric fallback.
std::string toUtf8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int len = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are supplied for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    // System messages end in a line break, which would split the longer message this text is
    // placed in.
    std::wstring_view w(buf, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.remove_suffix(1);
    text = toUtf8(w);
  }
  if (buf) ::LocalFree(buf);
  if (text.empty()) text = fmt::format("system error {}", code);
  return text;
}

int openAppend(const fs::path& file, std::string* error) {
  int fd = -1;
  // Binary mode stops "\n" from growing into "\r\n", so the bytes written match the count writeAll
  // returns. _SH_DENYNO lets others open the file meanwhile, and _O_NOINHERIT keeps the descriptor
  // out of child processes.
  const errno_t err = ::_wsopen_s(&fd, file.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                                  _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (err != 0 || fd < 0) {
    setError(error, "open " + file.string() + ": " + std::generic_category().message(err));
    return -1;
  }
  return fd;
}

std::int64_t fileSize(int fd) {
  const __int64 size = ::_filelengthi64(fd);
  return size < 0 ? -1 : static_cast<std::int64_t>(size);
}

std::size_t writeAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // _write returns an int, so a pass is capped at 1 GiB to keep its count representable; 2.5 GiB
    // takes at least three passes.
    const std::size_t chunk = std::min<std::size_t>(size - done, 1u << 30);
    const int n = ::_write(fd, data + done, static_cast<unsigned>(chunk));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void closeFd(int fd) { ::_close(fd); }

}  // namespace detail

int currentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

// Sockets and handles have no per-process soft limit to raise here.
std::uint64_t raiseDescriptorLimit() { return 0; }

// A failed query counts as not elevated.
bool isElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size);
  ::CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

std::optional<fs::path> roamingConfigDir() {
  PWSTR known = nullptr;
  // The shell allocates the path, and it has to be freed on both outcomes; the fs::path copies it
  // first. An empty or failed answer falls through to the environment variable.
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &known)) && known) {
    fs::path dir(known);
    ::CoTaskMemFree(known);
    if (!dir.empty()) return dir;
  } else if (known) {
    ::CoTaskMemFree(known);
  }
  if (const wchar_t* env = ::_wgetenv(L"APPDATA"); env && *env) return fs::path(env);
  return std::nullopt;
}

bool systemRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    // A null algorithm handle is accepted only together with the system-preferred flag. On failure
    // the buffer may be partly filled, so callers must not use it.
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    size -= chunk;
  }
  return true;
}

void watchParentProcess(int pid, std::function<void()> onExit) {
  // The sign test comes first because a negative id would turn into a large valid-looking DWORD.
  // The open handle also keeps the id from being reused for another process during the wait.
  HANDLE process = pid > 0 ? ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)) : nullptr;
  if (!process) {
    if (onExit) onExit();
    return;
  }
  // Shared so that the callback is still available in the catch block if the thread cannot start.
  // It runs on the watcher thread normally, but on the caller's thread when no watch is possible.
  auto action = std::make_shared<std::function<void()>>(std::move(onExit));
  try {
    std::thread([process, action] {
      ::WaitForSingleObject(process, INFINITE);
      if (*action) (*action)();
      ::CloseHandle(process);
    }).detach();
  } catch (const std::system_error&) {
    // Without a watcher the safe side is to act now: the daemon cleans up and ends.
    ::CloseHandle(process);
    if (*action) (*action)();
  }
}

std::string userSuffix() { return {}; }

// The per-user profile's access list already keeps other users out.
bool secureHomeDir(const fs::path&, std::string*) { return true; }

bool makeOwnerOnlyDirs(const fs::path& dir, std::string* error) {
  // Directories under the user's profile inherit its owner-only access list.
  if (dir.empty()) {
    setError(error, "empty directory path");
    return false;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Success is judged by a directory being there afterwards; ec only words the message.
  if (fs::is_directory(dir)) return true;
  setError(error, "mkdir " + dir.string() + ": " + (ec ? ec.message() : std::string("not a directory")));
  return false;
}

bool writeFileAtomic(const fs::path& file, std::string_view bytes, std::string* error) {
  const fs::path dir = file.parent_path().empty() ? fs::path(L".") : file.parent_path();
  unsigned char rnd[8];
  if (!systemRandom(rnd, sizeof rnd)) {
    setError(error, "no random source for a temporary file name");
    return false;
  }
  // Eight random bytes become sixteen hex digits, high half first: 0x3f adds "3f". Staying in the
  // target's directory keeps the final move a rename within one volume.
  std::wstring name = L".";
  name += file.filename().wstring();
  name += L".tmp-";
  for (unsigned char b : rnd) {
    constexpr wchar_t kHex[] = L"0123456789abcdef";
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  const fs::path tmp = dir / name;
  // CREATE_NEW fails if the name is taken, so an existing file is never overwritten, and share
  // mode 0 keeps others from opening it during the write.
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    setError(error, "create " + tmp.string() + ": " + lastErrorText());
    return false;
  }
  // The handle is closed before the delete, which the share mode would otherwise refuse. Callers
  // build `text` first, so it still holds the original error.
  auto failWith = [&](std::string text) {
    ::CloseHandle(h);
    ::DeleteFileW(tmp.c_str());
    setError(error, std::move(text));
    return false;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      return failWith("write " + tmp.string() + ": " + lastErrorText());
    }
    done += wrote;
  }
  // Flushed before the move, so the final name does not come to refer to contents that are still
  // only cached.
  if (!::FlushFileBuffers(h)) return failWith("flush " + tmp.string() + ": " + lastErrorText());
  ::CloseHandle(h);
  if (!::MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const std::string text = lastErrorText();
    ::DeleteFileW(tmp.c_str());
    setError(error, "rename to " + file.string() + ": " + text);
    return false;
  }
  return true;
}

void useBinaryStandardStreams() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

void refreshInternetSettings() {
  // Both results are ignored: the registry already holds the new values, and programs that
  // miss the announcement pick them up on their next start.
  if (auto fn = internetSetOption()) {
    // The first call announces the change and the second makes wininet read the settings again, so
    // the order matters.
    fn(nullptr, kInternetOptionSettingsChanged, nullptr, 0);
    fn(nullptr, kInternetOptionRefresh, nullptr, 0);
  }
}

}  // namespace velmora::core::sys
