// The incoming road against a foreign client: the running server (HTTPS on
// loopback, port 0) driven by curl with its own `openssl req -x509`
// certificate, through prepare-upload, uploads and the session's end, with
// every answer and every event the application receives.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <quillvane/async/runtime.hpp>
#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/pem.hpp>
#include <quillvane/http/server/server.hpp>
#include <quillvane/json/json.hpp>
#include "support/receive_support.hpp"
#include "support/server_harness.hpp"
#include "support/tls_process.hpp"

namespace quillvane::http::server {
namespace {

namespace rt = quillvane::receive_testing;
namespace st = quillvane::server_testing;
using namespace std::chrono_literals;

// Starts the server in this process, sends it requests from curl processes, and lets a ReceiveApp
// play the application at the other end of the event channel. start() must come before any
// request, because it leaves the port in handle_; TearDown stops the server before the app goes.
// Each request writes its answer to a file of its own, and its status comes back on curl's output.
// The tests compare those answers with the lines the app logs for the events, so a step is checked
// from the sender's and from the receiver's side.
struct Answer {
  int status = 0;
  std::string body;
};

// A certificate of curl's own, made the way any user would make one.
struct CurlIdentity {
  rt::TempDir dir;
  std::string cert;
  std::string key;
  std::string fingerprint;
};

// Makes the key and certificate once, on first use, and returns the same ones afterwards, so that
// the fingerprint in an offer fits the certificate curl presents. The object is never deleted, so
// references to it stay valid until the process ends.
const CurlIdentity& curl_identity() {
  static const CurlIdentity* identity = [] {
    auto* id = new CurlIdentity;
    id->cert = (id->dir.path() / "cert.pem").string();
    id->key = (id->dir.path() / "key.pem").string();
    auto made = test::run_tls_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", id->key,
                                       "-out", id->cert, "-days", "2", "-subj", "/CN=curl peer"});
    // A failed openssl run is reported in the test that asked first and leaves the fingerprint
    // empty; later calls return the same object and do not try again.
    if (made.status != 0) {
      ADD_FAILURE() << made.output;
      return id;
    }
    auto block = crypto::first_pem_block(rt::read_file(id->cert));
    // The fingerprint is taken over the decoded DER bytes, not over the PEM text.
    id->fingerprint = crypto::cert_fingerprint(block->der);
    return id;
  }();
  return *identity;
}

model::FileDto file_of(std::string id, std::string name, std::uint64_t size, std::optional<std::string> sha) {
  return model::FileDto{.id = std::move(id), .file_name = std::move(name), .size = size, .file_type = "application/octet-stream",
                        .sha256 = std::move(sha)};
}

// The JSON body of an offer. Unless a test passes another fingerprint, it claims the one of curl's
// own certificate, which the server compares with the certificate of the connection.
std::string offer(const std::vector<model::FileDto>& files, std::string fingerprint = curl_identity().fingerprint) {
  PrepareUploadRequestDtoV2 request{
      .info = RegisterDtoV2{.alias = "curl",
                            .version = "2.2",
                            .device_model = std::nullopt,
                            .device_type = model::DeviceType::Headless,
                            .fingerprint = std::move(fingerprint),
                            .port = 53317,
                            .protocol = model::ProtocolType::Https,
                            .download = false},
      .files = {}};
  for (const auto& f : files) request.files.emplace(f.id, f);
  return json::write_record(request);
}

// Doubled braces in the format stand for single ones: message("Rejected") gives
// {"message":"Rejected"}. The text goes in without JSON escapes, so pass only text that needs
// none.
std::string message(std::string text) { return fmt::format(R"({{"message":"{}"}})", text); }

class Road : public ::testing::Test {
 protected:
  // Joins the three parts: the sending end of the event channel goes to the server's settings, the
  // receiving end to the app, and the sender of the stop signal stays here for TearDown.
  void start(std::optional<std::string> pin = std::nullopt) {
    auto wiring = rt::receive_wiring(16);
    app_.emplace(runtime_.executor(), std::move(wiring.app_side), dir_.path());
    auto [stop_tx, stop_rx] = stop_signal();
    stop_.emplace(std::move(stop_tx));
    ReceiveSettings settings{.pin = std::move(pin), .events = std::move(wiring.events), .verify_checksum = true};
    // Port 0 asks the system for a free port; curl_args reads the chosen one from handle_->port.
    auto started = runtime_.block_on(start_server(0, st::server_tls(), st::test_client_info(), nullptr,
                                                  std::move(settings), WebShareConfig{}, std::move(stop_rx)));
    ASSERT_TRUE(started.has_value()) << started.error().text();
    handle_.emplace(std::move(*started));
  }

  // Sends the stop signal and waits for the server to end while the app is still there to take its
  // events. Without a call of start() there is no stop_ and nothing to wait for.
  void TearDown() override {
    if (stop_) {
      stop_->send({});
      runtime_.block_on(wait_stopped(*handle_));
    }
    app_.reset();
  }

  std::vector<std::string> curl_args(const std::string& target, const std::string& out,
                                     const std::string& source = "127.0.0.1") {
    const auto& id = curl_identity();
    return {"curl", "-sS", "-k", "--cert", id.cert, "--key", id.key, "--interface", source, "-o", out, "-w",
            "%{http_code}", fmt::format("https://127.0.0.1:{}{}", handle_->port, target)};
  }

  // One request; `upload` streams that file as the body (-T), else `body`.
  Answer curl(const std::string& target, const std::string& body = "", std::optional<std::filesystem::path> upload = {},
              std::vector<std::string> extra = {}, const std::string& source = "127.0.0.1") {
    // The counter gives each request its own files, so an answer is never mixed up with an earlier
    // one.
    const auto out = (work_.path() / fmt::format("answer-{}", ++requests_)).string();
    auto args = curl_args(target, out, source);
    // Needed for uploads: with -T alone curl would send a PUT.
    args.insert(args.end() - 1, {"-X", "POST"});
    if (upload) {
      args.insert(args.end() - 1, {"-T", upload->string()});
    } else {
      const auto body_path = work_.path() / fmt::format("body-{}", requests_);
      rt::write_file(body_path, std::vector<std::uint8_t>(body.begin(), body.end()));
      // --data-binary sends the file byte for byte, where -d would strip its line breaks.
      args.insert(args.end() - 1, {"--data-binary", "@" + body_path.string(), "-H", "Content-Type: application/json"});
    }
    args.insert(args.end() - 1, extra.begin(), extra.end());
    auto ran = test::run_tls_command(args, {}, 60s);
    Answer answer;
    // When curl fails or prints less than a status, the test is marked as failed and the answer
    // keeps status 0, which equals none of the expected codes.
    if (ran.status != 0 || ran.output.size() < 3) {
      ADD_FAILURE() << "curl failed: " << ran.output;
      return answer;
    }
    // The status is the last three characters, whatever curl printed before them: from output
    // ending in "403" comes 403.
    answer.status = std::stoi(ran.output.substr(ran.output.size() - 3));
    answer.body = rt::read_file(out);
    return answer;
  }

  std::filesystem::path content(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    auto path = work_.path() / name;
    rt::write_file(path, bytes);
    return path;
  }

  // Declared first and so destroyed last: app_ works on this runtime's executor and saves into
  // dir_, so both must outlive it.
  async::Runtime runtime_{2};
  rt::TempDir dir_;   // where the application saves
  rt::TempDir work_;  // curl's files
  std::optional<rt::ReceiveApp> app_;
  std::optional<StopSender> stop_;
  std::optional<ServerHandle> handle_;
  int requests_ = 0;
};

// The request without a PIN is refused but not counted. The wrong PINs 1, 2 and 3 are, so the
// lock-out shows at the fifth request, where even the right PIN gets 429.
TEST_F(Road, WithAPinTheOfferIsRefusedUntilTheAddressIsLockedOut) {
  start("4321");
  const std::string body = offer({file_of("a", "a.txt", 1, std::nullopt)});
  struct Step {
    std::string query;
    int status;
    std::string body;
  };
  for (const auto& step : std::vector<Step>{{"", 401, message("PIN required")},
                                            {"?pin=1", 401, message("Invalid PIN")},
                                            {"?pin=2", 401, message("Invalid PIN")},
                                            {"?pin=3", 401, message("Invalid PIN")},
                                            {"?pin=4321", 429, message("Too many requests")}}) {
    auto answer = curl("/api/quillvane/v2/prepare-upload" + step.query, body);
    EXPECT_EQ(answer.status, step.status) << step.query;
    EXPECT_EQ(answer.body, step.body) << step.query;
  }
  // Another address with the right PIN reaches the application.
  auto other = curl("/api/quillvane/v2/prepare-upload?pin=4321", body, {}, {}, "127.0.0.2");
  EXPECT_EQ(other.status, 200);
  // One event in all: the five refused offers never reached the application.
  EXPECT_EQ(app_->count_prefix("PrepareUpload "), 1u);
}

// Follows one session from offer to end, and the order matters. The refused offers come first and
// must leave the slot free for the accepted one. Then a and b succeed, d fails, and c is given up
// after three tries; with that no file is left to send and the session ends.
TEST_F(Road, OfferUploadsAndTheSessionsEnd) {
  start();
  const auto small = rt::noise(1000, 1);
  const auto big = rt::noise(9 * 1024 * 1024 + 77, 2);  // past Beast's default body limit, sent chunked
  const auto short_content = rt::noise(50, 3);
  const auto checked = rt::noise(3000, 4);
  const auto small_path = content("a.txt", small);
  const auto big_path = content("b.bin", big);
  const auto short_path = content("d.txt", short_content);
  const auto wrong_path = content("c-wrong.txt", rt::noise(3000, 5));
  const std::string prepare = "/api/quillvane/v2/prepare-upload";

  // 400: nothing offered.
  auto empty = curl(prepare, offer({}));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, message("No files provided"));
  // 403: the certificate proves another fingerprint.
  auto foreign = curl(prepare, offer({file_of("a", "a.txt", 1000, std::nullopt)}, std::string(64, 'A')));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, message("Fingerprint does not match the client certificate"));

  // 200: four files offered and accepted.
  auto accepted = curl(prepare, offer({file_of("a", "a.txt", small.size(), rt::sha256_of(small)),
                                       file_of("b", "folder/b.bin", big.size(), rt::sha256_of(big)),
                                       file_of("c", "c.txt", checked.size(), rt::sha256_of(checked)),
                                       file_of("d", "d.txt", 100, std::nullopt)},
                                      // the claim's letter case does not matter
                                      [] {
                                        std::string f = curl_identity().fingerprint;
                                        for (auto& ch : f) ch = static_cast<char>(std::tolower(ch));
                                        return f;
                                      }()));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  auto reply = json::read_record<PrepareUploadResponseDtoV2>(*json::parse(accepted.body));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->files.size(), 4u);
  const std::string sid = reply->session_id;
  // Builds an upload target with the token the server gave for that file. An id that is not in the
  // answer, such as "x", needs a token passed in, because at() throws for an unknown key.
  auto upload = [&](const std::string& id, std::optional<std::string> token = {}) {
    return fmt::format("/api/quillvane/v2/upload?sessionId={}&fileId={}&token={}", sid, id,
                       token ? *token : reply->files.at(id));
  };

  // 409: one session at a time, even for its own sender.
  auto second = curl(prepare, offer({file_of("z", "z.txt", 1, std::nullopt)}));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, message("Blocked by another session"));

  // 400 and the 403 token cases.
  auto missing = curl(fmt::format("/api/quillvane/v2/upload?sessionId={}&fileId=a", sid), {}, small_path);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, message("Missing parameters"));
  for (const auto& [target, source] : std::vector<std::pair<std::string, std::string>>{
           {upload("a", reply->files.at("b")), "127.0.0.1"},  // another file's token
           {upload("a"), "127.0.0.2"},                        // another address
           {upload("x", "nothing"), "127.0.0.1"}}) {          // an unknown file
    auto refused = curl(target, {}, small_path, {}, source);
    EXPECT_EQ(refused.status, 403) << target << " from " << source;
    // The same status and text for all three, so the sender cannot tell from the answer which
    // check failed.
    EXPECT_EQ(refused.body, message("Invalid token or IP address"));
  }

  // 200 for a plain upload and a large chunked one; a finished file is refused.
  auto first = curl(upload("a"), {}, small_path);
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.body.empty());
  EXPECT_EQ(curl(upload("a"), {}, small_path).status, 403);
  // The header makes curl send the body in chunks, without a Content-Length.
  auto chunked = curl(upload("b"), {}, big_path, {"-H", "Transfer-Encoding: chunked"});
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(rt::sha256_of([&] {
              // Offered as "folder/b.bin" but saved directly under dir_: the folder part of the
              // name is not used.
              auto s = rt::read_file(dir_.path() / "b.bin");
              return std::vector<std::uint8_t>(s.begin(), s.end());
            }()),
            rt::sha256_of(big));
  EXPECT_EQ(rt::read_file(dir_.path() / "a.txt"), std::string(small.begin(), small.end()));

  // 500: the body holds fewer bytes than the file announced.
  auto cut = curl(upload("d"), {}, short_path);
  EXPECT_EQ(cut.status, 500);
  EXPECT_EQ(cut.body, message("Status code: 500 Internal Server Error"));
  // The sender gets a general 500 text, while the application's event gives the reason with both
  // byte counts.
  EXPECT_TRUE(app_->wait_for("Done d Expected 100 bytes, received 50"));

  // 422 three times, then the file is given up and the session ends.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // This file has the 3000 bytes that were announced, so the length is right and only the
    // SHA-256 differs. After the first and second mismatch the same token still works; after the
    // third it does not.
    auto mismatch = curl(upload("c"), {}, wrong_path);
    EXPECT_EQ(mismatch.status, 422) << attempt;
    EXPECT_EQ(mismatch.body, message("Checksum mismatch"));
  }
  // The last field tells whether the sender cancelled: false here, true in the cancel test below.
  EXPECT_TRUE(app_->wait_for(fmt::format("SessionEnded {} false", sid)));
  auto fourth = curl(upload("c"), {}, wrong_path);
  EXPECT_EQ(fourth.status, 403);

  // The refused requests leave no line in this list. One offer, two lines each for a, b and d, six
  // for the three tries of c, and the session's end make 14.
  const std::vector<std::string> expected{
      "PrepareUpload " + sid,
      fmt::format("UploadStarted {} a", sid),
      "Done a ok",
      fmt::format("UploadStarted {} b", sid),
      "Done b ok",
      fmt::format("UploadStarted {} d", sid),
      "Done d Expected 100 bytes, received 50",
      fmt::format("UploadStarted {} c", sid),
      "Done c Checksum mismatch [checksum mismatch]",
      fmt::format("UploadStarted {} c", sid),
      "Done c Checksum mismatch [checksum mismatch]",
      fmt::format("UploadStarted {} c", sid),
      "Done c Checksum mismatch [checksum mismatch]",
      fmt::format("SessionEnded {} false", sid),
  };
  EXPECT_EQ(app_->lines_by_upload(expected.size()), expected);

  // The slot is free again: 204 when nothing is chosen, 403 when declined.
  app_->set_decision([](const auto&) { return rt::Selection(std::set<std::string>{}); });
  auto none = curl(prepare, offer({file_of("e", "e.txt", 1, std::nullopt)}));
  EXPECT_EQ(none.status, 204);
  EXPECT_TRUE(none.body.empty());
  // A Selection without a set in it declines the offer; one holding an empty set, as above,
  // accepts it but wants none of the files.
  app_->set_decision([](const auto&) { return rt::Selection(); });
  auto declined = curl(prepare, offer({file_of("e", "e.txt", 1, std::nullopt)}));
  EXPECT_EQ(declined.status, 403);
  EXPECT_EQ(declined.body, message("Rejected"));
  // The application answered each of these offers itself, so none of them counts as aborted.
  EXPECT_EQ(app_->count_prefix("PendingAborted"), 0u);
}

// While prepare is held, the app logs the offer but keeps its answer back, so the request stays
// open until curl goes.
TEST_F(Road, ASenderThatVanishesWhileItsOfferWaitsIsAborted) {
  start();
  app_->set_hold_prepare(true);
  const auto body_path = content("offer.json", [] {
    auto text = offer({file_of("a", "a.txt", 1, std::nullopt)});
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }());
  auto args = curl_args("/api/quillvane/v2/prepare-upload", (work_.path() / "vanished").string());
  args.insert(args.end() - 1, {"-X", "POST", "--data-binary", "@" + body_path.string()});
  std::optional<std::string> offered;
  {
    auto waiting = test::TlsProcess::start(args);
    // Waiting for the event inside the block makes sure the session exists before curl is killed;
    // killed earlier, it might never have sent its offer.
    offered = app_->wait_for_prefix("PrepareUpload ");
    ASSERT_TRUE(offered.has_value());
  }  // curl is killed while the application decides
  // "PrepareUpload " is 14 characters long; the rest of the line is the session id.
  const std::string sid = offered->substr(14);
  EXPECT_TRUE(app_->wait_for("PendingAborted " + sid));
  EXPECT_TRUE(app_->answer_held(std::set<std::string>{"a"}));  // a late answer goes nowhere
  // The server notices the lost connection in its own time, so the slot is polled, not checked
  // once.
  EXPECT_TRUE(st::wait_until([&] {
    return handle_->receive_state->with_session([](std::optional<UploadSession>& s) { return !s.has_value(); });
  }));

  app_->set_hold_prepare(false);
  // A session left behind would answer this offer with 409.
  auto next = curl("/api/quillvane/v2/prepare-upload", offer({file_of("a", "a.txt", 1, std::nullopt)}));
  EXPECT_EQ(next.status, 200) << next.body;
}

// The two cancels differ in what they must name: a waiting offer is found by the sender's address
// alone, an accepted session needs its id as well.
TEST_F(Road, CancelRegisterAndInfoOverTheWire) {
  start();
  // Register with a proven fingerprint reaches the application.
  auto reg = curl("/api/quillvane/v2/register", json::write_record(RegisterDtoV2{
                                                    .alias = "curl",
                                                    .version = "2.2",
                                                    .device_model = std::nullopt,
                                                    .device_type = model::DeviceType::Headless,
                                                    .fingerprint = curl_identity().fingerprint,
                                                    .port = 1,
                                                    .protocol = model::ProtocolType::Https,
                                                    .download = false}));
  EXPECT_EQ(reg.status, 200);
  EXPECT_TRUE(app_->wait_for("Register 127.0.0.1 curl"));
  // Without -X or a body this is a GET, and without -o and -w the output is the body alone, ready
  // to compare with the answer to register.
  auto info = test::run_tls_command({"curl", "-sS", "-k", "--cert", curl_identity().cert, "--key", curl_identity().key,
                                     fmt::format("https://127.0.0.1:{}/api/quillvane/v1/info", handle_->port)});
  EXPECT_EQ(info.output, reg.body);

  // A waiting offer is cancelled by its sender.
  app_->set_hold_prepare(true);
  const auto body_path = content("offer.json", [] {
    auto text = offer({file_of("a", "a.txt", 3, std::nullopt)});
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }());
  const auto out = (work_.path() / "cancelled").string();
  auto args = curl_args("/api/quillvane/v2/prepare-upload", out);
  args.insert(args.end() - 1, {"-X", "POST", "--data-binary", "@" + body_path.string()});
  auto waiting = test::TlsProcess::start(args);
  auto offered = app_->wait_for_prefix("PrepareUpload ");
  ASSERT_TRUE(offered.has_value());
  const std::string pending_id = offered->substr(14);
  // No id is given: the sender learns the session id from the answer to its offer, which it does
  // not have yet.
  EXPECT_EQ(curl("/api/quillvane/v2/cancel").status, 200);
  // curl ends with 0 although the offer is refused, since an HTTP error is no failure for it
  // without -f. Its output is then just the status.
  EXPECT_EQ(waiting.wait(20s), 0);
  EXPECT_EQ(waiting.output(), "403");
  EXPECT_EQ(rt::read_file(out), message("Cancelled by sender"));
  EXPECT_TRUE(app_->wait_for("PendingAborted " + pending_id));

  // An active session is cancelled by id; later uploads are refused.
  app_->set_hold_prepare(false);
  auto accepted = curl("/api/quillvane/v2/prepare-upload", offer({file_of("a", "a.txt", 3, std::nullopt)}));
  ASSERT_EQ(accepted.status, 200);
  auto reply = json::read_record<PrepareUploadResponseDtoV2>(*json::parse(accepted.body));
  // A cancel from another address is answered with 200 and passed on to the application, but the
  // session goes on; only the sender's own cancel below ends it.
  EXPECT_EQ(curl("/api/quillvane/v2/cancel?sessionId=" + reply->session_id, "", {}, {}, "127.0.0.2").status, 200);
  EXPECT_TRUE(app_->wait_for(fmt::format("RemoteCancel {} 127.0.0.2", reply->session_id)));
  EXPECT_EQ(curl("/api/quillvane/v2/cancel?sessionId=" + reply->session_id).status, 200);
  EXPECT_TRUE(app_->wait_for(fmt::format("SessionEnded {} true", reply->session_id)));
  // Size and token are right, so the 403 can only come from the session being gone.
  const auto file = content("a.txt", rt::noise(3));
  EXPECT_EQ(curl(fmt::format("/api/quillvane/v2/upload?sessionId={}&fileId=a&token={}", reply->session_id,
                             reply->files.at("a")),
                 {}, file)
                .status,
            403);
}

}  // namespace
}  // namespace quillvane::http::server
