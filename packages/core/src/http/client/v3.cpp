/*
 * Builds a client for either protocol generation and turns a v3 peer or a hashing failure into
 * text. `create_client` picks the generation and wraps the result, handing a failure on unchanged,
 * so a caller deals with one error type whichever branch ran. The cache header is needed here
 * because v3.hpp only declares `V3NonceCache`, and making one takes its full definition.
 */
#include "http/client/v3_cache.hpp"

#include <fmt/format.h>

namespace quillvane::http::client {

ClientResult<V3Client> create_client_v3(std::string_view private_key_pem, std::string_view cert_pem,
                                        std::optional<std::string> expected_fingerprint,
                                        std::optional<Duration> timeout) {
  auto client = client_with_timeouts(private_key_pem, cert_pem, std::move(expected_fingerprint), timeout);
  if (!client) return std::unexpected(std::move(client.error()));
  // Two separate caches, each with its own mutex and a capacity of 200 entries; copying a pointer
  // shares the cache behind it and does not duplicate its nonces.
  return V3Client{
      .client = std::move(*client),
      .received_nonces = std::make_shared<V3NonceCache>(),
      .issued_nonces = std::make_shared<V3NonceCache>(),
  };
}

ClientResult<std::string> peer_identity_v3(const HttpResponse& response, bool https,
                                           std::optional<std::string_view> expected_public_key) {
  if (https) {
    auto key = check_server_certificate(response, expected_public_key);
    if (!key) return std::unexpected(ClientError::other(std::move(key.error())));
    return std::move(*key);
  }
  if (!response.remote_address) return std::unexpected(ClientError::other(Error("Remote address not found in response")));
  return *response.remote_address;
}

std::string HashError::text() const {
  // The error holds either an I/O failure or the cancelled tag, so a null pointer here is taken to
  // mean cancellation.
  if (const auto* io = as_io()) return fmt::format("Failed to read the file: {}", error_chain_text(*io));
  return "Hashing has been cancelled";
}

ClientResult<ProtocolClient> create_client(std::string_view private_key_pem, std::string_view cert_pem, bool use_v3,
                                           std::optional<std::string> expected_fingerprint,
                                           std::optional<Duration> timeout) {
  if (use_v3) {
    // This branch returns on both paths, so `expected_fingerprint` is moved from at most once per
    // call.
    auto client = create_client_v3(private_key_pem, cert_pem, std::move(expected_fingerprint), timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    return ProtocolClient{std::move(*client)};
  }
  auto client = create_client_v2(private_key_pem, cert_pem, std::move(expected_fingerprint), timeout);
  if (!client) return std::unexpected(std::move(client.error()));
  return ProtocolClient{std::move(*client)};
}

}  // namespace quillvane::http::client
