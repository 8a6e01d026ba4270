#pragma once
// Helpers for the server's tests: identities made once per program, a
// blocking HTTP(S) test client over real sockets, waiting for an event with
// a deadline, and a server run on a runtime that stops when it goes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include <quillvane/async/runtime.hpp>
#include <quillvane/crypto/cert.hpp>
#include "http/server/app_state.hpp"
#include "http/server/connection.hpp"
#include "http/server/router.hpp"
#include <quillvane/http/server/server.hpp>

namespace quillvane::server_testing {

// Two device identities (server and client), generated once.
const crypto::GeneratedIdentity& server_identity();
const crypto::GeneratedIdentity& peer_identity();
http::server::TlsIdentity server_tls();

http::server::ClientInfo test_client_info();

// Polls `ready` until it holds or `timeout` passes; true when it held.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const std::string* header(std::string_view name) const;
};

struct ClientTlsOptions {
  std::optional<std::string> cert_pem;  // with key_pem: present this certificate
  std::optional<std::string> key_pem;
};

// One blocking connection to the server (reads time out after 10 s).
class TestConnection {
 public:
  // TCP connect from `source_ip` (empty: any) to ip:port, then the TLS
  // handshake when `tls` is given. Check `ok()`.
  TestConnection(const std::string& ip, std::uint16_t port, std::optional<ClientTlsOptions> tls = std::nullopt,
                 const std::string& source_ip = "");
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  bool send(std::string_view bytes);
  // The next response (Content-Length or chunked body); nullopt when the
  // connection ended or failed first.
  std::optional<HttpReply> read_reply();
  // One request, then its response.
  std::optional<HttpReply> request(std::string_view method, std::string_view target, std::string_view body = {},
                                   std::vector<std::pair<std::string, std::string>> headers = {});
  // True when bytes of an answer have arrived and wait to be read (none
  // is waited for).
  bool readable() const;
  // Reads until the server ends the connection (true) or the time is up.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until `needle` has arrived (true) or the time is up.
  bool wait_for_bytes(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The whole bytes received so far that were not consumed by read_reply.
  const std::string& pending() const { return buffer_; }
  // Resets the connection (SO_LINGER 0) instead of a clean close.
  void reset();
  void close();

 private:
  int read_some(char* data, int size);  // >0 bytes, 0 end, <0 error
  bool fill();

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string error_;
  std::string buffer_;
};

// A server on its own runtime; stopped (and awaited) when destroyed.
class TestServer {
 public:
  // `threads`: of the runtime that serves it (the program runs one).
  TestServer(http::server::AppState state, std::optional<http::server::TlsIdentity> tls, std::uint16_t port = 0,
             std::size_t threads = 2);
  ~TestServer();
  bool ok() const { return handle_.has_value(); }
  const Error& error() const { return *error_; }
  std::uint16_t port() const { return handle_->port; }
  http::server::ServerHandle& handle() { return *handle_; }
  async::Runtime& runtime() { return runtime_; }
  // Fires the stop signal and waits for the server task to end.
  void stop();

 private:
  async::Runtime runtime_;
  std::optional<http::server::StopSender> stop_;
  std::optional<http::server::ServerHandle> handle_;
  std::optional<Error> error_;
};

// An AppState like start_server builds, with the given routes when set.
http::server::AppState test_app_state(std::optional<http::server::ReceiveSettings> receive = std::nullopt,
                                      http::server::WebShareConfig web = {},
                                      std::optional<std::vector<http::server::Route>> routes = std::nullopt);

}  // namespace quillvane::server_testing
