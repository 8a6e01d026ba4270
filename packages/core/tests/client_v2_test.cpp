// The v2 calls of the HTTP client against a test server on loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <ostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/hash.hpp>
#include <quillvane/crypto/pem.hpp>
#include "http/client/resolver.hpp"
#include <quillvane/http/client/v2.hpp>
#include <quillvane/json/json.hpp>
#include "support/client_support.hpp"
#include "support/client_test_server.hpp"
#include "util/debug_text.hpp"

namespace quillvane::http::client {
namespace {

namespace ct = quillvane::testing::client;

namespace asio = boost::asio;
using model::ProtocolType;
using ct::ClientTestServer;
using ct::Reply;
using ct::SeenRequest;
using ct::kPeerRegisterAnswer;
using ct::own_register;

// The smallest useful offer: one file of 3 bytes without the optional fields. The id "f1" is both
// the map key and a field of the record, and it matches the token in kTokens.
PrepareUploadRequestDtoV2 offer() {
  PrepareUploadRequestDtoV2 request;
  request.info = own_register();
  request.files["f1"] = model::FileDto{"f1", "a.txt", 3, "text/plain", std::nullopt, std::nullopt, std::nullopt};
  return request;
}

class ClientV2 : public ::testing::Test {
 protected:
  // The tests want a client, not a result, so the result is opened here. It uses EXPECT_TRUE
  // because ASSERT_TRUE returns without a value and cannot stand in a function that returns one.
  // By default there is neither a pin nor an overall time-out.
  HttpClient make_client(std::optional<std::string> fingerprint = {}, std::optional<Duration> timeout = {}) {
    auto c = create_client_v2(ct::client_key_pem(), ct::client_cert_pem(), std::move(fingerprint), timeout);
    EXPECT_TRUE(c) << (c ? "" : c.error().alternate_text());
    return *c;
  }
  // Drives one call to its end on rt while the test waits, so the calls of a test do not overlap
  // unless it starts them itself.
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  async::Runtime rt{2};
};

// The server reports the client's certificate as DER, while the identities are PEM. The text must
// hold at least one PEM block.
std::vector<std::uint8_t> der_of(const std::string& pem) { return crypto::first_pem_block(pem)->der; }

TEST_F(ClientV2, RegisterOverHttpsReportsThePeersVerifiedIdentity) {
  ClientTestServer server({}, [](const SeenRequest&) { return Reply{.body = kPeerRegisterAnswer}; });
  auto client = make_client();
  auto outcome = run(send_register(client, ProtocolType::Https, "127.0.0.1", server.port(), own_register()));
  ASSERT_TRUE(outcome) << outcome.error().alternate_text();
  EXPECT_EQ(outcome->response.alias, "Peer");
  // Fingerprint and key come from the certificate seen in the handshake; they are not copied from
  // the answer's record.
  EXPECT_EQ(outcome->fingerprint, ct::server_identity().fingerprint);
  EXPECT_EQ(outcome->public_key, *crypto::public_key_pem_from_cert(der_of(ct::server_identity().cert_pem)));

  ASSERT_TRUE(server.wait_for_requests(1));
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/quillvane/v2/register");
  EXPECT_EQ(seen.headers["content-type"], "application/json");
  // The port belongs in the Host header because it is not the default one of the scheme.
  EXPECT_EQ(seen.headers["host"], fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(seen.body, json::write_record(own_register()));
  EXPECT_EQ(seen.alpn, "http/1.1");
  // The client presents its own certificate in the same handshake, so both sides learn whom they
  // talk to.
  EXPECT_EQ(seen.client_certificate, der_of(ct::client_identity().cert_pem));
  EXPECT_EQ(seen.headers.count("proxy-authorization"), 0u);
}

TEST_F(ClientV2, RegisterOverHttpHasNoPeerIdentity) {
  ClientTestServer server({.tls = false}, [](const SeenRequest&) { return Reply{.body = kPeerRegisterAnswer}; });
  auto outcome = run(send_register(make_client(), ProtocolType::Http, "127.0.0.1", server.port(), own_register()));
  ASSERT_TRUE(outcome) << outcome.error().alternate_text();
  // Without TLS the record's "ABC" is merely what the peer says of itself. It stays in the
  // response, while the verified fields are empty, so a caller can tell the two apart.
  EXPECT_EQ(outcome->response.fingerprint, "ABC");
  EXPECT_EQ(outcome->public_key, std::nullopt);
  EXPECT_EQ(outcome->fingerprint, std::nullopt);
}

TEST_F(ClientV2, RegisterOverIpv6Loopback) {
  ClientTestServer server({.bind_address = "::1"}, [](const SeenRequest&) { return Reply{.body = kPeerRegisterAnswer}; });
  auto outcome = run(send_register(make_client(), ProtocolType::Https, "::1", server.port(), own_register()));
  ASSERT_TRUE(outcome) << outcome.error().alternate_text();
  ASSERT_TRUE(server.wait_for_requests(1));
  // An IPv6 address is put in brackets in the Host header, or its colons could not be told from
  // the one before the port.
  EXPECT_EQ(server.requests().at(0).headers["host"], fmt::format("[::1]:{}", server.port()));
}

TEST_F(ClientV2, ResolverGivesScopedNamesTheirOneAddress) {
  // In this form of name "--" stands for "::" and "s5" for scope id 5, so the result is fe80::1
  // with scope 5. The name is taken apart without a lookup, and the port stays 0 for the caller to
  // fill in.
  auto scoped = run(ScopedHostResolver::resolve("fe80--1s5.scoped.quillvane.internal"));
  ASSERT_TRUE(scoped) << scoped.error().text();
  ASSERT_EQ(scoped->size(), 1u);
  EXPECT_EQ(scoped->at(0).address().to_v6().scope_id(), 5u);
  EXPECT_EQ(scoped->at(0).port(), 0);
  boost::asio::ip::address_v6 bare = scoped->at(0).address().to_v6();
  // The scope is cleared because to_string would otherwise add it to the text after a '%'.
  bare.scope_id(0);
  EXPECT_EQ(bare.to_string(), "fe80::1");
  // The suffix is compared with its case, so this spelling is not a scoped name.
  EXPECT_EQ(parse_scoped_host("fe80--1s5.scoped.quillvane.INTERNAL"), std::nullopt);

  // Other names go to the system resolver (here: the hosts file).
  ClientTestServer server({.tls = false}, [](const SeenRequest&) { return Reply{.body = kPeerRegisterAnswer}; });
  // "localhost" lacks the scoped suffix and must still resolve, which shows that the special case
  // does not swallow ordinary names.
  auto outcome = run(send_register(make_client(), ProtocolType::Http, "localhost", server.port(), own_register()));
  EXPECT_TRUE(outcome) << outcome.error().alternate_text();
}

// One client reaches peers of different fingerprints, each request pinned
// on its own; a connection made under one pin (or none) never carries a
// request pinned to another.
TEST_F(ClientV2, EachRegisterCanPinItsOwnPeer) {
  ClientTestServer server({}, [](const SeenRequest&) { return Reply{.body = kPeerRegisterAnswer}; });
  HttpClient client = make_client();
  const std::string right = ct::server_identity().fingerprint;
  const std::string wrong = ct::client_identity().fingerprint;
  // Leaves an idle connection to this address in the pool, one that was made without a pin.
  auto unpinned = run(send_register(client, ProtocolType::Https, "127.0.0.1", server.port(), own_register()));
  ASSERT_TRUE(unpinned) << unpinned.error().alternate_text();
  EXPECT_EQ(client.idle_connections(), 1u);

  // The idle connection would lead to the same address, but reusing it would skip the pin. The
  // call has to make a new handshake, and that one fails.
  auto refused = run(send_register(client, ProtocolType::Https, "127.0.0.1", server.port(), own_register(), wrong));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_transport_failure(refused.error()));
  EXPECT_NE(refused.error().alternate_text().find("fingerprint mismatch"), std::string::npos)
      << refused.error().alternate_text();

  // Again a handshake of its own. The pool then holds the unpinned connection and this one; the
  // refused attempt left nothing behind.
  auto pinned = run(send_register(client, ProtocolType::Https, "127.0.0.1", server.port(), own_register(), right));
  ASSERT_TRUE(pinned) << pinned.error().alternate_text();
  EXPECT_EQ(pinned->fingerprint, right);
  EXPECT_EQ(server.requests().size(), 2u);  // the refused handshake carried no request
  EXPECT_EQ(client.idle_connections(), 2u);  // one per pin
}

// One reply of the peer and what send_register must make of it. Without an error kind the case
// expects success, and the fields after it are not looked at.
struct AnswerCase {
  const char* name;
  Reply reply;
  // Expected: an error kind, or success with this status.
  std::optional<ClientError::Kind> error;
  std::string error_text;  // display text when an error is expected
  bool transport_failure = false;
  std::string in_chain{};  // a text the error's whole chain holds
};
std::ostream& operator<<(std::ostream& os, const AnswerCase& c) { return os << c.name; }

class RegisterAnswers : public ClientV2, public ::testing::WithParamInterface<AnswerCase> {};

// Runs each case over HTTP and over HTTPS, with a new server and client each time, because the
// result must not depend on the transport under it.
TEST_P(RegisterAnswers, BecomeTheRightResult) {
  const auto& c = GetParam();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ClientTestServer server({.tls = tls}, [&](const SeenRequest&) { return c.reply; });
    auto outcome = run(send_register(make_client(), tls ? ProtocolType::Https : ProtocolType::Http, "127.0.0.1",
                                     server.port(), own_register()));
    if (!c.error) {
      EXPECT_TRUE(outcome) << outcome.error().alternate_text();
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), *c.error) << outcome.error().debug_text();
    // Transport cases leave the text empty, as the full text names a port that changes from run to
    // run; they are checked by kind and by in_chain instead.
    if (!c.error_text.empty()) {
      EXPECT_EQ(outcome.error().text(), c.error_text);
    }
    // Kind Transport also covers answers that arrived but could not be used. This flag is
    // narrower: it is true for "closed_without_answer" and false for a record that is cut short,
    // malformed or too long.
    EXPECT_EQ(is_transport_failure(outcome.error()), c.transport_failure) << outcome.error().debug_text();
    // A case without in_chain passes here, since an empty text is found at position 0.
    EXPECT_NE(outcome.error().alternate_text().find(c.in_chain), std::string::npos) << outcome.error().alternate_text();
  }
}

// Only 200 counts as success, so 201 with a good record is an error. A status error shows the code
// and then the body's "message" if it has one. Otherwise the raw body is shown in quotes, also
// when the key is repeated, because neither value can be preferred. An empty body or an empty
// message becomes None. In the last case the alias alone has the length of the limit, so the whole
// answer goes past it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterAnswers,
    ::testing::Values(
        AnswerCase{"ok", Reply{.body = kPeerRegisterAnswer}, std::nullopt, ""},
        AnswerCase{"created_is_refused", Reply{.status = 201, .body = kPeerRegisterAnswer},
                   ClientError::Kind::StatusCode,
                   std::string("201;Some(") + util::debug_quoted(kPeerRegisterAnswer) + ")"},
        AnswerCase{"not_found_empty", Reply{.status = 404, .body = ""}, ClientError::Kind::StatusCode, "404;None"},
        AnswerCase{"error_body", Reply{.status = 403, .body = R"({"message":"Rejected"})"},
                   ClientError::Kind::StatusCode, "403;Some(\"Rejected\")"},
        AnswerCase{"plain_text_error", Reply{.status = 500, .body = "oops", .content_type = "text/plain"},
                   ClientError::Kind::StatusCode, "500;Some(\"oops\")"},
        AnswerCase{"json_without_message", Reply{.status = 400, .body = R"({"error":"x"})"},
                   ClientError::Kind::StatusCode, "400;Some(\"{\\\"error\\\":\\\"x\\\"}\")"},
        AnswerCase{"repeated_message_key", Reply{.status = 400, .body = R"({"message":"a","message":"b"})"},
                   ClientError::Kind::StatusCode, "400;Some(\"{\\\"message\\\":\\\"a\\\",\\\"message\\\":\\\"b\\\"}\")"},
        AnswerCase{"empty_message", Reply{.status = 409, .body = R"({"message":""})"}, ClientError::Kind::StatusCode,
                   "409;None"},
        AnswerCase{"body_not_a_record", Reply{.body = R"({"alias":1})"}, ClientError::Kind::Transport, "", false},
        AnswerCase{"body_cut_short", Reply{.body = "{\"alias\"", .truncated = true}, ClientError::Kind::Transport,
                   "", false, "error reading a body from connection: partial message"},
        AnswerCase{"closed_without_answer", Reply{.no_answer = true}, ClientError::Kind::Transport, "", true,
                   "connection closed before message completed"},
        // A register record is a few hundred bytes: a longer answer is not read whole.
        AnswerCase{"answer_over_64_KiB",
                   Reply{.body = R"({"alias":")" + std::string(kMaxRegisterAnswer, 'a') +
                                 R"(","version":"2.2","fingerprint":"ABC","download":false})"},
                   ClientError::Kind::Transport, "", false, "body limit exceeded"}),
    [](const auto& info) { return std::string(info.param.name); });

// Either status is set and the call must succeed with it, or error_text says how it must fail.
struct PrepareCase {
  const char* name;
  Reply reply;
  std::optional<std::uint16_t> status;  // success with this status
  std::string error_text;               // else this display text ("" = Transport)
};
std::ostream& operator<<(std::ostream& os, const PrepareCase& c) { return os << c.name; }

class PrepareUploadAnswers : public ClientV2, public ::testing::WithParamInterface<PrepareCase> {};

// Checks one answer to a prepare-upload. Unlike a register, this call reports the status on
// success, because 204 and 200 mean different things to the sender.
TEST_P(PrepareUploadAnswers, BecomeTheRightResult) {
  const auto& c = GetParam();
  ClientTestServer server({}, [&](const SeenRequest&) { return c.reply; });
  auto outcome = run(send_prepare_upload(make_client(), ProtocolType::Https, "127.0.0.1", server.port(), std::nullopt,
                                         offer(), std::nullopt, async::CancelToken()));
  if (c.status) {
    ASSERT_TRUE(outcome) << outcome.error().alternate_text();
    EXPECT_EQ(outcome->status, *c.status);
    // 204 carries no record, so the response is empty; with the other successful codes the session
    // id and the token must have been read.
    if (*c.status == 204) {
      EXPECT_FALSE(outcome->response);
    } else {
      ASSERT_TRUE(outcome->response);
      EXPECT_EQ(outcome->response->session_id, "s1");
      EXPECT_EQ(outcome->response->files.at("f1"), "t1");
    }
    return;
  }
  ASSERT_FALSE(outcome);
  // The answer came but was not a valid record: a Transport error, though not a transport failure,
  // since the peer was reached.
  if (c.error_text.empty()) {
    EXPECT_EQ(outcome.error().kind(), ClientError::Kind::Transport) << outcome.error().debug_text();
    EXPECT_FALSE(is_transport_failure(outcome.error()));
  } else {
    EXPECT_EQ(outcome.error().text(), c.error_text);
  }
}

// Opens session "s1" with token "t1" for file "f1", the single file of offer().
const char* kTokens = R"({"sessionId":"s1","files":{"f1":"t1"}})";

// The 302 case is a success with status 302: the client reads that answer's own body and does not
// go to another address. "bad_tokens" lacks "files", so a record with a missing part is refused,
// not filled with an empty map.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareUploadAnswers,
    ::testing::Values(PrepareCase{"accepted", Reply{.body = kTokens}, 200, ""},
                      PrepareCase{"nothing_chosen", Reply{.status = 204, .body = ""}, 204, ""},
                      PrepareCase{"redirect_not_followed", Reply{.status = 302, .body = kTokens}, 302, ""},
                      PrepareCase{"rejected", Reply{.status = 403, .body = R"({"message":"Rejected"})"}, std::nullopt,
                                  "403;Some(\"Rejected\")"},
                      PrepareCase{"busy", Reply{.status = 409, .body = R"({"message":"Blocked by another session"})"},
                                  std::nullopt, "409;Some(\"Blocked by another session\")"},
                      PrepareCase{"bad_tokens", Reply{.body = R"({"sessionId":"s1"})"}, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends the same offer with and without a pin, and looks at the target and body the server
// received.
TEST_F(ClientV2, PrepareUploadSendsTheOfferAndAFormEncodedPin) {
  ClientTestServer server({}, [](const SeenRequest&) { return Reply{.body = kTokens}; });
  auto client = make_client();
  auto outcome = run(send_prepare_upload(client, ProtocolType::Https, "127.0.0.1", server.port(), std::nullopt,
                                         offer(), std::string("a b&c"), async::CancelToken()));
  ASSERT_TRUE(outcome) << outcome.error().alternate_text();
  outcome = run(send_prepare_upload(client, ProtocolType::Https, "127.0.0.1", server.port(), std::nullopt, offer(),
                                    std::nullopt, async::CancelToken()));
  ASSERT_TRUE(outcome) << outcome.error().alternate_text();
  ASSERT_TRUE(server.wait_for_requests(2));
  auto seen = server.requests();
  // Form encoding writes the space as '+' and the '&' as "%26"; a bare '&' would end the pin at "a
  // b" and start another parameter.
  EXPECT_EQ(seen[0].target, "/api/quillvane/v2/prepare-upload?pin=a+b%26c");
  EXPECT_EQ(seen[0].body, json::write_record(offer()));
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // Without a pin there is no query at all, not an empty "pin=".
  EXPECT_EQ(seen[1].target, "/api/quillvane/v2/prepare-upload");
  // Both went over one kept-alive connection.
  EXPECT_EQ(server.connections_accepted(), 1u);
  EXPECT_EQ(seen[1].connection_index, 0u);
}

// The offer's text is written a file at a time; it must stay the record
// writer's text, byte for byte.
TEST(PrepareUploadText, IsTheRecordWritersText) {
  std::vector<PrepareUploadRequestDtoV2> offers;
  offers.push_back(offer());
  // An offer without files is a case of its own, as a text written file by file must still open
  // and close the empty object.
  PrepareUploadRequestDtoV2 none = offer();
  none.files.clear();
  offers.push_back(none);
  PrepareUploadRequestDtoV2 many = offer();
  // The ids hold a quote, a backslash, a non-ASCII letter and a newline, so escaping is tested in
  // the map keys too. The optional fields depend on i modulo 2, 3 and 5, a pattern that repeats
  // after 30, so 50 files cover all eight combinations of present and absent.
  for (int i = 0; i < 50; ++i) {
    const std::string id = fmt::format("id \"{}\"\\\u00e9\n", i);
    many.files[id] = model::FileDto{id,
                                    fmt::format("f\t{}\u2603.bin", i),
                                    static_cast<std::uint64_t>(i) * 1000003u,
                                    "application/octet-stream",
                                    i % 2 == 0 ? std::optional<std::string>("ab01") : std::nullopt,
                                    i % 3 == 0 ? std::optional<std::string>("pre\"view") : std::nullopt,
                                    i % 5 == 0 ? std::optional<model::FileMetadata>(model::FileMetadata{})
                                               : std::nullopt};
  }
  offers.push_back(many);
  for (const auto& request : offers) {
    // Compares with the general writer, so a change to one of the two that is not made to the
    // other shows up here.
    EXPECT_EQ(prepare_upload_text(request), json::write_record(request)) << request.files.size() << " files";
  }
}

TEST_F(ClientV2, PrepareUploadChecksAnExpectedPublicKey) {
  ClientTestServer server({}, [](const SeenRequest&) { return Reply{.body = kTokens}; });
  // A well-formed key, but of another certificate. The client has no fingerprint pin, so the
  // handshake succeeds and it is the key check that refuses the peer.
  auto other_key = *crypto::public_key_pem_from_cert(der_of(ct::client_identity().cert_pem));
  auto outcome = run(send_prepare_upload(make_client(), ProtocolType::Https, "127.0.0.1", server.port(), other_key,
                                         offer(), std::nullopt, async::CancelToken()));
  ASSERT_FALSE(outcome);
  // Kind Other, not Transport: the peer was reached and is simply not the expected one.
  EXPECT_EQ(outcome.error().kind(), ClientError::Kind::Other);
  EXPECT_EQ(outcome.error().text(), "Public key mismatch");

  auto right_key = *crypto::public_key_pem_from_cert(der_of(ct::server_identity().cert_pem));
  outcome = run(send_prepare_upload(make_client(), ProtocolType::Https, "127.0.0.1", server.port(), right_key, offer(),
                                    std::nullopt, async::CancelToken()));
  EXPECT_TRUE(outcome) << outcome.error().alternate_text();
}

TEST_F(ClientV2, CancelledTokenStopsPrepareUploadBeforeSending) {
  ClientTestServer server({}, [](const SeenRequest&) { return Reply{.body = kTokens}; });
  async::CancelToken cancel;
  // Fired before the call begins, so the token must be looked at before any connection is opened.
  // The count of zero accepted connections below proves that it was.
  cancel.cancel();
  auto outcome = run(send_prepare_upload(make_client(), ProtocolType::Https, "127.0.0.1", server.port(), std::nullopt,
                                         offer(), std::nullopt, cancel));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_EQ(outcome.error().text(), "Upload cancelled");
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(ClientV2, CancelWhileWaitingForTheAnswer) {
  // The peer takes its time (as while its user decides); the sender gives up.
  ClientTestServer server({}, [](const SeenRequest&) { return Reply{.body = kTokens, .delay = std::chrono::milliseconds(1500)}; });
  async::CancelToken cancel;
  // Made first: the test identity is generated on first use, which is no
  // part of the call.
  auto client = make_client();
  auto started = std::chrono::steady_clock::now();
  // Waits until the server has accepted the connection, so the cancel meets a call under way and
  // not one that has yet to start. It needs its own thread because the test's thread is blocked in
  // run().
  std::thread firing([&] {
    while (server.connections_accepted() == 0) std::this_thread::yield();
    cancel.cancel();
  });
  auto outcome = run(send_prepare_upload(client, ProtocolType::Https, "127.0.0.1", server.port(), std::nullopt,
                                         offer(), std::nullopt, cancel));
  // Joined before the first ASSERT, because an early return would destroy a joinable thread and
  // end the process.
  firing.join();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_cancelled());
  // The answer would come after 1500 ms, so an end within 1 s shows that the cancel stopped the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

// Checks the target, the framing and the bytes of a streamed body. Each query value holds a
// character that must be escaped: "s 1" becomes "s+1", "f/1" becomes "f%2F1" and "t&1" becomes
// "t%261".
TEST_F(ClientV2, UploadStreamsTheBodyChunked) {
  ClientTestServer server({}, [](const SeenRequest&) { return Reply{.body = ""}; });
  auto block = ct::noise_block(512 * 1024);
  auto result = run(send_upload(make_client(), ProtocolType::Https, "127.0.0.1", server.port(), std::nullopt, "s 1",
                                "f/1", "t&1", ct::repeated_body(block, 7), async::CancelToken()));
  ASSERT_TRUE(result) << result.error().alternate_text();
  ASSERT_TRUE(server.wait_for_requests(1));
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.target, "/api/quillvane/v2/upload?sessionId=s+1&fileId=f%2F1&token=t%261");
  // send_upload is given no length, so the body goes out chunked and its end is marked by the
  // final empty chunk. body_complete tells that this end arrived.
  EXPECT_TRUE(seen.chunked);
  EXPECT_TRUE(seen.body_complete);
  // 7 x 524288 = 3670016 bytes.
  EXPECT_EQ(seen.body_bytes, 7u * block->size());
  EXPECT_EQ(seen.body_sha256, ct::repeated_sha256(*block, 7));
}

// A body's last chunk goes out with the head and the body's end in one
// write; whatever the chunks, the receiver sees the whole body.
TEST_F(ClientV2, UploadOfChunksMarkedLastArrivesWhole) {
  struct Case {
    std::vector<std::size_t> sizes;  // the last of them marked last
  };
  // The cases are a small single chunk, an empty one, a larger one, two small ones, and a full
  // block followed by 7 bytes. The empty chunk marked last must still end the body properly.
  const std::vector<Case> cases{{{1024}}, {{0}}, {{64 * 1024}}, {{100, 3000}}, {{512 * 1024, 7}}};
  ClientTestServer server({}, [](const SeenRequest&) { return Reply{.body = ""}; });
  auto client = make_client();
  auto block = ct::noise_block(512 * 1024);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto sizes = cases[c].sizes;
    // Shared with the body, which is moved into the call, so that the count can be read
    // afterwards.
    auto given = std::make_shared<std::size_t>(0);
    // Each call hands out the next chunk. For the sizes {100, 3000} the first call gives bytes 0
    // to 99 and the second gives bytes 0 to 2999, marked last. The chunk carries the block along
    // with the span, so the bytes stay alive while they are being written.
    BodyStream body([block, sizes, given]() -> asio::awaitable<BodyStream::Item> {
      const std::size_t i = (*given)++;
      if (i >= sizes.size()) co_return std::nullopt;  // never asked for after the last
      co_return Result<BodyChunk>(
          BodyChunk{block, std::span<const std::uint8_t>(block->data(), sizes[i]), i + 1 == sizes.size()});
    });
    auto result = run(send_upload(client, ProtocolType::Https, "127.0.0.1", server.port(), std::nullopt, "s", "f",
                                  "t", std::move(body), async::CancelToken()));
    ASSERT_TRUE(result) << c << ": " << result.error().alternate_text();
    // The last mark must be enough for the client to stop. One more request for a chunk would make
    // this count too high.
    EXPECT_EQ(*given, sizes.size()) << c;
    // The server is shared by the cases and keeps its list, so case c is the request at index c.
    ASSERT_TRUE(server.wait_for_requests(c + 1)) << c;
    const auto seen = server.requests().at(c);
    std::vector<std::uint8_t> expected;
    // Each chunk starts again at the front of the block, so the expected body is built from
    // prefixes: 100 + 3000 = 3100 bytes in the fourth case.
    for (std::size_t size : sizes) expected.insert(expected.end(), block->begin(), block->begin() + size);
    EXPECT_TRUE(seen.chunked) << c;
    EXPECT_TRUE(seen.body_complete) << c;
    EXPECT_EQ(seen.body_bytes, expected.size()) << c;
    EXPECT_EQ(seen.body_sha256, crypto::sha256_hex(expected)) << c;
  }
  // One kept-alive connection carried them all: each body ended cleanly.
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// An upload has no use for 204, although prepare-upload takes it as a success; here it must be an
// error.
TEST_F(ClientV2, UploadAcceptsOnly200) {
  ClientTestServer server({}, [](const SeenRequest&) { return Reply{.status = 204, .body = ""}; });
  auto block = ct::noise_block(1024);
  auto result = run(send_upload(make_client(), ProtocolType::Https, "127.0.0.1", server.port(), std::nullopt, "s",
                                "f", "t", ct::repeated_body(block, 1), async::CancelToken()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "204;None");
}

// The body has SIZE_MAX blocks and would never end in practice. The call can return only if the
// client watches for an answer while it is still sending, and it must then report that answer and
// not a write error.
TEST_F(ClientV2, UploadSeesAnAnswerSentBeforeTheBodyWasTaken) {
  ClientTestServer server({}, [](const SeenRequest&) {
    return Reply{.status = 403, .body = R"({"message":"Invalid token"})", .read_body_first = false};
  });
  auto block = ct::noise_block(512 * 1024);
  auto result = run(send_upload(make_client(), ProtocolType::Https, "127.0.0.1", server.port(), std::nullopt, "s",
                                "f", "t", ct::repeated_body(block, SIZE_MAX), async::CancelToken()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "403;Some(\"Invalid token\")");
}

// The upload takes over a pooled connection and is stopped in the middle of its body. Such a
// connection cannot carry another request, since the peer still expects the rest of the chunks, so
// it has to be closed and not put back.
TEST_F(ClientV2, UploadCancelledMidBodyDropsTheConnection) {
  ClientTestServer server({}, [](const SeenRequest&) { return Reply{.body = ""}; });
  auto client = make_client();
  // A first call leaves a kept-alive connection in the pool.
  ASSERT_TRUE(run(send_cancel(client, ProtocolType::Https, "127.0.0.1", server.port(), "s")));
  ASSERT_EQ(client.idle_connections(), 1u);

  async::CancelToken cancel;
  auto block = ct::noise_block(512 * 1024);
  // Fire once the peer has taken a few chunks, while the body goes on.
  auto body = ct::repeated_body(block, SIZE_MAX, [&](std::size_t i) {
    // Holds the body at index 8 until the server has taken two blocks, 1 MiB, and then fires.
    // Without the wait, the cancel could come while the data was still in buffers and the lower
    // bound on body_bytes would not hold.
    if (i == 8) {
      while (server.body_bytes_in_flight() < 2 * block->size()) std::this_thread::yield();
      cancel.cancel();
    }
  });
  auto result = run(send_upload(client, ProtocolType::Https, "127.0.0.1", server.port(), std::nullopt, "s", "f", "t",
                                std::move(body), cancel));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(result.error().text(), "Upload cancelled");
  ASSERT_TRUE(server.wait_for_requests(2));
  // Index 1, because the cancel call that filled the pool was the first request.
  auto seen = server.requests().at(1);
  EXPECT_FALSE(seen.body_complete);
  EXPECT_GE(seen.body_bytes, 2 * block->size());
  EXPECT_EQ(seen.connection_index, 0u);  // it used the pooled connection...
  EXPECT_EQ(client.idle_connections(), 0u);  // ...which is gone now

  ASSERT_TRUE(run(send_cancel(client, ProtocolType::Https, "127.0.0.1", server.port(), "s")));
  // The first connection served the first cancel and the broken upload; this call needed a new
  // one.
  EXPECT_EQ(server.connections_accepted(), 2u);
}

// The sender's own source fails part of the way through. Its reason must be found in the error
// chain, so that a user sees the disk and not the network named as the cause.
TEST_F(ClientV2, UploadBodyFailureIsATransportError) {
  ClientTestServer server({}, [](const SeenRequest&) { return Reply{.body = ""}; });
  auto block = ct::noise_block(64 * 1024);
  auto result = run(send_upload(make_client(), ProtocolType::Https, "127.0.0.1", server.port(), std::nullopt, "s",
                                "f", "t", ct::failing_body(block, 3), async::CancelToken()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ClientError::Kind::Transport);
  EXPECT_NE(result.error().alternate_text().find("disk went away"), std::string::npos)
      << result.error().alternate_text();
  ASSERT_TRUE(server.wait_for_requests(1));
  // The body must not be ended as if it were complete, or the receiver would keep a shortened file
  // as a whole one.
  EXPECT_FALSE(server.requests().at(0).body_complete);
}

// A cancel is a notice to the peer, and there is nothing to do about a refusal, so 404 and 500
// count as success too. A peer that cannot be reached is still an error, as
// RefusedConnectionIsATransportFailure shows.
TEST_F(ClientV2, CancelSucceedsWhateverTheAnswer) {
  for (unsigned status : {200u, 404u, 500u}) {
    ClientTestServer server({.tls = false}, [&](const SeenRequest&) { return Reply{.status = status, .body = "x"}; });
    auto result = run(send_cancel(make_client(), ProtocolType::Http, "127.0.0.1", server.port(), "a b"));
    EXPECT_TRUE(result) << status;
    ASSERT_TRUE(server.wait_for_requests(1));
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/quillvane/v2/cancel?sessionId=a+b");
    EXPECT_EQ(seen.body_bytes, 0u);
  }
}

TEST_F(ClientV2, RefusedConnectionIsATransportFailure) {
  std::uint16_t port;
  {
    // Started just to be given a port. Leaving the block closes the server, so the connection to
    // that port is then refused.
    ClientTestServer server({.tls = false}, [](const SeenRequest&) { return Reply{}; });
    port = server.port();
  }
  auto result = run(send_cancel(make_client(), ProtocolType::Http, "127.0.0.1", port, "s"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_transport_failure(result.error())) << result.error().debug_text();
  // The text names the full URL, so a log line shows which call to which peer failed.
  EXPECT_EQ(result.error().text(),
            fmt::format("error sending request for url (http://127.0.0.1:{}/api/quillvane/v2/cancel?sessionId=s)", port));
}

// The text of a failed upload names the request without its token.
TEST_F(ClientV2, AFailedUploadsTextLeavesOutTheToken) {
  std::uint16_t port;
  {
    // As in the test before, a port on which nobody listens any more.
    ClientTestServer server({.tls = false}, [](const SeenRequest&) { return Reply{}; });
    port = server.port();
  }
  auto result = run(send_upload(make_client(), ProtocolType::Http, "127.0.0.1", port, std::nullopt, "sid", "fid",
                                "secret-token", ct::repeated_body(ct::noise_block(16), 1), async::CancelToken()));
  ASSERT_FALSE(result);
  // Session and file ids stay in the text, to tell which upload failed; the token parameter is
  // left out.
  EXPECT_EQ(result.error().text(),
            fmt::format("error sending request for url (http://127.0.0.1:{}/api/quillvane/v2/upload?sessionId=sid&fileId=fid)",
                        port));
  // The chain adds the causes below the first text, so it is searched as well.
  EXPECT_EQ(result.error().alternate_text().find("secret-token"), std::string::npos) << result.error().alternate_text();
}

// A receiver that goes silent ends the upload by itself: one that stops
// reading the body (its socket buffers fill up), and one that takes the whole
// body and never answers. Each is a transport failure of its own kind, within
// its limit and a little more.
TEST_F(ClientV2, AnUploadToASilentReceiverEndsWithinItsLimit) {
  using namespace std::chrono_literals;
  // One way for a receiver to go silent, and the kind and cause that the error must carry.
  struct Case {
    std::string name;
    ClientTestServer::Options server;
    Reply reply;
    std::size_t blocks;  // of 1 MiB in the body
    TransportKind kind;
    std::string cause;
    // What the call may take beyond the limit: a receiver that takes no
    // byte first fills the kernel's buffers, a while on a loaded machine.
    std::chrono::seconds slack;
  };
  constexpr auto kLimit = 1500ms;
  // The first body has 4096 blocks of 1 MiB, 4 GiB in all, which is far more than socket buffers
  // hold, so writing must come to a stop. The second has just 2 MiB and is taken whole. Its answer
  // would come after 1.5 s + 3 s = 4.5 s, which is also the upper bound for the call, so an upload
  // that waited for the answer would fail the test.
  const std::vector<Case> cases{
      {"takes no byte", {.tls = false, .silent = true}, Reply{}, 4096, TransportKind::Stalled,
       "the peer took no data of the request body", 8s},
      {"never answers", {.tls = false}, Reply{.delay = kLimit + 3s}, 2, TransportKind::NoAnswer,
       "no answer after the request was sent", 3s},
  };
  const auto block = ct::noise_block(1024 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientTestServer server(c.server, [&](const SeenRequest&) { return c.reply; });
    const auto started = std::chrono::steady_clock::now();
    auto result = run(send_upload(make_client(), ProtocolType::Http, "127.0.0.1", server.port(), std::nullopt, "sid",
                                  "fid", "token", ct::repeated_body(block, c.blocks), async::CancelToken(),
                                  UploadLimits{.stall = kLimit, .answer = kLimit}));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    const TransportError* transport = result.error().as_transport();
    ASSERT_NE(transport, nullptr) << result.error().debug_text();
    EXPECT_EQ(transport->kind, c.kind);
    EXPECT_TRUE(is_transport_failure(result.error()));
    // Compared in full: the request without its token, followed by the one cause.
    EXPECT_EQ(result.error().alternate_text(),
              fmt::format("error sending request for url (http://127.0.0.1:{}/api/quillvane/v2/upload?sessionId=sid&"
                          "fileId=fid): {}",
                          server.port(), c.cause));
    // Not earlier than the limit, or a receiver that is merely slow would be given up too soon.
    EXPECT_GE(took, kLimit);
    EXPECT_LT(took, kLimit + c.slack);
  }
}

TEST_F(ClientV2, InvalidUrlIsATransportError) {
  // An address with a zone such as "%eth0" does not make a valid URL here. The call must return an
  // error for it and not throw; scoped addresses go through the special host names tested above.
  auto result = run(send_cancel(make_client(), ProtocolType::Http, "fe80::1%eth0", 53317, "s"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ClientError::Kind::Transport) << result.error().debug_text();
}

// The peer answers after 600 ms and the client allows 100 ms. The upper bound of 500 ms lies
// before the answer, so the call was ended by the clock.
TEST_F(ClientV2, OverallTimeOutEndsASlowCall) {
  ClientTestServer server({.tls = false},
                          [](const SeenRequest&) { return Reply{.body = kPeerRegisterAnswer, .delay = std::chrono::milliseconds(600)}; });
  auto client = make_client(std::nullopt, std::chrono::milliseconds(100));
  auto started = std::chrono::steady_clock::now();
  auto outcome = run(send_register(client, ProtocolType::Http, "127.0.0.1", server.port(), own_register()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().as_transport()->kind, TransportKind::Timeout) << outcome.error().debug_text();
  EXPECT_TRUE(is_transport_failure(outcome.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

// A caller that abandons the call through Asio's own cancellation (here: a
// timer wins a race) leaves no connection and no task behind.
TEST_F(ClientV2, CallerCancelledThroughAsio) {
  ClientTestServer server({}, [](const SeenRequest&) {
    return Reply{.body = kPeerRegisterAnswer, .delay = std::chrono::milliseconds(300)};
  });
  auto client = make_client();
  // The lambda captures nothing and takes the client and port by value. Parameters are copied into
  // the coroutine's frame, while captures would stay in the lambda object and could be gone when
  // the coroutine resumes.
  auto race = [](HttpClient client, std::uint16_t port) -> asio::awaitable<std::size_t> {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    // The operator || waits for the first of the two to succeed and cancels the other. The timer,
    // second in the expression, has index 1; it fires after 50 ms while the answer needs 300 ms.
    auto winner = co_await (send_register(client, ProtocolType::Https, "127.0.0.1", port, own_register()) ||
                            timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  EXPECT_EQ(run(race(client, server.port())), 1u);
  // The abandoned request still had an answer to come, so its connection must not go back to the
  // pool, where the next call would read that answer as its own.
  EXPECT_EQ(client.idle_connections(), 0u);
  ASSERT_TRUE(run(send_cancel(client, ProtocolType::Https, "127.0.0.1", server.port(), "s")));
  // The register's connection is gone and the cancel opened the second.
  EXPECT_EQ(server.connections_accepted(), 2u);
}

// The 100 ms delay keeps each connection busy while the other calls start. A connection carries
// one request at a time, so six calls open six, and all six return to the pool when they end.
TEST_F(ClientV2, CallsRunConcurrentlyOnOneClient) {
  ClientTestServer server({}, [](const SeenRequest&) {
    return Reply{.body = kPeerRegisterAnswer, .delay = std::chrono::milliseconds(100)};
  });
  auto client = make_client();
  std::vector<std::future<ClientResult<RegisterOutcome>>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(asio::co_spawn(rt.executor(),
                                   send_register(client, ProtocolType::Https, "127.0.0.1", server.port(), own_register()),
                                   asio::use_future));
  }
  // Waits for every call before the counts are checked, and before client and server go out of
  // scope.
  for (auto& call : calls) {
    auto outcome = call.get();
    EXPECT_TRUE(outcome) << outcome.error().alternate_text();
  }
  // Each ran on a connection of its own while the others were busy.
  EXPECT_EQ(server.connections_accepted(), 6u);
  EXPECT_EQ(client.idle_connections(), 6u);
}

// A connection its peer has closed is dropped as soon as the pool is next
// used, not kept half-closed until its own peer is asked again.
TEST_F(ClientV2, AnIdleConnectionItsPeerClosedIsDroppedAtTheNextCall) {
  auto answer = [](const SeenRequest&) { return Reply{.body = kPeerRegisterAnswer}; };
  ClientTestServer staying({.tls = false, .bind_address = "0.0.0.0"}, answer);
  auto client = make_client();
  {
    // Lives in an inner block, so that this peer goes away while the client and the other server
    // stay.
    ClientTestServer leaving({.tls = false, .bind_address = "0.0.0.0"}, answer);
    ASSERT_TRUE(run(send_register(client, ProtocolType::Http, "127.0.0.2", leaving.port(), own_register())));
    ASSERT_TRUE(run(send_register(client, ProtocolType::Http, "127.0.0.3", staying.port(), own_register())));
    ASSERT_EQ(client.idle_connections(), 2u);
  }  // its connections close
  // The call goes to the staying peer and not to the one that left. The dead connection must be
  // dropped all the same, so the pool has to look over all its entries and not just those of the
  // address asked for.
  ASSERT_TRUE(run(send_register(client, ProtocolType::Http, "127.0.0.3", staying.port(), own_register())));
  EXPECT_EQ(client.idle_connections(), 1u);
  EXPECT_EQ(staying.connections_accepted(), 1u);  // the live one was reused
}

// A client that talks to many peers (discovery's) keeps a bounded number of
// idle connections, however many peers it has reached.
TEST_F(ClientV2, IdleConnectionsAreBoundedOverAllPeers) {
  // One server plays all forty peers: the pool tells them apart by address, though they share a
  // port.
  ClientTestServer server({.tls = false, .bind_address = "0.0.0.0"},
                          [](const SeenRequest&) { return Reply{.body = kPeerRegisterAnswer}; });
  auto client = make_client();
  for (int i = 1; i <= 40; ++i) {  // 127.0.0.1 to 127.0.0.40: forty peers to the pool
    auto outcome = run(send_register(client, ProtocolType::Http, fmt::format("127.0.0.{}", i), server.port(),
                                     own_register()));
    ASSERT_TRUE(outcome) << outcome.error().alternate_text();
  }
  // No address is repeated in the loop, so each call had to open a connection.
  EXPECT_EQ(server.connections_accepted(), 40u);
  // The bound is 32 over all peers together, so 40 - 32 = 8 connections were closed to make room.
  EXPECT_EQ(client.idle_connections(), 32u);
  // The newest are kept: the last peer's connection is reused.
  ASSERT_TRUE(run(send_register(client, ProtocolType::Http, "127.0.0.40", server.port(), own_register())));
  // Still 40: the call was served by a connection that had been kept.
  EXPECT_EQ(server.connections_accepted(), 40u);
}

}  // namespace
}  // namespace quillvane::http::client
