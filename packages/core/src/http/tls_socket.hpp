#pragma once
// A TCP socket with an optional TLS session that OpenSSL reads and writes
// itself, for both ends of a connection (the client's requests, the server's
// connections). The session's BIO calls the socket's non-blocking send and
// receive directly, so a record goes from OpenSSL's buffer to the kernel in
// one copy, one receive takes many records (read-ahead), and one write of a
// large buffer puts all its records on the socket without an asynchronous
// step per record. The socket is waited on only when it would block.
//
// One read and one write may be in progress at once (the HTTP client writes a
// request while it reads the answer), from the same strand. Closing the
// socket ends both: the socket object, not a file descriptor number, is what
// the BIO writes to, so a closed connection never touches a descriptor that
// has since been reused.
#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace quillvane::http::detail {

class TlsSocket {
 public:
  enum class Role { Client, Server };

  // `ctx` null: a plain TCP socket, and the TLS calls must not be used.
  TlsSocket(const boost::asio::any_io_executor& executor, SSL_CTX* ctx, Role role = Role::Client);
  // Over a socket that is already connected (a server's accepted one).
  TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx, Role role);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  using executor_type = boost::asio::any_io_executor;
  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // The layer below, where Beast looks for it (get_lowest_layer).
  boost::asio::ip::tcp::socket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }
  bool has_session() const { return ssl_ != nullptr; }
  // Bytes received and not yet handed out (decrypted or still raw).
  bool has_pending() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

  // The handshake of the socket's role, on a connected socket.
  template <class Token>
  auto async_handshake(Token&& token) {
    return start([this](boost::system::error_code& ec, std::size_t&) { return handshake_step(ec); },
                 std::forward<Token>(token));
  }

  // Sends close_notify and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start([this](boost::system::error_code& ec, std::size_t&) { return shutdown_step(ec); },
                 std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer target = first_buffer(buffers);
    return start([this, target](boost::system::error_code& ec, std::size_t& n) { return read_step(target, ec, n); },
                 std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const boost::asio::const_buffer source = gather(buffers);
    return start([this, source](boost::system::error_code& ec, std::size_t& n) { return write_step(source, ec, n); },
                 std::forward<Token>(token));
  }

  // A read that never waits: what has already arrived, or `would_block`
  // (also when the engine first has to send something).
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return read_now(first_buffer(buffers), ec);
  }
  // A write that never waits: what the socket takes now (at least one
  // record's worth, or all of a smaller write), or `would_block`; the same
  // bytes must then be written again (by either call).
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return write_now(gather(buffers), ec);
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  enum class Want { Nothing, Read, Write };

  // Drives one engine call: runs `step` until it is done, waiting on the
  // socket whenever it would block. A call done at once completes through
  // the handler's executor, never inside the initiating function.
  template <class Step>
  class Operation {
   public:
    Operation(TlsSocket& owner, Step step) : owner_(owner), step_(std::move(step)) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (finishing_) {
        self.complete(ec, n);
        return;
      }
      if (waited_ && ec) {  // the wait ended: the socket was closed
        self.complete(ec, 0);
        return;
      }
      const Want want = step_(ec, n);
      if (want == Want::Nothing) {
        if (waited_) {
          self.complete(ec, n);
        } else {
          finishing_ = true;
          boost::asio::defer(boost::asio::append(std::move(self), ec, n));
        }
        return;
      }
      // Cancelled since the last wait ended (the wake-up and the cancellation
      // crossed): a new wait would not be cancelled again.
      if (waited_ && self.cancelled() != boost::asio::cancellation_type::none) {
        self.complete(boost::asio::error::operation_aborted, 0);
        return;
      }
      waited_ = true;
      owner_.socket_.async_wait(want == Want::Read ? boost::asio::socket_base::wait_read
                                                   : boost::asio::socket_base::wait_write,
                                std::move(self));
    }

   private:
    TlsSocket& owner_;
    Step step_;
    bool waited_ = false;
    bool finishing_ = false;
  };

  template <class Step, class Token>
  auto start(Step step, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Operation<Step>(*this, std::move(step)), token, socket_);
  }

  template <class Buffers>
  static boost::asio::mutable_buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::mutable_buffer b(*it); b.size() > 0) return b;
    return {};
  }

  // What one write takes: the first non-empty buffer when it is large, else
  // the leading buffers copied together (up to one record), so that a small
  // header does not go out as a record of its own.
  template <class Buffers>
  boost::asio::const_buffer gather(const Buffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return {};
    const boost::asio::const_buffer first(*it);
    if (first.size() >= write_storage_.size()) return first;
    if (std::next(it) == end) return first;
    std::size_t used = 0;
    for (; it != end && used < write_storage_.size(); ++it)
      used += boost::asio::buffer_copy(boost::asio::buffer(write_storage_.data() + used, write_storage_.size() - used),
                                       boost::asio::const_buffer(*it));
    return boost::asio::const_buffer(write_storage_.data(), used);
  }

  void set_up(SSL_CTX* ctx, Role role);
  Want handshake_step(boost::system::error_code& ec);
  Want shutdown_step(boost::system::error_code& ec);
  Want read_step(boost::asio::mutable_buffer target, boost::system::error_code& ec, std::size_t& n);
  Want write_step(boost::asio::const_buffer source, boost::system::error_code& ec, std::size_t& n);
  std::size_t read_now(boost::asio::mutable_buffer target, boost::system::error_code& ec);
  std::size_t write_now(boost::asio::const_buffer source, boost::system::error_code& ec);
  // The outcome of an engine call that returned `result`.
  Want outcome(int result, boost::system::error_code& ec);

  friend struct SocketBio;

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  // The socket's own error behind the engine's last failed call.
  boost::system::error_code io_error_;
  // Leading buffers of a write gathered into one record; stays unchanged
  // while that write waits, since the engine must be given the same bytes
  // again.
  std::array<char, 16 * 1024> write_storage_{};
};

}  // namespace quillvane::http::detail
