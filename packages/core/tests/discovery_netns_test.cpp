// Discovery on test hosts: register-back to announcers, probes, seeding,
// refresh and subnet scan, and the operations of the handle.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <quillvane/discovery/mod.hpp>
#include "discovery/internal.hpp"
#include <quillvane/log/log.hpp>
#include "support/discovery_support.hpp"
#include "support/netns.hpp"

namespace quillvane::discovery {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::DiscoveryNode;
using testing::event_texts;
using testing::NetnsHosts;
using testing::PeerServer;
using testing::TestDevice;

// The tests put the addresses of these devices into node and server options, so each referenced
// device has to outlive whatever is built from it.
const TestDevice& alpha() { return testing::device(0); }
const TestDevice& bravo() { return testing::device(1); }
const TestDevice& charlie() { return testing::device(2); }

// Destination port of the announcements sent by hand. The multicast error texts expected further
// down contain the same number, so a change here has to be made there too.
constexpr std::uint16_t kMulticastPort = 53317;

// Port and protocol are arguments, not taken from the device, so a test can announce an endpoint
// that doesn't match it: a silent listener, a closed port, or the same device over http and https
// in turn.
std::string announcement_of(const TestDevice& device, std::uint16_t port, ProtocolType protocol) {
  return model::serialize_announcement(
      model::MulticastAnnouncement{model::to_multicast_message(device.register_info(port, protocol)), true});
}

// Polls on the calling thread, checking the condition before the deadline, so a condition that
// already holds succeeds even with a zero time limit. `ready` runs while other threads work and
// must take the locks its data needs. When a test expects false, to show that something does not
// happen, the call costs the whole time limit.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Compares only the start of each message, because several of the expected lines end in an error
// text that the test cannot spell out in advance.
bool has_log(const log::Capture& capture, std::string_view prefix) {
  for (const auto& r : capture.records())
    if (r.message.starts_with(prefix)) return true;
  return false;
}

DiscoveredDevice record_of(const TestDevice& device, HttpChannel channel) {
  return DiscoveredDevice{device.alias, "2.2", "CLI", DeviceType::Headless, device.fingerprint,
                          DeviceChannel::Http(std::move(channel)), false};
}

// Matches on the host alone: if an entry holds two channels on one host that differ in port or
// protocol, the first one found is returned. The pointer leads into `entry`, which must stay alive
// and unchanged while it is used. No match gives null, so callers check before reading.
const ChannelState* state_of(const DeviceEntry& entry, const std::string& host) {
  for (const auto& [channel, state] : entry.channels)
    if (channel.as_ref().host == host) return &state;
  return nullptr;
}

// Accepts TCP connections on every IPv4 address and never answers: a
// register-back sent to it stays in flight until `drop_all` (or its time
// limit). Create it on a thread inside a test host.
class SilentListener {
 public:
  // A socket belongs to the network namespace of the thread that creates it, which is why the
  // constructor has to run inside the host that is meant to listen.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, this means every local IPv4 address and port 0, which lets the kernel choose a free
    // port. The number chosen is read back with getsockname after the bind.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || ::listen(fd_, 128) != 0)
      throw std::runtime_error("silent listener: cannot listen");
    socklen_t size = sizeof any;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &size);
    port_ = ntohs(any.sin_port);
    // Started last, once the socket listens and `port_` is known. By the time the constructor's
    // body runs all members exist, including the mutex and the list declared after the thread, so
    // the loop may use them straight away.
    accepting_ = std::thread([this] {
      for (;;) {
        // Blocks without holding the mutex, so `accepted()` and `drop_all()` can be called while
        // no client is connecting.
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
          // An interrupting signal or a client that gave up before being accepted says nothing
          // about the listener itself. Ending the loop here would leave later connections
          // uncounted.
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;  // shut down
        }
        // The descriptor and the count change under one lock, so a waiter that sees the new count
        // can call `drop_all` and be sure that this connection is among those closed.
        std::lock_guard lock(mutex_);
        held_.push_back(connection);
        ++accepted_;
        changed_.notify_all();
      }
    });
  }
  // The order matters. Shutting the socket down wakes the blocked accept and ends the loop; the
  // join then guarantees that no thread uses the descriptor when it is closed, since its number
  // could be reused at once. Only after the join can no further connection be added to the list
  // that `drop_all` empties.
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    ::close(fd_);
    drop_all();
  }
  // The accepting thread holds `this`, and the object owns a descriptor, so it must neither move
  // nor be copied. Deleting the copy operations also removes the implicit moves; tests therefore
  // keep the listener in a unique_ptr.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far, dropped ones included.
  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // The count never goes down, so after `drop_all` a test waits for the old total plus one, not
  // for one. Connections accepted before the call count as well.
  bool wait_for_accepted(std::size_t count, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first sleep and once more at the time limit, so a
    // notification sent earlier is not lost and the result tells whether the count was reached.
    return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
  }
  // Closes every held connection: their clients see the end at once.
  void drop_all() {
    std::lock_guard lock(mutex_);
    // The list is emptied after closing, so a second call, such as the one from the destructor,
    // cannot close descriptor numbers that have since been given to something else.
    for (int connection : held_) ::close(connection);
    held_.clear();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accepting_;
  // Mutable, like the condition variable, because the const readers have to lock while the
  // accepting thread writes.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<int> held_;
  std::size_t accepted_ = 0;
};

// Gives each test two fresh hosts. Nodes and servers are locals of the test body and so are
// destroyed before `hosts_`, which means that they stop while their network still exists.
class DiscoveryHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    // `hosts_` is still empty here and `hosts()` dereferences it unchecked, so nothing may ask for
    // a host before this check has passed and the next line has run.
    SKIP_UNLESS_NAMESPACES();
    hosts_.emplace(2);
    ASSERT_TRUE(hosts_->ok()) << hosts_->error();
    // Announcements are single datagrams that these tests do not send again. If one left before
    // the link carried traffic it would be lost and the test would fail for no reason of its own.
    ASSERT_TRUE(testing::wait_until_hosts_pass_traffic(*hosts_, 2));
  }
  NetnsHosts& hosts() { return *hosts_; }

  // The node is built inside the host's namespace, so the sockets it opens belong to that host,
  // and is then handed out to the test's own thread. The lambda captures locals by reference, so
  // `run_in` has to be finished before this function returns.
  std::unique_ptr<DiscoveryNode> node_on(int i, DiscoveryNode::Options options) {
    std::unique_ptr<DiscoveryNode> node;
    hosts().run_in(i, [&] { node = std::make_unique<DiscoveryNode>(std::move(options)); });
    return node;
  }
  std::unique_ptr<DiscoveryNode> node_on(int i, const TestDevice& device) {
    DiscoveryNode::Options options;
    options.device = &device;
    return node_on(i, std::move(options));
  }
  // Same pattern as `node_on`: construction happens in the host, while ownership and later calls
  // stay with the test.
  std::unique_ptr<PeerServer> server_on(int i, PeerServer::Options options) {
    std::unique_ptr<PeerServer> server;
    hosts().run_in(i, [&] { server = std::make_unique<PeerServer>(std::move(options)); });
    return server;
  }
  std::unique_ptr<PeerServer> server_on(int i, const TestDevice& device, bool tls = true) {
    PeerServer::Options options;
    options.device = &device;
    options.tls = tls;
    return server_on(i, std::move(options));
  }
  // One announcement datagram from host i over IPv4.
  void announce_from(int i, const std::string& datagram) {
    // An ASSERT inside the lambda leaves only the lambda. If the send fails the test is marked as
    // failed but carries on, so a time-out reported afterwards may just be a consequence.
    hosts().run_in(i, [&] {
      ASSERT_TRUE(testing::send_multicast_v4("224.0.0.167", kMulticastPort, NetnsHosts::ipv4(i), datagram));
    });
  }

  std::optional<NetnsHosts> hosts_;
};

// ---- register-back ----

TEST_F(DiscoveryHosts, TwoInstancesFindEachOtherWithinASecond) {
  // Both nodes exist before either announces, so neither can miss the other's first announcement.
  auto a = node_on(1, alpha());
  auto b = node_on(2, bravo());
  EXPECT_EQ(a->discovery().multicast_error(), nullptr);
  const auto start = std::chrono::steady_clock::now();
  // `use_future` starts the coroutine on the node's own executor and returns at once, so the two
  // announcements overlap instead of running one after the other. The futures are collected
  // further down.
  auto a_done = asio::co_spawn(a->runtime().executor(), a->discovery().announce(), asio::use_future);
  auto b_done = asio::co_spawn(b->runtime().executor(), b->discovery().announce(), asio::use_future);

  // Builds a predicate for one device. It holds a reference to the device, which is fine for
  // `alpha()` and `bravo()` but would dangle for a temporary. Updated events do not satisfy it.
  auto found = [](const TestDevice& device) {
    return [&device](const std::vector<DiscoveryEvent>& events) {
      for (const auto& e : events)
        if (auto* d = std::get_if<DiscoveryEvent::Discovered>(&e.value); d && d->device.fingerprint == device.fingerprint)
          return true;
      return false;
    };
  };
  ASSERT_TRUE(a->events().wait_for(found(bravo()), 1s)) << ::testing::PrintToString(event_texts(a->events().events()));
  ASSERT_TRUE(b->events().wait_for(found(alpha()), 1s)) << ::testing::PrintToString(event_texts(b->events().events()));
  // The two waits above could take almost two seconds together; this limits the sum.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Both halves of the first announcement (IPv4 and IPv6) were answered.
  ASSERT_TRUE(a->events().wait_for_count(2, 2s));
  ASSERT_TRUE(b->events().wait_for_count(2, 2s));
  // Waits for both announcement runs to end and rethrows whatever they threw, so an error in the
  // coroutine fails the test instead of being lost.
  a_done.get();
  b_done.get();

  // One direction of the meeting, so that the same checks run from both ends. `node` is the one
  // that looks, `other` the one it should have found.
  struct Side {
    DiscoveryNode& node;
    DiscoveryNode& other;
    const TestDevice& other_device;
    std::string other_ipv4;
    std::string own_ipv4;
  };
  for (const Side& side : {Side{*a, *b, bravo(), NetnsHosts::ipv4(2), NetnsHosts::ipv4(1)},
                           Side{*b, *a, alpha(), NetnsHosts::ipv4(1), NetnsHosts::ipv4(2)}}) {
    SCOPED_TRACE(side.other_device.alias);
    auto events = side.node.events().events();
    // The first answer makes the device visible; every later one updates it.
    ASSERT_FALSE(events.empty());
    // Together with the loop below this pins the sequence: exactly one Discovered, in first place,
    // however many addresses answer later.
    EXPECT_TRUE(std::holds_alternative<DiscoveryEvent::Discovered>(events[0].value)) << testing::event_text(events[0]);
    for (std::size_t i = 1; i < events.size(); ++i)
      EXPECT_TRUE(std::holds_alternative<DiscoveryEvent::Updated>(events[i].value)) << testing::event_text(events[i]);

    auto entry = side.node.discovery().find_device(side.other_device.fingerprint);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->verified);
    EXPECT_EQ(entry->device.alias, side.other_device.alias);
    const std::uint16_t port = side.other.server_port();
    const auto* v4 = state_of(*entry, side.other_ipv4);
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(v4->outcome.kind, ChannelOutcome::Kind::Reachable);
    // A link-local address is ambiguous without its interface, so the host has to carry a zone
    // after a percent sign. At least one such channel must have answered; other IPv6 channels may
    // have failed.
    bool link_local_reachable = false;
    for (const auto& [channel, state] : entry->channels) {
      EXPECT_TRUE(channel.is_https());
      EXPECT_EQ(channel.as_ref().port, port);
      if (channel.as_ref().host.starts_with("fe80::") && channel.as_ref().host.find('%') != std::string::npos &&
          state.outcome.kind == ChannelOutcome::Kind::Reachable)
        link_local_reachable = true;
    }
    EXPECT_TRUE(link_local_reachable);
    ASSERT_NE(entry->best_channel(), nullptr);
    EXPECT_EQ(entry->best_channel()->as_ref().host, side.other_ipv4);  // IPv4 before link-local

    // The other's server took the register-back as proven by this device's
    // certificate, with this device's description.
    ASSERT_TRUE(side.other.registers().wait_for_count(2));  // over IPv4 and link-local
    auto registers = side.other.registers().registers();
    // `Side` names only the other device, so this one is whichever of the two is left.
    const TestDevice& self = side.other_device.fingerprint == alpha().fingerprint ? bravo() : alpha();
    bool from_own_ipv4 = false;
    for (const auto& r : registers) {
      // Each register-back carries this node's own server port, so the other side learns where to
      // connect and not just which source port was used.
      EXPECT_EQ(r.info, self.register_info(side.node.server_port(), ProtocolType::Https));
      if (util::peer_text(r.sender) == side.own_ipv4) from_own_ipv4 = true;
    }
    EXPECT_TRUE(from_own_ipv4);
  }

  EXPECT_LT(a->stop(), 1s);
  EXPECT_LT(b->stop(), 1s);
  // No MulticastStopped for a requested stop.
  for (const auto& e : a->events().events())
    EXPECT_FALSE(std::holds_alternative<DiscoveryEvent::MulticastStopped>(e.value));
}

// An https announcer has to present the certificate its announced fingerprint belongs to. A
// mismatch counts as a failed contact: the device is reported as Unreachable under the claimed
// fingerprint and stays out of the visible list.
TEST_F(DiscoveryHosts, AnnouncerWithAnotherCertificateIsUnreachable) {
  auto a = node_on(1, alpha());
  PeerServer::Options impostor;
  impostor.device = &bravo();
  impostor.tls_identity = &charlie();  // claims Bravo, presents Charlie's certificate
  auto server = server_on(2, impostor);
  announce_from(2, announcement_of(bravo(), server->port(), ProtocolType::Https));

  ASSERT_TRUE(a->events().wait_for_count(1));
  const auto events = a->events().events();
  auto* unreachable = std::get_if<DiscoveryEvent::Unreachable>(&events[0].value);
  ASSERT_NE(unreachable, nullptr) << testing::event_text(events[0]);
  EXPECT_EQ(unreachable->device.fingerprint, bravo().fingerprint);
  EXPECT_EQ(unreachable->device.channel.as_ref().host, NetnsHosts::ipv4(2));
  EXPECT_FALSE(unreachable->message.empty());

  EXPECT_FALSE(a->discovery().find_device(bravo().fingerprint));
  auto hidden = a->discovery().list_hidden_devices();
  ASSERT_EQ(hidden.size(), 1u);
  // Two entries in the order they happened: the announcement that reached this node, then the
  // register-back that failed.
  ASSERT_EQ(hidden[0].history.size(), 2u);
  auto* reached = std::get_if<DeviceHistoryKind::ReachedUs>(&hidden[0].history[0].kind.value);
  ASSERT_NE(reached, nullptr);
  EXPECT_EQ(util::peer_text(reached->address), NetnsHosts::ipv4(2));
  EXPECT_TRUE(std::holds_alternative<DeviceHistoryKind::Failed>(hidden[0].history[1].kind.value));
  // Only successful observations raise this counter, so a device that merely announced itself
  // leaves it at zero.
  EXPECT_EQ(a->discovery().shared()->observation_count.load(), 0u);
}

TEST_F(DiscoveryHosts, SilentAnnouncerIsUnreachableWithItsError) {
  auto a = node_on(1, alpha());
  // Opened before the announcement is sent, so that the line to be found cannot be logged before
  // the capture exists.
  log::Capture capture;
  announce_from(2, announcement_of(bravo(), 9, ProtocolType::Https));  // nothing listens on port 9
  ASSERT_TRUE(a->events().wait_for_count(1));
  const auto events = a->events().events();
  auto* unreachable = std::get_if<DiscoveryEvent::Unreachable>(&events[0].value);
  ASSERT_NE(unreachable, nullptr);
  const std::string prefix = fmt::format("Could not register with device Bravo (https://{}:9): ", NetnsHosts::ipv4(2));
  // The log line has to end in the same error text as the event, so what a user sees can be
  // matched with the log.
  EXPECT_TRUE(has_log(capture, prefix + unreachable->message));
}

// Here the peer is reached and proves its identity but refuses the registration with a status of
// 500. That is logged and nothing more: no event and not even a hidden entry, unlike a peer that
// cannot be reached. A seeded device that answers with an error is treated differently, as a later
// test shows.
TEST_F(DiscoveryHosts, AnnouncerAnsweringAnErrorIsNotRecorded) {
  auto a = node_on(1, alpha());
  PeerServer::Options failing;
  failing.device = &bravo();
  failing.status = 500;
  auto server = server_on(2, failing);
  log::Capture capture;
  announce_from(2, announcement_of(bravo(), server->port(), ProtocolType::Https));
  const std::string line =
      fmt::format("Could not register with device Bravo (https://{}:{}): ", NetnsHosts::ipv4(2), server->port());
  ASSERT_TRUE(wait_until([&] { return has_log(capture, line); }));
  // The absence of an event gives no signal to wait for, so this allows a further 300 ms after the
  // log line and expects nothing within it.
  EXPECT_FALSE(wait_until([&] { return !a->events().events().empty(); }, 300ms));
  EXPECT_TRUE(a->discovery().list_devices().empty());
  EXPECT_TRUE(a->discovery().list_hidden_devices().empty());
}

// Plain http proves no identity. The record keeps the fingerprint from the announcement although
// the answer names another, takes alias, version and download flag from the answer, and stays
// unverified.
TEST_F(DiscoveryHosts, HttpAnnouncerIsFoundUnverifiedUnderItsAnnouncedFingerprint) {
  auto a = node_on(1, alpha());
  PeerServer::Options plain;
  plain.device = &bravo();
  plain.tls = false;
  plain.answer = R"({"alias":"Renamed","version":"2.1","fingerprint":"SOMETHING-ELSE","download":true})";
  auto server = server_on(2, plain);
  announce_from(2, announcement_of(bravo(), server->port(), ProtocolType::Http));
  ASSERT_TRUE(a->events().wait_for_count(1));
  const auto events = a->events().events();
  auto* discovered = std::get_if<DiscoveryEvent::Discovered>(&events[0].value);
  ASSERT_NE(discovered, nullptr);
  EXPECT_EQ(discovered->device.alias, "Renamed");
  EXPECT_EQ(discovered->device.version, "2.1");
  // The answer names no model, and the record has none either.
  EXPECT_EQ(discovered->device.device_model, std::nullopt);
  EXPECT_TRUE(discovered->device.download);
  auto entry = a->discovery().find_device(bravo().fingerprint);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->verified);
  EXPECT_EQ(entry->device.channel, DeviceChannel::Http({NetnsHosts::ipv4(2), server->port(), ProtocolType::Http}));
}

TEST_F(DiscoveryHosts, VerifiedDeviceIgnoresHttpAnnouncementsYetTheyCount) {
  auto a = node_on(1, alpha());
  auto secure = server_on(2, bravo());
  // A second server for the same device on a port of its own, so that requests over http can be
  // told apart from those over https.
  auto plain = server_on(2, bravo(), /*tls=*/false);
  announce_from(2, announcement_of(bravo(), secure->port(), ProtocolType::Https));
  ASSERT_TRUE(a->events().wait_for_count(1));
  const auto verified = a->discovery().find_device(bravo().fingerprint);
  ASSERT_TRUE(verified && verified->verified);
  // Taken after the verified contact has been recorded, so the check further down measures the
  // http announcement alone.
  const auto count = a->discovery().shared()->observation_count.load();

  log::Capture capture;
  announce_from(2, announcement_of(bravo(), plain->port(), ProtocolType::Http));
  ASSERT_TRUE(plain->wait_for_requests(1));  // still asked
  ASSERT_TRUE(wait_until([&] { return has_log(capture, "Ignoring an unauthenticated observation of verified device Bravo"); }));
  // Read once without waiting: the counter must already have been raised when the line about the
  // ignored observation is logged.
  EXPECT_EQ(a->discovery().shared()->observation_count.load(), count + 1);
  EXPECT_EQ(a->events().events().size(), 1u);
  const auto entry = a->discovery().find_device(bravo().fingerprint);
  ASSERT_TRUE(entry);
  // The http channel is not added either, so an unauthenticated announcer cannot give a verified
  // device another address.
  EXPECT_EQ(entry->channels.size(), 1u);
}

TEST_F(DiscoveryHosts, AnnouncementsAreDroppedWhileNotResponding) {
  auto a = node_on(1, alpha());
  auto server = server_on(2, bravo());
  a->discovery().set_respond_to_announcements(false);
  announce_from(2, announcement_of(bravo(), server->port(), ProtocolType::Https));
  // Waits out the full 500 ms, since a dropped announcement leaves nothing else to observe at the
  // server.
  EXPECT_FALSE(server->wait_for_requests(1, 500ms));
  a->discovery().set_respond_to_announcements(true);
  announce_from(2, announcement_of(bravo(), server->port(), ProtocolType::Https));
  ASSERT_TRUE(a->events().wait_for_count(1));
  // One request, not two: the earlier announcement was discarded, not kept until responding was
  // switched on again.
  EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(DiscoveryHosts, AFloodOfAnnouncementsRunsAtMostTheBoundOfRegisterBacks) {
  DiscoveryNode::Options options;
  options.device = &alpha();
  options.serve = false;
  options.request_timeout = 30s;  // no register-back ends on its own meanwhile
  auto a = node_on(1, std::move(options));
  std::unique_ptr<SilentListener> listener;
  hosts().run_in(2, [&] { listener = std::make_unique<SilentListener>(); });
  const auto& shared = a->discovery().shared();
  // The limiter reports free slots, so the number in use is the bound minus those.
  auto in_flight = [&] { return kMaxRegisterBacks - shared->register_backs.available(); };
  log::Capture capture;
  auto dropped = [&] {
    std::size_t n = 0;
    for (const auto& r : capture.records())
      if (r.level == log::Level::Debug && r.message.starts_with("Dropped the announcement of Flood")) ++n;
    return n;
  };

  // Forty devices announce at once, each with a fingerprint of its own.
  constexpr std::size_t kAnnouncements = 40;
  for (std::size_t i = 0; i < kAnnouncements; ++i) {
    // Different fingerprints are essential. Repeats from one device are held back by the rule of
    // one register-back per device and address, and would never reach the bound tested here.
    TestDevice flooder = bravo();
    flooder.alias = fmt::format("Flood{}", i);
    flooder.fingerprint = fmt::format("FLOOD{:02}", i);
    announce_from(2, announcement_of(flooder, listener->port(), ProtocolType::Http));
  }
  // Each was answered or dropped; none of the answers has ended, so every
  // register-back ever started is still in flight.
  ASSERT_TRUE(wait_until([&] { return dropped() == kAnnouncements - kMaxRegisterBacks; }))
      << dropped() << " dropped, " << listener->accepted() << " answered";
  ASSERT_TRUE(listener->wait_for_accepted(kMaxRegisterBacks));
  // `wait_for_accepted` would also pass with more connections than the bound; this rules them out.
  EXPECT_EQ(listener->accepted(), kMaxRegisterBacks);
  EXPECT_EQ(in_flight(), kMaxRegisterBacks);
  // Flood39 is sent last, when no slot has been freed, so it is among the dropped. The literal 16
  // ties this line to the value of `kMaxRegisterBacks`.
  EXPECT_TRUE(has_log(capture, fmt::format("Dropped the announcement of Flood39 from {}: 16 register-backs are running",
                                           NetnsHosts::ipv4(2))));

  // Once they have ended, the next announcement is answered again.
  listener->drop_all();
  // Slots are returned when the register-backs notice the closed connections, not at the moment of
  // closing. An announcement sent too early would still be dropped.
  ASSERT_TRUE(wait_until([&] { return in_flight() == 0; }));
  announce_from(2, announcement_of(bravo(), listener->port(), ProtocolType::Http));
  // The total continues from the first sixteen, so the newly answered announcement is connection
  // seventeen.
  EXPECT_TRUE(listener->wait_for_accepted(kMaxRegisterBacks + 1));
}

// A device that announces again (or whose announcement is heard twice)
// while its register-back runs gets no second one; another device from the
// same address does.
TEST_F(DiscoveryHosts, OneRegisterBackPerDeviceAndAddressAtATime) {
  DiscoveryNode::Options options;
  options.device = &alpha();
  options.serve = false;
  options.request_timeout = 30s;  // the register-back stays in flight
  auto a = node_on(1, std::move(options));
  std::unique_ptr<SilentListener> listener;
  hosts().run_in(2, [&] { listener = std::make_unique<SilentListener>(); });
  for (int i = 0; i < 5; ++i) announce_from(2, announcement_of(bravo(), listener->port(), ProtocolType::Http));
  TestDevice other = bravo();
  // Alias, address and port stay the same, so the fingerprint alone makes this a different device.
  other.fingerprint = "OTHER";
  announce_from(2, announcement_of(other, listener->port(), ProtocolType::Http));
  // One connection for Bravo, whichever of its five announcements came first, and one for the
  // other fingerprint.
  ASSERT_TRUE(listener->wait_for_accepted(2));
  const auto& shared = a->discovery().shared();
  EXPECT_FALSE(listener->wait_for_accepted(3, 300ms));  // the repeats started none
  EXPECT_EQ(kMaxRegisterBacks - shared->register_backs.available(), 2u);

  // Once it has ended, the device's next announcement is answered.
  listener->drop_all();
  // The entry that holds back repeats lasts as long as the register-back, so the next announcement
  // must wait until that has ended, or it would be taken for another repeat.
  ASSERT_TRUE(wait_until([&] { return shared->register_backs.available() == kMaxRegisterBacks; }));
  announce_from(2, announcement_of(bravo(), listener->port(), ProtocolType::Http));
  EXPECT_TRUE(listener->wait_for_accepted(3));
}

// ---- probes and seeding ----

TEST_F(DiscoveryHosts, ProbeAddressRecordsOtherDevicesOnly) {
  auto a = node_on(1, alpha());
  auto b = node_on(2, bravo());
  // The result has two layers. The outer one tells whether the address could be asked at all; the
  // inner one is empty when the answer came from this device itself, which is a success without a
  // find.
  auto found = a->run(probe_address(a->discovery(), NetnsHosts::ipv4(2), b->server_port(), ProtocolType::Https));
  ASSERT_TRUE(found) << error_chain_text(found.error());
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->device.fingerprint, bravo().fingerprint);  // from the certificate
  EXPECT_TRUE((*found)->verified);
  ASSERT_TRUE(a->events().wait_for_count(1));
  EXPECT_TRUE(std::holds_alternative<DiscoveryEvent::Discovered>(a->events().events()[0].value));

  // This device answering itself.
  auto self = a->run(probe_address(a->discovery(), NetnsHosts::ipv4(1), a->server_port(), ProtocolType::Https));
  ASSERT_TRUE(self);
  EXPECT_FALSE(*self);

  // Over http the answer's fingerprint is taken as it stands.
  PeerServer::Options claims_self;
  // Another host that gives Alpha's fingerprint is taken for this device, because over http there
  // is no certificate to contradict it.
  claims_self.device = &alpha();
  claims_self.tls = false;
  auto mirror = server_on(2, claims_self);
  auto mirrored = a->run(probe_address(a->discovery(), NetnsHosts::ipv4(2), mirror->port(), ProtocolType::Http));
  ASSERT_TRUE(mirrored);
  EXPECT_FALSE(*mirrored);

  PeerServer::Options named;
  named.device = &charlie();
  named.tls = false;
  named.answer = R"({"alias":"Plain","version":"2.2","fingerprint":"UNPROVEN"})";
  auto plain = server_on(2, named);
  auto unproven = a->run(probe_address(a->discovery(), NetnsHosts::ipv4(2), plain->port(), ProtocolType::Http));
  ASSERT_TRUE(unproven && *unproven);
  EXPECT_EQ((*unproven)->device.fingerprint, "UNPROVEN");
  EXPECT_FALSE((*unproven)->verified);

  // A probe that fails returns its error and leaves no trace: as the last checks show, no hidden
  // entry is made, in contrast to a failed register-back to an announcer.
  auto failed = a->run(probe_address(a->discovery(), NetnsHosts::ipv4(2), 9, ProtocolType::Https));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().text().empty());
  // Bravo, found over https, and the device that called itself UNPROVEN. Neither of the two
  // answers under Alpha's own fingerprint was recorded.
  EXPECT_EQ(a->discovery().list_devices().size(), 2u);
  EXPECT_TRUE(a->discovery().list_hidden_devices().empty());
}

TEST_F(DiscoveryHosts, SeedingVerifiesOnceAndOnlyUntriedChannels) {
  DiscoveryNode::Options patient;
  patient.device = &alpha();
  patient.request_timeout = 10s;  // the slow answer below is in time however loaded the machine
  auto a = node_on(1, std::move(patient));
  PeerServer::Options slow;
  slow.device = &bravo();
  // Long enough for the second seed below to arrive while the first verification is still waiting
  // for its answer.
  slow.delay = 300ms;
  auto server = server_on(2, slow);
  const auto device = record_of(bravo(), {NetnsHosts::ipv4(2), server->port(), ProtocolType::Https});

  // The return value tells whether a verification was started, not whether the device was
  // recorded: both seeds are recorded and both produce an event.
  EXPECT_TRUE(seed_device(a->discovery(), device));
  EXPECT_FALSE(seed_device(a->discovery(), device));  // its verification still runs
  // Discovered and Updated from the seeds, Updated from the answer.
  ASSERT_TRUE(a->events().wait_for_count(3));
  EXPECT_EQ(event_texts(a->events().events()),
            (std::vector<std::string>{"Discovered(Bravo@198.18.0.12)", "Updated(Bravo@198.18.0.12)",
                                      "Updated(Bravo@198.18.0.12)"}));
  // Two seeds, one request: the second joined no new verification to the running one.
  EXPECT_EQ(server->request_count(), 1u);
  const auto verified = a->discovery().find_device(bravo().fingerprint);
  ASSERT_TRUE(verified && verified->verified);

  // Reachable now: seeding records it again but verifies nothing.
  EXPECT_FALSE(seed_device(a->discovery(), device));
  // Waits longer than the server's 300 ms delay, and fails if seeding a channel already known to
  // be reachable asks the server again.
  EXPECT_FALSE(server->wait_for_requests(2, 600ms));
  // The three events from before plus one Updated for the repeated seed.
  EXPECT_EQ(a->events().events().size(), 4u);
}

// For a seeded device the question is whether the channel works. A 403 over https still shows that
// the holder of the certificate is there, so the channel becomes Reachable, whereas an announcer
// answering an error is not recorded at all.
TEST_F(DiscoveryHosts, SeededDeviceAnsweringAnErrorIsReachable) {
  auto a = node_on(1, alpha());
  PeerServer::Options failing;
  failing.device = &bravo();
  failing.status = 403;
  auto server = server_on(2, failing);
  const auto device = record_of(bravo(), {NetnsHosts::ipv4(2), server->port(), ProtocolType::Https});
  EXPECT_TRUE(seed_device(a->discovery(), device));
  // One event for the seed and one for the outcome of its verification. Reading the entry after
  // the first alone could show it before the answer was noted.
  ASSERT_TRUE(a->events().wait_for_count(2));
  auto entry = a->discovery().find_device(bravo().fingerprint);
  ASSERT_TRUE(entry);
  const auto* state = state_of(*entry, NetnsHosts::ipv4(2));
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->outcome.kind, ChannelOutcome::Kind::Reachable);
  // Recording the outcome keeps the time of seeding instead of replacing it.
  EXPECT_TRUE(state->seeded_at);
}

TEST_F(DiscoveryHosts, OneVerificationPerDeviceAndChannelAtATime) {
  DiscoveryNode::Options patient;
  patient.device = &alpha();
  patient.request_timeout = 10s;  // the slow answer below is in time however loaded the machine
  auto a = node_on(1, std::move(patient));
  PeerServer::Options slow;
  slow.device = &bravo();
  slow.delay = 200ms;
  auto server = server_on(2, slow);
  const auto device = record_of(bravo(), {NetnsHosts::ipv4(2), server->port(), ProtocolType::Https});
  const auto& shared = a->discovery().shared();
  // The runtime changes this set while the test polls it, so every look takes the mutex.
  auto idle = [&] {
    std::lock_guard lock(shared->verifications_mutex);
    return shared->verifications_in_progress.empty();
  };
  // Returns without waiting. It has to enter the verification in the set before returning, because
  // that is what stops the second call and keeps the wait below from finding the set empty too
  // soon.
  spawn_verify_device(shared, device);
  spawn_verify_device(shared, device);
  ASSERT_TRUE(wait_until(idle));
  EXPECT_EQ(server->request_count(), 1u);
  // The same call once more, now that the set is empty. It must send a request, which shows that
  // the guard covers only verifications still running, not past ones.
  spawn_verify_device(shared, device);
  ASSERT_TRUE(server->wait_for_requests(2));
  ASSERT_TRUE(wait_until(idle));
  EXPECT_EQ(server->request_count(), 2u);
}

// ---- refresh and scan ----

TEST_F(DiscoveryHosts, RefreshFindingACandidateSkipsTheScan) {
  auto a = node_on(1, alpha());
  auto server = server_on(2, bravo());
  // An own address is given on purpose: without one there would be no network to scan, and the
  // request count below would prove nothing.
  const Ipv4Address own{{198, 18, 0, 11}};
  auto result = a->run(refresh_discovery(a->discovery(), {HttpChannel{NetnsHosts::ipv4(2), server->port(), ProtocolType::Https}},
                                         {own}, server->port(), ProtocolType::Https, 1s));
  ASSERT_TRUE(result) << error_chain_text(result.error());
  EXPECT_TRUE(a->discovery().find_device(bravo().fingerprint));
  EXPECT_EQ(server->request_count(), 1u);  // a scan would have asked again
}

// A probed host that takes the connection but answers later than the
// request time-out, as a loaded machine does, is still found; a silent
// address costs only the time-out (the scan below).
TEST_F(DiscoveryHosts, AProbedHostThatAnswersAfterTheRequestTimeOutIsFound) {
  auto a = node_on(1, alpha());  // a request time-out of 500 ms
  PeerServer::Options slow;
  slow.device = &bravo();
  // Three times the node's request time-out, so the answer is clearly late while the connection
  // itself is accepted promptly.
  slow.delay = 1500ms;
  auto server = server_on(2, slow);
  // No own addresses and no waiting time, so neither a scan nor an announcement from the peer is
  // needed for the find: it has to come from the probe.
  auto result = a->run(refresh_discovery(a->discovery(), {HttpChannel{NetnsHosts::ipv4(2), server->port(), ProtocolType::Https}},
                                         {}, server->port(), ProtocolType::Https, 0s));
  ASSERT_TRUE(result) << error_chain_text(result.error());
  EXPECT_TRUE(a->discovery().find_device(bravo().fingerprint));
}

// This device has two addresses in the /24: the network is scanned once,
// and neither of its own addresses is probed.
TEST_F(DiscoveryHosts, RefreshScansTheSubnetOnceWhenNothingAnswered) {
  // Host 2 also answers on a few more addresses of the /24, the first one included.
  ASSERT_EQ(hosts().exec(2, "sh -c 'for h in 0 1 10 200 254; do ip addr add 198.18.0.$h/32 dev eth0 || exit 1; done'"), 0);
  // The second own address. Each of the two would lead to a scan of the same /24 if networks were
  // not compared first.
  ASSERT_EQ(hosts().exec(1, "ip addr add 198.18.0.60/24 dev eth0"), 0);
  // A scan tries a single port, so both servers have to use the same one. They do not clash,
  // because each host has its own network namespace.
  constexpr std::uint16_t kPort = 47017;
  DiscoveryNode::Options options;
  options.device = &alpha();
  options.server_port = kPort;  // the scan would find this device itself, were it not skipped
  auto a = node_on(1, std::move(options));
  PeerServer::Options peer;
  peer.device = &bravo();
  peer.port = kPort;
  auto server = server_on(2, peer);

  const auto start = std::chrono::steady_clock::now();
  // The only candidate is a port on which nothing listens, so its probe fails and the refresh goes
  // on to the scan once the second of waiting is over.
  auto result = a->run(refresh_discovery(a->discovery(), {HttpChannel{NetnsHosts::ipv4(2), 9, ProtocolType::Https}},
                                         {Ipv4Address{{198, 18, 0, 11}}, Ipv4Address{{198, 18, 0, 60}}}, kPort,
                                         ProtocolType::Https, 1s));
  // Of the 256 addresses two are this device's own and six answer, which leaves 248 silent ones.
  // At 50 at a time they need at least five rounds, and at the 500 ms time-out that makes 2.5
  // seconds. The lower bound below allows 2.4, on top of the second spent waiting.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << error_chain_text(result.error());

  std::set<std::string> probed;
  for (const auto& r : server->requests()) probed.insert(r.local_address);
  // These are the addresses at which the requests arrived. The one ending in 0 is included: the
  // scan does not leave out the network address.
  EXPECT_EQ(probed, (std::set<std::string>{"198.18.0.0", "198.18.0.1", "198.18.0.10", "198.18.0.12", "198.18.0.200",
                                           "198.18.0.254"}));
  // As many requests as distinct addresses, so no address was asked twice although two own
  // addresses were passed in.
  EXPECT_EQ(server->request_count(), probed.size());
  // This device's server listens on the scanned port too, so probing either own address would have
  // shown up here.
  EXPECT_TRUE(a->registers().registers().empty());
  auto entry = a->discovery().find_device(bravo().fingerprint);
  ASSERT_TRUE(entry);
  // Six answers with the same certificate make one device with six channels, not six devices.
  EXPECT_EQ(entry->channels.size(), 6u);
  // The silent rest of the /24 takes rounds of at most 50 probes, each ending at its time limit.
  EXPECT_GE(elapsed, 1s + 2400ms);
  EXPECT_LT(elapsed, 15s);
}

TEST_F(DiscoveryHosts, OverlappingScanOfTheSameAddressReturnsAtOnce) {
  auto a = node_on(1, alpha());
  const Ipv4Address own{{198, 18, 0, 11}};
  const auto& shared = a->discovery().shared();
  // Scans in progress are keyed by the network address, with the last octet zero, so any address
  // in the /24 leads to the same key.
  const Ipv4Address network{{198, 18, 0, 0}};
  // Runs in the background. The second scan must not begin before this one has entered its
  // network, hence the wait that follows.
  auto first = asio::co_spawn(a->runtime().executor(), scan_subnet(shared, own, 9, ProtocolType::Https), asio::use_future);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(shared->scans_mutex);
    return shared->scans_in_progress.contains(network);
  }));
  // Another address of the same network is the same scan.
  auto second = a->run(scan_subnet(shared, Ipv4Address{{198, 18, 0, 77}}, 9, ProtocolType::Https));
  ASSERT_TRUE(second);
  // The overlapping scan is a success with nothing in it, not an error, so callers need no special
  // case for it.
  EXPECT_TRUE(second->empty());
  // A wait of zero only looks at the state. The first scan still being at work shows that the
  // second neither waited for it nor ended it.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  auto done = first.get();
  ASSERT_TRUE(done);
  // The scan returns a result for each address it probed: 256 in the /24 less the own one, silent
  // addresses included.
  EXPECT_EQ(done->size(), 255u);
  std::lock_guard lock(shared->scans_mutex);
  // The key has to be removed when a scan ends, or this network could not be scanned again.
  EXPECT_TRUE(shared->scans_in_progress.empty());
}

// ---- without multicast ----

TEST_F(DiscoveryHosts, EmptyAllowListLeavesDiscoveryWithoutMulticast) {
  DiscoveryNode::Options options;
  options.device = &alpha();
  // An allow list that exists but is empty permits no interface at all, which is different from
  // having no list. The node is still created and keeps the failure as `multicast_error()`.
  options.interfaces.allow.emplace();
  auto a = node_on(1, std::move(options));
  auto server = server_on(2, bravo());
  ASSERT_NE(a->discovery().multicast_error(), nullptr);
  EXPECT_EQ(error_chain_text(*a->discovery().multicast_error()),
            "No network interface available for multicast on port 53317");

  const auto start = std::chrono::steady_clock::now();
  // With no multicast there is nothing to send and nothing whose end could be waited for. Both
  // calls must return promptly, or a caller waiting for the stop would hang.
  a->run(a->discovery().announce());
  a->run(a->discovery().wait_multicast_stopped());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

  // Announcements are not heard, probing works.
  announce_from(2, announcement_of(bravo(), server->port(), ProtocolType::Https));
  EXPECT_FALSE(server->wait_for_requests(1, 300ms));
  auto found = a->run(probe_address(a->discovery(), NetnsHosts::ipv4(2), server->port(), ProtocolType::Https));
  ASSERT_TRUE(found && *found);
  EXPECT_NE(a->discovery().multicast_error(), nullptr);  // for the life of the handle
}

// ---- the handle's own operations (no hosts needed: the program's namespace has only loopback) ----

class DiscoveryHandle : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_UNLESS_PRIVATE_NETNS(); }
  // No capacity means no event channel at all. With `read` false the channel exists but nobody
  // empties it, which is how a test can fill it.
  static DiscoveryNode::Options options(std::optional<std::size_t> capacity = 64, bool read = true) {
    DiscoveryNode::Options o;
    o.device = &alpha();
    o.serve = false;
    o.event_capacity = capacity;
    o.read_events = read;
    return o;
  }
};

TEST_F(DiscoveryHandle, RecordSendOutcome) {
  DiscoveryNode node(options());
  auto& d = node.discovery();
  // Host and port are the same as for the https channel below, so the protocol alone decides how
  // an outcome is treated.
  const DeviceChannel http_channel = DeviceChannel::Http({"10.0.0.5", 53317, ProtocolType::Http});
  const DeviceChannel https_channel = DeviceChannel::Http({"10.0.0.5", 53317, ProtocolType::Https});

  // False means that no device has this fingerprint, and an outcome does not create one. The true
  // results below say only that the device is known, not that the outcome was used.
  EXPECT_FALSE(d.record_send_outcome("UNKNOWN", https_channel, std::nullopt));

  // A hidden device: an answer makes it visible, a failure keeps it hidden.
  auto shared = d.shared();
  (void)upsert_device(*shared, record_of(bravo(), http_channel.as_ref()), ChannelObservation::failed("x"), std::nullopt);
  (void)upsert_device(*shared, record_of(charlie(), http_channel.as_ref()), ChannelObservation::failed("x"), std::nullopt);
  EXPECT_FALSE(d.find_device(bravo().fingerprint));
  EXPECT_EQ(d.list_hidden_devices().size(), 2u);
  EXPECT_TRUE(d.record_send_outcome(bravo().fingerprint, http_channel, std::nullopt));
  // Charlie was already hidden, and a failure keeps it so, yet it is reported as Unreachable a
  // second time.
  EXPECT_TRUE(d.record_send_outcome(charlie().fingerprint, http_channel, "refused"));
  ASSERT_TRUE(node.events().wait_for_count(4));
  EXPECT_EQ(event_texts(node.events().events()),
            (std::vector<std::string>{"Unreachable(Bravo@10.0.0.5)", "Unreachable(Charlie@10.0.0.5)",
                                      "Discovered(Bravo@10.0.0.5)", "Unreachable(Charlie@10.0.0.5)"}));
  EXPECT_TRUE(d.find_device(bravo().fingerprint));
  EXPECT_EQ(d.list_hidden_devices().size(), 1u);

  // Verified: outcomes over http are ignored, over https they are events.
  EXPECT_TRUE(d.record_send_outcome(bravo().fingerprint, https_channel, std::nullopt));
  ASSERT_TRUE(node.events().wait_for_count(5));
  const auto verified = d.find_device(bravo().fingerprint);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->verified);
  // Still returns true, but has no effect: the sixth event waited for below stems from the https
  // failure on the next line.
  EXPECT_TRUE(d.record_send_outcome(bravo().fingerprint, http_channel, "down"));
  EXPECT_TRUE(d.record_send_outcome(bravo().fingerprint, https_channel, "down"));
  ASSERT_TRUE(node.events().wait_for_count(6));
  // A failure on a device that is already visible is an update of its channel, not an Unreachable,
  // and the device is not hidden by it.
  EXPECT_EQ(testing::event_text(node.events().events().back()), "Updated(Bravo@10.0.0.5)");
  EXPECT_EQ(node.events().events().size(), 6u);
  EXPECT_EQ(shared->observation_count.load(), 0u);  // outcomes are not observations
}

TEST_F(DiscoveryHandle, FullOrClosedEventChannelDropsEvents) {
  DiscoveryNode node(options(16, /*read=*/false));
  auto shared = node.discovery().shared();
  log::Capture capture;
  // Each number gives a new fingerprint, so every call discovers a new device and produces one
  // event to be queued.
  auto observe = [&](int i) {
    (void)upsert_device(*shared,
                        DiscoveredDevice{"D", "2.2", {}, {}, "FP" + std::to_string(i),
                                         DeviceChannel::Http({"10.0.0.1", 1, ProtocolType::Http}), false},
                        ChannelObservation::reachable(), std::nullopt);
  };
  // Sixteen events fill the channel exactly. The first one dropped has to be the seventeenth,
  // which shows that the capacity is used in full.
  for (int i = 0; i < 16; ++i) observe(i);
  EXPECT_EQ(capture.count("Dropped a discovery event: no available capacity"), 0u);
  observe(16);
  EXPECT_EQ(capture.count("Dropped a discovery event: no available capacity"), 1u);
  // Closing takes precedence over being full: the channel still holds its sixteen events, yet the
  // next drop is logged as closed.
  node.unread_events().close();
  observe(17);
  EXPECT_EQ(capture.count("Dropped a discovery event: channel closed"), 1u);
  // Sixteen that fit, one dropped for lack of room and one after closing: losing an event does not
  // lose the device.
  EXPECT_EQ(node.discovery().list_devices().size(), 18u);
}

TEST_F(DiscoveryHandle, NoEventChannelMeansNoEventsAndNoTrace) {
  DiscoveryNode node(options(std::nullopt));
  log::Capture capture;
  // The caller learns the outcome from the returned pair, so a missing event channel changes
  // nothing about what is recorded.
  auto [discovered, entry] = upsert_device(*node.discovery().shared(), record_of(bravo(), {"10.0.0.1", 1, ProtocolType::Http}),
                                           ChannelObservation::reachable(), std::nullopt);
  EXPECT_TRUE(discovered);
  EXPECT_TRUE(entry.visible);
  // Running without events is a choice and not a fault, so unlike a full or closed channel it logs
  // nothing.
  EXPECT_TRUE(capture.of_target("quillvane::discovery").empty());
}

TEST_F(DiscoveryHandle, WithoutInterfacesMulticastFailsAndRefreshStillRuns) {
  DiscoveryNode node(options());
  ASSERT_NE(node.discovery().multicast_error(), nullptr);
  EXPECT_EQ(node.discovery().multicast_error()->text(), "No network interface available for multicast on port 53317");
  const auto start = std::chrono::steady_clock::now();
  // Nothing to probe and no own address to derive a network from, so only the waiting time is
  // left. The refresh succeeds without finding anything, and the failed multicast does not turn
  // into an error of the refresh.
  auto result = node.run(refresh_discovery(node.discovery(), {}, {}, 53317, ProtocolType::Https, 200ms));
  EXPECT_TRUE(result);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The 200 ms are waited out even though no announcement could be sent; the upper bound shows
  // that no scan followed.
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 1s);
  EXPECT_TRUE(node.discovery().list_devices().empty());
}

}  // namespace
}  // namespace quillvane::discovery
