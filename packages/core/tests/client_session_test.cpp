// A whole send, end to end on loopback: register, prepare-upload in each of
// its outcomes, uploads of several files (one of 1 GiB) whose checksums the
// peer verifies, and a cancel in the middle of a body. The peer is a test
// server that speaks the v2 routes with one session at a time.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <quillvane/crypto/hash.hpp>
#include <quillvane/http/client/v2.hpp>
#include <quillvane/json/json.hpp>
#include "support/client_support.hpp"
#include "support/client_test_server.hpp"

namespace quillvane::http::client {
namespace {

namespace ct = quillvane::testing::client;
namespace asio = boost::asio;
using model::ProtocolType;

// Undoes the form encoding of one query part: '+' becomes a space and a percent escape becomes the
// byte it names, so "a+b%26c" gives "a b&c". It must run after the query has been split, since a
// decoded '&' or '=' would otherwise be taken for a separator.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // An escape needs two characters after the '%'. With "%26" at the start of the text, i is 0
      // and 2 is below the size of 3, so it is decoded; a '%' nearer the end is copied as it
      // stands.
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // The loop's own increment passes the '%', and these two pass the hex digits.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits a request target into its path and its decoded query. A target without '?' comes back
// whole with an empty map, because substr up to npos takes everything. If a key is repeated, the
// later value replaces the earlier one.
std::pair<std::string, std::map<std::string, std::string>> split_target(const std::string& target) {
  auto q = target.find('?');
  std::map<std::string, std::string> query;
  if (q != std::string::npos) {
    std::string_view rest(target);
    rest.remove_prefix(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      auto pair = rest.substr(0, amp);
      auto eq = pair.find('=');
      // Without '=' the key is the whole part, as substr(0, npos) gives all of it, and the value
      // is empty.
      query[form_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  return {target.substr(0, q), query};
}

// One session at a time, as the peer's server keeps it.
class SessionPeer {
 public:
  // Chooses the reply from the request's head. Where the decision needs the body, it returns an
  // after_body function instead, which runs once the body is there. The path is compared without
  // its query.
  ct::Reply answer(const ct::SeenRequest& request) {
    auto [path, query] = split_target(request.target);
    // Held just for this choice. prepare() takes the same non-recursive mutex, so it must be run
    // through after_body, when this call has returned, and not be called from here.
    std::lock_guard lock(mutex_);
    if (path == "/api/quillvane/v2/register") return {.body = kRegisterAnswer};
    if (path == "/api/quillvane/v2/cancel") {
      // A cancel for another session leaves the current one open, yet the answer is the same in
      // both cases.
      if (session_ && query["sessionId"] == session_->id) session_.reset();
      return {.body = ""};
    }
    if (path == "/api/quillvane/v2/prepare-upload") return {.after_body = [this](const ct::SeenRequest& r) {
      return prepare(r);
    }};
    if (path == "/api/quillvane/v2/upload") {
      // The order matters: the session is tested before it is dereferenced, and count() comes
      // before operator[], which would add an empty token for an unknown file id. The refusal goes
      // out without reading the body first.
      if (!session_ || query["sessionId"] != session_->id || !session_->tokens.count(query["fileId"]) ||
          session_->tokens[query["fileId"]] != query["token"])
        return {.status = 403, .body = R"({"message":"Invalid token or IP address"})", .read_body_first = false};
      // Copied out under the lock, so that the check after the body needs neither the mutex nor a
      // session that is still open; a cancel may have reset it by then.
      std::string expected = session_->checksums[query["fileId"]];
      return {.after_body = [expected](const ct::SeenRequest& r) {
        if (r.body_sha256 != expected) return ct::Reply{.status = 422, .body = R"({"message":"Checksum mismatch"})"};
        return ct::Reply{.body = ""};
      }};
    }
    return {.status = 404, .body = ""};
  }

 private:
  static constexpr const char* kRegisterAnswer =
      R"({"alias":"Peer","version":"2.2","deviceModel":"CLI","deviceType":"headless","fingerprint":"P","download":false})";

  // Turns an offer into an open session or a refusal. Parsing needs no shared state and happens
  // before the lock. A busy peer answers 409 before it looks at the files, so even an empty offer
  // gets 409 while a session is open.
  ct::Reply prepare(const ct::SeenRequest& request) {
    auto offer = json::parse_record<PrepareUploadRequestDtoV2>(request.body);
    if (!offer) return {.status = 400, .body = R"({"message":"Request body malformed"})"};
    std::lock_guard lock(mutex_);
    if (session_) return {.status = 409, .body = R"({"message":"Blocked by another session"})"};
    if (offer->files.empty()) return {.status = 400, .body = R"({"message":"Request must contain at least one file"})"};
    // The file name selects the outcome a test wants. Both returns come before the session is
    // stored, so a declined or message offer leaves the peer free for the next one.
    for (const auto& [id, file] : offer->files) {
      if (file.file_name == "declined.txt") return {.status = 403, .body = R"({"message":"Rejected"})"};
      if (file.file_name == "message.txt") return {.status = 204, .body = ""};
    }
    // The counter is raised first, so the first accepted offer gets "session-1".
    Session s{fmt::format("session-{}", ++sessions_), {}, {}};
    PrepareUploadResponseDtoV2 answer{s.id, {}};
    for (const auto& [id, file] : offer->files) {
      // One token goes both to the sender's answer and to the peer's own record, which the upload
      // route compares later: file "a" has "token-a" in both.
      s.tokens[id] = answer.files[id] = fmt::format("token-{}", id);
      s.checksums[id] = file.sha256.value_or("");
    }
    // Stored last, when tokens and checksums are complete. The answer holds its own copy of the
    // id, so moving s away does not affect it.
    session_ = std::move(s);
    return {.body = json::write_record(answer)};
  }

  struct Session {
    std::string id;
    std::map<std::string, std::string> tokens, checksums;
  };
  std::mutex mutex_;
  // Empty while the peer is free. Reads and writes happen under mutex_, since the test server
  // calls in from outside the test's own thread of control.
  std::optional<Session> session_;
  int sessions_ = 0;
};

// A body described as one block sent count times, so that 1 GiB needs just 512 KiB of memory.
// sha256 covers the whole repeated body, not the single block.
struct Payload {
  std::string id;
  std::string name;
  std::shared_ptr<const std::vector<std::uint8_t>> block;
  std::size_t count;
  std::string sha256;
};

Payload payload(std::string id, std::string name, std::size_t block_size, std::size_t count, std::uint32_t seed) {
  auto block = ct::noise_block(block_size, seed);
  // Hashed before the return statement moves block into the result.
  auto sha = ct::repeated_sha256(*block, count);
  return {std::move(id), std::move(name), std::move(block), count, std::move(sha)};
}

// Builds the offer for these payloads, with the fingerprint of the certificate the client really
// presents. An empty list is allowed: the register call uses the info part alone, and one test
// sends the empty offer itself.
PrepareUploadRequestDtoV2 offer_of(const std::vector<Payload>& files) {
  PrepareUploadRequestDtoV2 request;
  request.info = RegisterDtoV2{"Sender", "2.2", "CLI", model::DeviceType::Headless, ct::client_identity().fingerprint,
                               53317,    ProtocolType::Https, false};
  // The size is that of the whole body: 524288 bytes times 2048 is 1073741824, or 1 GiB.
  for (const auto& p : files)
    request.files[p.id] = model::FileDto{p.id, p.name, p.block->size() * p.count, "application/octet-stream", p.sha256,
                                         std::nullopt, std::nullopt};
  return request;
}

class ClientSession : public ::testing::Test {
 protected:
  // Blocks the test until the call has ended, so calls made through it follow one another and
  // their arguments outlive them.
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  async::Runtime rt{2};
  SessionPeer peer;
  // The handler reaches peer through this. Members are destroyed in reverse order, so peer must
  // stay declared before server to outlive it.
  ct::ClientTestServer server{{}, [this](const ct::SeenRequest& r) { return peer.answer(r); }};
  // Pinned to the test server's certificate, and without an overall time-out that could cut the 1
  // GiB upload short.
  HttpClient client = *create_client_v2(ct::client_key_pem(), ct::client_cert_pem(),
                                        ct::server_identity().fingerprint, std::nullopt);
  ClientResult<PrepareUploadOutcome> prepare(const std::vector<Payload>& files) {
    return run(send_prepare_upload(client, ProtocolType::Https, "127.0.0.1", server.port(), std::nullopt,
                                   offer_of(files), std::nullopt, async::CancelToken()));
  }
  // before_chunk is handed to the body and gets the index of a chunk, which lets a test act in the
  // middle of a transfer. The cancel token is passed by value; the cancel test relies on its
  // copies sharing one state.
  ClientResult<void> upload(const std::string& session, const Payload& p, const std::string& token,
                            async::CancelToken cancel = {}, std::function<void(std::size_t)> before_chunk = {}) {
    return run(send_upload(client, ProtocolType::Https, "127.0.0.1", server.port(), std::nullopt, session, p.id, token,
                           ct::repeated_body(p.block, p.count, std::move(before_chunk)), std::move(cancel)));
  }
};

TEST_F(ClientSession, SendsSeveralFilesIncludingOneGibibyte) {
  auto registered = run(send_register(client, ProtocolType::Https, "127.0.0.1", server.port(),
                                      offer_of({}).info));
  ASSERT_TRUE(registered) << registered.error().alternate_text();
  EXPECT_EQ(registered->fingerprint, ct::server_identity().fingerprint);

  // Sizes of 1000 bytes, 9 x 512 KiB = 4718592 bytes and 2048 x 512 KiB = 1 GiB cover a body of
  // less than one block and bodies of many.
  std::vector<Payload> files = {payload("a", "small.bin", 1000, 1, 1), payload("b", "medium.bin", 512 * 1024, 9, 2),
                                payload("c", "large.bin", 512 * 1024, 2048, 3)};
  auto prepared = prepare(files);
  ASSERT_TRUE(prepared) << prepared.error().alternate_text();
  ASSERT_EQ(prepared->status, 200);
  ASSERT_TRUE(prepared->response);
  const auto& tokens = *prepared->response;
  EXPECT_EQ(tokens.files.size(), 3u);

  // A second sender meanwhile is turned away.
  auto blocked = prepare({payload("x", "other.bin", 10, 1, 4)});
  ASSERT_FALSE(blocked);
  // The first offer's session is still open, so the peer answers 409 before it looks at this file.
  EXPECT_EQ(blocked.error().text(), "409;Some(\"Blocked by another session\")");

  for (const auto& p : files) {
    auto result = upload(tokens.session_id, p, tokens.files.at(p.id));
    ASSERT_TRUE(result) << p.name << ": " << result.error().alternate_text();
  }
  auto seen = server.requests();
  std::vector<ct::SeenRequest> uploads;
  // The prefix leaves out the register call and both prepare-upload calls, whose path has
  // "prepare-" before "upload".
  for (const auto& r : seen)
    if (r.target.starts_with("/api/quillvane/v2/upload")) uploads.push_back(r);
  ASSERT_EQ(uploads.size(), 3u);
  // The uploads ran one after another, so the server's list has the order of files and the indexes
  // match.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(uploads[i].body_bytes, files[i].block->size() * files[i].count);
    EXPECT_EQ(uploads[i].body_sha256, files[i].sha256);
  }
  EXPECT_EQ(uploads[2].body_bytes, 1ull << 30);
  // One kept-alive connection carried the whole send.
  EXPECT_EQ(server.connections_accepted(), 1u);

  // Sending different bytes than offered: the peer's checksum check fails.
  auto wrong = files[0];
  // The length, id and token stay valid, so the request passes the token check and fails on the
  // digest alone.
  wrong.block = ct::noise_block(1000, 99);
  auto mismatch = upload(tokens.session_id, wrong, tokens.files.at("a"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "422;Some(\"Checksum mismatch\")");

  EXPECT_TRUE(run(send_cancel(client, ProtocolType::Https, "127.0.0.1", server.port(), tokens.session_id)));
}

// None of the three offers opens a session, so one peer can take them in a row without answering
// 409.
TEST_F(ClientSession, PrepareUploadOutcomes) {
  auto declined = prepare({payload("d", "declined.txt", 10, 1, 5)});
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().kind(), ClientError::Kind::StatusCode);
  EXPECT_EQ(declined.error().as_status_code()->status, 403);
  EXPECT_EQ(declined.error().as_status_code()->message, "Rejected");

  auto message = prepare({payload("m", "message.txt", 10, 1, 6)});
  ASSERT_TRUE(message) << message.error().alternate_text();
  // 204 is a success without tokens: there is nothing left to upload, and the response stays
  // empty.
  EXPECT_EQ(message->status, 204);
  EXPECT_FALSE(message->response);

  auto empty = prepare({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "400;Some(\"Request must contain at least one file\")");
}

TEST_F(ClientSession, CancelInTheMiddleOfABody) {
  auto big = payload("c", "large.bin", 512 * 1024, 2048, 3);
  auto prepared = prepare({big});
  ASSERT_TRUE(prepared && prepared->response) << (prepared ? "" : prepared.error().alternate_text());
  async::CancelToken cancel;
  auto result = upload(prepared->response->session_id, big, prepared->response->files.at("c"), cancel,
                       [&](std::size_t i) {
                         // Index 64 of 2048 is about 32 MiB into the body, so nearly all of it is
                         // still unsent when the token fires.
                         if (i == 64) cancel.cancel();
                       });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  // The prepare-upload and the broken upload make two. The client returns without waiting for the
  // server's record of the broken request, so the test has to wait before reading it.
  ASSERT_TRUE(server.wait_for_requests(2));
  auto upload_seen = server.requests().back();
  EXPECT_FALSE(upload_seen.body_complete);
  EXPECT_LT(upload_seen.body_bytes, 1ull << 30);

  // The sender then cancels the session; the connection of the upload was
  // dropped, so a new one carries it.
  EXPECT_TRUE(run(send_cancel(client, ProtocolType::Https, "127.0.0.1", server.port(), prepared->response->session_id)));
  EXPECT_EQ(server.connections_accepted(), 2u);
  // Accepted just because the cancel reset the peer's session; otherwise this offer would get 409.
  auto again = prepare({big});
  EXPECT_TRUE(again) << again.error().alternate_text();
}

}  // namespace
}  // namespace quillvane::http::client
