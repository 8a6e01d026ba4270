// Multicast sockets, listener and announcer on test hosts joined by a bridge.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <quillvane/log/log.hpp>
#include <quillvane/multicast/service.hpp>
#include "multicast/socket.hpp"
#include "support/discovery_support.hpp"
#include "support/netns.hpp"

namespace quillvane::multicast {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::NetnsHosts;

// The first 24 bits put this group in the IPv4 link-local multicast block, and the ff12 prefix of
// the IPv6 group below means transient with link-local scope, so its address needs an interface to
// be complete. Tests also spell both groups and the port out as text, which has to change along
// with these constants.
const Ipv4Address kGroup{{224, 0, 0, 167}};
const Ipv6Address kGroup6{{0xff, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfd, 0x3a, 0xe4, 0x20}};
constexpr std::uint16_t kPort = 53317;

// Everything but alias and fingerprint is fixed, so two calls with the same arguments give equal
// messages. Tests use this to compare a received message as a whole.
model::MulticastMessageV2 message_of(const std::string& alias, const std::string& fingerprint) {
  return model::MulticastMessageV2{alias, "2.2", "CLI", model::DeviceType::Headless, fingerprint, 4242,
                                   model::ProtocolType::Https, false};
}

// Wraps the message with the announce flag set. The text serves both as a payload to send and as
// the exact bytes expected from a service.
std::string announcement(const std::string& alias, const std::string& fingerprint) {
  return model::serialize_announcement(model::MulticastAnnouncement{message_of(alias, fingerprint), true});
}

int int_option(int fd, int level, int name) {
  // A failed call gives -2 and an untouched value stays -1. Neither equals the 0, 1 or interface
  // index the tests expect, so a missing option cannot pass as a switched-off one.
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -2;
  return value;
}

int bound_port(int fd) {
  // The storage is large enough for both families and starts zeroed. If the address cannot be
  // read, the family matches neither and the result is port 0, which differs from kPort.
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// A multicast service with its own runtime, on a test host; its events are collected.
class Service {
 public:
  // Builds the event channel, starts the listener and waits for the outcome, then starts the
  // collector. The constructor does not fail when the listener does; callers check started()
  // before using service().
  Service(std::string fingerprint, util::InterfaceFilter filter = {}, bool ipv6 = true) {
    auto [tx, rx] = async::channel<MulticastEvent>(64);
    // The only sender held here moves into the config, so the receiving side can see the channel
    // close once the multicast code lets go of it.
    MulticastConfig config{message_of("Self", fingerprint), std::move(filter), std::move(tx), kGroup, kPort,
                           ipv6 ? std::optional(kGroup6) : std::nullopt};
    auto [stop_tx, stop_rx] = async::oneshot<std::monostate>();
    stop_.emplace(std::move(stop_tx));
    started_ = runtime_.block_on(start_multicast_listener(std::move(config), std::move(stop_rx)));
    // Spawned even after a failed start, because the collector is what records the closed channel
    // that wait_closed() looks for.
    asio::co_spawn(runtime_.executor(), collect(std::move(rx), state_), asio::detached);
  }
  // Asks the service to stop unless stop() or drop_stop() already did, then waits until it has
  // ended. A failed start has no service to wait for, hence the second check.
  ~Service() {
    if (stop_) stop_->send({});
    if (started_) runtime_.block_on(started_->wait_stopped());
  }

  const Result<MulticastService>& started() const { return started_; }
  MulticastService& service() { return *started_; }
  async::Runtime& runtime() { return runtime_; }
  // Clearing the sender keeps the destructor from sending again. The sender must still be present,
  // so call this at most once and not after drop_stop().
  void stop() {
    stop_->send({});
    stop_.reset();
  }
  // Destroys the sender without sending a value, so the listener sees an abandoned channel instead
  // of a stop message.
  void drop_stop() { stop_.reset(); }

  // Returns a copy made under the lock, since the collector may append from a runtime thread while
  // the test reads.
  std::vector<MulticastEvent::Message> messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages;
  }
  // True as soon as at least count messages have arrived, false on timeout. More may follow, so a
  // test that wants an exact number also has to check for extras. The predicate covers messages
  // that came in before the wait began.
  bool wait_messages(std::size_t count, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->messages.size() >= count; });
  }
  bool wait_closed(std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->closed; });
  }
  // Final only once wait_closed() has returned true; until then another event may still be
  // counted.
  int stopped_events() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<MulticastEvent::Message> messages;
    int stopped = 0;
    bool closed = false;
  };
  // Static, with the state passed as a shared pointer by value, so the detached coroutine depends
  // on no Service member and keeps the state alive itself. An empty result from receive() means
  // the channel is closed and ends the loop.
  static asio::awaitable<void> collect(async::Receiver<MulticastEvent> rx, std::shared_ptr<State> state) {
    while (auto event = co_await rx.receive()) {
      // Taken after the event has arrived and released at the end of each pass, so the mutex is
      // not held while the coroutine is suspended.
      std::lock_guard lock(state->mutex);
      if (auto* m = std::get_if<MulticastEvent::Message>(&event->value)) {
        state->messages.push_back(std::move(*m));
      } else {
        ++state->stopped;
      }
      state->changed.notify_all();
    }
    std::lock_guard lock(state->mutex);
    state->closed = true;
    state->changed.notify_all();
  }

  // Declared first so that it is destroyed last: the service handle and stop sender go away while
  // their runtime still exists.
  async::Runtime runtime_{2};
  std::optional<async::OneshotSender<std::monostate>> stop_;
  // A placeholder failure, as the real result is known only after the constructor has run the
  // start on runtime_.
  Result<MulticastService> started_ = fail("not started");
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class Multicast : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests can use hosts() without checking
  // it. The hosts are created only after the namespace check, which is why hosts_ is optional.
  void SetUp() override {
    SKIP_UNLESS_NAMESPACES();
    hosts_.emplace(2);
    ASSERT_TRUE(hosts_->ok()) << hosts_->error();
    ASSERT_TRUE(testing::wait_until_hosts_pass_traffic(*hosts_, 2));
  }
  NetnsHosts& hosts() { return *hosts_; }
  // A service made on host i (its runtime threads live there).
  std::unique_ptr<Service> service_on(int i, std::string fingerprint, util::InterfaceFilter filter = {},
                                      bool ipv6 = true) {
    std::unique_ptr<Service> out;
    // Construction has to happen inside run_in: on Linux a socket belongs to the network namespace
    // of the thread that creates it, and new threads inherit that namespace. Afterwards the test
    // may use the object from its own thread.
    hosts().run_in(i, [&] { out = std::make_unique<Service>(std::move(fingerprint), std::move(filter), ipv6); });
    return out;
  }
  // Interface indexes belong to a network namespace, so eth0 must be looked up on the host in
  // question. 0 is not a valid index and marks a failed lookup.
  unsigned eth0_index(int i) {
    unsigned index = 0;
    hosts().run_in(i, [&] { index = testing::interface_index("eth0"); });
    return index;
  }
  std::optional<NetnsHosts> hosts_;
};

struct SocketExpectation {
  std::string label;
  std::string target;
  friend std::ostream& operator<<(std::ostream& os, const SocketExpectation& e) { return os << e.label; }
};

TEST_F(Multicast, OneSocketPerAddressWithTheirOptions) {
  // A second IPv4 address on the same interface should add one IPv4 socket but no IPv6 socket, as
  // IPv6 gets one per interface.
  ASSERT_EQ(hosts().exec(1, "ip addr add 198.18.0.99/24 dev eth0"), 0);
  const unsigned index = eth0_index(1);
  log::Capture capture;
  // An ASSERT inside this lambda leaves only the lambda, so the log checks after it still run.
  hosts().run_in(1, [&] {
    asio::io_context io;
    auto sockets = bind_multicast_sockets(io.get_executor(), kGroup, kGroup6, kPort, {});
    ASSERT_TRUE(sockets) << sockets.error().text();
    // The loop compares by position, so the order is part of the expectation: IPv4 addresses
    // first, then the IPv6 interface.
    const std::vector<SocketExpectation> expected = {
        {"eth0 (198.18.0.11)", "224.0.0.167:53317"},
        {"eth0 (198.18.0.99)", "224.0.0.167:53317"},
        {fmt::format("eth0 (IPv6, if-index {})", index), fmt::format("[ff12::fd3a:e420%{}]:53317", index)},
    };
    ASSERT_EQ(sockets->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& s = (*sockets)[i];
      SCOPED_TRACE(expected[i]);
      EXPECT_EQ(s.label, expected[i].label);
      EXPECT_EQ(endpoint_text(s.target), expected[i].target);
      const int fd = s.socket->native_handle();
      EXPECT_EQ(bound_port(fd), kPort);
      EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
      EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      if (s.target.address().is_v4()) {
        // Loopback lets other instances on the same host hear the datagrams, and a TTL of 1 keeps
        // them on the local link.
        EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP), 1);
        EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_MULTICAST_TTL), 1);
        // With this Linux option at 0, a socket receives only for groups it joined itself, not for
        // memberships of other sockets on the host.
        EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_MULTICAST_ALL), 0);
      } else {
        // Keeps the IPv6 socket off IPv4, so that both families can be bound to the same port side
        // by side.
        EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
        EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP), 1);
        EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 1);
        EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL), 0);
        EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF), static_cast<int>(index));
      }
    }
    // Binds again while the first set is still open, which address reuse permits. Without an IPv6
    // group only the two IPv4 sockets remain, so the log below holds each IPv4 line twice and the
    // IPv6 line once.
    auto without_v6 = bind_multicast_sockets(io.get_executor(), kGroup, std::nullopt, kPort, {});
    ASSERT_TRUE(without_v6);
    EXPECT_EQ(without_v6->size(), 2u);
  });
  EXPECT_EQ(capture.count("Bound UDP multicast socket (interface: eth0 (198.18.0.11), group: 224.0.0.167, port: 53317)"),
            2u);
  EXPECT_EQ(capture.count(fmt::format(
                "Bound UDP multicast socket (interface: eth0 (IPv6, if-index {}), group: ff12::fd3a:e420, port: 53317)",
                index)),
            1u);
}

TEST_F(Multicast, PortTakenWithoutReuseLeavesNoSocket) {
  log::Capture capture;
  hosts().run_in(1, [&] {
    // Another program holds the port on both families and allows no reuse.
    const int other = ::socket(AF_INET6, SOCK_DGRAM, 0);
    // With V6ONLY off, a wildcard IPv6 socket also occupies the IPv4 port, so this one socket
    // blocks both families.
    const int off = 0;
    ::setsockopt(other, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(kPort);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    asio::io_context io;
    std::optional<Error> first_failure;
    // Failing to bind every socket is still a successful result with an empty list; the reason
    // comes back through first_failure.
    auto sockets = bind_multicast_sockets(io.get_executor(), kGroup, kGroup6, kPort, {}, &first_failure);
    ::close(other);
    ASSERT_TRUE(sockets);
    EXPECT_TRUE(sockets->empty());
    ASSERT_TRUE(first_failure);
    EXPECT_EQ(first_failure->code(), std::errc::address_in_use);
  });
  EXPECT_EQ(capture.count("Could not bind UDP multicast socket (interface: eth0 (198.18.0.11), group: 224.0.0.167, "
                          "port: 53317): Address already in use (os error 98)"),
            1u);
}

TEST_F(Multicast, EmptyAllowListGivesNoService) {
  util::InterfaceFilter filter;
  // Engages the optional with an empty list, which allows no interface. A default filter leaves it
  // unset and, as the other tests show, lets eth0 through.
  filter.allow.emplace();
  auto service = service_on(1, "F1", filter);
  ASSERT_FALSE(service->started());
  EXPECT_EQ(error_chain_text(service->started().error()), "No network interface available for multicast on port 53317");
  EXPECT_TRUE(service->wait_closed());  // the event channel closed with the failed start
}

TEST_F(Multicast, HearsOthersButNotItself) {
  auto self = service_on(1, "F1");
  ASSERT_TRUE(self->started()) << self->started().error().text();
  std::vector<std::string> heard;
  {
    std::unique_ptr<testing::DatagramListener> listener;
    hosts().run_in(2, [&] { listener = std::make_unique<testing::DatagramListener>("224.0.0.167", kPort, NetnsHosts::ipv4(2)); });
    self->runtime().block_on(send_announcement(self->service()));
    heard = listener->receive(1, 2s);
  }
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], announcement("Self", "F1"));

  log::Capture capture;
  hosts().run_in(2, [&] {
    const std::string source = NetnsHosts::ipv4(2);
    // Five datagrams go out and four should become messages: the one with only an alias fails to
    // parse, while a missing announce field and a false one are both accepted.
    ASSERT_TRUE(testing::send_multicast_v4("224.0.0.167", kPort, source, announcement("Other", "F2")));
    ASSERT_TRUE(testing::send_multicast_v4("224.0.0.167", kPort, source, R"({"alias":"Broken"})"));
    ASSERT_TRUE(testing::send_multicast_v4(
        "224.0.0.167", kPort, source,
        R"({"alias":"NoAnnounce","version":"2.1","fingerprint":"F3","port":1,"protocol":"http","download":true})"));
    ASSERT_TRUE(testing::send_multicast_v4(
        "224.0.0.167", kPort, source,
        R"({"alias":"Quiet","version":"2.2","fingerprint":"F4","port":2,"protocol":"https","announce":false})"));
    ASSERT_TRUE(testing::send_multicast_v6("ff12::fd3a:e420", kPort, testing::interface_index("eth0"),
                                           announcement("OverIpv6", "F5")));
  });
  ASSERT_TRUE(self->wait_messages(4));
  auto messages = self->messages();
  // IPv4 and IPv6 datagrams reach different sockets, so arrival order is not fixed and messages
  // are looked up by alias. emplace keeps the first of equal aliases, so a size of 4 also proves
  // that all four differ.
  std::map<std::string, MulticastEvent::Message> by_alias;
  for (auto& m : messages) by_alias.emplace(m.message.alias, m);
  ASSERT_EQ(by_alias.size(), 4u);
  const auto& other = by_alias.at("Other");
  EXPECT_EQ(other.message, message_of("Other", "F2"));
  EXPECT_EQ(util::peer_text(other.sender), NetnsHosts::ipv4(2));
  EXPECT_EQ(by_alias.at("NoAnnounce").message.port, 1);
  EXPECT_TRUE(by_alias.at("NoAnnounce").message.download);
  EXPECT_EQ(by_alias.at("Quiet").message.protocol, model::ProtocolType::Https);
  const auto& v6 = by_alias.at("OverIpv6");
  ASSERT_TRUE(v6.sender.scope_id);
  // The scope is the receiver's index for eth0, taken on host 1, because a link-local sender
  // address has meaning only together with the interface it arrived on.
  EXPECT_EQ(*v6.sender.scope_id, eth0_index(1));
  EXPECT_TRUE(util::peer_text(v6.sender).starts_with("fe80::")) << util::peer_text(v6.sender);

  const auto parse_warnings = capture.of_target("quillvane::multicast");
  ASSERT_EQ(parse_warnings.size(), 1u);
  EXPECT_EQ(parse_warnings[0].level, log::Level::Warn);
  EXPECT_TRUE(parse_warnings[0].message.starts_with("Could not parse multicast message from 198.18.0.12:"))
      << parse_warnings[0].message;
  EXPECT_EQ(messages.size(), 4u);  // its own announcement produced none
}

// Two interfaces on one host, one of them with a second address: a datagram
// that arrives on an interface is handled once, by one socket of that
// interface.
TEST_F(Multicast, EachDatagramIsHandledOnce) {
  // A second interface (one end of a veth pair) with its own socket, and a
  // second address (and socket) on eth0.
  ASSERT_EQ(hosts().exec(1, "sh -c 'ip link add vx0 type veth peer name vx1 && ip addr add 10.99.0.1/24 dev vx0 && "
                            "ip link set vx0 multicast on && ip link set vx0 up && ip link set vx1 up && "
                            "ip addr add 198.18.0.99/24 dev eth0'"),
            0);
  auto self = service_on(1, "F1", {}, /*ipv6=*/true);
  ASSERT_TRUE(self->started());
  hosts().run_in(2, [&] {
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(testing::send_multicast_v4("224.0.0.167", kPort, NetnsHosts::ipv4(2),
                                             announcement("D" + std::to_string(i), "F2")));
    ASSERT_TRUE(testing::send_multicast_v6("ff12::fd3a:e420", kPort, testing::interface_index("eth0"),
                                           announcement("V6", "F2")));
  });
  // Give a duplicate, if any, the time the originals took.
  ASSERT_TRUE(self->wait_messages(4));
  // Three IPv4 datagrams and one IPv6 datagram make four messages; a fifth within 300 ms would be
  // a duplicate. A passing run spends the full 300 ms here.
  ASSERT_FALSE(self->wait_messages(5, 300ms));
  std::map<std::string, int> counts;
  for (const auto& m : self->messages()) ++counts[m.message.alias];
  EXPECT_EQ(counts, (std::map<std::string, int>{{"D0", 1}, {"D1", 1}, {"D2", 1}, {"V6", 1}}));
}

// Both services bind the same port and use the alias "Self", so only the fingerprint tells their
// messages apart. Each must hold the other's fingerprint alone, although its own datagrams loop
// back to the host too.
TEST_F(Multicast, TwoInstancesOnOneHostHearEachOther) {
  auto first = service_on(1, "F1");
  auto second = service_on(1, "F2");
  ASSERT_TRUE(first->started());
  ASSERT_TRUE(second->started());
  first->runtime().block_on(send_announcement(first->service()));
  second->runtime().block_on(send_announcement(second->service()));
  ASSERT_TRUE(first->wait_messages(2));  // over IPv4 and IPv6
  ASSERT_TRUE(second->wait_messages(2));
  for (const auto& m : first->messages()) EXPECT_EQ(m.message.fingerprint, "F2");
  for (const auto& m : second->messages()) EXPECT_EQ(m.message.fingerprint, "F1");
}

TEST_F(Multicast, AnnouncementsComeThreeTimesAtGrowingIntervals) {
  auto self = service_on(1, "F1", {}, /*ipv6=*/false);
  ASSERT_TRUE(self->started());
  std::unique_ptr<testing::DatagramListener> listener;
  hosts().run_in(2, [&] { listener = std::make_unique<testing::DatagramListener>("224.0.0.167", kPort, NetnsHosts::ipv4(2)); });
  // The series runs on the service's runtime while this thread receives and takes the times. The
  // listener must exist beforehand, or the first announcement could be missed.
  auto done = asio::co_spawn(self->runtime().executor(), run_announcements(self->service()), asio::use_future);
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto got = listener->receive(1, 4s);
    ASSERT_EQ(got.size(), 1u) << "announcement " << i;
    arrivals.push_back(std::chrono::steady_clock::now());
  }
  done.get();
  // Only lower bounds are checked, since a busy machine can delay arrivals. They sit a little
  // under the nominal delays because the clock is read after the series was spawned and after each
  // receive returns.
  EXPECT_GE(arrivals[0] - start, 90ms);
  EXPECT_GE(arrivals[1] - arrivals[0], 450ms);
  EXPECT_GE(arrivals[2] - arrivals[1], 1900ms);
}

TEST_F(Multicast, StopEndsTheSeriesAndTheService) {
  auto self = service_on(1, "F1", {}, /*ipv6=*/false);
  ASSERT_TRUE(self->started());
  std::unique_ptr<testing::DatagramListener> listener;
  hosts().run_in(2, [&] { listener = std::make_unique<testing::DatagramListener>("224.0.0.167", kPort, NetnsHosts::ipv4(2)); });
  auto series = asio::co_spawn(self->runtime().executor(), run_announcements(self->service()), asio::use_future);
  // Ensures the series is waiting between its first and second announcement when the stop arrives,
  // so the stop has to interrupt a running delay.
  ASSERT_EQ(listener->receive(1, 2s).size(), 1u);  // the first, after 100 ms

  // Two waits are pending at once to show that one stop releases every waiter, not just the first.
  auto first_wait = asio::co_spawn(self->runtime().executor(), self->service().wait_stopped(), asio::use_future);
  auto second_wait = asio::co_spawn(self->runtime().executor(), self->service().wait_stopped(), asio::use_future);
  const auto stopped_at = std::chrono::steady_clock::now();
  self->stop();
  EXPECT_EQ(series.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(first_wait.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(second_wait.wait_for(1s), std::future_status::ready);
  // Each wait above may take up to a second by itself; this bounds all three together.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
  EXPECT_TRUE(self->wait_closed(1s));
  EXPECT_EQ(self->stopped_events(), 0);  // a requested stop sends no Stopped event

  // Stopped: nothing more goes out, and later waits return at once.
  self->runtime().block_on(run_announcements(self->service()));
  self->runtime().block_on(send_announcement(self->service()));
  self->runtime().block_on(self->service().wait_stopped());
  // The second announcement would follow the first after about half a second, so 700 ms of silence
  // shows that the series ended and that the later calls sent nothing.
  EXPECT_TRUE(listener->receive(1, 700ms).empty());
}

TEST_F(Multicast, DroppedStopSenderStopsTheService) {
  std::unique_ptr<Service> self = service_on(1, "F1");
  ASSERT_TRUE(self->started());
  self->drop_stop();
  // Returns only if losing the sender counts as a stop request, as no value was ever sent. The
  // destructor waits again afterwards, which a stopped service allows.
  self->runtime().block_on(self->service().wait_stopped());
  EXPECT_TRUE(self->wait_closed(1s));
}

}  // namespace
}  // namespace quillvane::multicast
