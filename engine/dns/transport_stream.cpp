// DNS over a kept stream with pipelined queries. Each stream lives on a strand of its
// own: one task writes whatever queries are waiting, one reads answers and hands each to
// the query with its id. Queries talk to those tasks only through the session's mutex
// and a wake-up channel, so they may run on any thread.
#include <array>
#include <deque>
#include <random>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "engine/dns/shared_result.h"
#include "engine/dns/transport_internal.h"

namespace velmora::engine::dns::detail {

namespace {

// What a waiting query gets: the answer, or an error and whether it came from the stream
// dying (which a fresh stream may not repeat).
struct Outcome {
  Result<Message> answer = fail("no answer");
  bool lost = false;
  std::size_t answeredByStream = 0;  // when lost: how many queries the stream had answered
};

// Found by argument lookup from SharedResult.
Outcome cloneValue(const Outcome& o) {
  Outcome copy;
  copy.answer = dns::cloneValue(o.answer);
  copy.lost = o.lost;
  copy.answeredByStream = o.answeredByStream;
  return copy;
}

}  // namespace

struct PipelinedStream::Session : std::enable_shared_from_this<Session> {
  using Waiter = SharedResult<Outcome>;
  using Wake = asio::experimental::concurrent_channel<void(error_code)>;

  Session(asio::any_io_executor executor, std::chrono::steady_clock::duration idleTime)
      : strand(asio::make_strand(executor)), wake(strand, 1), idle(idleTime) {}

  asio::strand<asio::any_io_executor> strand;
  Wake wake;
  std::chrono::steady_clock::duration idle;

  std::mutex mu;
  bool closed = false;
  std::optional<Error> dialError;  // set when the stream could not be dialled
  std::unordered_map<std::uint16_t, std::shared_ptr<Waiter>> pending;
  std::vector<std::uint8_t> outbox;  // framed queries not yet written
  std::chrono::steady_clock::time_point lastActive = std::chrono::steady_clock::now();
  std::size_t answered = 0;

  ConnPtr conn;  // on the strand only

  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  // Registers a query; null when the session has closed meanwhile (`dialFailure` then
  // holds the dial's error when that was the cause).
  std::shared_ptr<Waiter> enqueue(Message& upstream, std::size_t& answeredBefore, std::optional<Error>& dialFailure) {
    thread_local std::mt19937 gen(std::random_device{}());
    auto waiter = std::make_shared<Waiter>();
    {
      std::lock_guard lock(mu);
      if (closed) {
        dialFailure = dialError;
        return nullptr;
      }
      if (pending.size() >= 0xFFFF) return nullptr;
      auto id = upstream.Id();
      while (pending.contains(id)) id = static_cast<std::uint16_t>(gen());
      upstream.SetId(id);
      auto wire = upstream.Pack();
      if (!wire) {
        Outcome bad;
        bad.answer = std::unexpected(wire.error());
        waiter->Set(std::move(bad));
        return waiter;
      }
      outbox.push_back(static_cast<std::uint8_t>(wire->size() >> 8));
      outbox.push_back(static_cast<std::uint8_t>(wire->size()));
      outbox.insert(outbox.end(), wire->begin(), wire->end());
      pending.emplace(id, waiter);
      lastActive = std::chrono::steady_clock::now();
      answeredBefore = answered;
    }
    wake.try_send(error_code{});
    return waiter;
  }

  void forget(std::uint16_t id, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mu);
    auto it = pending.find(id);
    if (it != pending.end() && it->second == waiter) pending.erase(it);
  }

  // Ends the session: every waiting query fails with `why`.
  void failAll(const std::string& why) {
    std::unordered_map<std::uint16_t, std::shared_ptr<Waiter>> waiting;
    std::size_t answeredByStream = 0;
    {
      std::lock_guard lock(mu);
      closed = true;
      waiting.swap(pending);
      outbox.clear();
      answeredByStream = answered;
    }
    for (auto& [id, w] : waiting) {
      Outcome o;
      o.answer = fail(why);
      o.lost = true;
      o.answeredByStream = answeredByStream;
      w->Set(std::move(o));
    }
    wake.try_send(error_code{});
  }

  void close() {
    asio::post(strand, [self = shared_from_this()] {
      if (self->conn) self->conn->close();
    });
    failAll("connection closed");
  }

  asio::awaitable<void> run(Dial dial) {
    auto self = shared_from_this();
    auto dialled = co_await dial();
    if (!dialled) {
      {
        std::lock_guard lock(mu);
        dialError = dialled.error();
      }
      failAll(dialled.error().message());
      co_return;
    }
    conn = std::move(*dialled);
    if (isClosed()) {  // reset while dialling
      conn->close();
      co_return;
    }
    asio::co_spawn(strand, reader(), asio::detached);
    co_await writer();
  }

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    asio::steady_timer timer(strand);
    std::vector<std::uint8_t> batch;
    for (;;) {
      bool idleNow = false;
      {
        std::lock_guard lock(mu);
        if (closed) break;
        batch.swap(outbox);
        // Closed under the lock, so no query can slip in between the check and the close.
        if (batch.empty() && pending.empty() && std::chrono::steady_clock::now() - lastActive >= idle) {
          closed = true;
          idleNow = true;
        }
      }
      if (!batch.empty()) {
        auto [wec, wn] = co_await asio::async_write(*conn, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
        batch.clear();
        if (wec) {
          failAll(fmt::format("write: {}", wec.message()));
          break;
        }
        continue;
      }
      if (idleNow) break;
      timer.expires_after(idle);
      using namespace asio::experimental::awaitable_operators;
      co_await (wake.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    conn->close();
  }

  asio::awaitable<void> reader() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> body;
    for (;;) {
      std::array<std::uint8_t, 2> header{};
      auto [hec, hn] = co_await asio::async_read(*conn, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
      if (hec) {
        failAll(fmt::format("read: {}", hec.message()));
        co_return;
      }
      body.resize((std::size_t{header[0]} << 8) | header[1]);
      auto [bec, bn] = co_await asio::async_read(*conn, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
      if (bec) {
        failAll(fmt::format("read: {}", bec.message()));
        co_return;
      }
      auto answer = Message::Parse(body);
      if (!answer) continue;  // nothing tells whose it was; its query runs into its time limit
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(mu);
        auto it = pending.find(answer->Id());
        if (it == pending.end()) continue;  // a query that gave up
        waiter = std::move(it->second);
        pending.erase(it);
        ++answered;
        lastActive = std::chrono::steady_clock::now();
      }
      Outcome o;
      o.answer = std::move(*answer);
      waiter->Set(std::move(o));
    }
  }
};

PipelinedStream::PipelinedStream(Dial dial, std::chrono::steady_clock::duration idle)
    : dial_(std::move(dial)), idle_(idle) {}

PipelinedStream::~PipelinedStream() { Reset(); }

std::shared_ptr<PipelinedStream::Session> PipelinedStream::session(asio::any_io_executor executor) {
  std::lock_guard lock(mu_);
  if (current_ && !current_->isClosed()) return current_;
  current_ = std::make_shared<Session>(executor, idle_);
  ++dials_;
  auto s = current_;
  asio::co_spawn(s->strand, s->run(dial_), asio::detached);
  return s;
}

asio::awaitable<Result<Message>> PipelinedStream::Exchange(const Message& query) {
  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    auto s = session(executor);
    Message upstream = upstreamCopy(query);
    std::size_t answeredBefore = 0;
    std::optional<Error> dialFailure;
    auto waiter = s->enqueue(upstream, answeredBefore, dialFailure);
    if (!waiter) {
      if (dialFailure) co_return std::unexpected(*dialFailure);
      if (attempt < 2) continue;
      co_return fail("connection closed");
    }
    auto outcome = co_await waiter->Wait();
    if (!outcome) {
      s->forget(upstream.Id(), waiter);
      co_return fail("cancelled");
    }
    // A stream that had been answering and was then dropped by the server (a kept one gone
    // stale, or a server's limit of queries per connection reached while a burst was
    // waiting on it) is no verdict on this query: it goes out again, twice at most. A
    // stream that never answered anything is.
    if (!outcome->answer && outcome->lost && (answeredBefore > 0 || outcome->answeredByStream > 0) && attempt < 2)
      continue;
    if (outcome->answer) outcome->answer->SetId(query.Id());
    co_return std::move(outcome->answer);
  }
}

void PipelinedStream::Reset() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = std::move(current_);
  }
  if (s) s->close();
}

std::size_t PipelinedStream::Dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

}  // namespace velmora::engine::dns::detail
