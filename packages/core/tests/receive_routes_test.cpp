// The receive routes called as functions: prepare-upload, the checks of
// upload, cancel with its two lock sections, register and info.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <quillvane/crypto/pem.hpp>
#include "http/server/router.hpp"
#include "http/server/v2/v2.hpp"
#include <quillvane/json/json.hpp>
#include <quillvane/log/log.hpp>
#include "support/receive_support.hpp"
#include "support/server_harness.hpp"

namespace quillvane::http::server {
namespace {

namespace asio = boost::asio;
namespace rt = quillvane::receive_testing;
namespace st = quillvane::server_testing;
using namespace std::chrono_literals;

// Calls the handlers directly, with requests and client descriptions made by hand, and checks
// three things: the result, the session slot, and the lines a ReceiveApp logs for the events.
// Handlers send events into a channel and wait there for the app, which answers by the policy a
// test has set. call() blocks until the handler is done, while start() gives a future for requests
// that must stay open. Some tests write a session straight into the slot with with_session, to
// begin in a chosen state without an offer.
const IpAddress kSenderIp = util::Ipv4Address{{192, 168, 1, 20}};
const IpAddress kOtherIp = util::Ipv4Address{{192, 168, 1, 21}};

std::vector<std::uint8_t> peer_cert_der() { return crypto::first_pem_block(st::peer_identity().cert_pem)->der; }

// with_cert = false describes a TLS client that showed no certificate. The routes treat it
// differently: prepare-upload lets its claim pass unproven, register does not forward it.
RequestClientInfo tls_client(IpAddress ip = kSenderIp, bool with_cert = true) {
  RequestClientInfo info;
  if (with_cert) info.client_cert = peer_cert_der();
  info.peer_ip = ip;
  info.is_tls = true;
  return info;
}

// Leaves is_tls and client_cert at their defaults, as for plain HTTP. The scope matters for
// link-local IPv6 senders, where it is compared along with the address.
RequestClientInfo plain_client(IpAddress ip = kSenderIp, std::optional<std::uint32_t> scope = std::nullopt) {
  RequestClientInfo info;
  info.peer_ip = ip;
  info.scope_id = scope;
  return info;
}

RegisterDtoV2 sender_info(std::string fingerprint) {
  return RegisterDtoV2{.alias = "Sender",
                       .version = "2.2",
                       .device_model = std::nullopt,
                       .device_type = model::DeviceType::Desktop,
                       .fingerprint = std::move(fingerprint),
                       .port = 53317,
                       .protocol = model::ProtocolType::Https,
                       .download = false};
}

// The default size of 3 fits the body "abc" that the upload tests send.
model::FileDto offered_file(std::string id, std::string name, std::uint64_t size = 3) {
  return model::FileDto{.id = id, .file_name = std::move(name), .size = size, .file_type = "text/plain"};
}

// Claims the fingerprint of the certificate tls_client() presents, so the two agree unless a test
// passes another.
std::string offer_body(std::vector<model::FileDto> files, std::string fingerprint = st::peer_identity().fingerprint) {
  PrepareUploadRequestDtoV2 request{.info = sender_info(std::move(fingerprint)), .files = {}};
  for (auto& f : files) request.files.emplace(f.id, f);
  return json::write_record(request);
}

// Takes request, state and client by value, so they live in the coroutine's frame until the
// handler is done. As references they would dangle, because start() returns while the handler is
// still running.
asio::awaitable<HandlerResult> run_handler(RouteHandler handler, Request request, AppState state,
                                           RequestClientInfo client) {
  co_return co_await handler(request, state, client);
}

// A refusal comes back as an error and a 204 as an ordinary reply; this gives the status for both,
// turning an error into the reply the client would see.
std::uint16_t status_of(const HandlerResult& result) {
  if (result) return result->status;
  return error_reply(result.error()).status;
}

class ReceiveRoutes : public ::testing::Test {
 protected:
  // The parameters are there for derived fixtures, because TEST_F builds its fixture without
  // arguments: one sets a PIN, one turns checksums off, one shrinks the channel to a single event.
  explicit ReceiveRoutes(std::size_t capacity = 16, std::optional<std::string> pin = std::nullopt,
                         bool verify = true, WebShareConfig web = {}) {
    auto wiring = rt::receive_wiring(capacity);
    // The sending end of the channel goes into state_, where the handlers find it; the receiving
    // end goes to app_.
    state_ = st::test_app_state(ReceiveSettings{.pin = std::move(pin), .events = std::move(wiring.events),
                                                .verify_checksum = verify},
                                std::move(web));
    app_.emplace(runtime_.executor(), std::move(wiring.app_side), dir_.path());
  }
  ~ReceiveRoutes() override { app_.reset(); }

  ReceiveState& receive() { return *state_.receive_state; }

  // Sends a POST and blocks until the handler has answered. It cannot be used for an offer the app
  // holds back: the test would wait here and never reach the line that releases the answer. Use
  // start() for that.
  HandlerResult call(RouteHandler handler, std::string target, std::string body, RequestClientInfo client) {
    return runtime_.block_on(run_handler(handler, make_request("POST", std::move(target), {}, body_from_text(body)),
                                         state_, std::move(client)));
  }
  // Runs the handler on runtime_ and returns at once. get() waits for the result, and an exception
  // thrown in the handler would come out there.
  std::future<HandlerResult> start(RouteHandler handler, std::string target, std::string body,
                                   RequestClientInfo client) {
    return asio::co_spawn(runtime_.executor(),
                          run_handler(handler, make_request("POST", std::move(target), {}, body_from_text(body)),
                                      state_, std::move(client)),
                          asio::use_future);
  }

  // Runs an accepted offer of `files` from `client` and returns the answer.
  PrepareUploadResponseDtoV2 accept(std::vector<model::FileDto> files, RequestClientInfo client = tls_client()) {
    auto result = call(&v2::handle_prepare_upload, "/api/quillvane/v2/prepare-upload", offer_body(std::move(files)),
                       std::move(client));
    EXPECT_TRUE(result.has_value()) << result.error().debug();
    auto value = json::parse(result->body.bytes());
    return *json::read_record<PrepareUploadResponseDtoV2>(*value);
  }

  // The application's receiving end goes.
  void close_application() {
    app_.reset();
    // The receiving end may go a little later than reset() returns, so wait until the sender sees
    // the channel closed; a handler called earlier could still get its event in.
    ASSERT_TRUE(st::wait_until([&] { return receive().events.is_closed(); }));
  }

  // Looks through with_session because handlers may be changing the slot on the runtime at the
  // same time.
  bool slot_empty() {
    return receive().with_session([](std::optional<UploadSession>& s) { return !s.has_value(); });
  }

  // First in, last out: members are destroyed in reverse order, so app_ goes before the runtime,
  // the directory and the state.
  async::Runtime runtime_{2};
  rt::TempDir dir_;
  AppState state_;
  std::optional<rt::ReceiveApp> app_;
};

// ---- prepare-upload ----

TEST_F(ReceiveRoutes, AnEmptyOfferIsRefusedAndOpensNothing) {
  auto result = call(&v2::handle_prepare_upload, "/p", offer_body({}), tls_client());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ServerError::bad_request("No files provided"));
  // The refusal must come before the slot is taken and before the application hears of the offer;
  // a session left here would block the next sender with 409.
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(app_->lines().empty());
}

// `claim` turns the certificate's true fingerprint into the one the offer states, and `passes`
// tells whether that offer must get through.
struct FingerprintCase {
  const char* name;
  bool with_cert;
  std::function<std::string(const std::string&)> claim;
  bool passes;
  friend std::ostream& operator<<(std::ostream& os, const FingerprintCase& c) { return os << c.name; }
};

class PrepareFingerprint : public ReceiveRoutes, public ::testing::WithParamInterface<FingerprintCase> {};

TEST_P(PrepareFingerprint, TheCertificateMustProveTheClaim) {
  const auto& c = GetParam();
  auto result = call(&v2::handle_prepare_upload, "/p",
                     offer_body({offered_file("a", "a.txt")}, c.claim(st::peer_identity().fingerprint)),
                     tls_client(kSenderIp, c.with_cert));
  if (c.passes) {
    EXPECT_TRUE(result.has_value()) << result.error().debug();
    auto offer = app_->last_prepare_copy();
    ASSERT_TRUE(offer.has_value());
    // The event carries the fingerprint the certificate proves, in its own letter case even where
    // the claim was in lower case. Without a certificate it carries none, whatever the claim said.
    EXPECT_EQ(offer->fingerprint, c.with_cert ? std::optional(st::peer_identity().fingerprint) : std::nullopt);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ServerError::message(403, "Fingerprint does not match the client certificate"));
    EXPECT_TRUE(slot_empty());
  }
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "Different" replaces the first character with "0", or with "1" if it was "0" already, so the
// claim is wrong whatever the test certificate's fingerprint is.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareFingerprint,
    ::testing::Values(FingerprintCase{"Equal", true, [](const std::string& f) { return f; }, true},
                      FingerprintCase{"OtherLetterCase", true, [](const std::string& f) { return lower(f); }, true},
                      FingerprintCase{"Different", true, [](const std::string& f) { return (f[0] == '0' ? "1" : "0") + f.substr(1); }, false},
                      FingerprintCase{"NoCertificateProvesNothing", false,
                                      [](const std::string&) { return std::string("ANYTHING"); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiveRoutes, AcceptedFilesGetFreshTokensAndNamesInComposedForm) {
  app_->set_decision([](const ServerEvent::PrepareUpload&) { return rt::Selection(std::set<std::string>{"a", "b", "ghost"}); });
  auto answer = accept({offered_file("a", "Cafe\u0301.txt"), offered_file("b", "b.txt"), offered_file("c", "c.txt")});
  ASSERT_EQ(answer.files.size(), 2u);  // "ghost" was never offered, "c" not chosen
  // The form of a version 4 UUID in lower case: the third group begins with 4, the fourth with 8,
  // 9, a or b. Session id and tokens all have it, so they are also compared with each other to
  // show that each was made anew.
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(answer.session_id, v4)) << answer.session_id;
  EXPECT_TRUE(std::regex_match(answer.files.at("a"), v4));
  EXPECT_NE(answer.files.at("a"), answer.files.at("b"));
  EXPECT_NE(answer.files.at("a"), answer.session_id);

  // The offer spells the last letter of the word as e followed by the combining accent U+0301.
  // Both the event and the session must hold it as the single code point U+00E9.
  const std::string composed = "Caf\u00e9.txt";
  EXPECT_EQ(app_->last_prepare_copy()->files->at("a").file_name, composed);
  receive().with_session([&](std::optional<UploadSession>& s) {
    // A failed ASSERT leaves only the lambda, which is enough to keep the lines below from using
    // an empty slot.
    ASSERT_TRUE(s && s->active());
    EXPECT_EQ(s->session_id, answer.session_id);
    EXPECT_EQ(s->active()->files.size(), 2u);
    EXPECT_EQ(s->active()->described("a")->file_name, composed);
    EXPECT_EQ(s->active()->files.at("a").token, answer.files.at("a"));
  });
  EXPECT_TRUE(app_->wait_for("PrepareUpload " + answer.session_id));
}

// The answer is written straight from the session's files: ids that need
// escapes come back as they were offered.
TEST_F(ReceiveRoutes, TheAnswerCarriesIdsThatNeedEscapes) {
  // JSON needs escapes for the quote, the backslash and the control characters; the slash and the
  // é may stand as they are. One id with all of them tries both kinds in the same key.
  const std::string odd = "q\"\\/\n\t\x01é";
  app_->set_decision([&](const ServerEvent::PrepareUpload&) { return rt::Selection(std::set<std::string>{odd, "b"}); });
  auto result = call(&v2::handle_prepare_upload, "/api/quillvane/v2/prepare-upload",
                     offer_body({offered_file(odd, "a.txt"), offered_file("b", "b.txt")}), tls_client());
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(result->status, 200);
  ASSERT_NE(result->header("Content-Type"), nullptr);
  EXPECT_EQ(*result->header("Content-Type"), "application/json");
  auto value = json::parse(result->body.bytes());
  ASSERT_TRUE(value) << value.error().text();
  auto answer = json::read_record<PrepareUploadResponseDtoV2>(*value);
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(answer->files.size(), 2u);
  receive().with_session([&](std::optional<UploadSession>& s) {
    ASSERT_TRUE(s && s->active());
    EXPECT_EQ(answer->session_id, s->session_id);
    // at() throws for a key that differs in a single byte, so finding the id in both maps shows
    // that it came back unchanged.
    EXPECT_EQ(answer->files.at(odd), s->active()->files.at(odd).token);
    EXPECT_EQ(answer->files.at("b"), s->active()->files.at("b").token);
  });
}

// `policy` sets how the app answers the offer. `message` is none where the result is a plain 204
// reply, which holds no error to compare.
struct AnswerCase {
  const char* name;
  std::function<void(rt::ReceiveApp&)> policy;
  std::uint16_t status;
  std::optional<std::string> message;
  bool aborted;  // PendingAborted expected
  friend std::ostream& operator<<(std::ostream& os, const AnswerCase& c) { return os << c.name; }
};

class PrepareAnswer : public ReceiveRoutes, public ::testing::WithParamInterface<AnswerCase> {};

// Whatever the application decides, an offer that opens no transfer must leave the slot free; the
// second offer at the end proves it.
TEST_P(PrepareAnswer, EndsThePendingSession) {
  const auto& c = GetParam();
  c.policy(*app_);
  log::Capture capture;
  auto result = call(&v2::handle_prepare_upload, "/p", offer_body({offered_file("a", "a.txt")}), tls_client());
  EXPECT_EQ(status_of(result), c.status);
  if (c.message) {
    EXPECT_EQ(result.error(), ServerError::message(c.status, *c.message));
  }
  // The results in these cases do not carry the session id, so it is taken from the app's line,
  // after the 14 characters of the prefix.
  auto offered = app_->wait_for_prefix("PrepareUpload ");
  ASSERT_TRUE(offered.has_value());
  const std::string session_id = offered->substr(14);
  if (c.aborted) {
    EXPECT_TRUE(app_->wait_for("PendingAborted " + session_id));
  }
  EXPECT_TRUE(st::wait_until([&] { return slot_empty(); }));
  // The next offer is served.
  app_->set_decision({});
  // With its decision cleared the app accepts offers again, so this one succeeds once the first
  // session is out of the way.
  auto next = call(&v2::handle_prepare_upload, "/p", offer_body({offered_file("a", "a.txt")}), tls_client());
  EXPECT_TRUE(next.has_value());
  if (!c.aborted) {
    EXPECT_EQ(app_->count_prefix("PendingAborted"), 0u);
  }
}

// Files that were not offered are dropped from the choice: "zzz" leaves nothing over and ends in
// 204, just like an empty choice. Only the Selection without a set is a refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareAnswer,
    ::testing::Values(
        AnswerCase{"Declined", [](rt::ReceiveApp& a) { a.set_decision([](auto&) { return rt::Selection(); }); }, 403,
                   "Rejected", false},
        AnswerCase{"NothingChosen",
                   [](rt::ReceiveApp& a) { a.set_decision([](auto&) { return rt::Selection(std::set<std::string>{}); }); },
                   204, std::nullopt, false},
        AnswerCase{"OnlyUnofferedChosen",
                   [](rt::ReceiveApp& a) {
                     a.set_decision([](auto&) { return rt::Selection(std::set<std::string>{"zzz"}); });
                   },
                   204, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer that is dropped is not a decline. The sender gets 500, not 403, and the application is
// told with PendingAborted, which it does not get for offers it answered itself.
TEST_F(ReceiveRoutes, ADroppedAnswerIs500AndAborts) {
  app_->set_hold_prepare(true);
  auto pending = start(&v2::handle_prepare_upload, "/p", offer_body({offered_file("a", "a.txt")}), tls_client());
  auto offered = app_->wait_for_prefix("PrepareUpload ");
  ASSERT_TRUE(offered.has_value());
  ASSERT_TRUE(app_->drop_held());
  auto result = pending.get();
  EXPECT_EQ(result.error(), ServerError::status(500));
  EXPECT_TRUE(app_->wait_for("PendingAborted " + offered->substr(14)));
}

TEST_F(ReceiveRoutes, ASecondOfferWaitsForNoOneAndGets409) {
  app_->set_hold_prepare(true);
  auto first = start(&v2::handle_prepare_upload, "/p", offer_body({offered_file("a", "a.txt")}), tls_client());
  ASSERT_TRUE(app_->wait_for_prefix("PrepareUpload ").has_value());
  for (auto client : {tls_client(), plain_client(kOtherIp)}) {
    // Returns although the first offer is still waiting: a second one is refused, not queued,
    // whether it comes from the same address or another.
    auto second = call(&v2::handle_prepare_upload, "/p", offer_body({offered_file("a", "a.txt")}), client);
    EXPECT_EQ(second.error(), ServerError::message(409, "Blocked by another session"));
  }
  ASSERT_TRUE(app_->answer_held(std::set<std::string>{"a"}));
  EXPECT_TRUE(first.get().has_value());
  // An accepted transfer blocks its own sender too.
  auto third = call(&v2::handle_prepare_upload, "/p", offer_body({offered_file("a", "a.txt")}), tls_client());
  EXPECT_EQ(third.error(), ServerError::message(409, "Blocked by another session"));
  // Four offers were made, and only the first reached the application.
  EXPECT_EQ(app_->count_prefix("PrepareUpload "), 1u);
}

// The slot is not locked while the handler waits for the application, so it can change hands in
// between. An acceptance that then finds another session must give way with 409 and leave that
// session as it is, or it would cut off the other client.
TEST_F(ReceiveRoutes, AnAcceptanceNeverReplacesAnotherClientsSession) {
  app_->set_hold_prepare(true);
  auto first = start(&v2::handle_prepare_upload, "/p", offer_body({offered_file("a", "a.txt")}), tls_client());
  auto offered = app_->wait_for_prefix("PrepareUpload ");
  ASSERT_TRUE(offered.has_value());
  const std::string first_id = offered->substr(14);
  // Cleared by the application, then another client's session opened.
  receive().with_session([&](std::optional<UploadSession>& s) {
    s = UploadSession{"theirs", PeerAddress{kOtherIp, std::nullopt}, UploadSession::Pending{}};
  });
  ASSERT_TRUE(app_->answer_held(std::set<std::string>{"a"}));
  EXPECT_EQ(first.get().error(), ServerError::message(409, "Blocked by another session"));
  EXPECT_TRUE(app_->wait_for("PendingAborted " + first_id));
  receive().with_session([&](std::optional<UploadSession>& s) {
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->session_id, "theirs");
  });
}

// The counterpart of the test above: a slot that was merely emptied is no conflict, so the late
// acceptance still opens its session.
TEST_F(ReceiveRoutes, AnEmptiedSlotStillTakesTheAcceptance) {
  app_->set_hold_prepare(true);
  auto first = start(&v2::handle_prepare_upload, "/p", offer_body({offered_file("a", "a.txt")}), tls_client());
  ASSERT_TRUE(app_->wait_for_prefix("PrepareUpload ").has_value());
  receive().with_session([&](std::optional<UploadSession>& s) { s.reset(); });
  ASSERT_TRUE(app_->answer_held(std::set<std::string>{"a"}));
  EXPECT_TRUE(first.get().has_value());
  EXPECT_FALSE(slot_empty());
}

TEST_F(ReceiveRoutes, AClosedEventChannelIs500) {
  close_application();
  auto result = call(&v2::handle_prepare_upload, "/p", offer_body({offered_file("a", "a.txt")}), tls_client());
  EXPECT_EQ(result.error(), ServerError::status(500));
  // Nobody can answer an offer whose event cannot be delivered, so its session must not stay; it
  // would refuse later offers with 409.
  EXPECT_TRUE(st::wait_until([&] { return slot_empty(); }));
}

class PinnedRoutes : public ReceiveRoutes {
 protected:
  PinnedRoutes() : ReceiveRoutes(16, "1234") {}
};

TEST_F(PinnedRoutes, ThePinIsCheckedBeforeTheBodyIsRead) {
  // A body that cannot be read: a PIN failure must come first.
  auto unreadable = [] {
    // No data, then a reset connection: a handler that read this body first would report that
    // error and not the PIN answers listed below.
    return body_from_chunks({}, boost::system::error_code(asio::error::connection_reset));
  };
  struct Step {
    std::string target;
    ServerError error;
  };
  const std::vector<Step> steps{
      {"/p", ServerError::message(401, "PIN required")},
      {"/p?pin=1", ServerError::message(401, "Invalid PIN")},
      {"/p?pin=2", ServerError::message(401, "Invalid PIN")},
      {"/p?pin=3", ServerError::message(401, "Invalid PIN")},
      {"/p?pin=1234", ServerError::message(429, "Too many requests")},
  };
  for (const auto& step : steps) {
    // call() takes its body as text, so the request with the broken body is made here by hand.
    auto result = runtime_.block_on(run_handler(&v2::handle_prepare_upload, make_request("POST", step.target, {}, unreadable()),
                                                state_, tls_client()));
    EXPECT_EQ(result.error(), step.error) << step.target;
  }
  // Another address is not locked out; with the right PIN it reaches the body.
  auto other = call(&v2::handle_prepare_upload, "/p?pin=1234", offer_body({offered_file("a", "a.txt")}),
                    plain_client(kOtherIp));
  EXPECT_TRUE(other.has_value());
  EXPECT_EQ(app_->count_prefix("PrepareUpload "), 1u);
}

// ---- upload: the checks, in their order ----

struct UploadCheckCase {
  const char* name;
  std::string query;  // after "?"
  RequestClientInfo client;
  // Runs inside with_session before the request and puts the slot into the state the case needs.
  std::function<void(std::optional<UploadSession>&)> arrange;
  // 200 means the upload must go through and be saved; any other status is checked together with
  // `message`.
  std::uint16_t status;
  const char* message;
  friend std::ostream& operator<<(std::ostream& os, const UploadCheckCase& c) { return os << c.name; }
};

// A link-local address is unique only on its own link, so the same address with another scope is
// another sender.
const PeerAddress kScoped{util::Ipv6Address{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 3};

// A session "sid" with two files: f with the token "tok" and g with "tok2". `status` applies to f
// alone; g stays Waiting, so the session still has an open file when f is done or has failed.
UploadSession active_session(FileStatus status = FileStatus::Waiting, PeerAddress sender = {kSenderIp, std::nullopt},
                             FileMap offered = {{"f", offered_file("f", "f.txt", 3)}, {"g", offered_file("g", "g.txt")}}) {
  UploadFile file{.token = "tok", .status = status, .attempts = 0};
  UploadFile other{.token = "tok2", .status = FileStatus::Waiting, .attempts = 0};
  return UploadSession{"sid", sender,
                       UploadSession::Active{{{"f", file}, {"g", other}}, std::make_shared<const FileMap>(std::move(offered))}};
}

class UploadChecks : public ReceiveRoutes, public ::testing::WithParamInterface<UploadCheckCase> {};

TEST_P(UploadChecks, RefuseInTheirOrder) {
  const auto& c = GetParam();
  receive().with_session([&](std::optional<UploadSession>& s) { c.arrange(s); });
  auto result = call(&v2::handle_upload, "/u?" + c.query, "abc", c.client);
  if (c.status == 200) {
    EXPECT_TRUE(result.has_value()) << result.error().debug();
    EXPECT_EQ(rt::read_file(dir_.path() / "f.txt"), "abc");
    EXPECT_TRUE(app_->wait_for("Done f ok"));
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ServerError::message(c.status, c.message));
    // A refused upload must be turned away before the application hears of it.
    EXPECT_EQ(app_->count_prefix("UploadStarted"), 0u);
  }
}

// Fits the session from active_session(). The refused cases change the query, the client or the
// session, as their names say.
const std::string kGood = "sessionId=sid&fileId=f&token=tok";
// Returns a function, so each case puts a fresh session into the slot when its test runs.
// Capturing by copy is needed: the parameters are long gone by then.
auto put_active(FileStatus status = FileStatus::Waiting, PeerAddress sender = {kSenderIp, std::nullopt}) {
  return [=](std::optional<UploadSession>& s) { s = active_session(status, sender); };
}

// MissingTokenEvenWithoutSession gets 400 with an empty slot, so the parameters are checked before
// the session. The other refusals share one 403 text. "SID" against "sid" shows that the letter
// case of a session id counts, and "tok2" is a valid token, but for g.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadChecks,
    ::testing::Values(
        UploadCheckCase{"MissingTokenEvenWithoutSession", "sessionId=sid&fileId=f", plain_client(),
                        [](auto& s) { s.reset(); }, 400, "Missing parameters"},
        UploadCheckCase{"NoSession", kGood, plain_client(), [](auto& s) { s.reset(); }, 403,
                        "Invalid token or IP address"},
        UploadCheckCase{"PendingSession", kGood, plain_client(),
                        [](auto& s) { s = UploadSession{"sid", {kSenderIp, std::nullopt}, UploadSession::Pending{}}; },
                        403, "Invalid token or IP address"},
        UploadCheckCase{"OtherSessionId", "sessionId=SID&fileId=f&token=tok", plain_client(), put_active(), 403,
                        "Invalid token or IP address"},
        UploadCheckCase{"OtherAddress", kGood, plain_client(kOtherIp), put_active(), 403,
                        "Invalid token or IP address"},
        UploadCheckCase{"SameAddressOtherScope", kGood, plain_client(kScoped.ip, 4),
                        put_active(FileStatus::Waiting, kScoped), 403, "Invalid token or IP address"},
        UploadCheckCase{"UnknownFile", "sessionId=sid&fileId=x&token=tok", plain_client(), put_active(), 403,
                        "Invalid token or IP address"},
        UploadCheckCase{"TokenOfAnotherFile", "sessionId=sid&fileId=f&token=tok2", plain_client(), put_active(), 403,
                        "Invalid token or IP address"},
        UploadCheckCase{"AlreadyUploading", kGood, plain_client(), put_active(FileStatus::Uploading), 403,
                        "Invalid token or IP address"},
        UploadCheckCase{"AlreadyFinished", kGood, plain_client(), put_active(FileStatus::Finished), 403,
                        "Invalid token or IP address"},
        UploadCheckCase{"Accepted", kGood, plain_client(), put_active(), 200, ""},
        UploadCheckCase{"AcceptedWithScope", kGood, plain_client(kScoped.ip, 3),
                        put_active(FileStatus::Waiting, kScoped), 200, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct UploadFailureCase {
  const char* name;
  rt::UploadAnswer answer;
  friend std::ostream& operator<<(std::ostream& os, const UploadFailureCase& c) { return os << c.name; }
};

class UploadFailure : public ReceiveRoutes, public ::testing::WithParamInterface<UploadFailureCase> {};

// The application can fail an upload in two ways: it leaves the request without an answer, or it
// stops taking the data. The sender gets 500 in both, and f must end as Failed, not stay
// Uploading.
TEST_P(UploadFailure, Is500AndFailsTheFile) {
  app_->set_upload_answer(GetParam().answer);
  receive().with_session([&](std::optional<UploadSession>& s) { s = active_session(); });
  // With a body that fits the channel, the handler could hand over everything before the receiver
  // goes and never notice the loss.
  std::vector<Bytes> chunks(64, Bytes(1000, 'x'));  // more than the stream's channel holds
  auto result = runtime_.block_on(run_handler(
      &v2::handle_upload, make_request("POST", "/u?" + kGood, {}, body_from_chunks(std::move(chunks))), state_,
      plain_client()));
  EXPECT_EQ(result.error(), ServerError::status(500));
  receive().with_session([&](std::optional<UploadSession>& s) {
    // The session survives the failure of f because g is still waiting.
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->active()->files.at("f").status, FileStatus::Failed);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadFailure,
                         ::testing::Values(UploadFailureCase{"AnswerDropped", rt::UploadAnswer::DropReply},
                                           UploadFailureCase{"StreamReceiverGone",
                                                             rt::UploadAnswer::StreamDropAfterFirst}),
                         [](const auto& info) { return std::string(info.param.name); });

class UnverifiedRoutes : public ReceiveRoutes {
 protected:
  UnverifiedRoutes() : ReceiveRoutes(16, std::nullopt, false) {}
};

TEST_F(UnverifiedRoutes, AWrongChecksumPassesWhenChecksumsAreOff) {
  receive().with_session([&](std::optional<UploadSession>& s) {
    auto f = offered_file("f", "f.txt", 3);
    // Not the checksum of "abc". With verification on this upload would be refused as a mismatch,
    // so its success shows that the setting reaches the handler.
    f.sha256 = std::string(64, '0');
    s = active_session(FileStatus::Waiting, {kSenderIp, std::nullopt}, {{"f", f}, {"g", offered_file("g", "g.txt")}});
  });
  auto result = call(&v2::handle_upload, "/u?" + kGood, "abc", plain_client());
  EXPECT_TRUE(result.has_value());
}

// ---- cancel ----

TEST_F(ReceiveRoutes, CancelOfAPendingSessionEndsItsWaitingOffer) {
  app_->set_hold_prepare(true);
  auto offer = start(&v2::handle_prepare_upload, "/p", offer_body({offered_file("a", "a.txt")}), tls_client());
  auto offered = app_->wait_for_prefix("PrepareUpload ");
  ASSERT_TRUE(offered.has_value());
  const std::string id = offered->substr(14);

  log::Capture capture;
  // Another address, and the sender naming another id, cancel nothing.
  EXPECT_EQ(call(&v2::handle_cancel, "/c", "", plain_client(kOtherIp))->status, 200);
  EXPECT_EQ(call(&v2::handle_cancel, "/c?sessionId=" + id, "", plain_client(kOtherIp))->status, 200);
  EXPECT_EQ(call(&v2::handle_cancel, "/c?sessionId=wrong", "", tls_client())->status, 200);
  // The two cancels that named an id reached the application with the caller's address, although
  // they left the waiting offer alone.
  EXPECT_TRUE(app_->wait_for("RemoteCancel wrong 192.168.1.20"));
  EXPECT_TRUE(app_->wait_for("RemoteCancel " + id + " 192.168.1.21"));
  // Counted before and after the sender's own cancel: 0 here and 1 below, so the line belongs to
  // that cancel and to none of the three above.
  EXPECT_EQ(capture.count("Pending upload session cancelled by sender: " + id), 0u);

  // The address alone is enough for a waiting offer: its sender gets the session id only with the
  // answer.
  auto cancelled = call(&v2::handle_cancel, "/c", "", tls_client());
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->status, 200);
  EXPECT_TRUE(cancelled->body.bytes().empty());
  EXPECT_EQ(capture.count("Pending upload session cancelled by sender: " + id), 1u);
  // The app still holds its answer, so it is the cancel that lets the waiting handler finish.
  EXPECT_EQ(offer.get().error(), ServerError::message(403, "Cancelled by sender"));
  EXPECT_TRUE(app_->wait_for("PendingAborted " + id));
  EXPECT_TRUE(st::wait_until([&] { return slot_empty(); }));
}

// Ending an active session takes both the sender's address and the session id. Another address
// with the right id only causes a RemoteCancel event, and the sender without an id changes
// nothing, though that would have ended a waiting offer.
TEST_F(ReceiveRoutes, CancelOfTheActiveSessionOnlyByItsSender) {
  auto answer = accept({offered_file("a", "a.txt")}, plain_client());
  log::Capture capture;
  EXPECT_EQ(call(&v2::handle_cancel, "/c?sessionId=" + answer.session_id, "", plain_client(kOtherIp))->status, 200);
  EXPECT_TRUE(app_->wait_for("RemoteCancel " + answer.session_id + " 192.168.1.21"));
  EXPECT_FALSE(slot_empty());
  EXPECT_EQ(call(&v2::handle_cancel, "/c", "", plain_client())->status, 200);  // no id: an active session stays
  EXPECT_FALSE(slot_empty());

  EXPECT_EQ(call(&v2::handle_cancel, "/c?sessionId=" + answer.session_id, "", plain_client())->status, 200);
  // Checked without waiting: the slot is already free when the cancel is answered.
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(app_->wait_for("SessionEnded " + answer.session_id + " true"));
  EXPECT_EQ(capture.count("Upload session cancelled by sender: " + answer.session_id), 1u);
  auto late = call(&v2::handle_upload,
                   "/u?sessionId=" + answer.session_id + "&fileId=a&token=" + answer.files.at("a"), "abc",
                   plain_client());
  // With the session gone, its right id and token get the same answer as a wrong token.
  EXPECT_EQ(late.error(), v2::invalid_token_reply());
}

class TinyChannelRoutes : public ReceiveRoutes {
 protected:
  TinyChannelRoutes() : ReceiveRoutes(1) {}
};

// Two ways to meet a full channel: register drops its event, logs that and answers at once, while
// cancel holds back its answer until the event has found room. The app is paused so that nothing
// is taken out in the meantime.
TEST_F(TinyChannelRoutes, CancelWaitsForRoomWhileRegisterIsDropped) {
  app_->set_paused(true);
  log::Capture capture;
  const std::string reg = json::write_record(sender_info("X"));
  EXPECT_EQ(call(&v2::handle_register, "/r", reg, plain_client())->status, 200);  // fills the channel
  EXPECT_EQ(call(&v2::handle_register, "/r", reg, plain_client())->status, 200);  // dropped
  EXPECT_EQ(capture.count("Dropped a register event: no available capacity"), 1u);

  auto cancel = start(&v2::handle_cancel, "/c?sessionId=nobody", "", plain_client());
  EXPECT_EQ(cancel.wait_for(50ms), std::future_status::timeout);  // waits for room
  app_->set_paused(false);
  // Ten seconds is only the limit for a slow machine; the wait ends as soon as the cancel is
  // answered.
  ASSERT_EQ(cancel.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cancel.get()->status, 200);
  EXPECT_TRUE(app_->wait_for("RemoteCancel nobody 192.168.1.20"));
  // Two registers were answered with 200, but only the one that found room arrived.
  EXPECT_EQ(app_->count_prefix("Register "), 1u);
}

// ---- register and info ----

struct RegisterCase {
  const char* name;
  RequestClientInfo client;
  // Called when the test runs, not when the list of cases is built.
  std::function<std::string()> claim;
  bool forwarded;
  friend std::ostream& operator<<(std::ostream& os, const RegisterCase& c) { return os << c.name; }
};

class Register : public ReceiveRoutes, public ::testing::WithParamInterface<RegisterCase> {};

// The caller gets the same 200 and the same description in every case. Whether its claim was
// believed shows only in the event that reaches the application, or in the warning in the log.
TEST_P(Register, AnswersTheDescriptionAndForwardsOnlyProvenClaims) {
  const auto& c = GetParam();
  log::Capture capture;
  auto result = call(&v2::handle_register, "/r", json::write_record(sender_info(c.claim())), c.client);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 200);
  auto answer = json::read_record<RegisterResponseDtoV2>(*json::parse(result->body.bytes()));
  ASSERT_TRUE(answer.has_value());
  // The answer describes the server, so it carries the server's fingerprint and not the one
  // claimed in the request.
  EXPECT_EQ(answer->fingerprint, st::server_identity().fingerprint);
  EXPECT_EQ(answer->version, "2.2");
  const std::string warning = "Ignoring register from " + peer_text(c.client.peer()) +
                              ": claimed fingerprint is not proven by a client certificate";
  if (c.forwarded) {
    EXPECT_TRUE(app_->wait_for("Register " + peer_text(c.client.peer()) + " Sender"));
    EXPECT_EQ(capture.count(warning), 0u);
  } else {
    EXPECT_EQ(capture.count(warning), 1u);
    // Nothing reaches the application: a cancel's event arrives first.
    (void)call(&v2::handle_cancel, "/c?sessionId=marker", "", plain_client());
    // Events pass through one channel in order, so a forwarded register would be in the list
    // before this marker.
    ASSERT_TRUE(app_->wait_for("RemoteCancel marker 192.168.1.20"));
    EXPECT_EQ(app_->count_prefix("Register "), 0u);
  }
}

// TlsWithoutCertificate claims the true fingerprint and is still not forwarded, because nothing
// proves it. Over plain HTTP no certificate can be asked for, so any claim passes.
// CertificateMatches uses lower case to show that letter case does not count here either.
INSTANTIATE_TEST_SUITE_P(
    Cases, Register,
    ::testing::Values(
        RegisterCase{"CertificateMatches", tls_client(), [] { return lower(st::peer_identity().fingerprint); }, true},
        RegisterCase{"CertificateDiffers", tls_client(), [] { return std::string(64, 'A'); }, false},
        RegisterCase{"TlsWithoutCertificate", tls_client(kSenderIp, false),
                     [] { return st::peer_identity().fingerprint; }, false},
        RegisterCase{"PlainHttpAnyClaim", plain_client(kOtherIp), [] { return std::string("whatever"); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Register does not depend on the application: where prepare-upload answers 500 on a closed
// channel, this route logs the lost event and still describes the server.
TEST_F(ReceiveRoutes, RegisterToAClosedChannelIsAnsweredAndLogged) {
  close_application();
  log::Capture capture;
  EXPECT_EQ(call(&v2::handle_register, "/r", json::write_record(sender_info("X")), plain_client())->status, 200);
  EXPECT_EQ(capture.count("Dropped a register event: channel closed"), 1u);
  // "{}" is well-formed JSON but lacks the fields of a registration, and is refused with this text
  // too.
  EXPECT_EQ(call(&v2::handle_register, "/r", "{}", plain_client()).error(),
            ServerError::bad_request("Invalid JSON body"));
}

struct InfoCase {
  const char* name;
  bool download_mode;
  friend std::ostream& operator<<(std::ostream& os, const InfoCase& c) { return os << c.name; }
};

// Does without ReceiveRoutes, whose call() sends a POST straight to a handler. Here a GET goes
// through the router by its path, so the routing of both info paths is tested as well.
class Info : public ::testing::TestWithParam<InfoCase> {};

TEST_P(Info, BothPathsAnswerTheSameDescription) {
  WebShareConfig web;
  if (GetParam().download_mode) web.mode.value = WebShareModeConfig::Download{};
  // No ReceiveApp is started on the other end: info is answered without the application.
  auto wiring = rt::receive_wiring(4);
  auto state = st::test_app_state(ReceiveSettings{.pin = std::nullopt, .events = std::move(wiring.events),
                                                  .verify_checksum = true},
                                  std::move(web));
  auto odd = st::test_client_info();
  // A version that must not show up: the body below still says 2.2, so the answer does not take
  // its version from the client info.
  odd.version = "9.9";
  state.client_info = std::make_shared<const SharedClientInfo>(odd);
  async::Runtime runtime(2);
  std::vector<std::string> bodies;
  for (const char* path : {"/api/quillvane/v1/info", "/api/quillvane/v2/info"}) {
    auto reply = runtime.block_on(attach_request_info(make_request("GET", path), plain_client(), state));
    EXPECT_EQ(reply.status, 200);
    bodies.push_back(reply.body.bytes());
  }
  EXPECT_EQ(bodies[0], bodies[1]);
  const std::string download = GetParam().download_mode ? "true" : "false";
  // Compared as text, so the order of the fields counts too. `download` is true only when the web
  // share is in download mode.
  EXPECT_EQ(bodies[0], fmt::format(R"({{"alias":"Test Device","version":"2.2","deviceModel":"CLI",)"
                                   R"("deviceType":"headless","fingerprint":"{}","download":{}}})",
                                   st::server_identity().fingerprint, download));
}

INSTANTIATE_TEST_SUITE_P(Cases, Info, ::testing::Values(InfoCase{"ShareOff", false}, InfoCase{"ShareDownload", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillvane::http::server
