// The v3 client generation: construction, the peer identity of an answer,
// and the hashing error texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/pem.hpp>
#include "http/client/v3_cache.hpp"
#include "support/server_harness.hpp"

namespace quillvane::http::client {
namespace {

using server_testing::peer_identity;
using server_testing::server_identity;

// The public key as the certificate check writes it.
std::string public_key_of(const crypto::GeneratedIdentity& identity) {
  // Takes the first CERTIFICATE block out of the PEM text and derives the key from its DER bytes.
  // Neither result is checked before use, so the identity passed in must hold a readable
  // certificate.
  auto block = crypto::first_pem_block(identity.cert_pem, {"CERTIFICATE"});
  return *crypto::public_key_pem_from_cert(block->der);
}

TEST(CreateClientV3, StartsWithTwoEmptyCachesOf200) {
  auto client = create_client_v3(peer_identity().private_key_pem, peer_identity().cert_pem, std::nullopt, std::nullopt);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_NE(client->received_nonces, nullptr);
  ASSERT_NE(client->issued_nonces, nullptr);
  // The caches must be separate objects: with one shared cache, the nonce issued to a peer and the
  // one received from it would overwrite each other under the same key.
  EXPECT_NE(client->received_nonces, client->issued_nonces);
  for (auto* cache : {client->received_nonces.get(), client->issued_nonces.get()}) {
    EXPECT_EQ(cache->entries.size(), 0u);
    // Capacity is the limit on entries, not a count of stored ones, hence 200 beside a size of 0.
    EXPECT_EQ(cache->entries.capacity(), 200u);
  }
}

TEST(CreateClientV3, CertificateWithoutACertificateBlockIsOther) {
  for (bool use_v3 : {true, false}) {
    // The private key stands in the certificate's place. It is well-formed PEM but has no
    // CERTIFICATE block, and both generations must refuse it with the same kind of error.
    auto client =
        create_client(peer_identity().private_key_pem, peer_identity().private_key_pem, use_v3, std::nullopt, std::nullopt);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind(), ClientError::Kind::Other);
  }
  auto direct = create_client_v3(peer_identity().private_key_pem, "", "AB", std::nullopt);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), ClientError::Kind::Other);
}

// The flag must show in two ways that cannot drift apart: is_v3() follows it, and v2() gives a
// null pointer exactly when the client is v3.
TEST(CreateClient, PicksTheGenerationByTheFlag) {
  for (bool use_v3 : {true, false}) {
    auto client = create_client(peer_identity().private_key_pem, peer_identity().cert_pem, use_v3, std::nullopt,
                                std::chrono::seconds(3));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->is_v3(), use_v3);
    EXPECT_EQ(client->v2() != nullptr, !use_v3);
  }
}

TEST(PeerIdentityV3, OverHttpIsTheRemoteAddress) {
  HttpResponse response;
  response.status = 200;
  response.remote_address = "192.168.1.20";
  // The second argument says whether the answer came over https; with false, the identity is the
  // address text unchanged.
  auto identity = peer_identity_v3(response, false, std::nullopt);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, "192.168.1.20");

  response.remote_address.reset();
  auto missing = peer_identity_v3(response, false, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ClientError::Kind::Other);
  EXPECT_EQ(missing.error().text(), "Remote address not found in response");

  // An https answer without TLS information is refused too.
  auto no_tls = peer_identity_v3(response, true, std::nullopt);
  ASSERT_FALSE(no_tls);
  EXPECT_EQ(no_tls.error().kind(), ClientError::Kind::Other);
}

// A real TLS answer from the server: the identity is the server's public key,
// the same text the server would use for this device as its client.
TEST(PeerIdentityV3, OverHttpsIsTheCheckedPublicKey) {
  server_testing::TestServer server(
      server_testing::test_app_state(), server_testing::server_tls());
  ASSERT_TRUE(server.ok());
  // The client is given the server's fingerprint to expect, and presents its own certificate and
  // key.
  auto client = create_client_v3(peer_identity().private_key_pem, peer_identity().cert_pem,
                                 server_identity().fingerprint, std::chrono::seconds(10));
  ASSERT_TRUE(client);
  HttpRequest request{.method = "GET",
                      .url = fmt::format("https://127.0.0.1:{}/i18n.json", server.port()),
                      .headers = {},
                      .body = std::monostate{}};
  // Runs the asynchronous send on the server's runtime and blocks this thread until the answer or
  // an error is there.
  auto response = server.runtime().block_on(client->client.send(std::move(request)));
  ASSERT_TRUE(response) << response.error().text();
  ASSERT_EQ(response->status, 200);

  // With no expected key, the identity is read from the certificate of the TLS connection, so it
  // must equal the key derived here from the server's own PEM.
  auto identity = peer_identity_v3(*response, true, std::nullopt);
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_EQ(*identity, public_key_of(server_identity()));

  auto expected = peer_identity_v3(*response, true, server_identity().public_key_pem);
  ASSERT_TRUE(expected) << expected.error().text();
  EXPECT_EQ(*expected, server_identity().public_key_pem);

  // The connection itself succeeded, yet expecting a different key, here this device's own, must
  // still fail.
  auto mismatch = peer_identity_v3(*response, true, peer_identity().public_key_pem);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), ClientError::Kind::Other);

  // Over plain HTTP the same answer would name the address.
  auto as_http = peer_identity_v3(*response, false, std::nullopt);
  ASSERT_TRUE(as_http);
  EXPECT_EQ(*as_http, "127.0.0.1");
}

TEST(HashError, DisplayTexts) {
  // Only the message given to Error appears after the prefix; the text of the error code is not
  // added.
  EXPECT_EQ(HashError::io(Error("disk gone", std::make_error_code(std::errc::io_error))).text(),
            "Failed to read the file: disk gone");
  EXPECT_EQ(HashError::cancelled().text(), "Hashing has been cancelled");
  EXPECT_TRUE(HashError::cancelled().is_cancelled());
}

}  // namespace
}  // namespace quillvane::http::client
