#pragma once
// What a connection proves about its client, attached to each of its
// requests, and the two readings of it the handlers use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quillvane/util/peer_address.hpp>

namespace quillvane::http::server {

using util::IpAddress;
using util::PeerAddress;

struct RequestClientInfo {
  std::optional<std::vector<std::uint8_t>> client_cert;  // DER of the client's own certificate
  IpAddress peer_ip;
  std::optional<std::uint32_t> scope_id;  // only a non-zero IPv6 scope id
  bool is_tls = false;

  PeerAddress peer() const { return PeerAddress{peer_ip, scope_id}; }
  friend bool operator==(const RequestClientInfo&, const RequestClientInfo&) = default;
};

// The fingerprint a request proves: the certificate's when there is one;
// none over TLS without a certificate; over plain HTTP the claim itself.
[[nodiscard]] std::optional<std::string> effective_fingerprint(const RequestClientInfo& info,
                                                               std::string_view claimed);

// The key under which the v3 nonce exchange remembers a client: its
// certificate's public key as "PUBLIC KEY" PEM, else its `peer_text`.
[[nodiscard]] std::string client_identity_key(const RequestClientInfo& info);

}  // namespace quillvane::http::server
