/*
 * Answers the daemon's HTTP control API. handle() first refuses requests whose Host or Origin is
 * not this loopback address, then serves the UI files or looks the path up in a route table, and
 * checks token, method and content type before a Handlers object made for that request does the
 * work. Handlers read a JSON body through Fields, answer 400 for a bad one, and call the engine or
 * the system helpers. They share DaemonState: its mutex covers changes of the system proxy, and
 * sysProxyEnabled records that there is a change of this daemon's to undo.
 */
#include "cmd/velmora-core/control_api.h"

#include <climits>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/velmora-core/static_files.h"
#include "cmd/velmora-core/sys/autostart.h"
#include "cmd/velmora-core/sys/platform.h"
#include "cmd/velmora-core/sys/sysproxy_backup.h"
#include "cmd/velmora-core/text.h"
#include "cmd/velmora-core/token.h"
#include "common/log.h"
#include "velmora/settings.h"

namespace velmora::core {

using nlohmann::ordered_json;
namespace asio = boost::asio;

// The first match wins when a header is repeated. The view points into the stored header, so it
// must not outlive this RequestHead.
std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// `nosniff` keeps a browser from treating the text as another type, such as HTML.
Response plainText(int status, std::string text) {
  Response r;
  r.status = status;
  r.contentType = std::string(kTextContentType);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::move(text);
  return r;
}

Response plainNotFound() { return plainText(404, "404 page not found\n"); }

namespace {

const char* const kTunNeedsAdmin =
    "TUN 虚拟网卡模式需要管理员权限，请右键「以管理员身份运行」Velmora或改用系统代理模式";
const char* const kSysProxyNeedsCore = "核心未启动，无法启用系统代理";
const char* const kRestoreFailed = "恢复系统代理失败: {}";

std::string dumpJson(const ordered_json& j) {
  // Texts passed through from outside (upstream bodies, error messages) may hold bytes
  // that are not UTF-8; they are replaced rather than failing the answer.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Response writeJSON(int status, const ordered_json& j) {
  Response r;
  r.status = status;
  r.contentType = std::string(kJsonContentType);
  r.body = dumpJson(j) + "\n";
  return r;
}

// The text must already be JSON: it is neither parsed nor checked here, and unlike writeJSON no
// line feed is added.
Response rawJSON(std::string text) {
  Response r;
  r.status = 200;
  r.contentType = std::string(kJsonContentType);
  r.body = std::move(text);
  return r;
}

Response okOnly() { return writeJSON(200, ordered_json{{"ok", true}}); }

// "127.0.0.1", any 127/8 address, "[::1]" or "localhost" in any letter case, with our port.
bool isOwnAuthority(std::string_view authority, int port) {
  authority = trimSpace(authority);
  const std::string suffix = fmt::format(":{}", port);
  // While the port is 0 no authority matches, so handle() refuses every request until apiPort is
  // set.
  if (port <= 0 || !authority.ends_with(suffix)) return false;
  const std::string_view host = authority.substr(0, authority.size() - suffix.size());
  if (equalsIgnoreCase(host, "localhost") || host == "[::1]") return true;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address_v4(std::string(host), ec);
  return !ec && addr.is_loopback();
}

// A page that rebinds its own name to the loopback address reaches us with its name in
// Host; a page of any other origin names itself in Origin. Neither is our UI.
std::optional<Response> refuseForeignPage(const RequestHead& head, int port) {
  // A missing Host is refused, but a missing Origin passes, as clients other than browsers do not
  // send one. An Origin of "null" fails the scheme test.
  const auto host = head.header("Host");
  if (!host || !isOwnAuthority(*host, port)) return writeError(403, "forbidden host");
  if (const auto origin = head.header("Origin")) {
    const std::string_view o = trimSpace(*origin);
    constexpr std::string_view kScheme = "http://";
    if (!o.starts_with(kScheme) || !isOwnAuthority(o.substr(kScheme.size()), port)) {
      return writeError(403, "forbidden origin");
    }
  }
  return std::nullopt;
}

// JSON bodies only as JSON: a cross-origin form or "simple" request cannot send this type
// without a preflight, which nothing here answers.
bool isJsonContentType(const RequestHead& head) {
  const auto type = head.header("Content-Type");
  if (!type) return false;
  // Parameters are cut off, so "application/json; charset=utf-8" passes. Without a ';' find gives
  // npos and substr keeps the whole value.
  const std::string_view media = trimSpace(type->substr(0, type->find(';')));
  return equalsIgnoreCase(media, "application/json");
}

// ---- request records -------------------------------------------------------------

// Field readers in the manner of a struct decoder: an absent member or null keeps the
// zero value; a member of another JSON type is an error.
class Fields {
 public:
  // Keeps a reference, so the decoded object must outlive the reader; the handlers hold both in
  // the same coroutine frame.
  explicit Fields(const ordered_json& obj) : obj_(obj) {}

  // Set by the first mismatch and kept. The readers go on returning zero values after it, so a
  // handler must read its fields, then test this, and only then act on them.
  std::optional<std::string> error;

  std::string text(const char* name) {
    const ordered_json* v = find(name);
    if (v == nullptr) return {};
    // The comma runs mismatch() for its effect and returns the second operand; the other readers
    // use the same form.
    if (!v->is_string()) return mismatch(name, *v, "string"), std::string();
    return v->get<std::string>();
  }
  // A number written with a fraction or exponent, such as 5.0, is a float to the parser and counts
  // as a mismatch, not as 5.
  std::int64_t integer(const char* name) {
    const ordered_json* v = find(name);
    if (v == nullptr) return 0;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
      return static_cast<std::int64_t>(v->get<std::uint64_t>());
    }
    mismatch(name, *v, "int");
    return 0;
  }
  bool boolean(const char* name) { return optionalBoolean(name).value_or(false); }
  // Tells "not given" from false, so the caller can choose its own default; start() takes a
  // missing enableSystemProxy as true. A wrong type gives nullopt too, but with `error` set.
  std::optional<bool> optionalBoolean(const char* name) {
    const ordered_json* v = find(name);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) return mismatch(name, *v, "bool"), std::nullopt;
    return v->get<bool>();
  }
  // Pairs keep the order of the body. A null value becomes an empty string, while one value of
  // another type gives up the whole map, and the error then names the map's field and not the
  // inner key.
  std::vector<std::pair<std::string, std::string>> textMap(const char* name) {
    std::vector<std::pair<std::string, std::string>> out;
    const ordered_json* v = find(name);
    if (v == nullptr) return out;
    if (!v->is_object()) return mismatch(name, *v, "map[string]string"), out;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_null()) {
        out.emplace_back(it.key(), "");
      } else if (it->is_string()) {
        out.emplace_back(it.key(), it->get<std::string>());
      } else {
        mismatch(name, *it, "string");
        return {};
      }
    }
    return out;
  }

 private:
  const ordered_json* find(const char* name) {
    auto it = obj_.find(name);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // For {"mode": 5} the text is: cannot unmarshal number into field "mode" of type string.
  void mismatch(const char* name, const ordered_json& v, const char* want) {
    if (!error) error = fmt::format("cannot unmarshal {} into field \"{}\" of type {}", jsonKind(v), name, want);
  }
  static const char* jsonKind(const ordered_json& v) {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
  }

  const ordered_json& obj_;
};

// No request record nests deeper than a few levels; a body of nested arrays would cost
// the parser hundreds of megabytes for nothing.
constexpr int kMaxJsonDepth = 64;

// Counts open brackets in one pass without building anything: 64 levels pass, the 65th returns
// true. It does not judge validity. A stray closing bracket may take the depth below zero, but the
// parser stops at that same bracket, so what follows it never costs any nesting.
bool nestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and brackets after it
        // are not counted. A backslash as the last byte just ends the loop.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A large body leaves the allocator holding its pages; they go back to the system once
// the request is done with them.
void returnMemoryAfter(std::size_t bodySize) {
#if defined(__GLIBC__)
  // The threshold is 1 MiB; smaller bodies do not pay for the trim, which walks the whole heap.
  if (bodySize >= (1u << 20)) ::malloc_trim(0);
#else
  (void)bodySize;
#endif
}

// Reads and decodes the body as one JSON value; the error is the answer to send.
asio::awaitable<std::expected<ordered_json, Response>> decodeBody(RequestBody& body) {
  auto bytes = co_await body.read(kMaxJsonBody);
  if (!bytes) co_return std::unexpected(writeError(400, fmt::format("invalid json: {}", bytes.error().message())));
  if (bytes->truncated) co_return std::unexpected(writeError(400, "invalid json: http: request body too large"));
  // Has to come before the parse, since the cost it avoids arises while the nested values are
  // being built.
  if (nestsTooDeep(bytes->data)) {
    co_return std::unexpected(writeError(400, fmt::format("invalid json: nesting depth exceeds {}", kMaxJsonDepth)));
  }
  ordered_json j;
  // The parse error is kept as text instead of being answered in the handler, so that
  // returnMemoryAfter runs for a bad body as well as for a good one.
  std::string why;
  try {
    j = ordered_json::parse(bytes->data);
  } catch (const ordered_json::exception& e) {
    why = e.what();
  }
  returnMemoryAfter(bytes->data.size());
  if (!why.empty()) co_return std::unexpected(writeError(400, fmt::format("invalid json: {}", why)));
  // A body of `null` counts as {} and leaves every field at its zero value. An empty body is not a
  // JSON value and has already failed in the parse.
  if (j.is_null()) j = ordered_json::object();
  if (!j.is_object()) {
    co_return std::unexpected(writeError(
        400, fmt::format("invalid json: cannot unmarshal {} into a request object", j.is_array()     ? "array"
                                                                                    : j.is_string()  ? "string"
                                                                                    : j.is_boolean() ? "bool"
                                                                                                     : "number")));
  }
  co_return j;
}

Response fieldError(const std::string& why) { return writeError(400, fmt::format("invalid json: {}", why)); }

// Does not saturate: a value beyond either end of int becomes `outOfRange`, whatever its sign.
// With 0 as the substitute, 3000000000 gives 0 and 7890 stays 7890.
int clampToInt(std::int64_t v, int outOfRange) { return v < INT_MIN || v > INT_MAX ? outOfRange : static_cast<int>(v); }

// ---- handlers ----------------------------------------------------------------------

class Handlers {
 public:
  // Dereferences the engine pointer at once, so the state must have its engine before the first
  // request that reaches a handler.
  explicit Handlers(DaemonState& s) : s_(s), engine_(*s.engine) {}

  // Without a registry autostart reads as off, while the route that changes it answers 500.
  bool autostartEnabled() { return s_.registry && sys::getAutoStart(*s_.registry); }
  // An unset callback counts as "not an administrator", so start() then refuses TUN.
  bool isAdmin() { return s_.isAdmin && s_.isAdmin(); }

  Response health() {
    // Read once, so that port, LAN and TUN in one answer rest on the same reading. With the engine
    // stopped they are reported as 0 and false, whatever it still holds from its last run.
    const bool running = engine_.running();
    ordered_json j;
    j["ok"] = true;
    j["running"] = running;
    j["version"] = settings::kVersion;
    j["platform"] = settings::kPlatform;
    j["arch"] = settings::kArch;
    j["pid"] = s_.pid;
    j["mixedPort"] = running ? engine_.mixedPort() : 0;
    j["allowLan"] = running && engine_.allowLan();
    j["tunEnabled"] = running && engine_.tunEnabled();
    j["sysProxyEnabled"] = s_.sysProxyEnabled.load();
    j["isAdmin"] = isAdmin();
    j["autostartEnabled"] = autostartEnabled();
    return writeJSON(200, j);
  }

  // Every check of the request comes before the engine is touched, so a 400 or 403 leaves a
  // running engine as it was. The engine starts before the system proxy is set, because only the
  // started engine knows the port to point it at.
  asio::awaitable<Response> start(RequestBody& body) {
    auto decoded = co_await decodeBody(body);
    if (!decoded) co_return decoded.error();
    Fields f(*decoded);
    nimbracore::StartRequest req;
    req.homeDir = f.text("homeDir");
    req.configYaml = f.text("configYaml");
    req.mode = f.text("mode");
    req.selectedNode = f.text("selectedNode");
    // A port that does not fit an int is passed on as 0, the same as one not given.
    req.preferredPort = clampToInt(f.integer("mixedPort"), 0);
    req.allowLan = f.boolean("allowLan");
    const std::optional<bool> enableSystemProxy = f.optionalBoolean("enableSystemProxy");
    req.enableTun = f.boolean("enableTun");
    if (f.error) co_return fieldError(*f.error);

    req.homeDir = std::string(trimSpace(req.homeDir));
    // A homeDir that is missing or only white space falls back to the daemon's own directory.
    if (req.homeDir.empty()) req.homeDir = s_.homeDir.string();
    if (req.enableTun && !isAdmin()) co_return writeError(403, kTunNeedsAdmin);
    // An empty request {} therefore turns the system proxy on; only an explicit false takes the
    // branch that restores the old settings.
    const bool wantSysProxy = enableSystemProxy.value_or(true);

    auto started = co_await engine_.StartDesktop(req);
    if (!started) co_return writeError(500, started.error().message());

    bool sysProxyEnabled = false;
    std::optional<Error> enableError;
    {
      // The block ends the lock before the co_await of Stop() below. A std::mutex held across a
      // suspension could block the thread that has to resume this coroutine, or be unlocked on
      // another thread.
      std::lock_guard lock(s_.mu);
      if (wantSysProxy) {
        auto r = s_.sysProxy->Enable("127.0.0.1", started->mixedPort);
        if (!r) {
          enableError = r.error();
        } else {
          s_.sysProxyEnabled.store(true);
        }
      } else if (s_.sysProxyEnabled.load()) {
        // A failed restore leaves the flag set, so the exit tries again.
        if (auto r = s_.sysProxy->Disable(); r) {
          s_.sysProxyEnabled.store(false);
        } else {
          log::warning("system proxy restore failed", {{"error", r.error()}});
        }
      }
      // Taken under the lock, so the answer tells what this request left behind: after a failed
      // restore it is still true.
      sysProxyEnabled = s_.sysProxyEnabled.load();
    }
    if (enableError) {
      // The caller asked for an engine with the system proxy on, so the engine that has just
      // started is stopped again before the 500 goes out.
      co_await engine_.Stop();
      log::warning("system proxy could not be enabled", {{"error", *enableError}});
      co_return writeError(500, fmt::format("设置系统代理失败: {}", enableError->message()));
    }
    log::info("engine started", {{"mixedPort", started->mixedPort}, {"mode", started->mode}});

    ordered_json j;
    j["ok"] = true;
    j["mixedPort"] = started->mixedPort;
    j["allowLan"] = started->allowLan;
    j["tunEnabled"] = started->tunEnabled;
    j["sysProxyEnabled"] = sysProxyEnabled;
    j["mode"] = started->mode;
    co_return writeJSON(200, j);
  }

  // The restore comes first and the engine stops only if it succeeded. The error is carried out of
  // the locked block, so the lock is free before Stop() is awaited.
  asio::awaitable<Response> stop() {
    std::optional<Error> restoreError;
    {
      std::lock_guard lock(s_.mu);
      // With the flag clear the daemon has no proxy change of its own to undo, and the engine
      // stops at once.
      if (s_.sysProxyEnabled.load()) {
        if (auto r = s_.sysProxy->Disable(); r) {
          s_.sysProxyEnabled.store(false);
        } else {
          restoreError = r.error();
        }
      }
    }
    // With the settings still pointing at the engine, stopping it would cut the user off:
    // it keeps running until the restore succeeds (a retry, the repair, or the exit).
    if (restoreError) {
      log::warning("system proxy restore failed", {{"error", *restoreError}});
      co_return writeError(500, fmt::format(fmt::runtime(kRestoreFailed), restoreError->message()));
    }
    co_await engine_.Stop();
    co_return okOnly();
  }

  // Puts the user's proxy settings back: this daemon's own change through its controller,
  // or what an earlier run left behind (never the settings of a live daemon beside us).
  Response repair() {
    // Held to the end of the function, which can be done here because nothing in it suspends.
    std::lock_guard lock(s_.mu);
    ordered_json j;
    j["ok"] = true;
    // The flag decides the path: set, the controller undoes its own change; clear, the registry is
    // examined for what another run left.
    if (s_.sysProxyEnabled.load()) {
      if (auto r = s_.sysProxy->Disable(); !r) {
        log::warning("system proxy repair failed", {{"error", r.error()}});
        return writeError(500, fmt::format(fmt::runtime(kRestoreFailed), r.error().message()));
      }
      s_.sysProxyEnabled.store(false);
      log::warning("system proxy restored on request");
      j["action"] = sys::repairActionName(sys::RepairAction::Restored);
      j["damagedBackup"] = false;
      j["sysProxyEnabled"] = false;
      return writeJSON(200, j);
    }
    if (!s_.registry) return writeError(500, "registry unavailable");
    // A probe in the state takes the place of the real check for a loopback listener, which is the
    // default.
    auto report = sys::repairSystemProxy(
        *s_.registry, s_.listenerProbe ? s_.listenerProbe : sys::ListenerProbe(sys::loopbackListenerPresent));
    if (!report) {
      log::warning("system proxy repair failed", {{"error", report.error()}});
      return writeError(500, fmt::format(fmt::runtime(kRestoreFailed), report.error().message()));
    }
    log::warning("system proxy repair", {{"action", sys::repairActionName(report->action)},
                                         {"foundServer", report->foundServer},
                                         {"wrote", report->wrote},
                                         {"damagedBackup", report->damage.has_value()}});
    j["action"] = sys::repairActionName(report->action);
    j["damagedBackup"] = report->damage.has_value();
    // False is exact here: the flag was found clear above, and the handlers change it only under
    // the lock still held.
    j["sysProxyEnabled"] = false;
    return writeJSON(200, j);
  }

  // The direct client's idle connections are closed even with the engine stopped, as proxyApi uses
  // that client without the engine. The engine's network and connections are touched only while it
  // runs.
  Response wake() {
    if (s_.directClient) s_.directClient->closeIdleConnections();
    const bool running = engine_.running();
    if (running) {
      engine_.reloadNetwork();
      engine_.closeAllConnections();
    }
    return writeJSON(200, ordered_json{{"ok", true}, {"running", running}});
  }

  asio::awaitable<Response> mode(RequestBody& body) {
    auto decoded = co_await decodeBody(body);
    if (!decoded) co_return decoded.error();
    Fields f(*decoded);
    std::string mode = f.text("mode");
    if (f.error) co_return fieldError(*f.error);
    auto r = co_await engine_.SetMode(mode);
    if (!r) co_return writeError(400, r.error().message());
    // Answers with the engine's own name for the mode and not with the text that was sent.
    co_return writeJSON(200, ordered_json{{"ok", true}, {"mode", engine_.modeName()}});
  }

  asio::awaitable<Response> select(RequestBody& body) {
    auto decoded = co_await decodeBody(body);
    if (!decoded) co_return decoded.error();
    Fields f(*decoded);
    std::string group = f.text("groupName");
    std::string proxy = f.text("proxyName");
    if (f.error) co_return fieldError(*f.error);
    // The names are not checked here; whatever the engine refuses becomes a 400 with its message.
    auto r = co_await engine_.SelectProxy(group, proxy);
    if (!r) co_return writeError(400, r.error().message());
    co_return okOnly();
  }

  asio::awaitable<Response> delay(RequestBody& body) {
    auto decoded = co_await decodeBody(body);
    if (!decoded) co_return decoded.error();
    Fields f(*decoded);
    std::string name = f.text("proxyName");
    std::string url = f.text("testUrl");
    std::int64_t timeout = f.integer("timeoutMs");
    if (f.error) co_return fieldError(*f.error);
    // Missing, null, 0 and negative values all give 5000 ms; 1200 stays 1200, and 3000000000
    // becomes INT_MAX.
    const int timeoutMs = timeout <= 0 ? 5000 : clampToInt(timeout, INT_MAX);
    const int d = co_await engine_.TestDelay(name, url, timeoutMs);
    co_return writeJSON(200, ordered_json{{"ok", true}, {"delay", d}});
  }

  Response traffic() {
    const auto t = engine_.traffic();
    const bool running = engine_.running();
    ordered_json j;
    j["up"] = t.up;
    j["down"] = t.down;
    j["upTotal"] = t.upTotal;
    j["downTotal"] = t.downTotal;
    j["conns"] = t.conns;
    j["running"] = running;
    j["mixedPort"] = running ? engine_.mixedPort() : 0;
    j["sysProxyEnabled"] = s_.sysProxyEnabled.load();
    j["tunEnabled"] = running && engine_.tunEnabled();
    return writeJSON(200, j);
  }

  asio::awaitable<Response> sysproxy(RequestBody& body) {
    auto decoded = co_await decodeBody(body);
    if (!decoded) co_return decoded.error();
    Fields f(*decoded);
    const bool enable = f.boolean("enable");
    if (f.error) co_return fieldError(*f.error);

    // Taken only after the body has been read, so a slow client cannot hold it; nothing below
    // suspends.
    std::lock_guard lock(s_.mu);
    if (enable) {
      // Without a running engine there is no port to point the system at, and enabling would leave
      // the user with a proxy that nobody answers.
      const int port = engine_.running() ? engine_.mixedPort() : 0;
      if (port <= 0) co_return writeError(400, kSysProxyNeedsCore);
      auto r = s_.sysProxy->Enable("127.0.0.1", port);
      if (!r) co_return writeError(500, r.error().message());
      s_.sysProxyEnabled.store(true);
    } else {
      // Called whatever the flag says, unlike in stop(). On failure the flag keeps its value, so a
      // change still in place is not forgotten.
      auto r = s_.sysProxy->Disable();
      if (!r) co_return writeError(500, r.error().message());
      s_.sysProxyEnabled.store(false);
    }
    co_return writeJSON(200, ordered_json{{"ok", true}, {"sysProxyEnabled", s_.sysProxyEnabled.load()}});
  }

  asio::awaitable<Response> autostart(RequestBody& body) {
    auto decoded = co_await decodeBody(body);
    if (!decoded) co_return decoded.error();
    Fields f(*decoded);
    const bool enable = f.boolean("enable");
    // trimSpace gives a view into the temporary from text(); it is copied into a string within the
    // same statement, before that temporary goes.
    std::string exePath = std::string(trimSpace(f.text("exePath")));
    if (f.error) co_return fieldError(*f.error);
    if (exePath.empty()) exePath = s_.appExe;
    if (!s_.registry) co_return writeError(500, "registry unavailable");
    auto r = sys::setAutoStart(*s_.registry, enable, exePath);
    if (!r) co_return writeError(500, r.error().message());
    // The state is read back from the registry, so the answer shows what is stored there and not
    // what was asked for.
    co_return writeJSON(200, ordered_json{{"ok", true}, {"autostartEnabled", autostartEnabled()}});
  }

  asio::awaitable<Response> prefs(const RequestHead& head, RequestBody& body) {
    const std::filesystem::path file = s_.homeDir / "prefs.json";
    if (head.method == "GET") {
      std::ifstream in(file, std::ios::binary);
      // A file that is missing or cannot be opened reads as empty preferences, so a first run gets
      // {} and no error.
      if (!in) co_return rawJSON("{}");
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad()) co_return rawJSON("{}");
      // Sent as stored, without a parse; the check happens on the way in, in the POST branch.
      co_return rawJSON(std::move(bytes));
    }
    if (head.method != "POST") co_return writeError(405, "method not allowed");

    auto bytes = co_await body.read(kMaxPrefsBody);
    if (!bytes) co_return writeError(400, bytes.error().message());
    if (nestsTooDeep(bytes->data)) co_return writeError(400, "invalid json");
    bool valid = false;
    {
      // With exceptions off a bad text gives a discarded value. The tree lives only in this block,
      // so it is freed before returnMemoryAfter trims the heap. `null` is accepted beside an
      // object.
      const ordered_json parsed = ordered_json::parse(bytes->data, nullptr, false);
      valid = !parsed.is_discarded() && (parsed.is_object() || parsed.is_null());
    }
    returnMemoryAfter(bytes->data.size());
    if (!valid) co_return writeError(400, "invalid json");
    if (!sys::makeOwnerOnlyDirs(s_.homeDir)) {
      co_return writeError(500, fmt::format("mkdir {}: cannot create directory", s_.homeDir.string()));
    }
    std::string why;
    // Writes the bytes as they were received, not the parsed tree, so spacing and number formats
    // survive a round trip.
    if (!sys::writeFileAtomic(file, bytes->data, &why)) {
      co_return writeError(500, why.empty() ? fmt::format("write {}: failed", file.string()) : why);
    }
    co_return okOnly();
  }

  // Relays one HTTPS request to the configured API domain over the direct client. The checks run
  // in the order URL, method, port, headers, and nothing is sent until all have passed.
  asio::awaitable<Response> proxyApi(RequestBody& body) {
    auto decoded = co_await decodeBody(body);
    if (!decoded) co_return decoded.error();
    Fields f(*decoded);
    const std::string method = f.text("method");
    const std::string url = f.text("url");
    const auto headers = f.textMap("headers");
    std::string payload = f.text("body");
    if (f.error) co_return fieldError(*f.error);

    auto refused = [&] { return writeError(403, fmt::format("only https://{} requests are permitted", s_.apiDomain)); };
    auto parsed = boost::urls::parse_uri(trimSpace(url));
    if (!parsed) co_return refused();
    // The parse result is only a view into `url`; this copy owns its text, so the fragment can be
    // removed from it.
    boost::urls::url u(*parsed);
    if (toLowerAscii(u.scheme()) != "https") co_return refused();
    // The host must be a name and equal to the domain as a whole, in any letter case: IP literals
    // and subdomains are refused.
    if (u.host_type() != boost::urls::host_type::name || !equalsIgnoreCase(u.host(), s_.apiDomain)) {
      co_return refused();
    }

    // " post " becomes POST, and a missing or blank method means GET.
    std::string verb = toUpperAscii(trimSpace(method));
    if (verb.empty()) verb = "GET";
    if (verb != "GET" && verb != "POST") co_return writeError(405, "unsupported relay method");

    DirectRequest out;
    out.method = verb;
    out.host = u.host();
    if (u.has_port()) {
      // port_number() gives 0 also for a port that is empty or does not fit 16 bits, so ":", ":0"
      // and ":99999" all end here.
      if (u.port_number() == 0)
        co_return writeError(400, fmt::format("invalid port \"{}\" in url", std::string(u.port())));
      out.port = u.port_number();
    }
    u.remove_fragment();
    out.target = std::string(u.encoded_target());
    // A URL may go without a path, but a request line needs one: an empty target becomes "/", and
    // "?a=1" becomes "/?a=1".
    if (out.target.empty() || out.target[0] != '/') out.target.insert(0, "/");
    // Built from the checked URL. Host is not in the list below, so a Host among the caller's
    // headers is dropped. An explicit port is kept in the value.
    out.headers.emplace_back("Host", u.has_port() ? fmt::format("{}:{}", out.host, out.port) : out.host);

    static constexpr std::pair<std::string_view, std::string_view> kAllowed[] = {{"accept", "Accept"},
                                                                                 {"authorization", "Authorization"},
                                                                                 {"content-type", "Content-Type"},
                                                                                 {"user-agent", "User-Agent"}};
    bool haveUserAgent = false;
    // Names are compared trimmed and in lower case, and written in the list's spelling. A header
    // that is not in the list is left out without an error.
    for (const auto& [name, value] : headers) {
      const std::string key = toLowerAscii(trimSpace(name));
      for (const auto& [allowed, canonical] : kAllowed) {
        if (key != allowed) continue;
        // A line break in a value would let the caller write headers of its own choosing.
        if (value.find_first_of("\r\n", 0) != std::string::npos || value.find('\0') != std::string::npos) {
          co_return writeError(400, fmt::format("invalid header field value for \"{}\"", canonical));
        }
        // Keeps one header per name: with both "Accept" and "accept" in the map the later one
        // replaces the earlier.
        std::erase_if(out.headers, [&](const auto& h) { return h.first == canonical; });
        out.headers.emplace_back(std::string(canonical), value);
        haveUserAgent = haveUserAgent || key == "user-agent";
      }
    }
    // A User-Agent from the caller, even an empty one, suppresses the default.
    if (!haveUserAgent) {
      out.headers.emplace_back("User-Agent", fmt::format("Velmora-{}/{}", settings::kPlatform, settings::kVersion));
    }
    out.body = std::move(payload);

    using namespace asio::experimental::awaitable_operators;
    // Racing the relay against the client's disconnect cancels the upstream request
    // as soon as nobody waits for its answer.
    auto outcome = co_await (s_.directClient->send(std::move(out)) || body.waitPeerGone());
    // Index 0 is the relay's result; index 1 means the wait for the disconnect ended first, so the
    // relay was cancelled and this answer is little more than a formality.
    if (outcome.index() == 1) co_return writeError(502, "网络连接失败：client went away");
    auto& sent = std::get<0>(outcome);
    if (!sent) {
      // A failure at the body stage is passed on as it is, without the "network connection failed"
      // prefix given to the other stages.
      if (sent.error().stage == DirectFailure::Stage::Body) co_return writeError(502, sent.error().message);
      co_return writeError(502, fmt::format("网络连接失败：{}", sent.error().message));
    }
    ordered_json j;
    // The upstream status travels inside the JSON while our own answer is 200: an upstream 404
    // arrives as 200 with "status":404. A 502 therefore means that the relay itself failed.
    j["status"] = sent->status;
    j["body"] = std::move(sent->body);
    co_return writeJSON(200, j);
  }

  asio::awaitable<Response> connections(const RequestHead& head) {
    if (head.method == "GET") co_return rawJSON(co_await engine_.GetConnectionsJson());
    // Reached by DELETE alone, since the route table lets only GET and DELETE through.
    engine_.closeAllConnections();
    co_return okOnly();
  }

  Response closeConnection(std::string_view id) {
    // The id is whatever follows "/connections/", so that path with nothing after it is a 400 and
    // not a 404. 64 characters pass, 65 do not.
    if (id.empty() || id.size() > 64) return writeError(400, "invalid connection id");
    if (!engine_.closeConnection(std::string(id))) return writeError(404, "connection not found");
    return okOnly();
  }

  asio::awaitable<Response> explainRule(const RequestHead& head, RequestBody& body) {
    // JSON only: a form post from a page cannot reach this route without a preflight.
    const auto type = head.header("Content-Type");
    const std::string_view media = type ? trimSpace(type->substr(0, type->find(';'))) : std::string_view();
    if (!equalsIgnoreCase(media, "application/json"))
      co_return writeError(415, "Content-Type must be application/json");
    auto decoded = co_await decodeBody(body);
    if (!decoded) co_return decoded.error();
    Fields f(*decoded);
    nimbracore::ExplainRequest req;
    req.host = std::string(trimSpace(f.text("host")));
    const std::int64_t port = f.integer("port");
    req.network = toLowerAscii(trimSpace(f.text("network")));
    req.process = std::string(trimSpace(f.text("process")));
    if (f.error) co_return fieldError(*f.error);
    // A port of 0 or none means 443. One that does not fit an int becomes -1, so it is not
    // mistaken for "not given".
    req.port = port == 0 ? 443 : clampToInt(port, -1);
    if (req.network.empty()) req.network = "tcp";
    auto explained = co_await engine_.ExplainRuleJson(std::move(req));
    // The same failure is a 409 when the engine is not running, as the request may be fine at
    // another time, and a 400 when it is.
    if (!explained) co_return writeError(engine_.running() ? 400 : 409, explained.error().message());
    co_return rawJSON(std::move(*explained));
  }

  Response shutdown() {
    log::info("shutdown requested over the control API");
    // The exit is requested with a delay instead of being carried out here, so that this answer
    // can still reach the caller.
    if (s_.requestExit) s_.requestExit(kShutdownDelay);
    return okOnly();
  }

 private:
  DaemonState& s_;
  nimbracore::EngineHost& engine_;
};

enum class Auth { None, Token };
enum class Methods { Any, Post, GetOrPost, GetOrDelete, Delete };

}  // namespace

Response writeError(int status, std::string_view text) {
  ordered_json j;
  j["ok"] = false;
  j["error"] = text;
  return writeJSON(status, j);
}

asio::awaitable<Response> ControlApi::handle(const RequestHead& head, RequestBody& body) {
  const std::string& path = head.path;
  // Stands before everything else, so it also covers the UI files and /health, which ask for no
  // token.
  if (auto refused = refuseForeignPage(head, state_.apiPort)) co_return *refused;
  // With no UI directory set, "/ui" and "/ui/" paths go on to the route table and end as 404.
  if (!state_.uiDir.empty()) {
    // The redirect adds the slash, without which a browser would resolve the page's relative links
    // against "/" instead of "/ui/".
    if (path == "/ui") {
      Response r = plainText(301, "");
      r.contentType = "text/html; charset=utf-8";
      r.headers.emplace_back("Location", "/ui/");
      co_return r;
    }
    if (path.starts_with("/ui/")) {
      // substr(4) drops "/ui/": "/ui/app.js" asks for "app.js", and "/ui/" itself for an empty
      // name.
      co_return serveStaticFile(state_.uiDir, std::string_view(path).substr(4));
    }
  }

  struct Route {
    std::string_view path;
    Auth auth;
    Methods methods;
    bool jsonBody = false;
  };
  // Decides who may reach a path, by which methods, and whether a POST must be JSON. A new route
  // needs an entry here and a line in the dispatch at the end of this function.
  static constexpr Route kRoutes[] = {
      {"/health", Auth::None, Methods::Any},
      {"/start", Auth::Token, Methods::Post, true},
      {"/stop", Auth::Token, Methods::Post},
      {"/wake", Auth::Token, Methods::Post},
      {"/mode", Auth::Token, Methods::Post, true},
      {"/proxies", Auth::Token, Methods::Any},
      {"/proxies/select", Auth::Token, Methods::Post, true},
      {"/proxies/delay", Auth::Token, Methods::Post, true},
      {"/traffic", Auth::Token, Methods::Any},
      {"/sysproxy", Auth::Token, Methods::Post, true},
      {"/autostart", Auth::Token, Methods::Post, true},
      {"/prefs", Auth::Token, Methods::GetOrPost, true},
      {"/proxy-api", Auth::Token, Methods::Post, true},
      {"/shutdown", Auth::Token, Methods::Any},
      {"/sysproxy/repair", Auth::Token, Methods::Post},
      {"/connections", Auth::Token, Methods::GetOrDelete},
      {"/connections/", Auth::Token, Methods::Delete},
      {"/rules/explain", Auth::Token, Methods::Post, true},
  };
  // One connection's route carries its id in the path.
  const std::string_view routePath =
      path.starts_with("/connections/") ? std::string_view("/connections/") : std::string_view(path);
  const Route* route = nullptr;
  // Paths must match exactly, so "/health/" is not "/health". The paths in the table are distinct,
  // so at most one entry can match.
  for (const Route& r : kRoutes) {
    if (r.path == routePath) route = &r;
  }
  if (route == nullptr) co_return plainNotFound();

  // Checked before the method, so a caller without the token gets 401 for a known path whatever
  // method it used.
  if (route->auth == Auth::Token) {
    auto presented = head.header("X-Velmora-Token");
    if (!presented || !tokensEqual(*presented, state_.token)) co_return writeError(401, "unauthorized");
  }
  if (route->methods == Methods::Post && head.method != "POST") co_return writeError(405, "method not allowed");
  if (route->methods == Methods::GetOrPost && head.method != "GET" && head.method != "POST") {
    co_return writeError(405, "method not allowed");
  }
  if ((route->methods == Methods::Delete && head.method != "DELETE") ||
      (route->methods == Methods::GetOrDelete && head.method != "GET" && head.method != "DELETE")) {
    co_return writeError(405, "method not allowed");
  }
  // Applies to POST alone, so that GET /prefs, which has no body, needs no Content-Type.
  if (route->jsonBody && head.method == "POST" && !isJsonContentType(head)) {
    co_return writeError(415, "unsupported content type: application/json required");
  }

  Handlers h(state_);
  if (path == "/health") co_return h.health();
  if (path == "/start") co_return co_await h.start(body);
  if (path == "/stop") co_return co_await h.stop();
  if (path == "/wake") co_return h.wake();
  if (path == "/mode") co_return co_await h.mode(body);
  if (path == "/proxies") co_return rawJSON(co_await state_.engine->GetProxiesJson());
  if (path == "/proxies/select") co_return co_await h.select(body);
  if (path == "/proxies/delay") co_return co_await h.delay(body);
  if (path == "/traffic") co_return h.traffic();
  if (path == "/sysproxy") co_return co_await h.sysproxy(body);
  if (path == "/autostart") co_return co_await h.autostart(body);
  if (path == "/prefs") co_return co_await h.prefs(head, body);
  if (path == "/proxy-api") co_return co_await h.proxyApi(body);
  if (path == "/sysproxy/repair") co_return h.repair();
  if (path == "/connections") co_return co_await h.connections(head);
  // Compares routePath, not path, because the id makes each path different; cutting the prefix's
  // length leaves the id.
  if (routePath == "/connections/") co_return h.closeConnection(std::string_view(path).substr(routePath.size()));
  if (path == "/rules/explain") co_return co_await h.explainRule(head, body);
  // Only /shutdown should be left at this point. A route added to the table without a line above
  // would fall through to here and end the daemon.
  co_return h.shutdown();
}

}  // namespace velmora::core
