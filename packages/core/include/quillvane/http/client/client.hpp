#pragma once
// The HTTP client with which the core talks to peers.
//
// A client presents this device's certificate, checks the peer's with the
// pinned verifier (server_cert_verifier.hpp), offers HTTP/1.1 only, uses no
// proxy, follows no redirect and resolves scoped host names itself. Copies
// share one keep-alive connection pool. Calls never log and never retry.
//
// Destroy every client (and let its calls end) before the runtime whose
// io_context its pooled connections belong to.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/cancel.hpp>
#include <quillvane/http/client/client_error.hpp>
#include <quillvane/model/file_source.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane::http::client {

namespace detail {
struct ClientCore;
}

using Duration = std::chrono::milliseconds;

// One chunk of a streamed request body; `owner` keeps `bytes` alive.
struct BodyChunk {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
  // No chunk follows: the body ends with this one, which then goes out
  // together with the body's end.
  bool last = false;
};

// A request body produced while it is sent, without a declared length (sent
// with chunked transfer encoding). Each `next()` gives a chunk, an error
// (the body failed; the request fails as `Transport`), or nullopt at the end.
class BodyStream {
 public:
  using Item = std::optional<Result<BodyChunk>>;
  using Next = std::move_only_function<boost::asio::awaitable<Item>()>;

  explicit BodyStream(Next next) : next_(std::move(next)) {}
  boost::asio::awaitable<Item> next() { return next_(); }

 private:
  Next next_;
};

// The content of a file (or of the application's byte stream) as a body;
// an error item of the content fails the upload.
[[nodiscard]] BodyStream file_content_body(model::FileContentStream content);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  Headers headers;
  // No body (sent as an empty body), a fixed body, or a streamed one.
  std::variant<std::monostate, std::string, BodyStream> body;
};

// What one call may differ in from the client's defaults.
struct SendOptions {
  // Over https: the fingerprint the peer's certificate must have, in place
  // of the client's own pin (one client can then reach many pinned peers;
  // pooled connections are kept apart by it).
  std::optional<std::string> expected_fingerprint;
  // The longest answer body read; a longer one fails as a body error.
  // Absent: 8 MiB.
  std::optional<std::uint64_t> max_answer_bytes;
  // The longest the peer may take no byte of a streamed body while the call
  // waits to write it (`Transport` kind `Stalled`); absent: no limit.
  std::optional<Duration> stall_timeout{};
  // The longest the answer may take once the whole request is written
  // (`Transport` kind `NoAnswer`); absent: no limit.
  std::optional<Duration> answer_timeout{};
};

// What an answer that came over TLS carries about the connection.
struct TlsInfo {
  std::optional<std::vector<std::uint8_t>> peer_certificate;  // end-entity, DER
};

// One answer, read in full.
struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;
  // The body text, or the `Transport` (body) error that ended its reading.
  ClientResult<std::string> body = std::string();
  std::optional<TlsInfo> tls_info;  // absent over plain HTTP
  // The IP address of the peer's end of the connection (IPv4 dotted, IPv6
  // canonical, without brackets, zone or port).
  std::optional<std::string> remote_address;
};

class HttpClient {
 public:
  // Sends one request and reads its answer. `cancel`, when given and fired
  // first (also before the call), ends the call with `Cancelled` and
  // abandons the connection, also in the middle of a streamed body.
  [[nodiscard]] boost::asio::awaitable<ClientResult<HttpResponse>> send(
      HttpRequest request, std::optional<async::CancelToken> cancel = std::nullopt, SendOptions options = {}) const;

  // Idle pooled connections (for tests of connection reuse).
  std::size_t idle_connections() const;

 private:
  friend ClientResult<HttpClient> build_pinned_client(std::string_view, std::string_view, std::optional<std::string>,
                                                      std::optional<Duration>, std::optional<Duration>);
  friend ClientResult<HttpClient> create_probe_client(std::string_view, std::string_view, Duration, Duration);
  explicit HttpClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ClientCore> core_;
};

// The connect time-out of clients that expect a fingerprint.
inline constexpr Duration kPinnedConnectTimeout = std::chrono::seconds(5);

// The client TLS configuration with this identity and pin, an optional
// overall time-out per request and an optional connect time-out.
[[nodiscard]] ClientResult<HttpClient> build_pinned_client(std::string_view private_key_pem, std::string_view cert_pem,
                                                           std::optional<std::string> expected_fingerprint,
                                                           std::optional<Duration> timeout,
                                                           std::optional<Duration> connect_timeout);

// `build_pinned_client` with the connect time-out of 5 seconds exactly when
// a fingerprint is expected.
[[nodiscard]] ClientResult<HttpClient> client_with_timeouts(std::string_view private_key_pem, std::string_view cert_pem,
                                                            std::optional<std::string> expected_fingerprint,
                                                            std::optional<Duration> timeout);

// The constructor of the application and of discovery.
[[nodiscard]] ClientResult<HttpClient> create_client_v2(std::string_view private_key_pem, std::string_view cert_pem,
                                                        std::optional<std::string> expected_fingerprint,
                                                        std::optional<Duration> timeout);

// A client for probes of addresses where most hosts are silent: a request has
// `reach` to get its TCP connection, which bounds what a silent address
// costs, and `timeout` in all, since a host that took the connection needs
// longer for the TLS handshake and its answer on a loaded machine.
[[nodiscard]] ClientResult<HttpClient> create_probe_client(std::string_view private_key_pem, std::string_view cert_pem,
                                                           Duration reach, Duration timeout);

// A failed answer as `StatusCode`: the "message" of an error body, else the
// body text itself; an empty or unreadable body gives no message.
[[nodiscard]] ClientError error_from_response(const HttpResponse& response);

// Checks the peer certificate of a TLS answer (validity, self-signature and,
// when given, that it carries `expected_public_key_pem`); returns the public
// key: the expected one when given, else the certificate's as "PUBLIC KEY" PEM.
[[nodiscard]] Result<std::string> check_server_certificate(const HttpResponse& response,
                                                           std::optional<std::string_view> expected_public_key_pem);

// The fingerprint of the peer certificate of a TLS answer.
[[nodiscard]] Result<std::string> server_fingerprint(const HttpResponse& response);

}  // namespace quillvane::http::client
