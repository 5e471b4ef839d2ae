/*
 * Accepts HTTP/1 connections and runs one coroutine for each on its own strand: read a head, pass
 * it with an on-demand body reader to the handler, write the answer, repeat while the connection
 * is kept alive. The sessions set, guarded by mu, is what the connection limit counts; a full
 * server first tries to push out a connection that has not yet sent a request head. A session's
 * stream is touched only on its strand, so closing from elsewhere is posted there and the session
 * then ends through its failed read or write. Shutdown stops accepting, closes idle sessions, and
 * closes the rest when the grace period is over.
 */
#include "cmd/velmora-core/http_server.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "common/log.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velmora::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// The most body data read just to keep a connection usable; with more than this left over, closing
// is cheaper.
constexpr std::size_t kDrainLimit = 256 * 1024;

// What the rest of the server knows of one connection. It is shared by the session, the sessions
// set and, weakly, the arrivals queue, so a handler posted late still finds it valid.
struct SessionCtl {
  beast::tcp_stream* stream = nullptr;  // touched only on the session's strand
  // True while waiting for the first byte of a request, and from the start, so a connection that
  // has sent nothing counts as idle at shutdown. Used on the strand only.
  bool idle = true;
  bool reserveOnly = false;  // admitted into the reserved slots
  // No request head has arrived yet; such a connection may make room for a newer one.
  std::atomic<bool> awaitingHead{true};
  bool evicted = false;  // under the server's mutex
  asio::any_io_executor executor;
};

// Reads one request's body only when the handler asks for it. It borrows the session's stream,
// buffer and parser and so must not outlive that request; the buffer may already hold body bytes
// that came in with the head.
class SessionBody final : public RequestBody {
 public:
  SessionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
              Clock::time_point deadline)
      : stream_(stream), buffer_(buffer), parser_(parser), deadline_(deadline) {}

  // Set when a body read or the interim answer failed. The position in the byte stream is then
  // unknown, so the connection cannot serve another request.
  bool broken = false;

  bool expectsContinue() const {
    auto it = parser_.get().find(http::field::expect);
    return it != parser_.get().end() && beast::iequals(it->value(), "100-continue");
  }
  bool continueSent() const { return continueSent_; }

  asio::awaitable<Result<BodyBytes>> read(std::size_t limit) override {
    BodyBytes out;
    if (auto r = co_await sendContinue(); !r) co_return std::unexpected(r.error());
    stream_.expires_at(deadline_);
    while (!parser_.is_done()) {
      // Asks for one byte more than the limit to tell a body that just fits from a longer one.
      // With a limit of 10, a body of 10 ends the loop untruncated, while a body of 11 fills all
      // 11 bytes, is cut back to 10 and is marked truncated.
      const std::size_t want = limit + 1 - out.data.size();
      if (want == 0) break;
      const std::size_t chunk = std::min<std::size_t>(want, 64 * 1024);
      const std::size_t old = out.data.size();
      out.data.resize(old + chunk);
      parser_.get().body().data = out.data.data() + old;
      parser_.get().body().size = chunk;
      parser_.get().body().more = true;
      auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, kUseTuple);
      // size now holds the unused room, so only the bytes really received are kept.
      out.data.resize(old + (chunk - parser_.get().body().size));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        broken = true;
        co_return fail(ec == beast::error::timeout ? "http: request body read timeout" : ec.message());
      }
    }
    if (out.data.size() > limit) {
      out.data.resize(limit);
      out.truncated = true;
    }
    co_return out;
  }

  // Reads and throws away a small rest of the body so the connection can serve the
  // next request; false when the rest is too large or the read fails.
  asio::awaitable<bool> drain() {
    if (broken) co_return false;
    // A client waiting for the 100 answer may not have sent its body at all, and reading for it
    // would only run into the deadline.
    if (expectsContinue() && !continueSent_) co_return false;
    char scratch[8192];
    std::size_t total = 0;
    stream_.expires_at(deadline_);
    while (!parser_.is_done()) {
      parser_.get().body().data = scratch;
      parser_.get().body().size = sizeof scratch;
      parser_.get().body().more = true;
      auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, kUseTuple);
      total += sizeof scratch - parser_.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      // Chunked bodies announce no length, so the running total is what stops a long one.
      if (ec || total > kDrainLimit) co_return false;
    }
    co_return true;
  }

  // Returns when the client has closed, the connection has failed or the wait is cancelled.
  // Readability alone does not tell new data from a close, so one byte is peeked at without
  // consuming it.
  asio::awaitable<void> waitPeerGone() override {
    auto& socket = stream_.socket();
    for (;;) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) co_return;
      char probe;
      boost::system::error_code peekEc;
      // Readiness can be reported with nothing to read; non-blocking mode keeps the peek from
      // holding up the thread in that case.
      socket.non_blocking(true, peekEc);
      const std::size_t n = socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, peekEc);
      socket.non_blocking(false, peekEc);
      if (peekEc == asio::error::would_block || peekEc == asio::error::try_again) continue;
      if (peekEc || n == 0) co_return;
      // The client already sent more (a pipelined request): it is still there, and
      // readiness would now report at once, so wait only for cancellation.
      asio::steady_timer forever(socket.get_executor(), Clock::time_point::max());
      co_await forever.async_wait(kUseTuple);
      co_return;
    }
  }

 private:
  asio::awaitable<Result<>> sendContinue() {
    if (continueSent_ || !expectsContinue()) co_return Result<>{};
    // Set before the write so that the interim answer is sent at most once. It is sent only from
    // read, so a handler that refuses a request without reading never invites the upload.
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_at(deadline_);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), kUseTuple);
    if (ec) {
      broken = true;
      co_return fail(ec.message());
    }
    co_return Result<>{};
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  Clock::time_point deadline_;
  bool continueSent_ = false;
};

}  // namespace

// The server's state, held through shared_ptr by the accept loop and by each session's completion
// handler, so it lasts until the final one of them has ended.
struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& ioc, tcp::acceptor acc, Handler h, ServerLimits l, Privileged p)
      : ioc(ioc), acceptor(std::move(acc)), handler(std::move(h)), limits(l), privileged(std::move(p)) {
#if !defined(_WIN32)
    spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
  }
  ~Impl() {
#if !defined(_WIN32)
    if (spareFd >= 0) ::close(spareFd);
#endif
  }

  // Stays -1 when no descriptor is held in reserve; shedding is then skipped.
  int spareFd = -1;

  asio::io_context& ioc;
  tcp::acceptor acceptor;
  Handler handler;
  ServerLimits limits;
  Privileged privileged;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  // acceptLoop adds an entry before the session is spawned and the completion handler removes it,
  // even after an exception. Its size is the number of open connections.
  std::set<std::shared_ptr<SessionCtl>> sessions;
  // Connections in the order they came, for finding the oldest that has sent nothing yet.
  std::deque<std::weak_ptr<SessionCtl>> arrivals;

  // Looks at the stream pointer on the strand, since the session may have ended between the post
  // and this handler. Closing makes the pending operation fail, and the session then leaves by its
  // normal way out.
  static void closeOn(const std::shared_ptr<SessionCtl>& ctl) {
    asio::post(ctl->executor, [ctl] {
      if (ctl->stream != nullptr) {
        boost::system::error_code ignored;
        ctl->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        ctl->stream->socket().close(ignored);
      }
    });
  }

  // With every slot taken, the oldest connection still waiting for its first request head
  // gives its slot to the new one: clients that hold connections without asking anything
  // then only push each other out, while a client that asks at once is served. Caller
  // holds mu.
  bool evictOldestSilentLocked() {
    while (!arrivals.empty()) {
      auto oldest = arrivals.front().lock();
      arrivals.pop_front();
      // Entries that are gone or have sent a head are dropped for good, because awaitingHead never
      // becomes true again.
      if (!oldest || oldest->evicted || !oldest->awaitingHead.load()) continue;
      oldest->evicted = true;
      closeOn(oldest);
      // The evicted session leaves the set only when its coroutine ends, so for a moment there may
      // be more sessions than maxConnections.
      return true;
    }
    return false;
  }

  // Without descriptors a pending connection cannot even be accepted to be refused; one
  // kept in reserve is given up for a moment to take the waiting ones and close them, so
  // their clients hear at once instead of waiting for a time-out.
  void shedPendingConnections() {
#if !defined(_WIN32)
    if (spareFd < 0) return;
    ::close(spareFd);
    spareFd = -1;
    boost::system::error_code ec;
    // With the queue empty, accept must return an error and end the loop rather than wait for
    // another client.
    acceptor.non_blocking(true, ec);
    // At most 64 connections are shed per call, so a steady stream of clients cannot hold the
    // accept loop here.
    for (int i = 0; i < 64 && !ec; ++i) {
      tcp::socket shed(ioc);
      acceptor.accept(shed, ec);
      if (!ec) shed.close(ec);
    }
    acceptor.non_blocking(false, ec);
    // Taken back for the next shortage. If this open fails, spareFd is -1 and later calls do
    // nothing.
    spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
  }

  asio::awaitable<void> acceptLoop(std::function<void(std::string)> onServeError) {
    auto self = shared_from_this();
    // A failing accept is retried after 5 ms, doubling to 1 s; the first failure is logged,
    // then a count per interval, so a lasting shortage cannot flood the log.
    constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
    constexpr auto kMaxBackoff = std::chrono::seconds(1);
    constexpr auto kReportEvery = std::chrono::seconds(10);
    // The waits run 5, 10, 20 and so on to 640 ms, then 1 s each; one successful accept sets them
    // back.
    std::chrono::milliseconds backoff{0};
    std::uint64_t failures = 0;
    std::uint64_t reported = 0;
    Clock::time_point lastReport;
    for (;;) {
      // Each new socket gets a strand of its own, so a session's handlers never run at the same
      // time as one another.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kUseTuple);
      if (stopping.load()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Running out of descriptors or memory is temporary; a listener must outlive it.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::interrupted || ec == asio::error::try_again || ec == asio::error::would_block ||
            ec == asio::error::timed_out) {
          ++failures;
          const auto now = Clock::now();
          if (failures == 1) {
            log::warning("control api accept failed; backing off", {{"error", ec.message()}});
            lastReport = now;
            reported = 1;
          } else if (now - lastReport >= kReportEvery) {
            log::warning("control api accept still failing",
                         {{"error", ec.message()}, {"failures", failures - reported}});
            lastReport = now;
            reported = failures;
          }
          if (ec == asio::error::no_descriptors) shedPendingConnections();
          backoff =
              backoff.count() == 0 ? kFirstBackoff : std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
          asio::steady_timer wait(acceptor.get_executor(), backoff);
          co_await wait.async_wait(kUseTuple);
          continue;
        }
        // Other errors are taken as lasting: the loop reports and ends, and no further connection
        // is accepted.
        if (onServeError) onServeError(ec.message());
        co_return;
      }
      if (failures > 0) {
        log::info("control api accepting again", {{"failures", failures}});
        failures = 0;
        backoff = std::chrono::milliseconds(0);
      }
      auto ctl = std::make_shared<SessionCtl>();
      ctl->executor = socket.get_executor();
      {
        std::lock_guard lock(mu);
        if (sessions.size() >= limits.maxConnections && !evictOldestSilentLocked()) {
          // When no silent connection can make room, the new one is closed without an answer.
          boost::system::error_code ignored;
          socket.close(ignored);
          continue;
        }
        // At most half of the slots can be set aside. With maxConnections 64 and reservedSlots 8,
        // a connection that finds 56 or more open is reserve-only; asking for 40 reserved slots
        // gives 32.
        const std::size_t reserved = privileged ? std::min(limits.reservedSlots, limits.maxConnections / 2) : 0;
        ctl->reserveOnly = sessions.size() >= limits.maxConnections - reserved;
        sessions.insert(ctl);
        arrivals.push_back(ctl);
        // Entries otherwise leave this queue only through eviction, so ended and already served
        // connections are cleared out before it grows without bound.
        if (arrivals.size() > 2 * limits.maxConnections) {
          std::erase_if(arrivals, [](const std::weak_ptr<SessionCtl>& w) {
            auto c = w.lock();
            return !c || !c->awaitingHead.load();
          });
        }
      }
      auto exec = ctl->executor;
      // Holding self here keeps Impl alive while the session, which uses it through this, is
      // running.
      asio::co_spawn(exec, session(std::move(socket), ctl), [self, ctl](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            log::error("control api connection failed", {{"error", x.what()}});
          }
        }
        std::lock_guard lock(self->mu);
        self->sessions.erase(ctl);
      });
    }
  }

  template <class Body>
  static void applyCommon(http::response<Body>& res, const Response& r) {
    if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
    // set replaces, so a Content-Type among the headers overrides contentType, and of repeated
    // names the last value stays.
    for (const auto& [k, v] : r.headers) res.set(k, v);
  }

  // Writes one answer as a file, a bare head or a string, and returns false when the connection
  // failed.
  asio::awaitable<bool> writeResponse(beast::tcp_stream& stream, const Response& r, unsigned version, bool head,
                                      bool keepAlive) {
    // Set once for the entire answer, so a large file also has to be sent within responseWrite.
    stream.expires_after(limits.responseWrite);
    const auto status = static_cast<http::status>(r.status);
    if (r.file && !head) {
      http::file_body::value_type file;
      beast::error_code ec;
      file.open(r.file->string().c_str(), beast::file_mode::scan, ec);
      // A file that cannot be opened becomes a not-found answer; this is possible because nothing
      // has been sent yet.
      if (ec) {
        Response missing = plainNotFound();
        co_return co_await writeResponse(stream, missing, version, head, keepAlive);
      }
      http::response<http::file_body> res{status, version};
      applyCommon(res, r);
      res.body() = std::move(file);
      res.keep_alive(keepAlive);
      res.prepare_payload();
      auto [wec, n] = co_await http::async_write(stream, res, kUseTuple);
      co_return !wec;
    }
    if (head) {
      http::response<http::empty_body> res{status, version};
      applyCommon(res, r);
      // The length has to be given by hand: the body object is empty, but HEAD must announce what
      // GET would send. A file is not opened for this, its size comes from fileSize.
      res.content_length(r.file ? r.fileSize : r.body.size());
      res.keep_alive(keepAlive);
      http::response_serializer<http::empty_body> sr{res};
      sr.split(true);
      auto [wec, n] = co_await http::async_write_header(stream, sr, kUseTuple);
      co_return !wec;
    }
    http::response<http::string_body> res{status, version};
    applyCommon(res, r);
    res.body() = r.body;
    res.keep_alive(keepAlive);
    res.prepare_payload();
    auto [wec, n] = co_await http::async_write(stream, res, kUseTuple);
    co_return !wec;
  }

  // How long a request head may take to arrive on this connection, given the load now.
  std::chrono::milliseconds headerLimit(const SessionCtl& ctl) const {
    if (ctl.reserveOnly) return std::min(limits.reserveHeaderRead, limits.headerRead);
    std::size_t open;
    {
      std::lock_guard lock(mu);
      open = sessions.size();
    }
    // The shorter limit starts once more than a quarter of the slots are taken, with 64 slots from
    // the 17th connection. min keeps a busy limit from ever being longer than the normal one.
    return open > limits.maxConnections / 4 ? std::min(limits.busyHeaderRead, limits.headerRead) : limits.headerRead;
  }

  asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<SessionCtl> ctl) {
    beast::tcp_stream stream(std::move(socket));
    ctl->stream = &stream;
    // Clears the pointer on every way out, exceptions included. It is declared after stream and
    // therefore destroyed before it, so no posted close can find a dead stream.
    struct Detach {
      SessionCtl& c;
      ~Detach() { c.stream = nullptr; }
    } detach{*ctl};

    beast::flat_buffer buffer;
    bool first = true;
    while (!stopping.load()) {
      ctl->idle = true;
      // Bytes of a pipelined request may be left from the previous round; then there is nothing to
      // wait for.
      if (buffer.size() == 0) {
        // Before the first byte of a request: the header deadline on a new connection,
        // the keep-alive idle limit between requests.
        stream.expires_after(first ? headerLimit(*ctl) : limits.keepAliveIdle);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kUseTuple);
        if (ec) break;
        buffer.commit(n);
      }
      ctl->idle = false;
      // Head and body deadlines both count from here, so a client that sends a byte now and then
      // cannot stretch them.
      const auto started = Clock::now();
      first = false;

      http::request_parser<http::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
      parser.body_limit(boost::none);
      stream.expires_at(started + headerLimit(*ctl));
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
      if (!ec) ctl->awaitingHead.store(false);
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await writeResponse(stream, plainText(431, "431 Request Header Fields Too Large"), 11, false, false);
        } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          co_await writeResponse(stream, plainText(400, "400 Bad Request"), 11, false, false);
        }
        break;
      }

      const auto& req = parser.get();
      RequestHead head;
      head.method = std::string(req.method_string());
      head.target = std::string(req.target());
      // "/a?b=1" gives "/a"; without a question mark find returns npos and the full target is
      // kept.
      head.path = head.target.substr(0, head.target.find('?'));
      for (const auto& field : req)
        head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      const unsigned version = req.version();
      bool keepAlive = req.keep_alive();
      if (ctl->reserveOnly && !privileged(head)) {
        co_await writeResponse(stream, plainText(503, "503 Service Unavailable\n"), version, false, false);
        break;
      }

      SessionBody body(stream, buffer, parser, started + limits.requestRead);
      Response response;
      try {
        response = co_await handler(head, body);
      } catch (const std::exception& e) {
        log::error("control api handler failed", {{"path", head.path}, {"error", e.what()}});
        response = plainText(500, "500 Internal Server Error\n");
        keepAlive = false;
      }
      // The answer never waits for a body the handler did not want; what is left of it
      // is read and dropped afterwards when it is small, else the connection ends.
      const bool unread = !parser.is_done();
      if (unread) {
        // This has to be settled before the answer is written, because its headers tell the client
        // whether the connection stays open. A chunked body has no known remainder and is left to
        // drain's own count.
        const auto remaining = parser.content_length_remaining();
        if ((remaining && *remaining > kDrainLimit) || (body.expectsContinue() && !body.continueSent())) {
          keepAlive = false;
        }
      }
      if (body.broken) keepAlive = false;
      if (stopping.load()) keepAlive = false;
      const bool isHead = head.method == "HEAD";
      if (!co_await writeResponse(stream, response, version, isHead, keepAlive)) break;
      if (!keepAlive) break;
      // Drained after the answer has gone out, so that the next head starts at the right byte.
      if (unread && !co_await body.drain()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }

  void closeSessions(bool idleOnly) {
    std::lock_guard lock(mu);
    for (const auto& ctl : sessions) {
      asio::post(ctl->executor, [ctl, idleOnly] {
        // Idleness is judged when the handler runs on the strand, not when it was posted, so a
        // session that has begun a request in between is spared.
        if (ctl->stream != nullptr && (!idleOnly || ctl->idle)) {
          boost::system::error_code ignored;
          ctl->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
          ctl->stream->socket().close(ignored);
        }
      });
    }
  }
};

HttpServer::HttpServer(asio::io_context& ioc, tcp::acceptor acceptor, Handler handler, ServerLimits limits,
                       Privileged privileged)
    : impl_(std::make_shared<Impl>(ioc, std::move(acceptor), std::move(handler), limits, std::move(privileged))) {}

// Lets go of one reference only. A running accept loop and its sessions keep Impl alive, so it is
// shutdown that ends the server.
HttpServer::~HttpServer() = default;

void HttpServer::start(std::function<void(std::string)> onServeError) {
  auto impl = impl_;
  auto exec = impl->acceptor.get_executor();
  asio::co_spawn(exec, impl->acceptLoop(std::move(onServeError)), [](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log::error("control api accept loop failed", {{"error", x.what()}});
      }
    }
  });
}

// Ends the server in two steps: idle sessions at once, the others after grace. It goes on using
// this object between waits, so the HttpServer must stay alive until it returns.
asio::awaitable<void> HttpServer::shutdown(std::chrono::milliseconds grace) {
  auto impl = impl_;
  // The exchange makes a repeated call skip closing the acceptor, which is done on the acceptor's
  // own executor.
  if (!impl->stopping.exchange(true)) {
    asio::post(impl->acceptor.get_executor(), [impl] {
      boost::system::error_code ignored;
      impl->acceptor.close(ignored);
    });
  }
  impl->closeSessions(true);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + grace;
  while (connectionCount() > 0 && Clock::now() < deadline) {
    // A session that was mid-read when idle ones were closed becomes idle later.
    impl->closeSessions(true);
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(kUseTuple);
  }
  // Time is up, so sessions in the middle of a request are closed as well.
  impl->closeSessions(false);
  while (connectionCount() > 0) {
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(kUseTuple);
    // A handler that does not return cannot hold this up for ever: with a grace of 3 s, waiting
    // stops about 3.5 s after the start, even if connections remain.
    if (Clock::now() > deadline + std::chrono::milliseconds(500)) break;
  }
}

std::size_t HttpServer::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace velmora::core
