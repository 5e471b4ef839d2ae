/*
 * Forwards the engine's connection calls to one Asio socket and ties a hook to its end. Both close
 * and the destructor reach the hook through runOnClose, while the socket is still open.
 */
#include "engine/component/dialer/tcp_conn.h"

namespace velmora::engine::dialer {

TcpConn::~TcpConn() { runOnClose(); }

void TcpConn::runOnClose() {
  // The hook is emptied before it is called, so one that calls close again finds nothing left to
  // run.
  if (auto hook = std::exchange(onClose_, nullptr)) hook();
}

void TcpConn::close() {
  runOnClose();
  error_code ignored;
  socket_.close(ignored);
}

void TcpConn::shutdownWrite() {
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::ip::tcp::endpoint TcpConn::localEndpoint() const {
  error_code ec;
  auto endpoint = socket_.local_endpoint(ec);
  return ec ? asio::ip::tcp::endpoint{} : endpoint;
}

asio::ip::tcp::endpoint TcpConn::remoteEndpoint() const {
  if (remoteKnown_) return socket_.is_open() ? remote_ : asio::ip::tcp::endpoint{};
  error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  return ec ? asio::ip::tcp::endpoint{} : endpoint;
}

void TcpConn::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  socket_.async_read_some(buffer, std::move(handler));
}

void TcpConn::writeSome(asio::const_buffer buffer, IoHandler handler) {
  socket_.async_write_some(buffer, std::move(handler));
}

}  // namespace velmora::engine::dialer
