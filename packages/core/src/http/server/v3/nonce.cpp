/*
 * Runs the server's half of a nonce exchange. The JSON body is read, the client's nonce is decoded
 * and measured, and only then are the client's nonce and a fresh server nonce stored in two shared
 * tables under one identity key. Every check comes before the locks, so a refused request changes
 * neither table. The route wrapper turns the result into a 200 JSON response or passes the error
 * on.
 */
#include <openssl/rand.h>

#include <mutex>
#include <random>

#include <quillvane/crypto/base64.hpp>
#include "http/server/common/collect_to_json.hpp"
#include "http/server/v3/v3.hpp"
#include <quillvane/log/log.hpp>

namespace quillvane::http::server::v3 {

namespace asio = boost::asio;

std::vector<std::uint8_t> generate_nonce() {
  std::vector<std::uint8_t> nonce(kNonceSize);
  // RAND_bytes reports success only with 1; 0 and -1 both mean the buffer must not be used, hence
  // the comparison with 1 rather than a test for non-zero.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    // OpenSSL's generator failed: draw from the operating system directly.
    std::random_device device;
    // Each call yields an unsigned int of which the low 8 bits are kept, so 0x1234ABCD gives 0xCD.
    // The device may throw when it has no source, and then no nonce is returned.
    for (auto& byte : nonce) byte = static_cast<std::uint8_t>(device());
  }
  return nonce;
}

bool is_valid_nonce_length(std::span<const std::uint8_t> nonce) {
  // Both bounds are inclusive and count decoded bytes, not base64 characters: 16 and 128 pass, 15
  // and 129 fail, and so does an empty nonce.
  return nonce.size() >= kMinNonceLength && nonce.size() <= kMaxNonceLength;
}

asio::awaitable<std::expected<NonceResponse, ServerError>> handle_nonce_v3(std::unique_ptr<RequestBody> body,
                                                                          const AppState& state,
                                                                          const RequestClientInfo& client) {
  auto request = co_await collect_to_json<NonceRequest>(std::move(body));
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto client_nonce = crypto::decode_base64_url(request->nonce);
  if (!client_nonce) {
    log::warn(kV3Target, "Failed to decode nonce from base64");
    co_return std::unexpected(ServerError::bad_request("Invalid nonce format"));
  }
  if (!is_valid_nonce_length(*client_nonce)) {
    log::warn(kV3Target, "Invalid nonce received");
    co_return std::unexpected(ServerError::bad_request("Invalid nonce"));
  }
  // One key serves both tables, so the two halves of an exchange can be found together.
  const std::string key = client_identity_key(client);

  // Received, then issued: the only order in which these locks are taken.
  std::lock_guard received(state.received_nonces->mutex);
  // The bytes are moved away here, so the length check has to come earlier. Nothing from here to
  // the end awaits, which keeps both mutexes from being held across a suspension.
  state.received_nonces->entries.put(key, std::move(*client_nonce));
  std::vector<std::uint8_t> nonce = generate_nonce();
  // The text form is made before the raw bytes are moved into the table below; encoding afterwards
  // would read a moved-from vector.
  NonceResponse answer{.nonce = crypto::encode_base64_url(nonce)};
  std::lock_guard issued(state.issued_nonces->mutex);
  state.issued_nonces->entries.put(key, std::move(nonce));
  log::info(kV3Target, "Nonce exchange successful for client: {} (ID: {})", peer_text(client.peer()), key);
  co_return answer;
}

asio::awaitable<HandlerResult> route_nonce_v3(Request& request, const AppState& state,
                                              const RequestClientInfo& client) {
  auto answer = co_await handle_nonce_v3(std::move(request.body), state, client);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return json_response(200, *answer);
}

}  // namespace quillvane::http::server::v3
