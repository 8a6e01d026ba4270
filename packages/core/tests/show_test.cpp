// The show route: 404 without its state, the token compared byte for byte,
// the body read as a ShowRequest and handed to the application.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "http/server/internal.hpp"
#include <quillvane/log/log.hpp>
#include "support/server_harness.hpp"

namespace quillvane::http::server {
namespace {

namespace asio = boost::asio;
using server_testing::test_app_state;

class ShowRoute : public ::testing::Test {
 protected:
  // Turns the route on. The token contains a "+", so a correct request has to write it as %2B.
  // Call this before call(), which hands the handler a copy of state_ as it is at that moment.
  void with_show(std::size_t capacity = 4) {
    auto [tx, rx] = async::channel<ShowRequest>(capacity);
    requests_ = std::move(rx);
    state_.show = std::make_shared<const ShowEndpointState>(ShowEndpointState{"s3cr+t", std::move(tx)});
  }
  // Runs the handler directly on the runtime, with no socket or router involved, and blocks until
  // its result is there. Without a body argument the request gets a null body.
  HandlerResult call(std::string target, std::optional<std::string> body = std::nullopt) {
    auto request = make_request("POST", std::move(target), {}, body ? body_from_text(*body) : nullptr);
    // Takes request and state by value, so the coroutine owns both for as long as handle_show
    // runs.
    auto task = [](Request r, AppState s) -> asio::awaitable<HandlerResult> { co_return co_await handle_show(r, s); };
    return asio::co_spawn(runtime_.executor(), task(std::move(request), state_), asio::use_future).get();
  }
  // Does not wait: nullopt means that nothing had been queued by the time the handler finished.
  std::optional<ShowRequest> delivered() {
    auto got = requests_.try_receive();
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  async::Runtime runtime_{2};
  AppState state_ = test_app_state();
  async::Receiver<ShowRequest> requests_;
};

// The right token and a missing one get the same 404, so the answer does not depend on the token
// while the route is off.
TEST_F(ShowRoute, AnswersNotFoundWithoutItsState) {
  for (const char* target : {"/s?token=s3cr%2Bt", "/s"}) {
    auto result = call(target, R"({"args":["a"]})");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().debug(), "Status(404)");
    EXPECT_EQ(error_reply(result.error()).body.bytes(), R"({"message":"Status code: 404 Not Found"})");
  }
}

// The body is not JSON on purpose: were it parsed before the token check, the error would be the
// 400 for a bad body and not this 403. The targets also cover other letter case, a trailing blank,
// a wrong key and a second token parameter.
TEST_F(ShowRoute, RefusesAnyOtherTokenWithoutReadingTheBody) {
  with_show();
  // "+" in a query is a blank, so the first differs from the token too.
  for (const char* target : {"/s", "/s?token=s3cr+t", "/s?token=S3CR%2BT", "/s?token=s3cr%2Bt%20", "/s?tokens=s3cr%2Bt",
                             "/s?token=s3cr%2Bt&token=x"}) {
    auto result = call(target, "not json");
    ASSERT_FALSE(result) << target;
    EXPECT_EQ(result.error().debug(), R"(Message(403, "Invalid token"))") << target;
  }
  EXPECT_FALSE(delivered());
}

struct BodyCase {
  const char* name;
  std::string body;
  std::optional<std::vector<std::string>> args;  // nullopt: 400
};
// Lets googletest name the case in a failure message.
std::ostream& operator<<(std::ostream& out, const BodyCase& c) { return out << c.name; }

// Joins the fixture's helpers with a BodyCase parameter; TestWithParam cannot be used here because
// ShowRoute already derives from Test.
class ShowBodies : public ShowRoute, public ::testing::WithParamInterface<BodyCase> {};

// Uses the right token throughout, so the body alone decides between a delivery with 200 and a
// refusal that is logged once and delivers nothing.
TEST_P(ShowBodies, DeliversTheArgumentsOrRefusesTheBody) {
  const auto& c = GetParam();
  with_show();
  log::Capture capture;
  auto result = call("/s?token=s3cr%2Bt", c.body);
  if (c.args) {
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(result->body.bytes().empty());
    EXPECT_EQ(result->header("Content-Type"), nullptr);
    auto got = delivered();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, *c.args);
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), R"(BadRequest("Invalid JSON body"))");
  auto warns = capture.of_target(kInternalTarget);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_TRUE(warns[0].message.starts_with("Failed to parse show request body: ")) << warns[0].message;
  EXPECT_FALSE(delivered());
}

using Args = std::vector<std::string>;

// An empty body and a missing "args" both mean no arguments, while null is refused. The array form
// gives the fields by position, so [["a"]] is args = ["a"], and [[],[]] has one element too many.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ShowBodies,
    ::testing::Values(BodyCase{"Empty", "", Args{}}, BodyCase{"TwoArgsAndAnUnknownKey", R"({"args":["a","b"],"x":1})", Args{"a", "b"}},
                      BodyCase{"EmptyObject", "{}", Args{}}, BodyCase{"ArrayForm", R"([["a"]])", Args{"a"}},
                      BodyCase{"EmptyArrayForm", "[]", Args{}}, BodyCase{"Blanks", " {\"args\":[]} \n", Args{}},
                      BodyCase{"ArgsNotAnArray", R"({"args":"a"})", std::nullopt},
                      BodyCase{"ArgsNotTexts", R"({"args":[1]})", std::nullopt},
                      BodyCase{"ArgsNull", R"({"args":null})", std::nullopt},
                      BodyCase{"ArgsTwice", R"({"args":[],"args":[]})", std::nullopt},
                      BodyCase{"LongArrayForm", R"([[],[]])", std::nullopt},
                      BodyCase{"NotAnObject", "\"a\"", std::nullopt},
                      BodyCase{"Trailing", "{} {}", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With the receiver closed the request cannot be delivered, yet the sender of a valid request is
// still told 200.
TEST_F(ShowRoute, ClosedChannelStillAnswers200) {
  with_show();
  requests_.close();
  auto result = call("/s?token=s3cr%2Bt", R"({"args":["a"]})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
}

TEST_F(ShowRoute, UnreadableBodyIs500) {
  with_show();
  // The body yields one byte and then a connection error. call() builds bodies from text alone, so
  // this test makes and spawns its own request.
  auto request = make_request("POST", "/s?token=s3cr%2Bt", {},
                              body_from_chunks({Bytes{'{'}}, boost::asio::error::connection_reset));
  auto task = [](Request r, AppState s) -> asio::awaitable<HandlerResult> { co_return co_await handle_show(r, s); };
  auto result = asio::co_spawn(runtime_.executor(), task(std::move(request), state_), asio::use_future).get();
  ASSERT_FALSE(result);
  // A body that cannot be read is a 500, unlike one that is read but does not parse, which is a
  // 400.
  EXPECT_EQ(error_reply(result.error()).status, 500);
  EXPECT_EQ(error_reply(result.error()).body.bytes(), R"({"message":"Internal server error"})");
}

}  // namespace
}  // namespace quillvane::http::server
