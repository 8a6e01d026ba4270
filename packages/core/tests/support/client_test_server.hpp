#pragma once
// A small blocking HTTP(S) server for the HTTP client's tests: one thread per
// connection, keep-alive, optional TLS that asks for (but does not require)
// a client certificate. A handler sees each request's head and chooses the
// answer; request bodies are hashed as they arrive, never kept whole.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillvane::testing::client {

struct ServerIdentity {
  std::string cert_pem;
  std::string private_key_pem;
  std::string fingerprint;
};

// One identity per test program (key generation is slow).
const ServerIdentity& server_identity();
// A second, different identity (e.g. for the client side).
const ServerIdentity& client_identity();

struct SeenRequest {
  std::string method;
  std::string target;                        // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::uint64_t body_bytes = 0;
  std::string body_sha256;   // lower-case hex of what arrived
  std::string body;          // the first 64 KiB of it
  bool body_complete = false;  // the body ended as its framing said
  bool chunked = false;
  std::optional<std::vector<std::uint8_t>> client_certificate;  // DER
  std::string alpn;          // the protocol negotiated
  std::size_t connection_index = 0;  // which accepted connection carried it
};

struct Reply {
  unsigned status = 200;
  std::string body{};
  std::string content_type = "application/json";
  bool read_body_first = true;  // false: answer right after the head
  bool close = false;           // close the connection after answering
  bool no_answer = false;       // close without answering
  bool truncated = false;       // announce more body than is sent, then close
  std::chrono::milliseconds delay{0};  // before answering
  // When set (and the body is read first): decides the answer once the body
  // has been read, its size and checksum known.
  std::function<Reply(const SeenRequest&)> after_body{};
};

class ClientTestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  struct Options {
    bool tls = true;
    std::string bind_address = "127.0.0.1";
    const ServerIdentity* identity = nullptr;  // default: server_identity()
    // Accept TCP connections but never read or answer (a peer that hangs).
    bool silent = false;
    // Hash request bodies (off: only count them, for speed measurements).
    bool hash_bodies = true;
  };

  ClientTestServer(Options options, Handler handler);
  ~ClientTestServer();
  ClientTestServer(const ClientTestServer&) = delete;
  ClientTestServer& operator=(const ClientTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every finished request (its body read or abandoned), in order.
  std::vector<SeenRequest> requests() const;
  // Waits until `count` requests have finished; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::size_t connections_accepted() const { return accepted_.load(); }
  // Bytes of request bodies read so far, counting requests still running.
  std::uint64_t body_bytes_in_flight() const { return in_flight_.load(); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::uint64_t> in_flight_{0};
  friend struct Impl;
};

}  // namespace quillvane::testing::client
