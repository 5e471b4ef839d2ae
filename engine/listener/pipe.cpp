/*
 * Gives two connected stream ends within the process, where bytes written to one are read from the
 * other. makePipe gets a connected socket pair from the system and wraps each socket in a
 * SocketConn, which forwards reads and writes to it. Both ends run on the executor passed in.
 */
#include "engine/listener/pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::engine::inbound {
namespace {

template <class Socket>
class SocketConn final : public Conn {
 public:
  explicit SocketConn(Socket socket) : socket_(std::move(socket)) {}
  executor_type get_executor() override { return socket_.get_executor(); }
  void close() override {
    error_code ignored;
    // Pending reads and writes complete with operation_aborted; closing twice is harmless, as the
    // error is dropped.
    socket_.close(ignored);
  }
  void shutdownWrite() override {
    error_code ignored;
    // Ends one direction only: the peer reads end-of-file after the bytes already sent, and this
    // end can still read.
    socket_.shutdown(Socket::shutdown_send, ignored);
  }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    socket_.async_write_some(buffer, std::move(handler));
  }

 private:
  Socket socket_;
};

}  // namespace

asio::awaitable<Result<std::pair<ConnPtr, ConnPtr>>> makePipe(asio::any_io_executor executor) {
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS) && !defined(_WIN32)
  using Local = asio::local::stream_protocol::socket;
  Local a(executor);
  Local b(executor);
  error_code ec;
  // Connects both at once, so this branch never suspends.
  asio::local::connect_pair(a, b, ec);
  if (ec) co_return failf("create pipe: {}", ec.message());
  co_return std::pair<ConnPtr, ConnPtr>{std::make_unique<SocketConn<Local>>(std::move(a)),
                                        std::make_unique<SocketConn<Local>>(std::move(b))};
#else
  // No socket pairs here: a loopback TCP connection does the same job.
  using asio::ip::tcp;
  // Port 0 lets the system pick a free port, which local_endpoint() then reports.
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(executor);
  // The acceptor is already listening, so the connect completes through its backlog before
  // async_accept runs.
  auto [connectEc] = co_await a.async_connect(acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
  if (connectEc) co_return failf("create pipe: {}", connectEc.message());
  auto [acceptEc, b] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (acceptEc) co_return failf("create pipe: {}", acceptEc.message());
  // Keeps small writes from waiting on acknowledgements of earlier ones.
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  co_return std::pair<ConnPtr, ConnPtr>{std::make_unique<SocketConn<tcp::socket>>(std::move(a)),
                                        std::make_unique<SocketConn<tcp::socket>>(std::move(b))};
#endif
}

}  // namespace velmora::engine::inbound
