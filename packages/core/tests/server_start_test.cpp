// Starting and stopping the server: listeners on both families, the real
// port, a taken port, the stop signal, wait_stopped and the addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <quillvane/log/log.hpp>
#include "support/server_harness.hpp"

namespace quillvane::http::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server_testing::TestConnection;
using server_testing::TestServer;
using server_testing::test_app_state;
using server_testing::wait_until;

// A listening socket held by "another program".
class Squatter {
 public:
  // Creates, binds and listens in one go. Success is kept in ok_ for the caller to assert on, and
  // port 0 lets the kernel choose a free port, which port() then reports.
  Squatter(int family, std::uint16_t port) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Keeps an IPv6 squatter off the IPv4 side of its port. A dual-stack socket on the wildcard
    // address could take both sides, and then RunsOnIpv4AloneWhenTheIpv6PortIsTaken could not
    // start its server at all.
    if (family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      length = sizeof *a;
    }
    // The && skips listen after a failed bind. Listening matters as well as binding: on Linux a
    // listening socket blocks a second bind of the port even when SO_REUSEADDR is set.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(fd_, 4) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    // getsockname has replaced the requested address with the bound one, so for port 0 this reads
    // the number the kernel picked.
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  // Closing gives the port back, so a squatter has to outlive the server start that it is meant to
  // disturb.
  ~Squatter() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// Finds out by really opening an IPv6 listener on a free port; the probe's destructor closes it
// again on return.
bool ipv6_loopback_available() {
  Squatter probe(AF_INET6, 0);
  return probe.ok();
}

// With port 0 the server must settle on one real number, use it for both families, and report the
// same number through the harness, the handle and the log.
TEST(ServerStart, BindsBothFamiliesOnTheRealPortOfPortZero) {
  // Made before the server so that lines logged during the start are caught.
  log::Capture capture;
  TestServer server(test_app_state(), std::nullopt, 0);
  ASSERT_TRUE(server.ok()) << error_chain_text(server.error());
  const auto port = server.port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(server_port(server.handle()), port);
  // Polls instead of looking once, so the test does not depend on the line being logged before the
  // start returns.
  ASSERT_TRUE(wait_until([&] { return capture.count(fmt::format("Started server on 0.0.0.0:{} (TLS: false)", port)) == 1; }));

  TestConnection v4("127.0.0.1", port);
  ASSERT_TRUE(v4.ok()) << v4.error();
  auto reply = v4.request("GET", "/nowhere");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "");

  // A machine without IPv6 runs the IPv4 half alone, since the server is allowed to start there
  // too.
  if (ipv6_loopback_available()) {
    EXPECT_TRUE(server.handle().ipv6_enabled);
    ASSERT_TRUE(wait_until([&] { return capture.count(fmt::format("Started server on [::]:{} (TLS: false)", port)) == 1; }));
    TestConnection v6("::1", port);
    ASSERT_TRUE(v6.ok()) << v6.error();
    auto reply6 = v6.request("GET", "/nowhere");
    ASSERT_TRUE(reply6);
    EXPECT_EQ(reply6->status, 404);
  }
}

TEST(ServerStart, FailsCleanlyWhenTheIpv4PortIsTaken) {
  // Holds a kernel-chosen port for the whole test, so the server is given a number that is certain
  // to be taken.
  Squatter squatter(AF_INET, 0);
  ASSERT_TRUE(squatter.ok());
  log::Capture capture;
  TestServer server(test_app_state(), std::nullopt, squatter.port());
  ASSERT_FALSE(server.ok());
  EXPECT_FALSE(server.error().text().empty());
  EXPECT_TRUE(capture.records().empty());  // nothing started, nothing logged
}

// A failed IPv6 bind is a warning and not an error: the start succeeds, ipv6_enabled is false, and
// requests over IPv4 are answered.
TEST(ServerStart, RunsOnIpv4AloneWhenTheIpv6PortIsTaken) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 on this machine";
  // This squatter is IPv6-only, so the IPv4 side of the same port stays free for the server.
  Squatter squatter(AF_INET6, 0);
  ASSERT_TRUE(squatter.ok());
  log::Capture capture;
  TestServer server(test_app_state(), std::nullopt, squatter.port());
  ASSERT_TRUE(server.ok()) << error_chain_text(server.error());
  EXPECT_FALSE(server.handle().ipv6_enabled);
  auto warnings = capture.of_target("quillvane::http::server");
  ASSERT_FALSE(warnings.empty());
  // Index 0 makes the order part of the test: the warning has to be the first record of this
  // target.
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_TRUE(warnings[0].message.starts_with(fmt::format("Failed to start server on [::]:{}: ", squatter.port())))
      << warnings[0].message;
  TestConnection v4("127.0.0.1", server.port());
  ASSERT_TRUE(v4.ok());
  EXPECT_TRUE(v4.request("GET", "/"));
}

// The parameter picks the way to stop: true sends the signal, false destroys the sender without
// sending.
class StopSignal : public ::testing::TestWithParam<bool> {};

TEST_P(StopSignal, SentOrDroppedStopsTheServerAndFreesThePort) {
  const bool send = GetParam();
  async::Runtime runtime(2);
  auto [stop_tx, stop_rx] = stop_signal();
  auto started = runtime.block_on(start_server_with_state(0, std::nullopt, test_app_state(), std::move(stop_rx)));
  ASSERT_TRUE(started) << error_chain_text(started.error());
  const auto port = started->port;
  // Starts after the server is up, so the count below covers the stop alone.
  log::Capture capture;
  if (send) {
    EXPECT_TRUE(stop_tx.send({}));
  } else {
    // Moving the sender into a local of this block destroys it at the closing brace, which is the
    // "dropped" way to stop.
    auto dropped = std::move(stop_tx);
  }
  runtime.block_on(wait_stopped(*started));
  EXPECT_EQ(capture.count(fmt::format("Server stopped on: 0.0.0.0:{}", port)), 0u);  // a stop signal logs nothing
  // Once wait_stopped has returned the listener must be closed, so a new connection has to fail.
  TestConnection refused("127.0.0.1", port);
  EXPECT_FALSE(refused.ok());
  runtime.block_on(wait_stopped(*started));  // a second call returns at once

  // Binding the same number again shows that the port was really given back to the system.
  TestServer again(test_app_state(), std::nullopt, port);
  EXPECT_TRUE(again.ok());
}

INSTANTIATE_TEST_SUITE_P(Ways, StopSignal, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Sent" : "Dropped"; });

TEST(ServerStart, RestartsOnTheSamePortWhileOldConnectionsLinger) {
  std::uint16_t port;
  // Declared outside the block so that the client ends stay open after the first server is gone,
  // which keeps the old connections alive in the kernel during the second start.
  std::vector<std::unique_ptr<TestConnection>> old;
  {
    TestServer first(test_app_state(), std::nullopt, 0);
    ASSERT_TRUE(first.ok());
    port = first.port();
    for (int i = 0; i < 3; ++i) {
      old.push_back(std::make_unique<TestConnection>("127.0.0.1", port));
      // A full exchange proves that the server has accepted the connection; a bare connect could
      // still be sitting in the listen backlog.
      ASSERT_TRUE(old.back()->request("GET", "/x"));
    }
  }  // the server closes its ends first, which leaves them waiting in the kernel
  TestServer second(test_app_state(), std::nullopt, port);
  ASSERT_TRUE(second.ok()) << error_chain_text(second.error());
  TestConnection fresh("127.0.0.1", port);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh.request("GET", "/x"));
}

// ---- a handler that does not let go when the server stops ----

std::atomic<bool> g_release{false};
// Counts handlers, or bodies, that have begun, so a test knows when its request is being held.
// Atomic because the runtime's threads write it while the test thread reads it; each test that
// uses it resets it first, since it outlives a single test.
std::atomic<int> g_entered{0};
std::atomic<int> g_dropped{0};

// Counts its own destruction. Destroying a suspended coroutine destroys its locals, so this
// notices a handler that is dropped in the middle of an await.
struct DropFlag {
  ~DropFlag() { ++g_dropped; }
};

// Waits until g_release, in a way the stop cannot interrupt.
asio::awaitable<void> wait_for_release() {
  // By default, a co_await in a cancelled awaitable throws. Without this line the next turn of the
  // loop after a stop would end the wait early, even though the timer itself cannot be
  // interrupted.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!g_release) {
    // Short polling, because setting an atomic flag does not wake a coroutine; the release is
    // noticed within about 2 ms.
    timer.expires_after(2ms);
    // no cancellation slot: the stop cannot interrupt this wait
    co_await timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }
}

// Holds its request until the release, whatever the stop does, and then still answers 200 with an
// empty body.
asio::awaitable<HandlerResult> stubborn_handler(Request&, const AppState&, const RequestClientInfo&) {
  ++g_entered;
  co_await wait_for_release();
  co_return Response{.status = 200, .headers = {}, .body = empty_body()};
}

// Waits on a token that nobody cancels, so the wait can end only from outside, when the stop
// cancels or destroys the coroutine. The co_return below serves the return type and is not reached
// in these tests.
asio::awaitable<HandlerResult> waiting_handler(Request&, const AppState&, const RequestClientInfo&) {
  DropFlag flag;
  ++g_entered;
  async::CancelToken never;
  co_await never.cancelled();
  co_return Response{};
}

// A response body that says when it is being written and sends its bytes
// only once released, with no cancellation of its own: the stop can reach it
// only by dropping the connection.
class HeldBody final : public ChunkStream {
 public:
  // The first call counts itself, waits for the release and yields the four bytes; the next one
  // yields an empty optional, which ends the body.
  asio::awaitable<Result<std::optional<Bytes>>> next() override {
    if (sent_) co_return std::optional<Bytes>();
    ++g_entered;
    co_await wait_for_release();
    sent_ = true;
    co_return std::optional<Bytes>(Bytes{'d', 'o', 'n', 'e'});
  }

 private:
  bool sent_ = false;
};

// Returns at once and leaves the waiting to the body, so g_entered == 1 on this route means that
// the handler is done and its answer is being written. Content-Length matches the four bytes of
// "done".
asio::awaitable<HandlerResult> answering_handler(Request&, const AppState&, const RequestClientInfo&) {
  co_return Response{.status = 200,
                     .headers = {{"Content-Length", "4"}},
                     .body = ResponseBody(std::make_shared<HeldBody>())};
}

// One route for each way the stop can catch a request: in a handler that will not let go, in one
// that can be cancelled, and in the body of an answer.
std::vector<Route> wait_routes() {
  return {{"GET", "/stubborn", RouteGate::None, stubborn_handler},
          {"GET", "/wait", RouteGate::None, waiting_handler},
          {"GET", "/answering", RouteGate::None, answering_handler}};
}

// Races wait_stopped against a timer. The || operator cancels the loser, so running into the limit
// abandons the wait in the middle, which is the situation the tests below need.
asio::awaitable<bool> wait_stopped_within(ServerHandle handle, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (wait_stopped(handle) || timer.async_wait(asio::use_awaitable));
  // Index 0 is the wait_stopped side, so true means stopped within the limit and false means the
  // timer won.
  co_return outcome.index() == 0;
}

// Giving up on wait_stopped must not undo the stop: the listeners stay closed, a later call
// returns at once although the handler is still held, and the connection ends after the release.
TEST(WaitStopped, AbandonedWaitLeavesTheServerStoppingAndLaterCallsReturnAtOnce) {
  g_release = false;
  g_entered = 0;
  async::Runtime runtime(2);
  auto [stop_tx, stop_rx] = stop_signal();
  auto started =
      runtime.block_on(start_server_with_state(0, std::nullopt, test_app_state(std::nullopt, {}, wait_routes()), std::move(stop_rx)));
  ASSERT_TRUE(started);
  TestConnection client("127.0.0.1", started->port);
  ASSERT_TRUE(client.send("GET /stubborn HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The stop may be sent only after the handler has begun; sent earlier, it could arrive before
  // the request was read, and nothing would be held.
  ASSERT_TRUE(wait_until([] { return g_entered == 1; }));
  stop_tx.send({});
  EXPECT_FALSE(runtime.block_on(wait_stopped_within(*started, 50ms)));  // abandoned: the handler still runs
  EXPECT_TRUE(runtime.block_on(wait_stopped_within(*started, 50ms)));   // the join handle is gone: at once
  TestConnection late("127.0.0.1", started->port);
  EXPECT_FALSE(late.ok());  // the listeners closed before the connections ended
  // From here the handler can finish. That the client then sees the close shows the server went on
  // stopping without anybody waiting for it.
  g_release = true;
  EXPECT_TRUE(client.wait_closed());
}

// Two waits running side by side must both last until the server has ended; the second may not
// return early because the first is already waiting.
TEST(WaitStopped, ASecondCallWaitsForTheFirst) {
  g_release = false;
  g_entered = 0;
  async::Runtime runtime(2);
  auto [stop_tx, stop_rx] = stop_signal();
  auto started =
      runtime.block_on(start_server_with_state(0, std::nullopt, test_app_state(std::nullopt, {}, wait_routes()), std::move(stop_rx)));
  ASSERT_TRUE(started);
  TestConnection client("127.0.0.1", started->port);
  ASSERT_TRUE(client.send("GET /stubborn HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait_until([] { return g_entered == 1; }));
  stop_tx.send({});
  auto first = asio::co_spawn(runtime.executor(), wait_stopped(*started), asio::use_future);
  auto second = asio::co_spawn(runtime.executor(), wait_stopped(*started), asio::use_future);
  // The 100 ms give a wrongly early return time to show; the zero wait on the first future then
  // merely looks at its state.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  g_release = true;
  // Ten seconds is a ceiling for slow machines, not an expected duration.
  EXPECT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
}

// A handler that can be cancelled is dropped by the stop: its locals are destroyed and the client
// sees a close with no bytes before it.
TEST(WaitStopped, StopDropsAWaitingRequestWithoutAReply) {
  g_entered = 0;
  g_dropped = 0;
  TestServer server(test_app_state(std::nullopt, {}, wait_routes()), std::nullopt, 0);
  ASSERT_TRUE(server.ok());
  TestConnection client("127.0.0.1", server.port());
  ASSERT_TRUE(client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait_until([] { return g_entered == 1; }));
  server.stop();  // returns once the connection task has ended
  EXPECT_EQ(g_dropped, 1);
  EXPECT_TRUE(client.wait_closed());
  // Looked at after the close, when nothing more can arrive.
  EXPECT_TRUE(client.pending().empty());  // no reply
}

// The request's effect may be what stops the server (a peer's cancel that
// ends this program's send): a request caught by the stop in its handler or
// while its answer is written is still answered.
struct HeldRequest {
  const char* name;
  const char* path;
  // What the raw answer must end with: the blank line after the headers when the body is empty, or
  // that blank line followed by the whole body.
  const char* answer_end;
  // googletest prints parameters through PrintTo when there is one, so a failure shows the case's
  // name instead of raw bytes.
  friend void PrintTo(const HeldRequest& held, std::ostream* out) { *out << held.name; }
};

class StopDuringARequest : public ::testing::TestWithParam<HeldRequest> {};

TEST_P(StopDuringARequest, LetsItsAnswerGoOut) {
  g_release = false;
  g_entered = 0;
  async::Runtime runtime(2);
  auto [stop_tx, stop_rx] = stop_signal();
  auto started = runtime.block_on(
      start_server_with_state(0, std::nullopt, test_app_state(std::nullopt, {}, wait_routes()), std::move(stop_rx)));
  ASSERT_TRUE(started);
  TestConnection client("127.0.0.1", started->port);
  ASSERT_TRUE(client.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", GetParam().path)));
  ASSERT_TRUE(wait_until([] { return g_entered == 1; }));
  stop_tx.send({});
  EXPECT_FALSE(runtime.block_on(wait_stopped_within(*started, 50ms)));  // the request is still being answered
  TestConnection late("127.0.0.1", started->port);
  EXPECT_FALSE(late.ok());  // but nothing new is taken
  g_release = true;
  EXPECT_TRUE(client.wait_closed());
  // Start and end are checked together, so a cut answer fails: for /answering the last bytes must
  // be the blank line and then "done".
  EXPECT_TRUE(client.pending().starts_with("HTTP/1.1 200 OK\r\n")) << client.pending();
  EXPECT_TRUE(client.pending().ends_with(GetParam().answer_end)) << client.pending();
}

INSTANTIATE_TEST_SUITE_P(Cases, StopDuringARequest,
                         ::testing::Values(HeldRequest{"InItsHandler", "/stubborn", "\r\n\r\n"},
                                           HeldRequest{"WhileItsAnswerIsWritten", "/answering", "\r\n\r\ndone"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The start call does not report a bad certificate or key. The server ends by itself instead, and
// the reason reaches the log and, as a ServerStopped event, the application.
TEST(ServerStart, UnusableTlsIdentityStopsTheServerAndTellsTheApplication) {
  auto [events_tx, events_rx] = async::channel<ServerEvent>(4);
  ReceiveSettings receive{.pin = std::nullopt, .events = std::move(events_tx), .verify_checksum = true};
  log::Capture capture;
  async::Runtime runtime(2);
  // stop_tx stays alive and unused until the end of the test, because dropping it would itself
  // count as a stop signal.
  auto [stop_tx, stop_rx] = stop_signal();
  auto started = runtime.block_on(start_server_with_state(0, TlsIdentity{"not a pem", "nor this"},
                                                          test_app_state(std::move(receive)), std::move(stop_rx)));
  ASSERT_TRUE(started);  // start_server itself succeeds
  runtime.block_on(wait_stopped(*started));  // ends on its own
  const auto port = started->port;
  auto errors = capture.of_target("quillvane::http::server");
  // Unlike a stop by signal, a server that ends on its own does log this line.
  EXPECT_GE(capture.count(fmt::format("Server stopped on: 0.0.0.0:{}", port)), 1u);
  // The records are scanned for both messages, so neither their order nor further lines of this
  // target matter.
  bool config_error = false, listener_error = false;
  for (const auto& r : errors) {
    config_error |= r.message.starts_with("failed to create tls config: ");
    listener_error |= r.message.starts_with(fmt::format("Server listener failed on 0.0.0.0:{}: ", port));
  }
  EXPECT_TRUE(config_error);
  EXPECT_TRUE(listener_error);
  // try_receive does not wait, so the event has to be queued by the time wait_stopped returns.
  auto event = events_rx.try_receive();
  ASSERT_TRUE(event.has_value());
  auto* stopped = std::get_if<ServerEvent::ServerStopped>(&event->value);
  ASSERT_NE(stopped, nullptr);
  EXPECT_FALSE(stopped->message.empty());
}

// ---- reachable addresses ----

TEST(LocalAddresses, ListsReachableAddressesSortedWithoutDuplicates) {
  using util::InterfaceAddress;
  using util::Ipv4Address;
  using util::Ipv6Address;
  // An fe80 address is usable only together with an interface, so it must not be offered.
  Ipv6Address link_local{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  Ipv6Address unique_local{{0xfd, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11}};
  Ipv6Address loopback6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  std::vector<InterfaceAddress> listed{
      {"eth1", Ipv4Address{{192, 168, 1, 9}}, 3}, {"lo", Ipv4Address{{127, 0, 0, 1}}, 1},
      {"eth0", unique_local, 2},                   {"eth0", link_local, 2},
      {"lo", loopback6, 1},                        {"eth0", Ipv4Address{{10, 0, 0, 5}}, 2},
      {"eth2", Ipv4Address{{10, 0, 0, 5}}, 4}};
  auto with_v6 = select_local_addresses(listed, 53317, true);
  std::vector<std::string> texts;
  for (const auto& a : with_v6) texts.push_back(socket_address_text(a));
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.5:53317", "192.168.1.9:53317", "[fd18::11]:53317"}));
  // Without IPv6 the unique local address goes too, which leaves the two IPv4 ones.
  EXPECT_EQ(select_local_addresses(listed, 53317, false).size(), 2u);
  EXPECT_TRUE(select_local_addresses({}, 1, true).empty());
}

}  // namespace
}  // namespace quillvane::http::server
