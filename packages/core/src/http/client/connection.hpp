#pragma once
// Internal to the HTTP client: connections, the pool and the state of one
// call. Included only by the client's own .cpp files.
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "async/stall.hpp"
#include <quillvane/http/client/client.hpp>
#include "http/client/response_reader.hpp"
#include "http/tls_socket.hpp"

namespace quillvane::http::client::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Strand = asio::any_io_executor;  // a strand (async::continuation_strand)
using http::detail::TlsSocket;

// One TCP connection, with TLS or without. Models Asio's async stream
// concepts so that Beast reads and writes it whichever it is.
class Connection {
 public:
  Connection(const asio::any_io_executor& executor, asio::ssl::context& ssl, bool tls)
      : stream_(executor, tls ? ssl.native_handle() : nullptr) {
    // Beast reads only 512 bytes at a time unless the buffer has room.
    buffer.reserve(16 * 1024);
  }

  using executor_type = asio::any_io_executor;
  executor_type get_executor() { return stream_.socket().get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls())
            stream_.async_read_some(b, std::move(handler));
          else
            stream_.socket().async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls())
            stream_.async_write_some(b, std::move(handler));
          else
            stream_.socket().async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

  bool tls() const { return stream_.has_session(); }
  TlsSocket& tls_socket() { return stream_; }
  tcp::socket& socket() { return stream_.socket(); }
  // Closes the socket: every pending operation ends with an error.
  void close() {
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
  }
  // True when an idle connection may carry another request, as far as can be
  // told without looking at the socket: open, nothing buffered (the pool
  // polls the sockets of all its idle connections at once).
  bool idle_shape_usable();

  beast::flat_buffer buffer;
  std::optional<std::vector<std::uint8_t>> peer_certificate;
  std::optional<std::string> remote_address;
  std::chrono::steady_clock::time_point idle_since;

 private:
  TlsSocket stream_;
};

// Idle keep-alive connections by scheme, host and port.
class Pool {
 public:
  std::shared_ptr<Connection> take(const std::string& key);
  void put(const std::string& key, std::shared_ptr<Connection> connection);
  std::size_t idle_count() const;

  static constexpr std::chrono::seconds kIdleTimeout{90};
  static constexpr std::size_t kMaxIdlePerKey = 16;
  // Over all keys: a client that reaches many peers (discovery's) keeps no
  // more descriptors than this; the connection idle longest goes first.
  static constexpr std::size_t kMaxIdle = 32;

 private:
  // Moves out every idle connection its peer has closed, or that waited past
  // kIdleTimeout or holds bytes; with the lock held.
  void drop_unusable(std::chrono::steady_clock::time_point now, std::vector<std::shared_ptr<Connection>>& dropped);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
  std::vector<pollfd> poll_fds_;  // the sweep's, kept for its capacity
};

struct ClientCore {
  ClientCore() : ssl(asio::ssl::context::tls_client) {}
  asio::ssl::context ssl;
  std::optional<Duration> timeout;
  std::optional<Duration> connect_timeout;
  std::optional<Duration> reach_timeout;  // to get the TCP connection alone
  Pool pool;
};

// Where a request goes, read from its URL.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string host_header;
  std::string path_and_query;
  std::string pool_key;
  bool host_is_ip = false;
  std::optional<std::string> pin;  // the request's own expected fingerprint
  std::optional<std::uint64_t> max_answer_bytes;
  std::optional<Duration> stall_timeout;   // SendOptions
  std::optional<Duration> answer_timeout;  // SendOptions
  std::optional<Duration> reach_timeout;   // the client's, for a new connection
};

[[nodiscard]] ClientResult<Target> parse_target(const std::string& url);

// The text of a transport error's top level for this URL (as `display_url`
// shows it).
std::string send_error_text(const std::string& url);

// The outcome of writing a request.
struct WriteOutcome {
  bool done = false;
  std::optional<TransportError> error;
  bool body_failed = false;  // the body stream gave an error (not the socket)
};

// Resolves, connects and (for https) shakes hands on `connection`, a new
// connection of the call, which closes it to abort.
asio::awaitable<std::optional<TransportError>> open_connection(std::shared_ptr<Connection> connection,
                                                               Target target, std::string url);

// The head of a request whose body is streamed (chunked), as Beast writes it.
std::string streamed_head_text(const HttpRequest& request, const Target& target);

// Writes the request head and body. The bytes of a streamed body that the
// socket takes, and the waits for it to take them, go to `progress`.
asio::awaitable<WriteOutcome> write_request(std::shared_ptr<Connection> connection,
                                            std::shared_ptr<HttpRequest> request, const Target& target,
                                            const std::string& url, async::TransferProgress* progress = nullptr);

// Reads the answer head and body (at most `body_limit` bytes of it when given).
asio::awaitable<ReadOutcome> read_response(std::shared_ptr<Connection> connection, const std::string& url,
                                           std::optional<std::uint64_t> body_limit);

// Remembers why the pinned verifier refused a server certificate, for the
// error chain of the failed handshake.
void install_rejection_recorder(SSL_CTX* ctx, std::optional<std::string> expected_fingerprint);
std::optional<std::string> take_rejection(SSL* ssl);
// Pins this connection's handshake to `fingerprint`, over the context's pin.
void pin_connection(SSL* ssl, std::string fingerprint);

}  // namespace quillvane::http::client::detail
