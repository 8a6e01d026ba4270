// Responses, errors and JSON bodies; request routing; the web-share state.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <quillvane/http/dto.hpp>
#include <quillvane/http/dto_v2.hpp>
#include "http/server/common/body_budget.hpp"
#include "http/server/common/collect_to_json.hpp"
#include "http/server/common/response.hpp"
#include "http/server/router.hpp"
#include "http/server/web_state.hpp"
#include <quillvane/log/log.hpp>
#include "support/receive_support.hpp"
#include "support/server_harness.hpp"

namespace quillvane::http::server {
namespace {

namespace asio = boost::asio;

// Drives one coroutine to its end on the calling thread. co_spawn only queues the task, run()
// executes it until the local io_context has no work left, and get() then hands over the value or
// rethrows the task's exception. Calling get() before run() would block forever, since no other
// thread runs this context.
template <class T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

// ---- error_reply ----

struct ErrorCase {
  const char* name;
  ServerError error;
  int status;
  const char* body;
  // gtest prints a parameter through this operator when a case fails; without it the message would
  // show the raw bytes of the struct.
  friend std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.name; }
};

class ErrorReply : public ::testing::TestWithParam<ErrorCase> {};

// The body is compared byte for byte, so key order, spacing and escaping of the JSON are part of
// what is fixed here.
TEST_P(ErrorReply, MapsVariantToStatusAndJsonMessage) {
  const auto& c = GetParam();
  Response response = error_reply(c.error);
  EXPECT_EQ(response.status, c.status);
  ASSERT_NE(response.header("Content-Type"), nullptr);
  EXPECT_EQ(*response.header("Content-Type"), "application/json");
  // Content-Type has to be the only header, so any header added to error replies later will fail
  // here.
  EXPECT_EQ(response.headers.size(), 1u);
  EXPECT_FALSE(response.body.is_stream());
  EXPECT_EQ(response.body.bytes(), c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ErrorReply,
    ::testing::Values(
        ErrorCase{"Status404", ServerError::status(404), 404, R"({"message":"Status code: 404 Not Found"})"},
        ErrorCase{"Status500", ServerError::status(500), 500,
                  R"({"message":"Status code: 500 Internal Server Error"})"},
        ErrorCase{"Status413", ServerError::status(413), 413, R"({"message":"Status code: 413 Payload Too Large"})"},
        ErrorCase{"UnknownStatus", ServerError::status(599), 599,
                  R"({"message":"Status code: 599 <unknown status code>"})"},
        ErrorCase{"UnknownStatusInKnownClass", ServerError::status(299), 299,
                  R"({"message":"Status code: 299 <unknown status code>"})"},
        ErrorCase{"Message", ServerError::message(403, "Invalid token"), 403, R"({"message":"Invalid token"})"},
        ErrorCase{"BadRequest", ServerError::bad_request("Missing fileId."), 400, R"({"message":"Missing fileId."})"},
        ErrorCase{"MessageEscaped", ServerError::message(409, "a \"b\"\n"), 409, R"({"message":"a \"b\"\n"})"},
        ErrorCase{"Engine", ServerError(boost::system::error_code(boost::asio::error::connection_reset)), 500,
                  R"({"message":"Internal server error"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// debug() is the form the log lines use, so the routing tests below depend on the same spelling.
// Quotes, backslashes and newlines inside a message come out escaped, which keeps one error on one
// log line.
TEST(ServerErrorDebug, NamesTheVariantAndItsValues) {
  EXPECT_EQ(ServerError::status(404).debug(), "Status(404)");
  EXPECT_EQ(ServerError::bad_request("Invalid JSON body").debug(), R"(BadRequest("Invalid JSON body"))");
  EXPECT_EQ(ServerError::message(403, "Invalid token").debug(), R"(Message(403, "Invalid token"))");
  EXPECT_EQ(ServerError::message(400, "say \"hi\"\\\n").debug(), R"(Message(400, "say \"hi\"\\\n"))");
  // Only the prefix is compared, so the wording of the wrapped system error is left open.
  EXPECT_TRUE(ServerError(boost::system::error_code(boost::asio::error::eof)).debug().starts_with("Engine("));
}

TEST(Builders, JsonTextAndForbiddenPage) {
  InfoResponseDtoV2 info{.alias = "A", .version = "2.2", .device_model = std::nullopt,
                         .device_type = model::DeviceType::Headless, .fingerprint = "F", .download = false};
  Response json = json_response(200, info);
  EXPECT_EQ(json.status, 200);
  // HTTP header names are case-insensitive, so the lower-case spelling has to find the header too.
  EXPECT_EQ(*json.header("content-type"), "application/json");
  // The body must be exactly what write_record gives for the record, with no wrapper or trailing
  // newline.
  EXPECT_EQ(json.body.bytes(), json::write_record(info));

  Response text = text_response(201, "hello", "text/plain");
  EXPECT_EQ(text.status, 201);
  EXPECT_EQ(text.body.bytes(), "hello");
  EXPECT_EQ(*text.header("Content-Type"), "text/plain");

  Response page = forbidden_page(std::nullopt);
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(*page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.bytes().find("<h1>403 Forbidden</h1>"), std::string::npos);
  EXPECT_NE(page.body.bytes().find("<title>Tallowmere</title>"), std::string::npos);
  EXPECT_NE(page.body.bytes().find("You don't have permission to access this resource."), std::string::npos);
  EXPECT_EQ(page.body.bytes().find("<script"), std::string::npos);

  // A supplied page replaces the built-in HTML as a whole, with nothing put around it, while the
  // status stays 403.
  Response custom = forbidden_page(std::string("<p>no</p>"));
  EXPECT_EQ(custom.status, 403);
  EXPECT_EQ(custom.body.bytes(), "<p>no</p>");
  EXPECT_EQ(empty_body().bytes(), "");
}

// ---- collect_to_json ----

constexpr const char* kRegister =
    R"({"alias":"Peer","version":"2.2","fingerprint":"ABC","port":53317,"protocol":"https","download":false})";

// Cuts text into pieces of at most piece bytes; substr shortens the last one, so 16 bytes cut by 7
// give chunks of 7, 7 and 2. Empty text gives no chunks at all. piece must not be 0, or the loop
// would never advance.
std::vector<Bytes> split(std::string_view text, std::size_t piece) {
  std::vector<Bytes> chunks;
  for (std::size_t i = 0; i < text.size(); i += piece) {
    auto part = text.substr(i, piece);
    chunks.emplace_back(part.begin(), part.end());
  }
  return chunks;
}

// ok says whether the text should decode to a record; the rows that fail share one expected error,
// so no error field is needed.
struct BodyCase {
  const char* name;
  std::string text;
  bool ok;
  friend std::ostream& operator<<(std::ostream& os, const BodyCase& c) { return os << c.name; }
};

class CollectToJson : public ::testing::TestWithParam<BodyCase> {};

TEST_P(CollectToJson, DecodesExactlyOneRecord) {
  const auto& c = GetParam();
  // The capture has to exist before the call, because the warnings are written while the body is
  // decoded.
  log::Capture capture;
  // Pieces of 7 bytes cut through keys and values, so the result is right only if the chunks are
  // joined before or during parsing.
  auto result = run_sync(collect_to_json<RegisterDtoV2>(body_from_chunks(split(c.text, 7))));
  auto warnings = capture.of_target("quillvane::http::server::common::collect_to_json");
  if (c.ok) {
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    EXPECT_EQ(result->alias, "Peer");
    EXPECT_EQ(result->port, 53317);
    EXPECT_TRUE(warnings.empty());
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ServerError::bad_request("Invalid JSON body"));
    EXPECT_EQ(error_reply(result.error()).body.bytes(), R"({"message":"Invalid JSON body"})");
    // The client gets a fixed sentence, while the reason for the failure goes only to the log, in
    // exactly one warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_TRUE(warnings[0].message.starts_with("Failed to parse JSON body: ")) << warnings[0].message;
  }
}

// Blanks around the record are accepted, but a second value after it is not, even though the first
// one is valid. The Empty row reaches the decoder as a body without a single chunk. MissingField
// is well-formed JSON that lacks required fields, and it gets the same answer as text that is no
// JSON.
INSTANTIATE_TEST_SUITE_P(
    Bodies, CollectToJson,
    ::testing::Values(BodyCase{"Valid", kRegister, true},
                      BodyCase{"ValidWithBlanks", std::string(" \n") + kRegister + "\r\n ", true},
                      BodyCase{"Empty", "", false}, BodyCase{"Null", "null", false},
                      BodyCase{"SecondValue", std::string(kRegister) + " {}", false},
                      BodyCase{"NotJson", "alias=Peer", false},
                      BodyCase{"MissingField", R"({"alias":"Peer"})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The body holds the fragments {" and al together with a connection reset. The read error has to
// come out unchanged; if the partial text were parsed instead, the caller would see a 400 for what
// is a transport failure.
TEST(CollectToJsonFailures, ReadErrorIsAnEngineError) {
  auto error = boost::system::error_code(boost::asio::error::connection_reset);
  auto result = run_sync(collect_to_json<RegisterDtoV2>(body_from_chunks(split("{\"al", 2), error)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ServerError(error));
  EXPECT_EQ(error_reply(result.error()).status, 500);
}

// A body that announces a length it never delivers, or delivers without announcing.
class SyntheticBody final : public RequestBody {
 public:
  SyntheticBody(std::optional<std::uint64_t> announced, std::size_t chunks, std::size_t chunk_size)
      : announced_(announced), remaining_(chunks), chunk_size_(chunk_size) {}
  // An empty optional marks the end of the body, and every further call repeats it. Until then
  // each call yields one chunk of spaces, so the total delivered is chunks times chunk_size,
  // whatever length was announced.
  boost::asio::awaitable<std::expected<std::optional<Bytes>, boost::system::error_code>> next_chunk() override {
    if (remaining_ == 0) co_return std::optional<Bytes>();
    --remaining_;
    co_return std::optional<Bytes>(Bytes(chunk_size_, ' '));
  }
  std::optional<std::uint64_t> announced_length() const override { return announced_; }

 private:
  // nullopt stands for a body that announces no length.
  std::optional<std::uint64_t> announced_;
  // Chunks still to be delivered, not bytes.
  std::size_t remaining_;
  std::size_t chunk_size_;
};

// The body as the base type: a coroutine argument that needs a conversion is
// miscompiled by g++ 12.
std::unique_ptr<RequestBody> synthetic(std::optional<std::uint64_t> announced, std::size_t chunks, std::size_t size) {
  return std::make_unique<SyntheticBody>(announced, chunks, size);
}

TEST(CollectToJsonFailures, BodiesOverTheCapGet413) {
  // Pins the default cap at 64 MiB; the large-body test further down relies on staying below it.
  EXPECT_EQ(kMaxCollectedBody, 64u * 1024 * 1024);
  {
    // Refused from the announcement alone.
    auto result = run_sync(collect_body(synthetic(kMaxCollectedBody + 1, 1, 1)));
    // The body really delivers one byte, so a check that only counted received bytes would let it
    // pass.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ServerError::status(413));
  }
  {
    // Unannounced: refused once the bytes read pass the cap.
    auto result = run_sync(collect_body(synthetic(std::nullopt, 5, 256), 1024));
    // Five chunks of 256 bytes make 1280, so the fifth one crosses the cap of 1024 given as the
    // second argument.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ServerError::status(413));
  }
  {
    // Four chunks of 256 bytes make exactly 1024: the cap is inclusive, and a body that just
    // reaches it is accepted.
    auto result = run_sync(collect_body(synthetic(std::nullopt, 4, 256), 1024));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 1024u);
  }
}

// ---- the memory budget of JSON bodies ----

// "[0,0,...,0]": two bytes of text per value, each value many times that in the tree.
std::string zeros(std::size_t count) {
  // The first value is written before the loop so that each later one can bring its own comma. The
  // text is 2 * count + 1 bytes long, for example 7 bytes for zeros(3), "[0,0,0]". A count of 0
  // still gives "[0]".
  std::string text = "[0";
  for (std::size_t i = 1; i < count; ++i) text += ",0";
  return text + "]";
}

// shared and allowance go straight to the BodyBudget constructor: the pool used by all requests
// together, and the bytes each request has to itself before it draws on that pool.
struct BudgetCase {
  const char* name;
  std::size_t shared;
  std::size_t allowance;
  // A factory and not a body, because gtest copies parameters and hands them out as const, while a
  // unique_ptr can only be moved. Each run so gets a fresh, unread body.
  std::function<std::unique_ptr<RequestBody>()> body;
  friend std::ostream& operator<<(std::ostream& os, const BudgetCase& c) { return os << c.name; }
};

class OverTheBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(OverTheBudget, Gets503AndGivesEverythingBack) {
  const auto& c = GetParam();
  // The budget is local to the case, so the figures below do not depend on what other tests have
  // taken from the process-wide one.
  BodyBudget budget(c.shared, c.allowance);
  log::Capture capture;
  auto result = run_sync(collect_to_json<RegisterDtoV2>(c.body(), budget));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ServerError::status(503));
  EXPECT_EQ(error_reply(result.error()).body.bytes(), R"({"message":"Status code: 503 Service Unavailable"})");
  // The refused request must return what it had already taken; a leak here would shrink the pool
  // for every later request.
  EXPECT_EQ(budget.shared_in_use(), 0u);
  auto warnings = capture.of_target("quillvane::http::server::common::collect_to_json");
  // The wording of the single warning tells a refusal for lack of memory from a parse failure,
  // which logs under the same target.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.starts_with("Refusing a JSON body: ")) << warnings[0].message;
}

// TheTree's text is 40,001 bytes, well inside 16 KiB + 256 KiB, so only the parsed tree can exceed
// the budget. TheText would deliver 819,200 bytes against 4 KiB + 64 KiB = 69,632: eight chunks of
// 8192 come to 65,536 and the ninth passes the limit, long before the hundredth.
INSTANTIATE_TEST_SUITE_P(
    Bodies, OverTheBudget,
    ::testing::Values(
        // 40 KB of text that would become a tree of about a megabyte.
        BudgetCase{"TheTree", 256 * 1024, 16 * 1024, [] { return body_from_chunks(split(zeros(20000), 4096)); }},
        // Refused while it arrives, before the whole text is held.
        BudgetCase{"TheText", 64 * 1024, 4 * 1024, [] { return synthetic(std::nullopt, 100, 8192); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Each request's first bytes are its own: a register body is served while
// other requests hold the whole shared pool.
TEST(BodyBudgetShares, SmallRecordsAreServedWhileTheSharedPoolIsTaken) {
  BodyBudget budget(64 * 1024, 16 * 1024);
  // The lease must outlive the request below, since its destruction would free the pool. Being
  // declared after the budget, it is also destroyed before it.
  BodyBudget::Lease hog(budget);
  // The first 16 KiB come out of the lease's own allowance, so asking for 80 KiB leaves exactly 64
  // KiB charged to the shared pool, which is then full.
  ASSERT_TRUE(hog.take(16 * 1024 + 64 * 1024));
  EXPECT_EQ(budget.shared_in_use(), 64u * 1024);
  // The register text is only about a hundred bytes, so the request can live on its own allowance
  // and needs nothing from the full pool.
  auto result = run_sync(collect_to_json<RegisterDtoV2>(body_from_text(kRegister), budget));
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(result->alias, "Peer");
}

// A real offer of 100,000 files fits the server's budget.
TEST(BodyBudgetShares, AnOfferOf100000FilesIsAccepted) {
  std::string text = R"({"info":{"alias":"Peer","version":"2.2","fingerprint":"ABC","port":53317,"protocol":"https"},"files":{)";
  // Each round appends one file entry, keyed by the same id that stands inside it. Doubled braces
  // in the format string give single ones in the output. The ids stay distinct for all values of
  // i, so no entry overwrites another in the decoded map.
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) text += ',';
    text += fmt::format(R"("{0:08x}-7b1c-4c39-9a51-1f0e3d2c{0:04x}":{{"id":"{0:08x}-7b1c-4c39-9a51-1f0e3d2c{0:04x}",)"
                        R"("fileName":"photos/2024/holiday/IMG_{0:06}.jpg","size":{1},"fileType":"image/jpeg",)"
                        R"("sha256":"{2}","metadata":{{"modified":"2024-05-01T12:00:00Z"}}}})",
                        i, 1000000 + i, std::string(64, 'a'));
  }
  // This string does not pass through fmt, so both braces are literal: one closes "files", the
  // other the whole request.
  text += "}}";
  auto result = run_sync(collect_to_json<PrepareUploadRequestDtoV2>(body_from_chunks(split(text, 256 * 1024))));
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(result->files.size(), 100000u);
  // Checked while result is still alive: the budget covers the taking and decoding of a body, not
  // the record that comes out of it.
  EXPECT_EQ(BodyBudget::process().shared_in_use(), 0u);
}

// The program serves every connection on one runtime thread: while a large
// JSON body is taken and decoded, another device's info request is still
// answered, before the large body's own answer. (Decoded on that thread, the
// body held every other connection until its 503 had gone out.)
TEST(BodyTurns, InfoIsAnsweredWhileALargeJsonBodyIsTakenAndDecoded) {
  auto wiring = receive_testing::receive_wiring();
  server_testing::TestServer server(
      server_testing::test_app_state(ReceiveSettings{.pin = std::nullopt, .events = wiring.events, .verify_checksum = true}),
      std::nullopt, 0, 1);
  ASSERT_TRUE(server.ok()) << server.error().text();
  // 48 MiB of [0,0,...]: its tree would need several times the budget.
  const std::size_t zeros = 24u * 1024 * 1024;
  // The text is built in place: a string of commas gets its two brackets, then a 0 at every odd
  // index. With three values, seven commas turn into "[0,0,0]".
  std::string body(2 * zeros + 1, ',');
  body.front() = '[';
  for (std::size_t i = 0; i < zeros; ++i) body[1 + 2 * i] = '0';
  body.back() = ']';
  // Each connection is made just before its first request: the server ends
  // one that sends no request for a while, and on a loaded machine making
  // the body, or sending it, can take that long.
  server_testing::TestConnection large("127.0.0.1", server.port());
  ASSERT_TRUE(large.ok()) << large.error();
  ASSERT_TRUE(large.send(fmt::format("POST /api/quillvane/v2/register HTTP/1.1\r\nHost: x\r\n"
                                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                     body.size())));
  ASSERT_TRUE(large.send(body));
  server_testing::TestConnection info("127.0.0.1", server.port());
  ASSERT_TRUE(info.ok()) << info.error();
  int answered_first = 0;
  // Info requests are repeated until the large body's answer arrives, with 200 rounds as an upper
  // bound so that the loop ends even if that answer is slow.
  for (int i = 0; i < 200 && !large.readable(); ++i) {
    const std::optional<server_testing::HttpReply> reply = info.request("GET", "/api/quillvane/v2/info");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The second look at the large connection is what proves the order: a reply counts only if the
    // large answer is still outstanding after the info reply has been read in full.
    if (!large.readable()) ++answered_first;
  }
  // One such reply is enough; how many fit in depends on the speed of the machine.
  EXPECT_GE(answered_first, 1);
  // The decode takes its time on a loaded machine: the answer is waited for
  // before it is read (a read gives up after 10 s).
  EXPECT_TRUE(server_testing::wait_until([&] { return large.readable(); }, std::chrono::minutes(2)));
  const std::optional<server_testing::HttpReply> refused = large.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
}

// ---- routing ----

struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  bool receiving;
  int status;
  const char* body;      // "" for an empty body
  bool logged;           // one ERROR "Error handling request: Status(404)"
  friend std::ostream& operator<<(std::ostream& os, const RouteCase& c) { return os << c.name; }
};

class Routing : public ::testing::TestWithParam<RouteCase> {};

constexpr const char* kJson404 = R"({"message":"Status code: 404 Not Found"})";

// The receiving end of the channel is destroyed on return, so the settings carry a sender that
// nobody listens to. That is enough for routing, but not for a test whose handler has to deliver
// an event.
ReceiveSettings test_receive_settings() {
  auto [tx, rx] = async::channel<ServerEvent>(16);
  return ReceiveSettings{.pin = std::nullopt, .events = std::move(tx), .verify_checksum = true};
}

// Two kinds of 404 are told apart here. A request that matches no route gets an empty body, no
// headers and no log entry. A request that matches a route whose gate is closed gets the JSON
// error and one logged error.
TEST_P(Routing, MatchesMethodAndPathExactly) {
  const auto& c = GetParam();
  auto state = server_testing::test_app_state(c.receiving ? std::optional(test_receive_settings()) : std::nullopt);
  RequestClientInfo client{.client_cert = std::nullopt, .peer_ip = util::Ipv4Address{{127, 0, 0, 1}},
                           .scope_id = std::nullopt, .is_tls = false};
  log::Capture capture;
  Response response = run_sync(attach_request_info(make_request(c.method, c.target), client, state));
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(response.body.bytes(), c.body);
  if (std::string_view(c.body).empty()) {
    EXPECT_TRUE(response.headers.empty());
  } else {
    EXPECT_EQ(*response.header("Content-Type"), "application/json");
  }
  auto errors = capture.of_target("quillvane::http::server");
  if (c.logged) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, log::Level::Error);
    EXPECT_EQ(errors[0].message, "Error handling request: Status(404)");
  } else {
    EXPECT_TRUE(errors.empty());
  }
}

// The rows for unmatched requests mostly have receiving on, so their 404 comes from matching and
// not from the gate. Paths are compared as sent: %69 is an encoded "i", yet the route is not
// found. The query takes no part in matching, as GatedV2InfoOff shows. The gated POST rows carry
// no JSON body and still get 404 instead of 400, so the gate is checked before a handler reads the
// body.
INSTANTIATE_TEST_SUITE_P(
    Table, Routing,
    ::testing::Values(
        RouteCase{"TrailingSlash", "GET", "/api/quillvane/v2/info/", true, 404, "", false},
        RouteCase{"UpperCaseSegment", "GET", "/API/quillvane/v2/info", true, 404, "", false},
        RouteCase{"PostToGetRoute", "POST", "/api/quillvane/v2/info", true, 404, "", false},
        RouteCase{"GetToPostRoute", "GET", "/api/quillvane/v2/register", true, 404, "", false},
        RouteCase{"HeadIsNotGet", "HEAD", "/", true, 404, "", false},
        RouteCase{"UnknownMethod", "PUT", "/api/quillvane/v2/upload", true, 404, "", false},
        RouteCase{"UnknownPath", "GET", "/favicon.ico", false, 404, "", false},
        RouteCase{"EncodedPathIsNotDecoded", "GET", "/api/quillvane/v2/%69nfo", true, 404, "", false},
        RouteCase{"V1HasInfoOnly", "POST", "/api/quillvane/v1/register", true, 404, "", false},
        RouteCase{"V3HasNoInfo", "GET", "/api/quillvane/v3/info", true, 404, "", false},
        RouteCase{"GatedV1InfoOff", "GET", "/api/quillvane/v1/info", false, 404, kJson404, true},
        RouteCase{"GatedV2InfoOff", "GET", "/api/quillvane/v2/info?x=1", false, 404, kJson404, true},
        RouteCase{"GatedRegisterOff", "POST", "/api/quillvane/v2/register", false, 404, kJson404, true},
        RouteCase{"GatedPrepareUploadOff", "POST", "/api/quillvane/v2/prepare-upload", false, 404, kJson404, true},
        RouteCase{"GatedUploadOff", "POST", "/api/quillvane/v2/upload?sessionId=a&fileId=b&token=c", false, 404,
                  kJson404, true},
        RouteCase{"GatedCancelOff", "POST", "/api/quillvane/v2/cancel", false, 404, kJson404, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Handlers of a test table record what they were given.
struct Seen {
  std::string method, target, body;
  std::optional<RequestClientInfo> client;
  bool had_state = false;
};
// Global because the handler signature has no room for test data. Reset it before each use, or
// values from an earlier request could satisfy the checks.
Seen g_seen;

// Records its arguments, then drains the body and answers 200. Reading the body moves it out of
// the request, so it can be collected only once.
boost::asio::awaitable<HandlerResult> echo_handler(Request& request, const AppState& state,
                                                   const RequestClientInfo& client) {
  g_seen.method = request.method;
  g_seen.target = request.target;
  g_seen.client = client;
  g_seen.had_state = state.client_info != nullptr;
  auto body = co_await collect_body(std::move(request.body));
  // A failed read is passed on as the handler's own error, which leaves turning it into a response
  // to the caller.
  if (!body) co_return std::unexpected(body.error());
  g_seen.body = *body;
  co_return text_response(200, "ok", "text/plain");
}

boost::asio::awaitable<HandlerResult> refusing_handler(Request&, const AppState&, const RequestClientInfo&) {
  co_return std::unexpected(ServerError::message(403, "Invalid token or IP address"));
}

TEST(RoutingHandlers, HandlerGetsRequestStateAndClientAndErrorsAreLogged) {
  // The third argument replaces the route table, so the real paths lead to the two test handlers.
  // Both routes are gated by Receive, and the state therefore needs receive settings.
  auto state = server_testing::test_app_state(test_receive_settings(), {},
                                       std::vector<Route>{{"POST", "/api/quillvane/v2/upload", RouteGate::Receive, echo_handler},
                                                          {"POST", "/api/quillvane/v2/cancel", RouteGate::Receive, refusing_handler}});
  // Certificate, scope and TLS flag are all set, so the comparison below notices if one of them is
  // lost on the way to the handler.
  RequestClientInfo client{.client_cert = Bytes{1, 2, 3}, .peer_ip = util::Ipv6Address{},
                           .scope_id = 7u, .is_tls = true};
  log::Capture capture;
  g_seen = {};
  Response ok = run_sync(attach_request_info(
      make_request("POST", "/api/quillvane/v2/upload?sessionId=s&fileId=f&token=t", {}, body_from_text("bytes")),
      client, state));
  EXPECT_EQ(ok.status, 200);
  // The handler sees the full target including the query, although the route was found by the path
  // alone.
  EXPECT_EQ(g_seen.target, "/api/quillvane/v2/upload?sessionId=s&fileId=f&token=t");
  EXPECT_EQ(g_seen.body, "bytes");
  EXPECT_EQ(g_seen.client, client);
  EXPECT_TRUE(g_seen.had_state);
  // This has to stand before the refused request, which writes to the same capture.
  EXPECT_TRUE(capture.records().empty());

  Response refused = run_sync(attach_request_info(make_request("POST", "/api/quillvane/v2/cancel"), client, state));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body.bytes(), R"({"message":"Invalid token or IP address"})");
  EXPECT_EQ(capture.count(R"(Error handling request: Message(403, "Invalid token or IP address"))"), 1u);
}

// route_request is called directly, without attach_request_info, so the request carries neither
// state nor client info. The error comes back in the result, not as a finished response.
TEST(RoutingHandlers, MissingAttachmentsAre500) {
  Request bare = make_request("GET", "/");
  auto result = run_sync(route_request(bare));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ServerError::status(500));
}

TEST(RouteTable, HoldsTheApiRoutesWithTheirGates) {
  auto routes = builtin_routes();
  // The lookups below cover 7 open routes, 2 gated GET routes and 4 gated POST routes, 13 in all.
  // A new route needs both this number and a lookup of its own.
  ASSERT_EQ(routes->size(), 13u);
  // Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value. A
  // missing route therefore falls back to None after the failure is recorded, which avoids reading
  // through a null pointer.
  auto gate_of = [&](std::string_view method, std::string_view path) {
    const Route* r = match_route(*routes, method, path);
    EXPECT_NE(r, nullptr) << method << " " << path;
    return r ? r->gate : RouteGate::None;
  };
  EXPECT_EQ(gate_of("GET", "/"), RouteGate::None);
  EXPECT_EQ(gate_of("GET", "/i18n.json"), RouteGate::None);
  EXPECT_EQ(gate_of("GET", "/api/quillvane/v2/download"), RouteGate::None);
  EXPECT_EQ(gate_of("POST", "/api/quillvane/v2/prepare-download"), RouteGate::None);
  EXPECT_EQ(gate_of("POST", "/api/quillvane/v2/show"), RouteGate::None);
  EXPECT_EQ(gate_of("POST", "/api/quillvane/v3/nonce"), RouteGate::None);
  EXPECT_EQ(gate_of("POST", "/api/quillvane/v3/register"), RouteGate::None);
  for (auto path : {"/api/quillvane/v1/info", "/api/quillvane/v2/info"}) EXPECT_EQ(gate_of("GET", path), RouteGate::Receive);
  for (auto path : {"/api/quillvane/v2/register", "/api/quillvane/v2/prepare-upload", "/api/quillvane/v2/upload",
                    "/api/quillvane/v2/cancel"})
    EXPECT_EQ(gate_of("POST", path), RouteGate::Receive);
}

// ---- query strings ----

struct QueryCase {
  const char* query;  // nullptr: no "?"
  std::map<std::string, std::string> expected;
  friend std::ostream& operator<<(std::ostream& os, const QueryCase& c) { return os << (c.query ? c.query : "(none)"); }
};

class Query : public ::testing::TestWithParam<QueryCase> {};

// Checks two readers of the same query against each other: decode_query, which builds the whole
// map, and query_values, which fills one slot for each requested name.
TEST_P(Query, DecodesFormEncoding) {
  const auto& c = GetParam();
  Request request = make_request("GET", c.query ? std::string("/x?") + c.query : "/x");
  EXPECT_EQ(request.path(), "/x");
  EXPECT_EQ(decode_query(request.query()), c.expected);
  // A few names looked up alone give the map's values, and none for a name not there.
  std::vector<std::string_view> names;
  // The names are views into the keys of c.expected, which outlive them.
  for (const auto& [name, value] : c.expected) names.push_back(name);
  names.push_back("missing");
  // query_values answers by position, so values must have as many slots as names.
  std::vector<std::optional<std::string>> values(names.size());
  query_values(request.query(), names, values);
  // The bound leaves out the last name, "missing", which is checked on its own below. With an
  // empty map only that name is left and the loop does not run.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) EXPECT_EQ(values[i], c.expected.at(std::string(names[i]))) << names[i];
  EXPECT_EQ(values.back(), std::nullopt);
}

// A missing query and an empty one both give an empty map. Of repeated names the last wins, + and
// %20 both become a space, and malformed escapes such as %zz and %4 stay as they are. Empty pieces
// between & signs are skipped, a name without = gets an empty value, and only the first = splits.
// Splitting comes before decoding, so %26 ends up as & inside a value.
INSTANTIATE_TEST_SUITE_P(
    Forms, Query,
    ::testing::Values(QueryCase{nullptr, {}}, QueryCase{"", {}},
                      QueryCase{"sessionId=a&fileId=b&token=c", {{"sessionId", "a"}, {"fileId", "b"}, {"token", "c"}}},
                      QueryCase{"pin=1&pin=2", {{"pin", "2"}}}, QueryCase{"a=x+y%20z", {{"a", "x y z"}}},
                      QueryCase{"a=%C3%A9", {{"a", "\xC3\xA9"}}}, QueryCase{"a=%zz%4", {{"a", "%zz%4"}}},
                      QueryCase{"&&a&b=", {{"a", ""}, {"b", ""}}}, QueryCase{"a=b=c", {{"a", "b=c"}}},
                      QueryCase{"k%2Bey=v%26", {{"k+ey", "v&"}}}));

// ---- web share configuration ----

TEST(WebShare, DefaultConfigIsOffWithBuiltInTexts) {
  WebShareConfig config;
  EXPECT_TRUE(std::holds_alternative<WebShareModeConfig::Off>(config.mode.value));
  EXPECT_EQ(config.i18n, default_web_i18n());
  EXPECT_FALSE(config.download_page || config.upload_page || config.forbidden_page_html);
  WebShareState state = build_web_share_state(std::move(config));
  EXPECT_TRUE(state.mode.is_off());
  // The null pointer is how callers learn that there is no download to serve; the upload mode
  // below gives the same answer.
  EXPECT_EQ(download_state(state.mode), nullptr);
}

TEST(WebShare, I18nIsWrittenWithElevenKeysInOrder) {
  const WebI18n texts = default_web_i18n();
  // The length counts bytes: 20 for "Waiting for response" and 3 for the single UTF-8 ellipsis
  // after it.
  EXPECT_EQ(texts.waiting.size(), 23u);
  // Comparing the text and not a parsed object is what fixes the order of the keys.
  EXPECT_EQ(json::write_record(texts),
            "{\"waiting\":\"Waiting for response\xE2\x80\xA6\",\"enterPin\":\"Enter PIN\",\"invalidPin\":\"Invalid PIN\","
            "\"tooManyAttempts\":\"Too many attempts\",\"rejected\":\"Rejected\","
            "\"uploadRejected\":\"The recipient has rejected the request.\","
            "\"busy\":\"The recipient is busy with another request.\",\"files\":\"Files\","
            "\"fileName\":\"File name\",\"size\":\"Size\",\"dropHint\":\"Place items to share.\"}");
}

// Building the state turns each mode's configuration into its running form. A download gains an
// empty session table and a record of PIN attempts, while an upload has no download state.
TEST(WebShare, ModesBuildTheirRunningForm) {
  auto [tx, rx] = async::channel<WebShareEvent>(4);
  WebShareConfig download;
  download.mode.value = WebShareModeConfig::Download{WebDownloadConfig{.pin = "1234", .files = {}, .web_events = tx}};
  download.forbidden_page_html = "<p>x</p>";
  WebShareState state = build_web_share_state(std::move(download));
  auto downloads = download_state(state.mode);
  ASSERT_NE(downloads, nullptr);
  EXPECT_EQ(downloads->pin, "1234");
  EXPECT_TRUE(downloads->files.empty());
  EXPECT_TRUE(downloads->sessions.empty());
  EXPECT_EQ(downloads->pin_attempts.capacity(), 200u);
  // The custom page belongs to the share as a whole and not to the mode, so it has to be carried
  // over separately.
  EXPECT_EQ(state.forbidden_page_html, "<p>x</p>");

  WebShareConfig upload;
  upload.mode.value = WebShareModeConfig::Upload{};
  WebShareState upload_state = build_web_share_state(std::move(upload));
  EXPECT_TRUE(upload_state.mode.is_upload());
  EXPECT_EQ(download_state(upload_state.mode), nullptr);
}

}  // namespace
}  // namespace quillvane::http::server
