/*
 * Runs a small HTTP/1.1 server, plain or over TLS, that records what clients send and answers as a
 * handler decides. One thread accepts connections and gives each its own blocking thread, unless
 * the server is silent. A connection thread does the TLS handshake if needed, then loops in serve:
 * read a header, ask the handler for a Reply, read the body, answer, record. The mutex guards the
 * finished requests, the sockets, the threads and the stopping flag, and tests wait on the
 * condition variable for records to arrive. The destructor shuts the sockets down to wake blocked
 * threads, then joins them.
 */
#include "support/client_test_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/hash.hpp>
#include <quillvane/crypto/tls.hpp>

namespace quillvane::testing::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
ServerIdentity make_identity() {
  auto generated = crypto::generate_identity();
  if (!generated) throw std::runtime_error("identity: " + generated.error().text());
  return {generated->cert_pem, generated->private_key_pem, generated->fingerprint};
}

// Returning 1 overrides OpenSSL's chain check, so a self-signed client certificate completes the
// handshake and can be recorded.
int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // ALPN wire format: a length byte, then the name, here 8 for "http/1.1". Static because the
  // selected pointer may point into it after the return.
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}
}  // namespace

const ServerIdentity& server_identity() {
  // Made once on first use, so the certificate and fingerprint stay the same for the whole
  // process.
  static const ServerIdentity identity = make_identity();
  return identity;
}

const ServerIdentity& client_identity() {
  static const ServerIdentity identity = make_identity();
  return identity;
}

struct ClientTestServer::Impl {
  Impl(ClientTestServer& owner, Options options, Handler handler)
      : owner(owner), options(std::move(options)), handler(std::move(handler)), ssl(asio::ssl::context::tls_server) {}

  ClientTestServer& owner;
  Options options;
  Handler handler;
  // Never run: the sockets only need it to exist, as all their operations block. It is declared
  // before the acceptor and the sockets so that it is destroyed after them.
  asio::io_context io;
  asio::ssl::context ssl;
  std::optional<tcp::acceptor> acceptor;
  std::thread accept_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<SeenRequest> finished;
  std::vector<std::thread> connection_threads;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  bool stopping = false;

  void record(SeenRequest request) {
    std::lock_guard lock(mutex);
    finished.push_back(std::move(request));
    changed.notify_all();
  }

  template <class Stream>
  void serve(Stream& stream, std::size_t index, std::optional<std::vector<std::uint8_t>> client_cert,
             std::string alpn) {
    // Lives across requests, since a read may take in bytes of the next request on the connection.
    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);
    for (;;) {
      // A parser handles one message only, hence a new one each round.
      http::request_parser<http::buffer_body> parser;
      // Beast's default limit would reject large uploads.
      parser.body_limit(boost::none);
      beast::error_code ec;
      http::read_header(stream, buffer, parser, ec);
      // Also the normal way out when the client closes between requests; nothing is recorded.
      if (ec) return;
      SeenRequest seen;
      const auto& head = parser.get();
      seen.method = std::string(head.method_string());
      seen.target = std::string(head.target());
      for (const auto& field : head) {
        std::string name(field.name_string());
        // Lower-cased so that tests can look a header up by one spelling; of a repeated field, the
        // last one visited stays.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        seen.headers[name] = std::string(field.value());
      }
      seen.chunked = head.chunked();
      seen.client_certificate = client_cert;
      seen.alpn = alpn;
      seen.connection_index = index;
      // Runs on the connection's thread with only the header known: the body fields are still
      // unset, and handlers of several connections may run at once.
      Reply reply = handler(seen);

      bool body_ok = true;
      auto read_body = [&] {
        crypto::Sha256Hasher hasher;
        std::vector<char> chunk(512 * 1024);
        while (!parser.is_done()) {
          parser.get().body().data = chunk.data();
          parser.get().body().size = chunk.size();
          http::read(stream, buffer, parser, ec);
          // Means only that the chunk buffer is full, not that the read failed.
          if (ec == http::error::need_buffer) ec = {};
          if (ec) break;
          // Beast leaves the unused room in `size`: with 524288 offered and 524188 left, 100 bytes
          // arrived.
          std::size_t n = chunk.size() - parser.get().body().size;
          if (options.hash_bodies) hasher.update(std::string_view(chunk.data(), n));
          // Keeps just the first 64 KiB as text; the byte count and the hash cover what lies
          // beyond.
          if (seen.body.size() < 64 * 1024)
            seen.body.append(chunk.data(), std::min<std::size_t>(n, 64 * 1024 - seen.body.size()));
          seen.body_bytes += n;
          owner.in_flight_ += n;
        }
        auto digest = hasher.finish();
        seen.body_sha256 = crypto::write_lower_hex(digest);
        seen.body_complete = !ec && parser.is_done();
        body_ok = seen.body_complete;
      };
      if (reply.read_body_first) read_body();
      if (!body_ok) {
        record(std::move(seen));
        return;
      }
      if (reply.after_body && reply.read_body_first) {
        // Moved out first, because assigning to `reply` would otherwise replace the function while
        // it runs.
        auto decide = std::move(reply.after_body);
        reply = decide(seen);
      }
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      if (reply.no_answer) {
        record(std::move(seen));
        return;
      }
      if (reply.truncated) {
        // Announces 100 bytes more than it sends, so a 5-byte body claims 105, and the return then
        // ends the connection before they come.
        std::string raw = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                          std::to_string(reply.body.size() + 100) + "\r\n\r\n" + reply.body;
        asio::write(stream, asio::buffer(raw), ec);
        record(std::move(seen));
        return;
      }
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
      response.body() = reply.body;
      // An answer sent ahead of the body always closes the connection, whatever the client asked
      // for.
      response.keep_alive(head.keep_alive() && !reply.close && reply.read_body_first);
      response.prepare_payload();
      // A request whose body is read is recorded before it is answered, so
      // that a client which has its answer finds the request recorded.
      if (reply.read_body_first) record(std::move(seen));
      http::write(stream, response, ec);
      if (!reply.read_body_first) {
        // Drain what the client still sends, so that it sees our answer.
        read_body();
        record(std::move(seen));
      }
      if (ec || !response.keep_alive()) return;
    }
  }

  void run_connection(std::shared_ptr<tcp::socket> socket, std::size_t index) {
    if (!options.tls) {
      serve(*socket, index, std::nullopt, "");
      beast::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    asio::ssl::stream<tcp::socket&> stream(*socket, ssl);
    beast::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    // A failed handshake leaves no request record, though the connection was already counted as
    // accepted.
    if (ec) return;
    std::string alpn;
    const unsigned char* proto = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &proto, &length);
    if (proto) alpn.assign(reinterpret_cast<const char*>(proto), length);
    // The certificate and protocol belong to the connection, so each request on it is recorded
    // with the same ones.
    serve(stream, index, crypto::peer_certificate_der(stream.native_handle()), alpn);
    stream.shutdown(ec);
  }

  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor->accept(*socket, ec);
      // Held to the end of the round, so a new connection is either registered before the
      // destructor takes its lock or dropped on seeing `stopping`.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      std::size_t index = owner.accepted_++;
      // Keeps a silent server's connection open though nobody reads from it, and lets the
      // destructor reach each socket.
      sockets.push_back(socket);
      if (!options.silent)
        connection_threads.emplace_back([this, socket, index] { run_connection(socket, index); });
    }
  }
};

ClientTestServer::ClientTestServer(Options options, Handler handler)
    : impl_(std::make_unique<Impl>(*this, std::move(options), std::move(handler))) {
  auto& impl = *impl_;
  if (impl.options.tls) {
    const ServerIdentity& identity = impl.options.identity ? *impl.options.identity : server_identity();
    SSL_CTX* ctx = impl.ssl.native_handle();
    if (auto r = crypto::use_tls_identity(ctx, identity.cert_pem, identity.private_key_pem); !r)
      throw std::runtime_error("server identity: " + r.error().text());
    // Asks for a client certificate but does not demand one: a client without it still connects.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any_certificate);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  }
  // Port 0 lets the system pick a free port, read back below.
  tcp::endpoint endpoint(asio::ip::make_address(impl.options.bind_address), 0);
  impl.acceptor.emplace(impl.io, endpoint);
  port_ = impl.acceptor->local_endpoint().port();
  // Started last, so an exception above leaves no thread running.
  impl.accept_thread = std::thread([&impl] { impl.accept_loop(); });
}

ClientTestServer::~ClientTestServer() {
  auto& impl = *impl_;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl.mutex);
    // Set before the shutdown wakes the accept loop, which then finds it and returns.
    impl.stopping = true;
    ::shutdown(impl.acceptor->native_handle(), SHUT_RDWR);
    for (auto& s : impl.sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
  }
  // After this join no connection thread can be added, so the swap below takes them all.
  impl.accept_thread.join();
  {
    std::lock_guard lock(impl.mutex);
    threads.swap(impl.connection_threads);
  }
  // Joined without the mutex, because a finishing connection may still need it in record().
  for (auto& t : threads) t.join();
}

std::vector<SeenRequest> ClientTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy made under the lock, as connections may still be adding records.
  return impl_->finished;
}

bool ClientTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Returns at once if enough requests are already recorded, and false if the timeout passes
  // first.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->finished.size() >= count; });
}

}  // namespace quillvane::testing::client
