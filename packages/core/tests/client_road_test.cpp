// The sending road end to end: the core's client against the core's running
// server (HTTPS on loopback, port 0, both device certificates), with an
// application task answering the server's events. Register, every answer of
// prepare-upload, uploads up to 1 GiB checked by SHA-256 on arrival, and
// cancelling in the middle of a body, seen from both ends.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <quillvane/async/runtime.hpp>
#include <quillvane/http/client/v2.hpp>
#include <quillvane/http/server/server.hpp>
#include "support/client_support.hpp"
#include "support/client_test_server.hpp"
#include "support/receive_support.hpp"
#include "support/server_harness.hpp"

namespace quillvane::http::client {
namespace {

namespace asio = boost::asio;
namespace ct = quillvane::testing::client;
namespace hs = quillvane::http::server;
namespace rt = quillvane::receive_testing;
namespace st = quillvane::server_testing;
using model::ProtocolType;
using namespace std::chrono_literals;

// As a factor it gives the byte counts that the tests expect in the server's messages: 64 * kMiB
// is 67108864.
constexpr std::size_t kMiB = 1024 * 1024;

// Without `sha` the file is offered with no checksum, so a test that expects a mismatch has to
// pass one.
model::FileDto file_of(std::string id, std::string name, std::uint64_t size, std::optional<std::string> sha) {
  return model::FileDto{.id = std::move(id),
                        .file_name = std::move(name),
                        .size = size,
                        .file_type = "application/octet-stream",
                        .sha256 = std::move(sha)};
}

// Callers pass the fingerprint of the identity whose certificate the sending client uses, so the
// record and the connection name the same device.
RegisterDtoV2 own_record(const std::string& alias, const std::string& fingerprint) {
  return RegisterDtoV2{.alias = alias,
                       .version = "2.2",
                       .device_model = std::string("CLI"),
                       .device_type = model::DeviceType::Headless,
                       .fingerprint = fingerprint,
                       .port = 53317,
                       .protocol = ProtocolType::Https,
                       .download = false};
}

// `count` copies of `block`; before chunk `gate_at` it waits for `gate` and
// tells `reached` that it got there.
struct GatedBody {
  // One block stands for the whole body: each chunk points into it, so a body of many MiB costs
  // the memory of one block.
  std::shared_ptr<const std::vector<std::uint8_t>> block;
  std::size_t count = 0;
  // The default is a chunk number that `given` does not reach, so such a body runs through without
  // waiting.
  std::size_t gate_at = SIZE_MAX;
  // Cancelling this token opens the gate and the body goes on from there. It does not by itself
  // abort the upload, unless the upload was given the same token.
  async::CancelToken gate;
  // A promise can be fulfilled only once. That holds here because `given` moves past `gate_at`
  // right after the wait and does not come back to it.
  std::shared_ptr<std::promise<void>> reached = std::make_shared<std::promise<void>>();
  std::size_t given = 0;
};

// The pointer is taken by value so that the suspended coroutine keeps the body alive. With count
// 16 and gate_at 4, calls one to four give chunks, the fifth reports and waits, and after the gate
// opens it gives the fifth chunk; the seventeenth call ends the body.
asio::awaitable<BodyStream::Item> next_gated(std::shared_ptr<GatedBody> body) {
  // An empty item ends the body. This is checked before the gate, so a gate_at equal to count
  // would not wait.
  if (body->given == body->count) co_return std::nullopt;
  if (body->given == body->gate_at) {
    // Reported before the wait, so a test that sees it knows that the earlier chunks have been
    // taken and that the body stands still.
    body->reached->set_value();
    co_await body->gate.cancelled();
  }
  ++body->given;
  // The chunk carries the block's owner beside the span, which keeps the bytes valid for as long
  // as the chunk exists.
  co_return Result<BodyChunk>(BodyChunk{body->block, std::span<const std::uint8_t>(*body->block)});
}

// The lambda only forwards to next_gated, so the coroutine holds the state through its own
// parameter and not through the lambda's capture.
BodyStream gated_stream(const std::shared_ptr<GatedBody>& body) {
  return BodyStream([body] { return next_gated(body); });
}

// Gives the status and message in one string, such as 403;Some("Rejected"). Any other kind of
// error gives a text that matches no expected status and shows what it was in the test's output.
std::string status_text(const ClientError& error) {
  const auto* status = error.as_status_code();
  return status ? status->text() : "not a status error: " + error.debug_text();
}

// The server with receiving on, its application, and the sending client,
// each on a runtime of its own.
class ClientRoad : public ::testing::Test {
 protected:
  // The wiring has two ends: the application gets one and the server's settings the other. The
  // application is set up before the server starts, so somebody is there to answer the first
  // event. Limits are read here, so a derived fixture has to change them in its constructor, which
  // runs earlier.
  void SetUp() override {
    auto wiring = rt::receive_wiring(16);
    app_.emplace(server_rt_.executor(), std::move(wiring.app_side), dir_.path());
    auto [stop_tx, stop_rx] = hs::stop_signal();
    // Holding the sender also marks the server as running; stop_server looks at it.
    stop_.emplace(std::move(stop_tx));
    hs::ReceiveSettings settings{.pin = std::nullopt,
                                 .events = std::move(wiring.events),
                                 .verify_checksum = true,
                                 .idle_session_timeout = idle_limit_,
                                 .upload_stall_timeout = stall_limit_};
    // The server start_server makes, with the connections' time limits of the test's.
    auto state = st::test_app_state(std::move(settings));
    // The limiter is replaced before the start because it carries the connection time limits;
    // changing `timeouts_` later has no effect on it.
    state.connection_limiter = hs::ConnectionLimiter::create(hs::ConnectionLimiter::kMaxTotal,
                                                             hs::ConnectionLimiter::kMaxPerAddress, timeouts_);
    // Port 0 lets the system choose a free port, so the number for the clients is known only from
    // the handle.
    auto started = server_rt_.block_on(hs::start_server_with_state(0, st::server_tls(), state, std::move(stop_rx)));
    ASSERT_TRUE(started.has_value()) << started.error().text();
    handle_.emplace(std::move(*started));
    port_ = handle_->port;
  }

  // Runs after tests that stopped the server themselves as well; the second stop returns at once.
  void TearDown() override { stop_server(); }

  // Sends the stop and blocks until the server has ended. It may be called more than once, because
  // the first call empties `stop_` and later ones see that.
  void stop_server() {
    if (!stop_) return;
    (void)stop_->send({});
    stop_.reset();
    server_rt_.block_on(hs::wait_stopped(*handle_));
  }

  // Blocks the test's thread until the call is finished, so calls made this way do not overlap.
  // Tests that must act during a call use the _in_background methods.
  template <class T>
  T run(asio::awaitable<T> task) {
    return client_rt_.block_on(std::move(task));
  }

  // The files are keyed by their id, so of two with the same id only the first would be offered.
  // `info` describes client_; a test that sends from another device has to replace it.
  PrepareUploadRequestDtoV2 offer(const std::vector<model::FileDto>& files) const {
    PrepareUploadRequestDtoV2 request{.info = own_record("Sender", ct::client_identity().fingerprint), .files = {}};
    for (const auto& f : files) request.files.emplace(f.id, f);
    return request;
  }

  // The client is a parameter so that a second device can make an offer too. The default token is
  // a fresh one that nobody cancels.
  ClientResult<PrepareUploadOutcome> prepare(const HttpClient& client, PrepareUploadRequestDtoV2 request,
                                             async::CancelToken cancel = {}) {
    return run(send_prepare_upload(client, ProtocolType::Https, "127.0.0.1", port_, std::nullopt, std::move(request),
                                   std::nullopt, std::move(cancel)));
  }

  // Starts the offer of one small file on the client's runtime and returns at once. The caller
  // needs its thread free while the application holds back the answer, to cancel by one way or the
  // other.
  std::future<ClientResult<PrepareUploadOutcome>> prepare_in_background(async::CancelToken cancel) {
    return asio::co_spawn(client_rt_.executor(),
                          send_prepare_upload(client_, ProtocolType::Https, "127.0.0.1", port_, std::nullopt,
                                              offer({file_of("a", "a.txt", 1, std::nullopt)}), std::nullopt,
                                              std::move(cancel)),
                          asio::use_future);
  }

  ClientResult<void> upload(const std::string& sid, const std::string& fid, const std::string& token, BodyStream body,
                            async::CancelToken cancel = {}) {
    return run(send_upload(client_, ProtocolType::Https, "127.0.0.1", port_, std::nullopt, sid, fid, token,
                           std::move(body), std::move(cancel)));
  }

  // Same request as upload(), but the test's thread goes on, so it can wait for the body's gate,
  // cancel, or open other connections while the body is on its way.
  std::future<ClientResult<void>> upload_in_background(const std::string& sid, const std::string& fid,
                                                       const std::string& token, BodyStream body,
                                                       async::CancelToken cancel) {
    return asio::co_spawn(client_rt_.executor(),
                          send_upload(client_, ProtocolType::Https, "127.0.0.1", port_, std::nullopt, sid, fid, token,
                                      std::move(body), std::move(cancel)),
                          asio::use_future);
  }

  // Works with the id of an offer still waiting for its answer as well as with that of an open
  // session; the tests use both.
  ClientResult<void> cancel_session(const std::string& sid) {
    return run(send_cancel(client_, ProtocolType::Https, "127.0.0.1", port_, sid));
  }

  // Offers `files`, all accepted; the session id and tokens.
  PrepareUploadResponseDtoV2 open_session(const std::vector<model::FileDto>& files) {
    // An ASSERT cannot be used in a method that returns a value. A failure is recorded and an
    // empty response returned, so callers check the id or the number of files before they use a
    // token.
    auto outcome = prepare(client_, offer(files));
    if (!outcome || !outcome->response) {
      ADD_FAILURE() << (outcome ? "no session" : outcome.error().alternate_text());
      return {};
    }
    return *outcome->response;
  }

  // Looks into the server's own state instead of asking over HTTP, so the check itself cannot
  // start or end a session.
  bool session_slot_empty() {
    return handle_->receive_state->with_session([](std::optional<hs::UploadSession>& s) { return !s.has_value(); });
  }

  // How long the server waits on a silent sender.
  std::chrono::milliseconds idle_limit_ = hs::kIdleSessionTimeout;
  // Applies to an upload whose body stops coming, while the limit above is for a session in which
  // no upload is running.
  std::chrono::milliseconds stall_limit_ = hs::kUploadStallTimeout;
  hs::ConnectionTimeouts timeouts_;
  // Declared first: destroyed after the client and after the server.
  async::Runtime client_rt_{2};
  // Members are destroyed in reverse order, so the handle and the application below are gone
  // before the runtime whose executor they use.
  async::Runtime server_rt_{2};
  // Declared before the application, which saves the received files here, so the directory
  // outlasts it.
  rt::TempDir dir_;
  std::optional<rt::ReceiveApp> app_;
  std::optional<hs::StopSender> stop_;
  std::optional<hs::ServerHandle> handle_;
  std::uint16_t port_ = 0;
  // Made with the fixture, before any server runs. It is given the fingerprint of the server's
  // certificate, so it fits the server that SetUp starts with that identity.
  HttpClient client_ = *create_client_v2(ct::client_key_pem(), ct::client_cert_pem(), st::server_identity().fingerprint,
                                         std::nullopt);
};

TEST_F(ClientRoad, RegisterReturnsTheServersDescriptionAndReachesTheApplication) {
  auto outcome = run(send_register(client_, ProtocolType::Https, "127.0.0.1", port_,
                                   own_record("Sender", ct::client_identity().fingerprint)));
  ASSERT_TRUE(outcome) << outcome.error().alternate_text();
  const RegisterResponseDtoV2 expected{.alias = "Test Device",
                                       .version = "2.2",
                                       .device_model = std::string("CLI"),
                                       .device_type = model::DeviceType::Headless,
                                       .fingerprint = st::server_identity().fingerprint,
                                       .download = false};
  EXPECT_EQ(outcome->response, expected);
  EXPECT_EQ(outcome->fingerprint, st::server_identity().fingerprint);
  // The same key as the identity's, in CRLF lines.
  std::string crlf_key;
  // A line "AB\n" becomes "AB\r\n"; all other characters are kept.
  for (char ch : st::server_identity().public_key_pem) crlf_key += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(outcome->public_key, crlf_key);
  // The event reaches the application on another thread, so its line may come after the client has
  // its answer.
  EXPECT_TRUE(app_->wait_for("Register 127.0.0.1 Sender"));
}

struct PrepareCase {
  std::string name;
  // An empty set and no set are different answers: the first accepts no file and gives 204, the
  // second declines the offer and gives 403.
  rt::Selection selection;       // the application's answer
  std::uint16_t status;          // 0: the call fails with `failure`
  std::set<std::string> tokens;  // file ids answered with a token
  std::string failure;
};
// PrintToString finds this operator, so a failure shows the case's name instead of the struct's
// bytes.
std::ostream& operator<<(std::ostream& out, const PrepareCase& c) { return out << c.name; }

// Files a and b are offered each time, and the answer holds the chosen ids that were really
// offered. From {b, ghost} only b is left, so the status is 200 with one token; from {ghost}
// nothing is left, which gives 204 just like an empty choice.
TEST_F(ClientRoad, PrepareUploadGivesTheApplicationsAnswer) {
  const std::vector<PrepareCase> cases{
      {"accept all", std::set<std::string>{"a", "b"}, 200, {"a", "b"}, ""},
      {"accept one and a stranger", std::set<std::string>{"b", "ghost"}, 200, {"b"}, ""},
      {"accept nothing", std::set<std::string>{}, 204, {}, ""},
      {"accept only strangers", std::set<std::string>{"ghost"}, 204, {}, ""},
      {"decline", std::nullopt, 0, {}, "403;Some(\"Rejected\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    app_->set_decision([&](const auto&) { return c.selection; });
    auto outcome = prepare(client_, offer({file_of("a", "a.txt", 1, std::nullopt), file_of("b", "b.txt", 2, std::nullopt)}));
    if (c.status == 0) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(status_text(outcome.error()), c.failure);
      EXPECT_FALSE(is_transport_failure(outcome.error()));
      // A declined offer must leave no session behind, or the next offer would be answered with
      // 409.
      EXPECT_TRUE(session_slot_empty());
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().alternate_text();
    EXPECT_EQ(outcome->status, c.status);
    if (c.status == 204) {
      EXPECT_FALSE(outcome->response.has_value());
      EXPECT_TRUE(session_slot_empty());
      continue;
    }
    ASSERT_TRUE(outcome->response.has_value());
    std::set<std::string> answered;
    // Starting with the session id makes the set count it along with the tokens: two accepted
    // files must give three different strings.
    std::set<std::string> distinct{outcome->response->session_id};
    for (const auto& [id, token] : outcome->response->files) {
      answered.insert(id);
      distinct.insert(token);
    }
    EXPECT_EQ(answered, c.tokens);
    EXPECT_EQ(distinct.size(), c.tokens.size() + 1) << "tokens and session id are all different";
    // The session is active now; its sender ends it.
    const auto sid = outcome->response->session_id;
    ASSERT_TRUE(cancel_session(sid));
    // The last word tells that the sender cancelled; a session that ends because its files are
    // done has "false" there.
    EXPECT_TRUE(app_->wait_for(fmt::format("SessionEnded {} true", sid)));
  }
  // Each case reached the application once, and none of the offers was dropped while it waited for
  // an answer.
  EXPECT_EQ(app_->count_prefix("PrepareUpload "), cases.size());
  EXPECT_EQ(app_->count_prefix("PendingAborted"), 0u);
}

// The first session is left open without any upload while two more offers arrive. Both get 409,
// and the same second device succeeds once the session has been cancelled.
TEST_F(ClientRoad, OneSessionAtATime) {
  const auto session = open_session({file_of("a", "a.txt", 3, std::nullopt)});
  ASSERT_FALSE(session.session_id.empty());
  // A second device, and the same one again, are both turned away.
  const auto& other_id = st::peer_identity();
  auto other = *create_client_v2(other_id.private_key_pem, other_id.cert_pem, st::server_identity().fingerprint,
                                 std::nullopt);
  auto other_offer = offer({file_of("z", "z.txt", 1, std::nullopt)});
  // offer() fills in the first client's record, which would not fit the certificate this client
  // shows.
  other_offer.info = own_record("Other", other_id.fingerprint);
  auto second = prepare(other, std::move(other_offer));
  ASSERT_FALSE(second);
  EXPECT_EQ(status_text(second.error()), "409;Some(\"Blocked by another session\")");
  EXPECT_FALSE(is_transport_failure(second.error()));
  auto again = prepare(client_, offer({file_of("z", "z.txt", 1, std::nullopt)}));
  ASSERT_FALSE(again);
  EXPECT_EQ(status_text(again.error()), "409;Some(\"Blocked by another session\")");
  // Only the first offer was passed on, so the server refused the other two without asking the
  // application.
  EXPECT_EQ(app_->count_prefix("PrepareUpload "), 1u);

  // Once the session is over the other device gets through.
  ASSERT_TRUE(cancel_session(session.session_id));
  EXPECT_TRUE(app_->wait_for(fmt::format("SessionEnded {} true", session.session_id)));
  auto retry_offer = offer({file_of("z", "z.txt", 1, std::nullopt)});
  retry_offer.info = own_record("Other", other_id.fingerprint);
  auto retry = prepare(other, std::move(retry_offer));
  ASSERT_TRUE(retry) << retry.error().alternate_text();
  EXPECT_EQ(retry->status, 200);
}

TEST_F(ClientRoad, AWaitingOfferEndsByTheCancelRoute) {
  // The application reports the offer but holds back its answer, which keeps the client's call
  // open.
  app_->set_hold_prepare(true);
  // This token is not kept, so only the cancel route can end the call.
  auto waiting = prepare_in_background(async::CancelToken());
  auto offered = app_->wait_for_prefix("PrepareUpload ");
  ASSERT_TRUE(offered.has_value());
  // "PrepareUpload " has 14 characters and the session id follows. It is read from the
  // application's line because the client has not been told it yet.
  const auto sid = offered->substr(14);
  ASSERT_TRUE(cancel_session(sid));
  // Waiting with a limit first turns a call that hangs into a failure; get() alone would block
  // without end.
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto refused = waiting.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(status_text(refused.error()), "403;Some(\"Cancelled by sender\")");
  EXPECT_FALSE(is_transport_failure(refused.error()));
  EXPECT_TRUE(app_->wait_for("PendingAborted " + sid));
  EXPECT_TRUE(session_slot_empty());
}

TEST_F(ClientRoad, AWaitingOfferEndsByTheToken) {
  app_->set_hold_prepare(true);
  async::CancelToken cancel;
  // The copy given to the call shares its state with `cancel`, so cancelling here reaches the
  // running request.
  auto abandoned = prepare_in_background(cancel);
  auto offered = app_->wait_for_prefix("PrepareUpload ");
  ASSERT_TRUE(offered.has_value());
  const auto sid = offered->substr(14);
  cancel.cancel();
  ASSERT_EQ(abandoned.wait_for(20s), std::future_status::ready);
  auto cancelled = abandoned.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_EQ(cancelled.error().text(), "Upload cancelled");
  // Giving up is told apart from a broken connection, although the connection is dropped in the
  // process.
  EXPECT_FALSE(is_transport_failure(cancelled.error()));
  // The server notices the dropped connection and forgets the offer.
  EXPECT_TRUE(app_->wait_for("PendingAborted " + sid));
  EXPECT_TRUE(session_slot_empty());
}

TEST_F(ClientRoad, UploadsAreSavedAndCheckedUpToOneGibibyte) {
  const auto small = ct::noise_block(1000, 1);
  // This block and the next have the same length and differ in content, so only the checksum can
  // tell a wrong upload from a right one.
  const auto good = ct::noise_block(3000, 2);
  const auto bad = ct::noise_block(3000, 3);
  const auto big_block = ct::noise_block(kMiB, 4);
  constexpr std::size_t big_blocks = 1024;  // 1 GiB
  // The hash is computed from the one block and a repeat count, so the test does not hold 1 GiB in
  // memory.
  const auto big_sha = ct::repeated_sha256(*big_block, big_blocks);
  const auto session = open_session({
      file_of("s", "small.txt", small->size(), ct::repeated_sha256(*small, 1)),
      file_of("e", "empty.txt", 0, std::nullopt),
      file_of("c", "checked.bin", good->size(), ct::repeated_sha256(*good, 1)),
      file_of("g", "giant.bin", std::uint64_t{big_blocks} * kMiB, big_sha),
  });
  // Stops here when a token is lacking, because at() in the helper below throws for an unknown id.
  ASSERT_EQ(session.files.size(), 4u);
  const auto& sid = session.session_id;
  const auto token = [&](const std::string& id) { return session.files.at(id); };

  ASSERT_TRUE(upload(sid, "s", token("s"), ct::repeated_body(small, 1)));
  // Zero repeats give an empty body, which matches the offered size of 0.
  ASSERT_TRUE(upload(sid, "e", token("e"), ct::repeated_body(small, 0)));
  EXPECT_EQ(rt::read_file(dir_.path() / "small.txt"), std::string(small->begin(), small->end()));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "empty.txt"));
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "empty.txt"), 0u);

  // A finished file, a wrong token and an unknown session are refused.
  struct Refused {
    std::string sid, fid, token;
  };
  // Each entry breaks one thing: s is already finished, c is tried with the token of s, and the
  // third names an unknown session. File c stays open after them, so it can still be sent below.
  for (const auto& r : std::vector<Refused>{{sid, "s", token("s")}, {sid, "c", token("s")}, {"nope", "c", token("c")}}) {
    auto refused = upload(r.sid, r.fid, r.token, ct::repeated_body(small, 1));
    ASSERT_FALSE(refused) << r.fid;
    EXPECT_EQ(status_text(refused.error()), "403;Some(\"Invalid token or IP address\")") << r.fid;
    EXPECT_FALSE(is_transport_failure(refused.error()));
  }

  // Wrong bytes fail the checksum; the same token may try again.
  auto mismatch = upload(sid, "c", token("c"), ct::repeated_body(bad, 1));
  ASSERT_FALSE(mismatch);
  // A mismatch has its own status, and unlike a finished file it does not use up the token.
  EXPECT_EQ(status_text(mismatch.error()), "422;Some(\"Checksum mismatch\")");
  ASSERT_TRUE(upload(sid, "c", token("c"), ct::repeated_body(good, 1)));
  EXPECT_EQ(rt::read_file(dir_.path() / "checked.bin"), std::string(good->begin(), good->end()));

  // 1 GiB streamed into a sink that keeps nothing; the server hashes it.
  app_->set_upload_answer(rt::UploadAnswer::StreamDiscard);
  auto giant = upload(sid, "g", token("g"), ct::repeated_body(big_block, big_blocks));
  ASSERT_TRUE(giant) << giant.error().alternate_text();
  // The giant is the last of the four files, so the session ends by itself and not by a cancel.
  EXPECT_TRUE(app_->wait_for(fmt::format("SessionEnded {} false", sid)));

  // The three refused uploads leave no line at all, while c appears twice: once for the mismatch
  // and once for the good bytes.
  const std::vector<std::string> expected{
      "PrepareUpload " + sid,
      fmt::format("UploadStarted {} s", sid),
      "Done s ok",
      fmt::format("UploadStarted {} e", sid),
      "Done e ok",
      fmt::format("UploadStarted {} c", sid),
      "Done c Checksum mismatch [checksum mismatch]",
      fmt::format("UploadStarted {} c", sid),
      "Done c ok",
      fmt::format("UploadStarted {} g", sid),
      "Done g ok",
      fmt::format("SessionEnded {} false", sid),
  };
  EXPECT_EQ(app_->lines_by_upload(expected.size()), expected);
}

TEST_F(ClientRoad, TheTokenStopsAnUploadMidBody) {
  const auto block = ct::noise_block(kMiB, 5);
  // No checksum is offered, so the failure expected below can only be about the length.
  const auto session = open_session({file_of("f", "f.bin", 64 * kMiB, std::nullopt)});
  ASSERT_EQ(session.files.size(), 1u);
  const auto& sid = session.session_id;
  async::CancelToken cancel;
  // The body stalls after 8 MiB until the call is cancelled.
  auto body = std::make_shared<GatedBody>(GatedBody{.block = block, .count = 64, .gate_at = 8, .gate = cancel});
  // Taken before the upload starts, so the future is at hand whenever the body reaches its gate.
  auto reached = body->reached->get_future();
  auto sending = upload_in_background(sid, "f", session.files.at("f"), gated_stream(body), cancel);
  ASSERT_TRUE(app_->wait_for(fmt::format("UploadStarted {} f", sid)));
  ASSERT_EQ(reached.wait_for(20s), std::future_status::ready);
  // One token serves as gate and as the call's cancel, so the waiting body is released as well and
  // no coroutine stays behind.
  cancel.cancel();
  ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
  auto result = sending.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_FALSE(is_transport_failure(result.error()));

  // The server saw the body end early: the file failed and, being the last
  // one, ended the session.
  auto done = app_->wait_for_prefix("Done f ");
  ASSERT_TRUE(done.has_value());
  // Only the beginning is compared, because how many bytes had arrived when the connection closed
  // differs from run to run. The expected size is 64 * 1048576 = 67108864.
  EXPECT_TRUE(done->starts_with("Done f Expected 67108864 bytes, received ")) << *done;
  EXPECT_TRUE(app_->wait_for(fmt::format("SessionEnded {} false", sid)));
  EXPECT_TRUE(session_slot_empty());
}

TEST_F(ClientRoad, TheSendersCancelEndsTheSessionWhileABodyIsOnItsWay) {
  const auto block = ct::noise_block(kMiB, 6);
  // The second file stays unsent, so the session could not have ended by itself and its token is
  // there for the late upload at the end.
  const auto session = open_session({file_of("f", "f.bin", 16 * kMiB, ct::repeated_sha256(*block, 16)),
                                     file_of("g", "g.bin", 1, std::nullopt)});
  ASSERT_EQ(session.files.size(), 2u);
  const auto& sid = session.session_id;
  // Kept apart from the call's own token, so opening the gate lets the upload continue instead of
  // cancelling it.
  async::CancelToken gate;
  auto body = std::make_shared<GatedBody>(GatedBody{.block = block, .count = 16, .gate_at = 4, .gate = gate});
  auto reached = body->reached->get_future();
  auto sending = upload_in_background(sid, "f", session.files.at("f"), gated_stream(body), async::CancelToken());
  ASSERT_TRUE(app_->wait_for(fmt::format("UploadStarted {} f", sid)));
  ASSERT_EQ(reached.wait_for(20s), std::future_status::ready);

  // Sent while the body stands at its gate with 4 of 16 chunks given, so the session ends in the
  // middle of the file.
  ASSERT_TRUE(cancel_session(sid));
  EXPECT_TRUE(app_->wait_for(fmt::format("SessionEnded {} true", sid)));
  EXPECT_TRUE(session_slot_empty());

  // The upload already under way runs to its end; the session stays gone.
  gate.cancel();
  ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
  auto finished = sending.get();
  EXPECT_TRUE(finished) << finished.error().alternate_text();
  EXPECT_TRUE(app_->wait_for("Done f ok"));
  // The token of g was valid in the session. It is refused now because the session is gone, not
  // because of the token itself.
  auto later = upload(sid, "g", session.files.at("g"), ct::repeated_body(block, 1));
  ASSERT_FALSE(later);
  EXPECT_EQ(status_text(later.error()), "403;Some(\"Invalid token or IP address\")");
  // The end of f after the cancel must not report the session's end a second time.
  EXPECT_EQ(app_->count_prefix("SessionEnded "), 1u);
}

TEST_F(ClientRoad, AnOpenSessionDoesNotHoldTheServersStop) {
  const auto session = open_session({file_of("a", "a.txt", 3, std::nullopt)});
  ASSERT_FALSE(session.session_id.empty());
  // Its watchdog waits 30 s for an upload; the stop does not.
  auto stopped = std::async(std::launch::async, [this] { stop_server(); });
  // If the stop takes longer the test fails here, and the future's destructor still waits for it.
  // TearDown therefore does not run beside a stop in progress.
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

// A sender that goes silent: with short limits the server ends its session
// by itself, the application hears that the files not received failed, and
// the next device is answered.
class SilentSender : public ClientRoad {
 protected:
  // The "2s" in the stall messages expected below comes from this value; change them together.
  static constexpr std::chrono::milliseconds kLimit{2000};
  SilentSender() {
    // Set in the constructor because SetUp copies both limits into the server's settings.
    idle_limit_ = kLimit;
    stall_limit_ = kLimit;
  }

  // Uses another certificate than client_, so to the server it is a different device.
  HttpClient other_ = *create_client_v2(st::peer_identity().private_key_pem, st::peer_identity().cert_pem,
                                        st::server_identity().fingerprint, std::nullopt);
};

struct Silence {
  std::string name;
  // Opens the session's silence; the line of the file's outcome it leaves
  // ("Done f ..."), by its beginning, when it uploaded something.
  std::function<std::optional<std::string>(const PrepareUploadResponseDtoV2&)> go_silent;
};

// Each case opens a session with two files and goes silent in its own way. At least one file is
// left unfinished, so only the time limit can end the session. Afterwards a second device must get
// through a whole transfer.
TEST_F(SilentSender, TheSessionEndsWithinItsLimitAndTheNextDeviceIsAnswered) {
  const auto block = ct::noise_block(kMiB, 9);
  const auto big = file_of("f", "f.bin", 16 * kMiB, ct::repeated_sha256(*block, 16));
  // Small enough to be held whole by the server, not handed to a writer.
  const auto piece = ct::noise_block(1024, 11);
  const auto pending = file_of("g", "g.bin", 4 * 1024, ct::repeated_sha256(*piece, 4));
  // The stalled uploads outlive their case. Their futures are collected here so that the end of
  // the test can wait for them.
  std::vector<std::future<ClientResult<void>>> uploads;
  // One gate for the stopped bodies of all cases. It stays closed until the loop is over, so no
  // body starts moving again while a time limit is being measured.
  async::CancelToken stop_bodies;
  // A body that stops after 4 MiB until `stop_bodies`; the upload's own
  // token is `cancel`.
  auto stopping_upload = [&](const PrepareUploadResponseDtoV2& session, async::CancelToken cancel) {
    auto body = std::make_shared<GatedBody>(GatedBody{.block = block, .count = 16, .gate_at = 4, .gate = stop_bodies});
    auto reached = body->reached->get_future();
    uploads.push_back(
        upload_in_background(session.session_id, "f", session.files.at("f"), gated_stream(body), std::move(cancel)));
    // On return the first 4 MiB have been taken and the body stands still, so the silence can be
    // timed from here.
    EXPECT_EQ(reached.wait_for(20s), std::future_status::ready);
  };
  const std::vector<Silence> cases{
      {"killed mid-file, a file pending",
       [&](const auto& session) -> std::optional<std::string> {
         async::CancelToken kill;
         stopping_upload(session, kill);
         kill.cancel();  // the connection closes as a killed sender's does
         return "Done f Expected 16777216 bytes, received ";
       }},
      {"accepted, no upload", [](const auto&) -> std::optional<std::string> { return std::nullopt; }},
      {"one checksum mismatch, then silence",
       [&](const auto& session) -> std::optional<std::string> {
         // The body has the offered length of 16 MiB but comes from another block, so it arrives
         // whole and fails only on the checksum.
         auto wrong = upload(session.session_id, "f", session.files.at("f"), ct::repeated_body(ct::noise_block(kMiB, 10), 16));
         if (wrong) {
           ADD_FAILURE() << "a wrong checksum was taken";
         } else {
           EXPECT_EQ(status_text(wrong.error()), "422;Some(\"Checksum mismatch\")");
         }
         return "Done f Checksum mismatch [checksum mismatch]";
       }},
      {"the body stops mid-file",
       [&](const auto& session) -> std::optional<std::string> {
         // A fresh token that nobody cancels keeps the connection open, so it is the server's
         // stall limit that has to act.
         stopping_upload(session, async::CancelToken());
         return "Done f No data received for 2s [stalled]";
       }},
      {"a small file's body stops after the piece that came with its head",
       [&](const auto& session) -> std::optional<std::string> {
         // One piece of 1024 bytes out of 4096 is given before the body stops.
         auto body = std::make_shared<GatedBody>(GatedBody{.block = piece, .count = 4, .gate_at = 1, .gate = stop_bodies});
         auto reached = body->reached->get_future();
         uploads.push_back(upload_in_background(session.session_id, "g", session.files.at("g"), gated_stream(body),
                                                async::CancelToken()));
         EXPECT_EQ(reached.wait_for(20s), std::future_status::ready);
         return "Done g No data received for 2s [stalled]";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = open_session({big, pending});
    ASSERT_EQ(session.files.size(), 2u);
    const auto done = c.go_silent(session);
    // Taken once the case has fallen silent, so the time spent sending does not count against the
    // limit.
    const auto silent_since = std::chrono::steady_clock::now();
    if (done) {
      auto line = app_->wait_for_prefix(*done, kLimit + 2s);
      EXPECT_TRUE(line.has_value());
    }
    EXPECT_TRUE(app_->wait_for(fmt::format("SessionEnded {} false timed-out", session.session_id), kLimit + 2s));
    // Covers both waits above. If the session's limit only began after a stalled body had used up
    // its 2 s, the end would come after 4 s at the earliest and fail this check.
    EXPECT_LT(std::chrono::steady_clock::now() - silent_since, kLimit + 2s);
    EXPECT_TRUE(session_slot_empty());

    // Another device's offer is answered, and its file received.
    auto offered = offer({file_of("z", "z.bin", kMiB, ct::repeated_sha256(*block, 1))});
    offered.info = own_record("Other", st::peer_identity().fingerprint);
    // This offer would get 409 if the session that timed out still held the place.
    auto next = prepare(other_, std::move(offered));
    ASSERT_TRUE(next && next->response) << (next ? "no session" : next.error().alternate_text());
    const auto& next_session = *next->response;
    auto sent = run(send_upload(other_, ProtocolType::Https, "127.0.0.1", port_, std::nullopt,
                                next_session.session_id, "z", next_session.files.at("z"),
                                ct::repeated_body(block, 1), async::CancelToken()));
    EXPECT_TRUE(sent) << sent.error().alternate_text();
    EXPECT_TRUE(app_->wait_for(fmt::format("SessionEnded {} false", next_session.session_id)));
  }
  // Opens the gate for all the bodies still waiting. The loop below checks only that the calls
  // end, not with which result, since their sessions are long over.
  stop_bodies.cancel();
  for (auto& sending : uploads) EXPECT_EQ(sending.wait_for(20s), std::future_status::ready);
}

// A body that keeps coming, slower than the limit in all but never still for
// a whole limit, is received.
TEST_F(SilentSender, ASlowBodyThatKeepsMovingIsReceived) {
  // Eight pieces with 0.5 s before each take about 4 s, twice the limit, while no single gap comes
  // near 2 s.
  constexpr std::size_t kPieces = 8;
  const auto piece = ct::noise_block(64 * 1024, 11);
  const auto session = open_session({file_of("s", "s.bin", kPieces * piece->size(), ct::repeated_sha256(*piece, kPieces))});
  ASSERT_EQ(session.files.size(), 1u);
  struct Slow {
    std::shared_ptr<const std::vector<std::uint8_t>> piece;
    std::size_t left;
  };
  auto slow = std::make_shared<Slow>(Slow{piece, kPieces});
  // The captured pointer belongs to the lambda and not to the coroutine's frame, so the lambda has
  // to stay alive while a call is suspended in the pause.
  BodyStream body([slow]() -> asio::awaitable<BodyStream::Item> {
    if (slow->left == 0) co_return std::nullopt;
    --slow->left;
    // The timer runs on the executor of the coroutine that asks for the chunk, so the pause blocks
    // no thread. It also comes before the first piece.
    asio::steady_timer pause(co_await asio::this_coro::executor, kLimit / 4);
    co_await pause.async_wait(asio::use_awaitable);
    co_return Result<BodyChunk>(BodyChunk{slow->piece, std::span<const std::uint8_t>(*slow->piece)});
  });
  auto sent = upload(session.session_id, "s", session.files.at("s"), std::move(body));
  EXPECT_TRUE(sent) << sent.error().alternate_text();
  EXPECT_TRUE(app_->wait_for("Done s ok"));
  EXPECT_TRUE(app_->wait_for(fmt::format("SessionEnded {} false", session.session_id)));
}

// The body of a JSON request has a pace of the connection's; an upload's
// body has only its own stall limit. Here an upload pauses after 4 MiB while
// a register head whose body never comes is closed by its pace (a short
// grace, and so high a rate that 4 MiB buy only 4 ms more), so the upload
// has paused longer than the pace allows: it is still received once it goes
// on.
class PacedBodies : public ClientRoad {
 protected:
  PacedBodies() {
    // Set in the constructor, since SetUp builds the connection limiter from these values.
    timeouts_.body_grace = 300ms;
    timeouts_.body_rate = 1024 * kMiB;
  }
};

// The order carries the test: the upload reaches its gate first, and only then is the paced
// connection opened. When that one has been closed for its pace, the upload has been paused for
// longer still.
TEST_F(PacedBodies, AnUploadThatPausesKeepsOnlyItsStallLimit) {
  const auto block = ct::noise_block(kMiB, 12);
  const auto session = open_session({file_of("f", "f.bin", 16 * kMiB, ct::repeated_sha256(*block, 16))});
  ASSERT_EQ(session.files.size(), 1u);
  async::CancelToken gate;
  auto body = std::make_shared<GatedBody>(GatedBody{.block = block, .count = 16, .gate_at = 4, .gate = gate});
  auto reached = body->reached->get_future();
  auto sending = upload_in_background(session.session_id, "f", session.files.at("f"), gated_stream(body),
                                      async::CancelToken());
  ASSERT_EQ(reached.wait_for(20s), std::future_status::ready);

  // A raw connection is used because it has to send a request that stays incomplete.
  st::TestConnection paced("127.0.0.1", port_, st::ClientTlsOptions{ct::client_cert_pem(), ct::client_key_pem()});
  ASSERT_TRUE(paced.ok()) << paced.error();
  // The head announces 100000 bytes of body and not one follows, so the connection falls behind
  // its pace as soon as the grace is over.
  ASSERT_TRUE(paced.send("POST /api/quillvane/v2/register HTTP/1.1\r\nHost: x\r\n"
                         "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n"));
  EXPECT_TRUE(paced.wait_closed(10s));
  EXPECT_TRUE(paced.pending().empty());

  // Opened only after the paced connection was closed; earlier, the upload's pause might have been
  // shorter than the pace allows.
  gate.cancel();
  ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
  auto sent = sending.get();
  EXPECT_TRUE(sent) << sent.error().alternate_text();
  EXPECT_TRUE(app_->wait_for("Done f ok"));
}

TEST_F(ClientRoad, OnlyAFailedExchangeIsATransportFailure) {
  // `port_` keeps its number after the stop, so the calls below go to a port where the server no
  // longer listens.
  stop_server();
  auto outcome = run(send_register(client_, ProtocolType::Https, "127.0.0.1", port_,
                                   own_record("Sender", ct::client_identity().fingerprint)));
  ASSERT_FALSE(outcome);
  ASSERT_NE(outcome.error().as_transport(), nullptr) << outcome.error().debug_text();
  // The exchange fails while connecting, before any request is sent, so there is no status to
  // report.
  EXPECT_EQ(outcome.error().as_transport()->kind, TransportKind::Connect);
  EXPECT_TRUE(is_transport_failure(outcome.error()));
  // The session id does not matter, because the call does not get as far as a server that could
  // look it up.
  auto cancel = cancel_session("gone");
  ASSERT_FALSE(cancel);
  EXPECT_TRUE(is_transport_failure(cancel.error()));
}

}  // namespace
}  // namespace quillvane::http::client
