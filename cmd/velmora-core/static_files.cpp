#include "cmd/velmora-core/static_files.h"

#include <optional>
#include <system_error>

#include <boost/url/pct_string_view.hpp>

#include "cmd/velmora-core/text.h"

namespace velmora::core {
namespace {

// Malformed escapes ("%4", "%zz") are refused, never passed through.
std::optional<std::string> percentDecode(std::string_view s) {
  auto valid = boost::urls::make_pct_string_view(s);
  if (!valid) return std::nullopt;
  return valid->decode();
}

// True when `inner` is `outer` or lies below it, comparing whole components.
bool isWithin(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  // Comparing components keeps /srv/ui2 from passing as part of /srv/ui. Both paths must be
  // canonical, since ".." is not resolved here.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

}  // namespace

std::string_view contentTypeFor(const std::filesystem::path& file) {
  const std::string ext = toLowerAscii(file.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".woff") return "font/woff";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".wasm") return "application/wasm";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

Response serveStaticFile(const std::filesystem::path& root, std::string_view relative) {
  namespace fs = std::filesystem;
  auto decoded = percentDecode(relative);
  if (!decoded) return plainText(400, "400 Bad Request\n");
  // Reject rather than normalise: a request that names a parent, a drive or another
  // separator is never one the UI makes.
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) {
    return plainText(400, "invalid URL path\n");
  }
  fs::path rel;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find(':') != std::string_view::npos) return plainText(400, "invalid URL path\n");
    rel /= fs::path(std::u8string(seg.begin(), seg.end()));
  }

  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return plainNotFound();
  fs::path target = base / rel;
  const fs::path resolved = fs::canonical(target, ec);
  if (ec || !isWithin(base, resolved)) return plainNotFound();
  if (fs::is_directory(resolved, ec)) {
    // A directory is addressed with a trailing slash, so links inside its index resolve.
    if (!relative.empty() && relative.back() != '/') {
      const auto slash = relative.rfind('/');
      Response r = plainText(301, "");
      r.headers.emplace_back("Location",
                             std::string(relative.substr(slash == std::string_view::npos ? 0 : slash + 1)) + "/");
      return r;
    }
    target = resolved / "index.html";
  }
  // Resolves symbolic links, so a link that points outside the directory is refused.
  const fs::path real = fs::canonical(target, ec);
  if (ec || !isWithin(base, real)) return plainNotFound();
  if (!fs::is_regular_file(real, ec)) return plainNotFound();
  const auto size = fs::file_size(real, ec);
  if (ec) return plainNotFound();

  Response r;
  r.status = 200;
  r.contentType = std::string(contentTypeFor(real));
  r.file = real;
  r.fileSize = size;
  return r;
}

}  // namespace velmora::core
