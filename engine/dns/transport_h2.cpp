// DNS over HTTPS on HTTP/2: one kept connection, each query a stream of its own. All
// HTTP/2 state lives on the session's strand: a reader feeds the library, a writer sends
// whatever the library has queued, an idle watch closes the connection after a quiet
// spell. Queries reach the strand through co_spawn and wait for their answer through a
// SharedResult, so they may run on any thread; a query that gives up resets its stream.
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "engine/common/asio.h"
#include "engine/dns/shared_result.h"
#include "engine/dns/transport_internal.h"

namespace velmora::engine::dns::detail {

namespace {

using Clock = std::chrono::steady_clock;

// `lost` separates a query that fell with its connection, or was never taken up, from one the
// server answered badly. It is set for a closed connection, a refused stream and used-up stream
// ids, but not for an HTTP error status.
struct H2Outcome {
  Result<std::vector<std::uint8_t>> body = fail("no answer");
  bool lost = false;
};

// State of one query from submit() to onStreamClose(). The library holds a raw pointer to it while
// sending the body, so it is allocated on its own and does not move when the map grows.
struct H2Request {
  std::vector<std::uint8_t> body;
  std::size_t sent = 0;
  int status = 0;
  std::vector<std::uint8_t> response;
  bool tooLarge = false;
  std::shared_ptr<SharedResult<H2Outcome>> done;
};

}  // namespace

// Must be owned by a shared_ptr: reader, writer and idle watch each hold a reference while they
// run, so the destructor comes after all three have ended. closeNow() is what makes them end.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(ConnPtr conn, std::string authority, Clock::duration idle)
      : strand_(asio::make_strand(conn->get_executor())),
        conn_(std::move(conn)),
        authority_(std::move(authority)),
        idle_(idle),
        idleTimer_(strand_) {}

  ~H2Session() {
    // Freed here and not in closeNow(), so the pointer stays valid for code on the strand that is
    // still unwinding after a close.
    if (ng_) nghttp2_session_del(ng_);
  }

  // On the strand.
  void start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Session::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Session::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Session::onStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Session::onFrame);
    const int rv = nghttp2_session_client_new(&ng_, callbacks, this);
    // The session keeps its own copy of the callbacks, so this object can go whether or not
    // creation succeeded.
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
      ng_ = nullptr;
      closeNow(fmt::format("http2: {}", nghttp2_strerror(rv)));
      return;
    }
    const std::array<nghttp2_settings_entry, 2> settings{
        {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}, {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}}};
    // This only queues the frame; the flush at the end sends it with the connection preface,
    // without waiting for a first query.
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    lastActive_ = Clock::now();
    asio::co_spawn(strand_, reader(), asio::detached);
    asio::co_spawn(strand_, idleWatch(), asio::detached);
    flush();
  }

  bool usable() const { return usable_.load(); }
  void markUnusable() { usable_.store(false); }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }

  // On the strand: the request's stream id, or 0 with `done` already set.
  std::int32_t submit(const std::string& path, std::vector<std::uint8_t> body,
                      std::shared_ptr<SharedResult<H2Outcome>> done) {
    if (closed_ || !ng_) {
      H2Outcome o;
      o.body = fail("connection closed");
      o.lost = true;
      done->Set(std::move(o));
      return 0;
    }
    auto request = std::make_shared<H2Request>();
    request->body = std::move(body);
    request->done = std::move(done);
    const std::string length = std::to_string(request->body.size());
    auto header = [](const char* name, const std::string& value) {
      // The library's type wants non-const pointers but does not write through them. With no flags
      // set it copies names and values, so `length` and `path` need not outlive submit().
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                        value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string kPost = "POST", kHttps = "https", kType = "application/dns-message";
    const std::array<nghttp2_nv, 7> headers{header(":method", kPost),         header(":scheme", kHttps),
                                            header(":authority", authority_), header(":path", path),
                                            header("content-type", kType),    header("accept", kType),
                                            header("content-length", length)};
    nghttp2_data_provider provider{};
    // A raw pointer: the entry in `requests_` keeps the request alive while the library may still
    // read its body. closeNow() drops the entries only after setting `closed_`, which stops
    // further sending.
    provider.source.ptr = request.get();
    provider.read_callback = &H2Session::readBody;
    const std::int32_t id = nghttp2_submit_request(ng_, nullptr, headers.data(), headers.size(), &provider, nullptr);
    if (id < 0) {
      H2Outcome o;
      o.body = failf("http2 request: {}", nghttp2_strerror(id));
      // Running out of stream ids means this connection can take no new query, while its open
      // streams may finish. It is marked unusable and the query counts as lost; other errors
      // concern the request alone.
      o.lost = id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE;
      if (o.lost) usable_.store(false);
      request->done->Set(std::move(o));
      return 0;
    }
    // Entered before the flush, because the callbacks find a query only through this map.
    requests_.emplace(id, std::move(request));
    lastActive_ = Clock::now();
    flush();
    return id;
  }

  // On the strand: the query of stream `id` gave up.
  void cancel(std::int32_t id) {
    // Does nothing for id 0 (a failed submit) or for a stream that finished before the cancel
    // reached the strand.
    if (closed_ || !ng_ || id <= 0 || !requests_.contains(id)) return;
    // The entry stays for now; onStreamClose() removes it once the reset has gone out.
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flush();
  }

  // On the strand: ends the connection; waiting queries fail with `why`.
  void closeNow(const std::string& why) {
    usable_.store(false);
    // A second call changes nothing, so the first reason is the one the queries see.
    if (closed_) return;
    closed_ = true;
    conn_->close();
    // Wakes idleWatch(), which sees `closed_` and ends; closing the connection does the same for a
    // pending read or write.
    idleTimer_.cancel();
    // Moved out first, so the map is already empty and consistent when the waiting queries are
    // released.
    auto requests = std::move(requests_);
    requests_.clear();
    for (auto& [id, r] : requests) {
      H2Outcome o;
      o.body = fail(why);
      o.lost = true;
      r->done->Set(std::move(o));
    }
  }

 private:
  static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }

  H2Request* find(std::int32_t id) {
    auto it = requests_.find(id);
    return it == requests_.end() ? nullptr : it->second.get();
  }

  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* r = static_cast<H2Request*>(source->ptr);
    // The body may go out in several pieces, with `sent` marking the place. A 40-byte query
    // offered 16384 bytes of room is copied whole, `sent` becomes 40, and the end flag is set in
    // the same call; an empty body ends at once with 0 bytes.
    const std::size_t n = std::min(length, r->body.size() - r->sent);
    std::memcpy(buf, r->body.data() + r->sent, n);
    r->sent += n;
    if (r->sent == r->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* r = self(user).find(frame->hd.stream_id);
    if (!r) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      int status = 0;
      for (std::size_t i = 0; i < valuelen; ++i) {
        // A malformed status leaves the earlier value, 0 at the start, which onStreamClose()
        // reports as an error.
        if (value[i] < '0' || value[i] > '9') return 0;
        // "200" builds up as 2, 20, 200. A later header block on the same stream overwrites the
        // value, so the final response counts and not an interim one.
        status = status * 10 + (value[i] - '0');
      }
      r->status = status;
    }
    return 0;
  }

  static int onData(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                    void* user) {
    auto* r = self(user).find(id);
    if (!r) return 0;
    // Checked before copying, so the stored answer never exceeds the limit. Only this stream is
    // reset; returning 0 keeps the connection going for the others.
    if (r->response.size() + length > kMaxMessageSize) {
      r->tooLarge = true;
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    r->response.insert(r->response.end(), data, data + length);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    auto& s = self(user);
    auto it = s.requests_.find(id);
    if (it == s.requests_.end()) return 0;
    auto r = std::move(it->second);
    s.requests_.erase(it);
    // The idle time is counted from the end of a query, not just from its start.
    s.lastActive_ = Clock::now();
    H2Outcome o;
    // Tested first, because our own reset also arrives here as an error code and would hide the
    // real reason.
    if (r->tooLarge) {
      o.body = fail("DoH answer too large");
    } else if (error == NGHTTP2_REFUSED_STREAM) {
      o.body = fail("DoH stream refused");
      // By the HTTP/2 standard a refused stream was not processed at all, so it is reported like a
      // lost connection.
      o.lost = true;
    } else if (error != NGHTTP2_NO_ERROR) {
      o.body = failf("DoH stream reset: {}", nghttp2_http2_strerror(error));
    } else if (r->status != 200) {
      o.body = failf("DoH server answered HTTP {}", r->status);
    } else {
      o.body = std::move(r->response);
    }
    r->done->Set(std::move(o));
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // The server takes no new streams after this. New queries are turned away through h2Usable(),
    // while those under way may still be answered.
    if (frame->hd.type == NGHTTP2_GOAWAY) self(user).usable_.store(false);
    return 0;
  }

  void flush() {
    // One writer at a time, since overlapping writes would mix frames. A running writer asks the
    // library again after each write, so it picks up whatever was queued meanwhile.
    if (writing_ || closed_ || !ng_) return;
    if (!nghttp2_session_want_write(ng_)) {
      // When the library wants neither to write nor to read, the HTTP/2 session is over and
      // nothing further can arrive.
      if (!nghttp2_session_want_read(ng_)) closeNow("connection closed by the server");
      return;
    }
    writing_ = true;
    asio::co_spawn(strand_, writer(), asio::detached);
  }

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> out;
    while (!closed_) {
      out.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(ng_, &data);
        if (n < 0) {
          writing_ = false;
          closeNow(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(n))));
          co_return;
        }
        if (n == 0) break;
        // The library's buffer is valid only until its next call, so the bytes are copied; this
        // also gathers small frames into one write. The 64 KiB bound is tested after the copy, so
        // a batch can run slightly over.
        out.insert(out.end(), data, data + n);
        if (out.size() >= 64 * 1024) break;
      }
      if (out.empty()) break;
      auto [ec, written] = co_await asio::async_write(*conn_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        writing_ = false;
        closeNow(fmt::format("write: {}", ec.message()));
        co_return;
      }
    }
    // There is no suspension between finding nothing to send and clearing this flag, so no frame
    // can be queued in between and left without a writer.
    writing_ = false;
    if (!closed_ && !nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) {
      closeNow("connection closed by the server");
    }
  }

  asio::awaitable<void> reader() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(16 * 1024);
    while (!closed_) {
      auto [ec, n] = co_await conn_->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      // After a close from elsewhere the queries have been answered already, so the read's result
      // is dropped.
      if (closed_) break;
      if (ec) {
        closeNow(fmt::format("read: {}", ec.message()));
        break;
      }
      // Runs onHeader, onData, onStreamClose and onFrame from inside this call, on the strand,
      // which is why they need no lock.
      const ssize_t rv = nghttp2_session_mem_recv(ng_, buffer.data(), n);
      if (rv < 0) {
        closeNow(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(rv))));
        break;
      }
      // Receiving can queue frames of its own, such as acknowledgements and window updates, which
      // would otherwise wait for the next query.
      flush();
    }
  }

  asio::awaitable<void> idleWatch() {
    auto self = shared_from_this();
    auto& timer = idleTimer_;
    while (!closed_) {
      if (requests_.empty()) {
        // With 30 s of idle time and the last activity at 10 s, this wakes at 40 s. If a query
        // ended at 36 s in the meantime, only 4 s have passed, so the loop sets the timer to 66 s.
        timer.expires_at(lastActive_ + idle_);
      } else {
        // With queries open the connection isn't idle; this merely looks again later.
        timer.expires_after(idle_);
      }
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (closed_) break;
      if (requests_.empty() && Clock::now() - lastActive_ >= idle_) {
        closeNow("idle");
        break;
      }
    }
  }

  // Declared before `conn_`, so the constructor reads the executor from `conn` before moving it
  // away; `idleTimer_` in turn needs the strand to exist.
  asio::strand<asio::any_io_executor> strand_;
  ConnPtr conn_;
  std::string authority_;
  Clock::duration idle_;
  std::atomic<bool> usable_{true};

  // On the strand only.
  nghttp2_session* ng_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Request>> requests_;
  bool writing_ = false;
  bool closed_ = false;
  Clock::time_point lastActive_ = Clock::now();
  asio::steady_timer idleTimer_;
};

std::shared_ptr<H2Session> startH2Session(ConnPtr conn, std::string authority, Clock::duration idle) {
  auto session = std::make_shared<H2Session>(std::move(conn), std::move(authority), idle);
  // Returns before start() has run. Work posted to the strand afterwards runs behind it, so the
  // session can be handed out at once.
  asio::post(session->strand(), [session] { session->start(); });
  return session;
}

bool h2Usable(const H2Session& session) { return session.usable(); }

void h2Close(H2Session& session) {
  // Takes effect immediately on the calling thread, so no new query picks this session while the
  // close itself waits for its turn on the strand.
  session.markUnusable();
  asio::post(session.strand(), [s = session.shared_from_this()] { s->closeNow("connection closed"); });
}

namespace {
// Runs on the session's strand.
asio::awaitable<std::int32_t> submitOnStrand(std::shared_ptr<H2Session> session, std::string path,
                                             std::vector<std::uint8_t> body,
                                             std::shared_ptr<SharedResult<H2Outcome>> done) {
  // Arguments are taken by value because the body runs later, on the strand, when the caller's own
  // may be gone.
  co_return session->submit(path, std::move(body), std::move(done));
}
}  // namespace

asio::awaitable<Result<std::vector<std::uint8_t>>> h2Post(std::shared_ptr<H2Session> session, std::string path,
                                                          std::vector<std::uint8_t> body, bool* lost) {
  auto done = std::make_shared<SharedResult<H2Outcome>>();
  auto submission = submitOnStrand(session, std::move(path), std::move(body), done);
  const std::int32_t id = co_await runOn(session->strand(), std::move(submission));
  auto outcome = co_await done->Wait();
  if (!outcome) {
    // The wait may end on another thread, so the cancel is posted to the strand. `lost` is left
    // untouched on this path.
    asio::post(session->strand(), [session, id] { session->cancel(id); });
    co_return fail("cancelled");
  }
  if (lost) *lost = outcome->lost;
  co_return std::move(outcome->body);
}

}  // namespace velmora::engine::dns::detail
