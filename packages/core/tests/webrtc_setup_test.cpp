// The peer connection's set-up without a network: ICE server URLs as
// webrtcbin takes them, the configuration, which states are a loss, the
// hand-off of an opened channel, and the PIN comparison.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quillvane/webrtc/connection.hpp>
#include <quillvane/webrtc/pin.hpp>
#include "support/async_support.hpp"
#include "support/memory_data_channel.hpp"
#include "webrtc/gst/ice_urls.hpp"

namespace quillvane::webrtc {
namespace {

namespace asio = boost::asio;
using gst::IceUrlKind;

struct UrlCase {
  std::string url;
  std::string username;
  std::string credential;
  std::string expected;  // the webrtcbin URI, or "error: ..." with the error text
};

TEST(IceUrls, BrowserFormBecomesTheFormWebrtcbinTakes) {
  const UrlCase cases[] = {
      {"stun:stun.example.org:19302", "", "", "stun://stun.example.org:19302"},
      {"stun:stun.example.org", "", "", "stun://stun.example.org:3478"},
      {"STUN:198.18.0.1:3478", "", "", "stun://198.18.0.1:3478"},
      {"stun:[fd18::1]:3478", "", "", "stun://[fd18::1]:3478"},
      {"stun:[fd18::1]", "", "", "stun://[fd18::1]:3478"},
      {"stun://stun.example.org:3478", "", "", "stun://stun.example.org:3478"},  // already webrtcbin's form
      {"turn:turn.example.org:3478", "", "", "turn://:@turn.example.org:3478"},
      {"turn:turn.example.org", "", "", "turn://:@turn.example.org:3478"},
      {"turn:turn.example.org:3478?transport=tcp", "", "", "turn://:@turn.example.org:3478?transport=tcp"},
      {"turn:turn.example.org?transport=UDP", "", "", "turn://:@turn.example.org:3478?transport=udp"},
      {"turns:turn.example.org", "", "", "turns://:@turn.example.org:5349"},
      {"turn:turn.example.org:3478", "alice", "s3cret", "turn://alice:s3cret@turn.example.org:3478"},
      {"turn:turn.example.org:3478", "a:b@c", "p/w d", "turn://a%3Ab%40c:p%2Fw%20d@turn.example.org:3478"},
      {"turn:[fd18::2]:3478", "", "", "turn://:@[fd18::2]:3478"},
      {"turn://bob:pw@turn.example.org:3478", "", "", "turn://bob:pw@turn.example.org:3478"},
      {"stuns:stun.example.org", "", "", "error: STUN over TLS is not supported by the WebRTC stack: stuns:stun.example.org"},
      {"http://example.org", "", "", "error: Unsupported ICE server URL scheme: http"},
      {"stun.example.org", "", "", "error: Not an ICE server URL: stun.example.org"},
      {"stun:", "", "", "error: Missing host in ICE server URL: stun:"},
      {"stun::3478", "", "", "error: Missing host in ICE server URL: stun::3478"},
      {"stun:host:0", "", "", "error: Invalid port in ICE server URL: stun:host:0"},
      {"stun:host:65536", "", "", "error: Invalid port in ICE server URL: stun:host:65536"},
      {"stun:host:34x", "", "", "error: Invalid port in ICE server URL: stun:host:34x"},
      {"stun:host:", "", "", "error: Invalid port in ICE server URL: stun:host:"},
      {"stun:[fd18::1", "", "", "error: Invalid host in ICE server URL: stun:[fd18::1"},
      {"stun:fd18::1", "", "", "error: Invalid port in ICE server URL: stun:fd18::1"},
      {"stun:host?transport=udp", "", "", "error: A STUN URL takes no query: stun:host?transport=udp"},
      {"turn:host?transport=sctp", "", "", "error: Unsupported query in ICE server URL: turn:host?transport=sctp"},
      // Nothing in a URL can smuggle credentials or options into the stack's URI.
      {"turn:evil@host:3478", "", "", "error: Credentials belong in the ICE server entry, not in its URL: turn:evil@host:3478"},
      {"stun://u:p@host", "", "", "error: Credentials belong in the ICE server entry, not in its URL: stun://u:p@host"},
      {"stun:ho st", "", "", "error: Invalid host in ICE server URL: stun:ho st"},
      {"turn:host/path", "", "", "error: Invalid host in ICE server URL: turn:host/path"},
  };
  for (const auto& c : cases) {
    auto got = gst::webrtcbin_ice_url(c.url, c.username, c.credential);
    const std::string text = got ? got->uri : "error: " + got.error().text();
    EXPECT_EQ(text, c.expected) << c.url;
    if (got) {
      const bool stun = c.url.starts_with("stun") || c.url.starts_with("STUN");
      EXPECT_EQ(got->kind, stun ? IceUrlKind::Stun : IceUrlKind::Turn);
    }
  }
}

TEST(IceUrls, OneStunServerAndEveryTurnServerReachTheStack) {
  const std::vector<IceServer> servers = {
      {{"stun:one.example.org", "turn:relay.example.org", "stun:two.example.org", "ftp:x"}, "", ""},
      {{"turns:secure.example.org:443"}, "u", "p"},
  };
  auto got = gst::webrtcbin_ice_servers(servers);
  EXPECT_EQ(got.stun_server, "stun://one.example.org:3478");
  EXPECT_EQ(got.turn_servers,
            (std::vector<std::string>{"turn://:@relay.example.org:3478", "turns://u:p@secure.example.org:443"}));
  EXPECT_EQ(got.ignored, (std::vector<std::string>{
                             "The WebRTC stack takes one STUN server; not used: stun:two.example.org",
                             "Unsupported ICE server URL scheme: ftp"}));
  auto none = gst::webrtcbin_ice_servers(peer_connection_configuration({}).ice_servers);
  EXPECT_FALSE(none.stun_server);
  EXPECT_TRUE(none.turn_servers.empty());
  EXPECT_TRUE(none.ignored.empty());
}

TEST(PeerConnectionSetup, ConfigurationHasOneEntryWithTheUrlsAsGiven) {
  auto empty = peer_connection_configuration({});
  ASSERT_EQ(empty.ice_servers.size(), 1u);
  EXPECT_TRUE(empty.ice_servers[0].urls.empty());
  auto two = peer_connection_configuration({"stun:a:1", "turn:b:2"});
  ASSERT_EQ(two.ice_servers.size(), 1u);
  EXPECT_EQ(two.ice_servers[0], (IceServer{{"stun:a:1", "turn:b:2"}, "", ""}));
}

struct LossCase {
  std::vector<PeerConnectionState> states;
  bool signalled;
};

// Failed and closed count as loss too: this stack never reports
// "disconnected" for a peer that went away.
TEST(PeerConnectionSetup, DisconnectedFailedAndClosedSignalOneLoss) {
  using S = PeerConnectionState;
  const LossCase cases[] = {
      {{S::New, S::Connecting, S::Connected}, false},
      {{S::Connecting, S::Connected, S::Disconnected}, true},
      {{S::Connected, S::Failed}, true},
      {{S::Connected, S::Closed}, true},
      {{S::Connected, S::Disconnected, S::Disconnected, S::Failed, S::Closed}, true},
      {{S::Disconnected, S::Connected}, true},  // signalled once, and it stays
  };
  for (const auto& c : cases) {
    auto [tx, rx] = async::channel<ConnectionLoss>(kConnectionLossCapacity);
    std::string states;
    for (auto state : c.states) {
      signal_connection_loss(tx, state);
      states += std::string(to_string(state)) + " ";
    }
    EXPECT_EQ(rx.try_receive().has_value(), c.signalled) << states;
    EXPECT_FALSE(rx.try_receive().has_value());  // at most one signal
  }
  // A receiver that is gone: the signal is dropped without a trace.
  auto [tx, rx] = async::channel<ConnectionLoss>(kConnectionLossCapacity);
  { auto gone = std::move(rx); }
  signal_connection_loss(tx, PeerConnectionState::Failed);
}

TEST(PeerConnectionSetup, AnOpenedChannelIsHandedOverOnceAndNeverWaitedFor) {
  testing::run_one([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = testing::memory_data_channel_pair(ex).local;
    auto second = testing::memory_data_channel_pair(ex).local;
    auto [tx, rx] = async::channel<std::shared_ptr<DataChannel>>(kChannelHandoffCapacity);
    auto tx2 = tx;
    forward_opened_channel(tx, first);
    EXPECT_TRUE(tx.is_closed());  // the handler's own sender is released
    forward_opened_channel(tx2, second);  // full: dropped
    auto got = rx.try_receive();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, first);
    EXPECT_FALSE(rx.try_receive().has_value());  // every sender released: closed
    auto [late_tx, late_rx] = async::channel<std::shared_ptr<DataChannel>>(kChannelHandoffCapacity);
    late_rx.close();
    forward_opened_channel(late_tx, first);  // nobody reads any more: dropped
  }());
}

TEST(Pin, MatchesOnlyTheSameBytes) {
  struct Case {
    std::string given, expected;
    bool match;
  };
  const Case cases[] = {
      {"1234", "1234", true},   {"", "", true},           {"1234 ", "1234", false}, {"01234", "1234", false},
      {"abcd", "abcD", false},  {"123", "1234", false},   {"", "1234", false},      {"1234", "", false},
      {std::string("12\0" "4", 4), "12", false}, {"grüße", "grüße", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pin_matches(c.given, c.expected), c.match) << c.given << " / " << c.expected;
}

}  // namespace
}  // namespace quillvane::webrtc
