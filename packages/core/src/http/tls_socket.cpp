#include "http/tls_socket.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace quillvane::http::detail {

namespace asio = boost::asio;

namespace {
// A server's read buffer: with read-ahead one receive takes this much of an
// upload, many records at once. Given back while the connection is idle.
constexpr std::size_t kServerReadBuffer = 64 * 1024;

// The thread's error queue must be empty before an engine call whose
// outcome SSL_get_error reads. Clearing it walks every slot; looking first
// is cheap, and it is empty almost always.
void empty_error_queue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}
}  // namespace

// The BIO under a session: reads and writes the owner's socket, which is in
// non-blocking mode, and says "retry" when the socket would block.
struct SocketBio {
  static TlsSocket& owner(BIO* bio) { return *static_cast<TlsSocket*>(BIO_get_data(bio)); }

  static bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted;
  }

  static int write(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    TlsSocket& self = owner(bio);
    boost::system::error_code ec;
    const std::size_t n = self.socket_.write_some(asio::const_buffer(data, length), ec);
    if (!ec) {
      *written = n;
      return 1;
    }
    if (would_block(ec)) {
      BIO_set_retry_write(bio);
    } else {
      self.io_error_ = ec;
    }
    *written = 0;
    return 0;
  }

  static int read(BIO* bio, char* data, std::size_t length, std::size_t* read_bytes) {
    BIO_clear_retry_flags(bio);
    TlsSocket& self = owner(bio);
    boost::system::error_code ec;
    const std::size_t n = self.socket_.read_some(asio::mutable_buffer(data, length), ec);
    if (!ec) {
      *read_bytes = n;
      return 1;
    }
    if (would_block(ec)) {
      BIO_set_retry_read(bio);
    } else if (ec != asio::error::eof) {
      self.io_error_ = ec;  // the end of the stream is the engine's to judge
    }
    *read_bytes = 0;
    return 0;
  }

  static long control(BIO*, int command, long, void*) {
    // Nothing is buffered here, so a flush is always done.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket of a TLS connection");
      if (m == nullptr || BIO_meth_set_write_ex(m, &write) != 1 || BIO_meth_set_read_ex(m, &read) != 1 ||
          BIO_meth_set_ctrl(m, &control) != 1 || BIO_meth_set_create(m, &create) != 1)
        throw std::runtime_error("could not make the socket BIO");
      return m;
    }();
    return made;
  }
};

TlsSocket::TlsSocket(const asio::any_io_executor& executor, SSL_CTX* ctx, Role role) : socket_(executor) {
  set_up(ctx, role);
}

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, SSL_CTX* ctx, Role role) : socket_(std::move(socket)) {
  set_up(ctx, role);
}

void TlsSocket::set_up(SSL_CTX* ctx, Role role) {
  if (ctx == nullptr) return;
  ssl_ = SSL_new(ctx);
  BIO* bio = ssl_ != nullptr ? BIO_new(SocketBio::method()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    throw std::runtime_error("could not make a TLS session");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  if (role == Role::Client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
  // Several records per socket read; a large write may be taken again from
  // another place with the same bytes.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (role == Role::Server) {
    SSL_set_default_read_buffer_len(ssl_, kServerReadBuffer);
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  }
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

TlsSocket::Want TlsSocket::outcome(int result, boost::system::error_code& ec) {
  const int kind = SSL_get_error(ssl_, result);
  const unsigned long queued = ERR_get_error();
  switch (kind) {
    case SSL_ERROR_WANT_READ:
      return Want::Read;
    case SSL_ERROR_WANT_WRITE:
      return Want::Write;
    case SSL_ERROR_ZERO_RETURN:  // the peer ended the session
      ec = asio::error::eof;
      break;
    default:
      // The socket's own failure first when the engine says the socket
      // failed; an end without a close_notify is a truncated stream.
      if (kind == SSL_ERROR_SYSCALL && io_error_)
        ec = io_error_;
      else if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = asio::ssl::error::stream_truncated;
      else if (queued != 0)
        ec = boost::system::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
      else if (io_error_)
        ec = io_error_;
      else
        ec = asio::ssl::error::stream_truncated;
      break;
  }
  ERR_clear_error();
  return Want::Nothing;
}

TlsSocket::Want TlsSocket::handshake_step(boost::system::error_code& ec) {
  empty_error_queue();
  io_error_.clear();
  if (!socket_.non_blocking()) {
    socket_.non_blocking(true, ec);
    if (ec) return Want::Nothing;
  }
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return Want::Nothing;
  return outcome(result, ec);
}

TlsSocket::Want TlsSocket::shutdown_step(boost::system::error_code& ec) {
  empty_error_queue();
  io_error_.clear();
  // The first call sends close_notify, a later one learns of the peer's.
  int result = SSL_shutdown(ssl_);
  if (result == 0) result = SSL_shutdown(ssl_);
  if (result == 1) return Want::Nothing;
  return outcome(result, ec);
}

TlsSocket::Want TlsSocket::read_step(asio::mutable_buffer target, boost::system::error_code& ec, std::size_t& n) {
  n = 0;
  if (target.size() == 0) return Want::Nothing;
  empty_error_queue();
  io_error_.clear();
  if (SSL_read_ex(ssl_, target.data(), target.size(), &n) == 1) return Want::Nothing;
  return outcome(0, ec);
}

std::size_t TlsSocket::read_now(asio::mutable_buffer target, boost::system::error_code& ec) {
  ec = {};
  std::size_t n = 0;
  if (read_step(target, ec, n) != Want::Nothing && !ec) ec = asio::error::would_block;
  return ec ? 0 : n;
}

std::size_t TlsSocket::write_now(asio::const_buffer source, boost::system::error_code& ec) {
  ec = {};
  std::size_t n = 0;
  if (write_step(source, ec, n) != Want::Nothing && !ec) ec = asio::error::would_block;
  return ec ? 0 : n;
}

TlsSocket::Want TlsSocket::write_step(asio::const_buffer source, boost::system::error_code& ec, std::size_t& n) {
  n = 0;
  if (source.size() == 0) return Want::Nothing;
  empty_error_queue();
  io_error_.clear();
  if (SSL_write_ex(ssl_, source.data(), source.size(), &n) == 1) return Want::Nothing;
  return outcome(0, ec);
}

}  // namespace quillvane::http::detail
