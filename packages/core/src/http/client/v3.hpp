#pragma once
// The v3 client generation: its client object with the two nonce caches, how
// it names a peer, and the error of hashing a file for a v3 transfer. This
// program sends no v3 request; `create_client` with `use_v3` is its only way
// in.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quillvane/http/client/client.hpp>
#include <quillvane/http/client/client_error.hpp>

namespace quillvane::http::client {

// Peer identity text to nonce bytes, of the same kind as the server's caches.
struct V3NonceCache;

struct V3Client {
  HttpClient client;
  std::shared_ptr<V3NonceCache> received_nonces;  // the first cache
  std::shared_ptr<V3NonceCache> issued_nonces;    // the second cache
};

// `client_with_timeouts` with the same arguments (its error unchanged), then
// two empty caches.
[[nodiscard]] ClientResult<V3Client> create_client_v3(std::string_view private_key_pem, std::string_view cert_pem,
                                                      std::optional<std::string> expected_fingerprint,
                                                      std::optional<Duration> timeout);

// How the v3 generation names the peer of an answer, in the form the server
// gives its client (`client_identity_key`): over https the public key of the
// checked certificate as "PUBLIC KEY" PEM (the expected key itself when one
// is given and the certificate carries it); over http the peer's IP address
// text. Failures are `Other`.
[[nodiscard]] ClientResult<std::string> peer_identity_v3(const HttpResponse& response, bool https,
                                                         std::optional<std::string_view> expected_public_key);

// The error of hashing a file for a v3 transfer.
class HashError {
 public:
  struct CancelledTag {};
  // The I/O failure, its code kept.
  static HashError io(Error error) { return HashError(std::move(error)); }
  static HashError cancelled() { return HashError(CancelledTag{}); }

  bool is_cancelled() const { return std::holds_alternative<CancelledTag>(value_); }
  const Error* as_io() const { return std::get_if<Error>(&value_); }

  // "Failed to read the file: {}" or "Hashing has been cancelled".
  std::string text() const;

 private:
  explicit HashError(std::variant<Error, CancelledTag> value) : value_(std::move(value)) {}
  std::variant<Error, CancelledTag> value_;
};

// A client of either protocol generation.
struct ProtocolClient {
  std::variant<HttpClient, V3Client> value;  // V2, V3

  bool is_v3() const { return std::holds_alternative<V3Client>(value); }
  const HttpClient* v2() const { return std::get_if<HttpClient>(&value); }
  const V3Client* v3() const { return std::get_if<V3Client>(&value); }
};

// `create_client_v3` when `use_v3`, else `create_client_v2`.
[[nodiscard]] ClientResult<ProtocolClient> create_client(std::string_view private_key_pem, std::string_view cert_pem,
                                                         bool use_v3, std::optional<std::string> expected_fingerprint,
                                                         std::optional<Duration> timeout);

}  // namespace quillvane::http::client
