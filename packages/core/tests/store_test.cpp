// The device store's rules as sequences of observations with stamped times.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <sstream>

#include <quillvane/discovery/store.hpp>
#include <quillvane/log/log.hpp>

namespace quillvane::discovery {
namespace {

using std::chrono::seconds;

// Times are counted from the epoch of Time, so at(20) is the same instant in every run and no test
// has to wait for a clock.
Time at(int s) { return Time{} + seconds(s); }

DeviceChannel ch(std::string host, std::uint16_t port, ProtocolType protocol = ProtocolType::Http) {
  return DeviceChannel::Http(HttpChannel{std::move(host), port, protocol});
}
DeviceChannel chs(std::string host, std::uint16_t port) { return ch(std::move(host), port, ProtocolType::Https); }

std::string short_text(const DeviceChannel& c) {
  return c.as_ref().host + ":" + std::to_string(c.as_ref().port) + (c.is_https() ? "s" : "");
}
// The inverse of at(), so expected texts can use the plain second counts.
long seconds_of(Time t) { return std::chrono::duration_cast<seconds>(t - Time{}).count(); }

std::string history_text(const DeviceEntry& entry) {
  std::string out;
  for (const auto& item : entry.history) {
    if (!out.empty()) out += " ";
    std::visit(
        [&](const auto& k) {
          using T = std::decay_t<decltype(k)>;
          // The lambda is compiled once for each kind of item, and the kinds have different
          // members, so the branches must be if constexpr; a plain if would not compile for a kind
          // without a channel or message.
          if constexpr (std::is_same_v<T, DeviceHistoryKind::Reachable>) out += "R(" + short_text(k.channel) + ")";
          if constexpr (std::is_same_v<T, DeviceHistoryKind::Failed>)
            out += "F(" + short_text(k.channel) + "," + k.message + ")";
          if constexpr (std::is_same_v<T, DeviceHistoryKind::Untested>) out += "U(" + short_text(k.channel) + ")";
          if constexpr (std::is_same_v<T, DeviceHistoryKind::ReachedUs>) out += "Us(" + peer_text(k.address) + ")";
        },
        item.kind.value);
    out += "@" + std::to_string(seconds_of(item.time));
  }
  return out;
}

// "channel=outcome@time[,seeded@time]" per channel, sorted by channel text.
std::string channels_text(const DeviceEntry& entry) {
  // The map sorts by channel text, so an expected string does not depend on the order in which the
  // entry holds its channels.
  std::map<std::string, std::string> sorted;
  for (const auto& [c, state] : entry.channels) {
    std::string s;
    // An untried channel is written without a time; for the other two outcomes the optional time
    // is taken to be set.
    switch (state.outcome.kind) {
      case ChannelOutcome::Kind::Untried: s = "untried"; break;
      case ChannelOutcome::Kind::Reachable: s = "ok@" + std::to_string(seconds_of(*state.outcome.time)); break;
      case ChannelOutcome::Kind::Failed: s = "failed@" + std::to_string(seconds_of(*state.outcome.time)); break;
    }
    // Seeding is kept beside the outcome and not instead of it, so a channel can show both, as in
    // "ok@20,seeded@10".
    if (state.seeded_at) s += ",seeded@" + std::to_string(seconds_of(*state.seeded_at));
    sorted[short_text(c)] = s;
  }
  std::string out;
  for (const auto& [k, v] : sorted) out += (out.empty() ? "" : " ") + k + "=" + v;
  return out;
}

// Keeps the order of ranked_channels(), since that order is what the tests check.
std::string ranked_text(const DeviceEntry& entry) {
  std::string out;
  for (const DeviceChannel& c : entry.ranked_channels()) out += (out.empty() ? "" : " ") + short_text(c);
  return out;
}

// What a step is expected to yield.
enum class Yields { Nothing, Discovered, Updated, Unreachable, NoSuchDevice, Ignored };

// Turns the optional event into the word that yields_name gives for the expected value, so the two
// can be compared as text.
std::string yields_text(const DeviceStore::ObservationResult& r) {
  if (!r.event) return "Nothing";
  // Indexed by the position of the alternative in the event's variant, so this list has to follow
  // the order in which the variant declares them.
  static const char* names[] = {"Discovered", "Updated", "Unreachable", "MulticastStopped"};
  return names[r.event->value.index()];
}

const char* yields_name(Yields y) {
  // Indexed by the enum value; a new enumerator needs its name at the same place here.
  static const char* names[] = {"Nothing", "Discovered", "Updated", "Unreachable", "NoSuchDevice", "Ignored"};
  return names[static_cast<int>(y)];
}

// One step of a sequence. op decides which fields count: Keep and Release read the fingerprint
// alone, Outcome also reads channel and error, and Observe uses observation, reached and alias.
struct Step {
  enum Op { Observe, Outcome, Keep, Release } op = Observe;
  DeviceChannel channel;
  ChannelObservation observation = ChannelObservation::reachable();
  std::optional<std::string> error;      // Outcome: the error text
  std::optional<std::string> reached;    // Observe: the reached-us address (IPv4 text), stamped 5 s before now
  Yields yields = Yields::Nothing;
  std::string alias = "Dev";
  std::string fingerprint = "FP";
};

// The two builders leave alias and fingerprint at their defaults unless told otherwise, so the
// steps of a sequence speak of one device, "FP".
Step observe(DeviceChannel c, ChannelObservation o, Yields y, std::optional<std::string> reached = {}) {
  Step s;
  s.channel = std::move(c);
  s.observation = std::move(o);
  s.yields = y;
  s.reached = std::move(reached);
  return s;
}
// A nullopt error says that the application reached the channel; a text says that it failed with
// that message.
Step outcome(DeviceChannel c, std::optional<std::string> error, Yields y, std::string fingerprint = "FP") {
  Step s;
  s.op = Step::Outcome;
  s.channel = std::move(c);
  s.error = std::move(error);
  s.yields = y;
  s.fingerprint = std::move(fingerprint);
  return s;
}

// The application pairs "FP", or unpairs it.
Step keep() {
  // Needs no expected yield, because keeping and releasing return nothing that the test compares.
  Step s;
  s.op = Step::Keep;
  return s;
}
Step release() {
  Step s;
  s.op = Step::Release;
  return s;
}

// Short names for the static functions, so a table row can read ok() or untested().
auto ok = ChannelObservation::reachable;
auto untested = ChannelObservation::untested;
// The default text turns up as "boom" in the expected histories.
ChannelObservation failed(std::string m = "boom") { return ChannelObservation::failed(std::move(m)); }

// A sequence and the state it must leave behind. The strings are in the formats of channels_text,
// history_text and ranked_text, so a change to one of those helpers means changing the table too.
struct Case {
  std::string name;
  std::vector<Step> steps;
  // Of the entry "FP" after the last step (looked up visible or hidden).
  bool visible;
  // Set by a successful contact over https; a failed or untested https channel leaves it false.
  bool verified;
  std::string channels;
  std::string history;
  std::string ranked;
  std::string stored_channel;  // the stored record's channel
  friend std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }
};

PeerAddress ipv4_peer(const std::string& text) {
  util::Ipv4Address a;
  std::istringstream in(text);
  for (int i = 0; i < 4; ++i) {
    int v;
    char dot;
    in >> v;
    a.octets[i] = static_cast<std::uint8_t>(v);
    if (i < 3) in >> dot;
  }
  return PeerAddress{a, std::nullopt};
}

// The sequences pin down a few rules. An entry holds one channel per host. A first failure creates
// a hidden entry, which an untested or reachable observation makes visible. Once a device is
// verified, plain HTTP no longer changes it.
class StoreRules : public ::testing::TestWithParam<Case> {};

// Plays the steps against a fresh store, comparing what each observation or outcome yields, and
// then compares the one entry that is left, in all its parts.
TEST_P(StoreRules, SequenceYieldsEventsAndState) {
  const Case& c = GetParam();
  DeviceStore store;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    // Step i happens at 10 * (i + 1) seconds, so "@30" in an expected text points to the third
    // step. Keep and Release use up a time as well: in KeptIgnoresHttpBeforeItsFirstProof the
    // first accepted observation is the fifth step, hence "@50".
    const Time now = at(static_cast<int>(10 * (i + 1)));
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.op == Step::Keep) {
      store.keep(step.fingerprint);
    } else if (step.op == Step::Release) {
      store.release(step.fingerprint);
    } else if (step.op == Step::Observe) {
      DiscoveredDevice device{step.alias, "2.2", "CLI", DeviceType::Headless, step.fingerprint, step.channel, false};
      std::optional<std::pair<PeerAddress, Time>> reached;
      // The peer reached us five seconds before the observation was recorded. In the first step
      // that gives "@5", which shows that the item keeps its own time and not that of the
      // observation.
      if (step.reached) reached.emplace(ipv4_peer(*step.reached), now - seconds(5));
      auto result = record_observation(store, device, step.observation, reached, now);
      EXPECT_EQ(yields_text(result), yields_name(step.yields));
      if (result.event) {
        // Every event carries the record just observed.
        std::visit(
            [&](const auto& form) {
              // Checks the device on those event forms that have one and compiles to nothing for
              // the others.
              if constexpr (requires { form.device; }) {
                EXPECT_EQ(form.device, device);
              }
            },
            result.event->value);
        if (auto* u = std::get_if<DiscoveryEvent::Unreachable>(&result.event->value)) {
          // The event passes on the failure text of this observation, not that of an earlier one.
          EXPECT_EQ(u->message, step.observation.message);
        }
      }
    } else {
      // An outcome names a fingerprint and a channel but carries no device record, so it cannot
      // create an entry; for an unknown fingerprint the store answers NoSuchDevice.
      auto result = store.record_channel_outcome(step.fingerprint, step.channel, step.error, now);
      std::string got;
      if (std::holds_alternative<DeviceStore::NoSuchDevice>(result)) got = "NoSuchDevice";
      else if (std::holds_alternative<DeviceStore::Ignored>(result)) got = "Ignored";
      else {
        static const char* names[] = {"Discovered", "Updated", "Unreachable", "MulticastStopped"};
        const auto& event = std::get<DiscoveryEvent>(result);
        got = names[event.value.index()];
        std::visit(
            [&](const auto& form) {
              if constexpr (requires { form.device; }) {
                // The event carries the channel that the outcome was about.
                EXPECT_EQ(form.device.channel, step.channel);
              }
            },
            event.value);
      }
      EXPECT_EQ(got, yields_name(step.yields));
    }
  }
  // A device that was never shown is not found here, so the test falls back to the hidden list,
  // where it must be the sole entry.
  std::optional<DeviceEntry> entry = store.find_visible("FP");
  if (!entry) {
    auto hidden = store.list_hidden();
    ASSERT_EQ(hidden.size(), 1u);
    entry = hidden.front();
  }
  EXPECT_EQ(entry->visible, c.visible);
  EXPECT_EQ(entry->verified, c.verified);
  EXPECT_EQ(channels_text(*entry), c.channels);
  EXPECT_EQ(history_text(*entry), c.history);
  EXPECT_EQ(ranked_text(*entry), c.ranked);
  EXPECT_EQ(short_text(entry->device.channel), c.stored_channel);
  // The entry has to be in exactly one of the two lists, the one that its visible flag names.
  EXPECT_EQ(store.list().size(), c.visible ? 1u : 0u);
  EXPECT_EQ(store.list_hidden().size(), c.visible ? 0u : 1u);
}

// Three different hosts. The host matters more than the port in these rules, since a channel on a
// new port or scheme of a known host can replace the old one.
const std::string A = "10.0.0.1", B = "10.0.0.2", C = "10.0.0.3";

INSTANTIATE_TEST_SUITE_P(
    Sequences, StoreRules,
    ::testing::Values(
        Case{"FirstUntestedIsVisibleAndSeeded",
             {observe(ch(A, 1), untested(), Yields::Discovered)},
             true, false, "10.0.0.1:1=untried,seeded@10", "U(10.0.0.1:1)@10", "10.0.0.1:1", "10.0.0.1:1"},
        Case{"FirstFailureStaysHiddenUntilReachable",
             {observe(ch(A, 1), failed("refused"), Yields::Unreachable),
              observe(ch(A, 1), failed("again"), Yields::Unreachable)},
             false, false, "10.0.0.1:1=failed@20", "F(10.0.0.1:1,refused)@10 F(10.0.0.1:1,again)@20", "10.0.0.1:1",
             "10.0.0.1:1"},
        Case{"ReachableAfterFailureDiscovers",
             {observe(ch(A, 1), failed(), Yields::Unreachable), observe(ch(A, 1), ok(), Yields::Discovered)},
             true, false, "10.0.0.1:1=ok@20", "F(10.0.0.1:1,boom)@10 R(10.0.0.1:1)@20", "10.0.0.1:1", "10.0.0.1:1"},
        Case{"FailureOnVisibleKeepsStoredRecord",
             {observe(ch(A, 1), ok(), Yields::Discovered), observe(ch(B, 1), failed(), Yields::Updated)},
             true, false, "10.0.0.1:1=ok@10 10.0.0.2:1=failed@20", "R(10.0.0.1:1)@10 F(10.0.0.2:1,boom)@20",
             "10.0.0.1:1 10.0.0.2:1", "10.0.0.1:1"},
        Case{"TwoReachablesDiscoverThenUpdate",
             {observe(ch(A, 1), ok(), Yields::Discovered), observe(ch(A, 1), ok(), Yields::Updated)},
             true, false, "10.0.0.1:1=ok@20", "R(10.0.0.1:1)@10 R(10.0.0.1:1)@20", "10.0.0.1:1", "10.0.0.1:1"},
        Case{"HttpsReachableVerifiesAndDropsOtherChannels",
             {observe(ch(A, 1), ok(), Yields::Discovered), observe(ch(B, 1), untested(), Yields::Updated),
              observe(chs("10.0.0.3", 1), ok(), Yields::Updated)},
             true, true, "10.0.0.3:1s=ok@30", "R(10.0.0.1:1)@10 U(10.0.0.2:1)@20 R(10.0.0.3:1s)@30", "10.0.0.3:1s",
             "10.0.0.3:1s"},
        Case{"VerifiedIgnoresEverythingOverHttp",
             {observe(chs(A, 1), ok(), Yields::Discovered), observe(ch(B, 1), ok(), Yields::Nothing, "10.0.0.2"),
              observe(ch(B, 1), untested(), Yields::Nothing), observe(ch(A, 1), failed(), Yields::Nothing),
              outcome(ch(B, 1), std::nullopt, Yields::Ignored), outcome(ch(B, 1), "down", Yields::Ignored)},
             true, true, "10.0.0.1:1s=ok@10", "R(10.0.0.1:1s)@10", "10.0.0.1:1s", "10.0.0.1:1s"},
        // A kept (paired) device is never taken over plain HTTP, where its
        // public fingerprint proves nothing; https channels still count.
        Case{"KeptIgnoresHttpBeforeItsFirstProof",
             {keep(), observe(ch(B, 1), ok(), Yields::Nothing, "10.0.0.2"),
              observe(ch(B, 1), untested(), Yields::Nothing), outcome(ch(B, 1), std::nullopt, Yields::NoSuchDevice),
              observe(chs(A, 1), untested(), Yields::Discovered), outcome(ch(B, 1), std::nullopt, Yields::Ignored),
              observe(ch(B, 1), failed(), Yields::Nothing)},
             true, false, "10.0.0.1:1s=untried,seeded@50", "U(10.0.0.1:1s)@50", "10.0.0.1:1s", "10.0.0.1:1s"},
        Case{"KeepingDropsChannelsLearntOverHttp",
             {observe(ch(B, 1), ok(), Yields::Discovered, "10.0.0.2"), observe(chs(A, 1), failed(), Yields::Updated),
              keep(), observe(ch(B, 1), ok(), Yields::Nothing)},
             true, false, "10.0.0.1:1s=failed@20", "Us(10.0.0.2)@5 R(10.0.0.2:1)@10 F(10.0.0.1:1s,boom)@20",
             "10.0.0.1:1s", "10.0.0.2:1"},
        Case{"ReleasedTakesHttpAgain",
             {keep(), release(), observe(ch(B, 1), ok(), Yields::Discovered)},
             true, false, "10.0.0.2:1=ok@30", "R(10.0.0.2:1)@30", "10.0.0.2:1", "10.0.0.2:1"},
        Case{"FailedHttpsDoesNotVerify",
             {observe(chs(A, 1), failed(), Yields::Unreachable), observe(ch(B, 1), ok(), Yields::Discovered)},
             true, false, "10.0.0.1:1s=failed@10 10.0.0.2:1=ok@20", "F(10.0.0.1:1s,boom)@10 R(10.0.0.2:1)@20",
             "10.0.0.2:1 10.0.0.1:1s", "10.0.0.2:1"},
        Case{"ReachableOnOtherPortReplacesAndKeepsSeeding",
             {observe(ch(A, 1), untested(), Yields::Discovered), observe(ch(A, 2), ok(), Yields::Updated)},
             true, false, "10.0.0.1:2=ok@20,seeded@10", "U(10.0.0.1:1)@10 R(10.0.0.1:2)@20", "10.0.0.1:2",
             "10.0.0.1:2"},
        Case{"FailureOnOtherPortOfKnownHostChangesNoChannel",
             {observe(ch(A, 2), ok(), Yields::Discovered), observe(ch(A, 3), failed(), Yields::Updated)},
             true, false, "10.0.0.1:2=ok@10", "R(10.0.0.1:2)@10 F(10.0.0.1:3,boom)@20", "10.0.0.1:2", "10.0.0.1:2"},
        Case{"UntestedAgainKeepsOutcomeAndReseeds",
             {observe(ch(A, 1), ok(), Yields::Discovered), observe(ch(A, 1), untested(), Yields::Updated)},
             true, false, "10.0.0.1:1=ok@10,seeded@20", "R(10.0.0.1:1)@10 U(10.0.0.1:1)@20", "10.0.0.1:1",
             "10.0.0.1:1"},
        Case{"UntestedOnOtherSchemeOfKnownHostStartsUntried",
             {observe(ch(A, 1), failed(), Yields::Unreachable), observe(chs(A, 1), untested(), Yields::Discovered)},
             true, false, "10.0.0.1:1s=untried,seeded@20", "F(10.0.0.1:1,boom)@10 U(10.0.0.1:1s)@20", "10.0.0.1:1s",
             "10.0.0.1:1s"},
        Case{"ReachedUsIsStampedWithItsOwnTime",
             {observe(ch(A, 1), failed(), Yields::Unreachable, "10.0.0.9"),
              observe(ch(A, 1), ok(), Yields::Discovered, "10.0.0.9")},
             true, false, "10.0.0.1:1=ok@20", "Us(10.0.0.9)@5 F(10.0.0.1:1,boom)@10 Us(10.0.0.9)@15 R(10.0.0.1:1)@20",
             "10.0.0.1:1", "10.0.0.1:1"},
        Case{"OutcomesOfTheApplication",
             {outcome(ch(A, 1), std::nullopt, Yields::NoSuchDevice), observe(ch(A, 1), failed(), Yields::Unreachable),
              outcome(ch(A, 1), "still down", Yields::Unreachable), outcome(ch(B, 1), std::nullopt, Yields::Discovered),
              outcome(ch(B, 1), "gone", Yields::Updated)},
             true, false, "10.0.0.1:1=failed@30 10.0.0.2:1=failed@50",
             "F(10.0.0.1:1,boom)@20 F(10.0.0.1:1,still down)@30 R(10.0.0.2:1)@40 F(10.0.0.2:1,gone)@50",
             "10.0.0.2:1 10.0.0.1:1", "10.0.0.2:1"},
        // Equal outcomes: global IPv6, then IPv4, then link-local and names by recency.
        Case{"RankByHostKindThenRecency",
             {observe(ch("printer.local", 1), untested(), Yields::Discovered),
              observe(ch("fe80::1%12", 1), untested(), Yields::Updated),
              observe(ch("10.0.0.9", 1), untested(), Yields::Updated),
              observe(ch("2001:db8::5", 1), untested(), Yields::Updated)},
             true, false,
             "10.0.0.9:1=untried,seeded@30 2001:db8::5:1=untried,seeded@40 fe80::1%12:1=untried,seeded@20 "
             "printer.local:1=untried,seeded@10",
             "U(printer.local:1)@10 U(fe80::1%12:1)@20 U(10.0.0.9:1)@30 U(2001:db8::5:1)@40",
             "2001:db8::5:1 10.0.0.9:1 fe80::1%12:1 printer.local:1", "2001:db8::5:1"},
        Case{"OutcomeDecidesBeforeHostKind",
             {observe(ch("10.0.0.9", 1), untested(), Yields::Discovered),
              observe(ch("2001:db8::5", 1), failed(), Yields::Updated),
              observe(ch("fd00::7", 1), ok(), Yields::Updated)},
             true, false, "10.0.0.9:1=untried,seeded@10 2001:db8::5:1=failed@20 fd00::7:1=ok@30",
             "U(10.0.0.9:1)@10 F(2001:db8::5:1,boom)@20 R(fd00::7:1)@30", "fd00::7:1 10.0.0.9:1 2001:db8::5:1",
             "fd00::7:1"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Store, EmptyStoreFindsNothing) {
  DeviceStore store;
  EXPECT_FALSE(store.find_visible("FP"));
  EXPECT_TRUE(store.list().empty());
  EXPECT_TRUE(store.list_hidden().empty());
  EXPECT_TRUE(std::holds_alternative<DeviceStore::NoSuchDevice>(
      store.record_channel_outcome("FP", ch(A, 1), std::nullopt, at(1))));
}

// Both calls are ignored for a verified device, but a log line is written for the observation
// alone; the application's own outcome is dropped silently.
TEST(Store, IgnoredObservationOfVerifiedDeviceIsLoggedOnlyByObservations) {
  DeviceStore store;
  // An https channel together with a reachable observation is what makes this device verified.
  DiscoveredDevice device{"Phone", "2.2", std::nullopt, std::nullopt, "FP", chs(A, 1), false};
  (void)record_observation(store, device, ok(), std::nullopt, at(1));
  log::Capture capture;
  device.channel = ch(B, 7);
  auto result = record_observation(store, device, ok(), std::nullopt, at(2));
  EXPECT_FALSE(result.event);
  // An ignored observation still returns the entry, unchanged and with the https channel.
  EXPECT_EQ(result.entry.device.channel, chs(A, 1));
  EXPECT_EQ(capture.count("Ignoring an unauthenticated observation of verified device Phone: "
                          "Http(HttpChannel { host: \"10.0.0.2\", port: 7, protocol: Http })"),
            1u);
  // Cleared so that the check below covers the outcome alone.
  capture.clear();
  (void)store.record_channel_outcome("FP", ch(B, 7), std::nullopt, at(3));
  EXPECT_TRUE(capture.of_target("quillvane::discovery::store").empty());
}

// One untested item at 0 and a hundred failures at 1 to 100 make 101 items, one more than the
// limit, so the oldest is dropped.
TEST(Store, HistoryKeepsTheNewestHundred) {
  DeviceStore store;
  DiscoveredDevice device{"Dev", "2.2", std::nullopt, std::nullopt, "FP", ch(A, 1), false};
  (void)record_observation(store, device, untested(), std::nullopt, at(0));
  // The failures go to another host, so the channel of A itself stays untried.
  device.channel = ch(B, 1);
  for (int i = 1; i <= 100; ++i) (void)record_observation(store, device, failed(), std::nullopt, at(i));
  auto entry = store.find_visible("FP");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->history.size(), kHistoryLimit);
  EXPECT_EQ(entry->history.front().time, at(1));  // the Untested item of A was the oldest
  // The position is looked up in the history, so it vanishes with the item although the channel is
  // still there.
  EXPECT_EQ(last_positive_position(*entry, ch(A, 1)), std::nullopt);
  // A (untried) still before B (failed); with its positive item gone it has no position.
  EXPECT_EQ(ranked_text(*entry), "10.0.0.1:1 10.0.0.2:1");
  // Ranking must cope with a channel that has no position: the outcome is compared first, so A
  // stays ahead of the failed B and is the best channel.
  ASSERT_NE(entry->best_channel(), nullptr);
  EXPECT_EQ(*entry->best_channel(), ch(A, 1));
}

// The entry in a result is a snapshot: a later observation changes what the store holds but not
// the copies already given out.
TEST(Store, CopiesDoNotChangeAfterwards) {
  DeviceStore store;
  DiscoveredDevice device{"Dev", "2.2", std::nullopt, std::nullopt, "FP", ch(A, 1), false};
  auto first = record_observation(store, device, ok(), std::nullopt, at(1)).entry;
  device.alias = "Renamed";
  (void)record_observation(store, device, ok(), std::nullopt, at(2));
  EXPECT_EQ(first.device.alias, "Dev");
  EXPECT_EQ(first.history.size(), 1u);
  EXPECT_EQ(store.find_visible("FP")->device.alias, "Renamed");
}

// The fingerprints are chosen out of alphabetical order, and "B" and "b" differ in case alone, so
// sorting or ignoring case would show. "C" fails at first sight and is therefore in the hidden
// list.
TEST(Store, EntriesKeepCreationOrderAndExactFingerprints) {
  DeviceStore store;
  for (const char* fp : {"B", "A", "b", "C"}) {
    DiscoveredDevice device{fp, "2.2", std::nullopt, std::nullopt, fp, ch(A, 1), false};
    auto observation = std::string(fp) == "C" ? failed() : ok();
    (void)record_observation(store, device, observation, std::nullopt, at(1));
  }
  std::string order;
  for (const auto& e : store.list()) order += e.device.fingerprint;
  EXPECT_EQ(order, "BAb");
  EXPECT_FALSE(store.find_visible("C"));
  ASSERT_EQ(store.list_hidden().size(), 1u);
  EXPECT_EQ(store.list_hidden()[0].device.fingerprint, "C");
}

// ---- the bound on entries ----

// A store of four; each device named by its fingerprint.
class BoundedStore : public ::testing::Test {
 protected:
  // A small bound, so that a fifth device is enough to force a decision.
  DeviceStore store{4};
  // see() raises this before each observation, so no two share a time and "least recently seen"
  // has one answer.
  int clock = 0;

  // Uses the fingerprint as the alias too. The channel defaults to A, so several devices may share
  // one address; the store tells them apart by fingerprint.
  DeviceStore::ObservationResult see(const std::string& fp, ChannelObservation observation,
                                     DeviceChannel channel = ch(A, 1)) {
    DiscoveredDevice device{fp, "2.2", std::nullopt, std::nullopt, fp, std::move(channel), false};
    return record_observation(store, device, std::move(observation), std::nullopt, at(++clock));
  }
  // Visible fingerprints, a bar, then the hidden ones, each group in creation order: "V|h1h3N".
  std::string held() {
    std::string out;
    for (const auto& e : store.list()) out += e.device.fingerprint;
    out += "|";
    for (const auto& e : store.list_hidden()) out += e.device.fingerprint;
    return out;
  }
};

// V and h1 to h3 are seen at 1 to 4 and h1 again at 5. N arrives at 6 and displaces h2, last seen
// at 3. V is older still but visible, so it stays while there is a hidden entry to give up.
TEST_F(BoundedStore, ANewDeviceDisplacesTheLeastRecentlySeenHiddenOne) {
  for (const char* fp : {"V", "h1", "h2", "h3"}) (void)see(fp, std::string(fp) == "V" ? ok() : failed());
  (void)see("h1", failed());  // seen again: h2 is now the least recent
  auto fresh = see("N", failed());
  EXPECT_EQ(yields_text(fresh), "Unreachable");
  EXPECT_EQ(held(), "V|h1h3N");  // creation order kept
  EXPECT_EQ(store.size(), 4u);
  EXPECT_EQ(store.record_channel_outcome("h2", ch(A, 1), std::nullopt, at(++clock)).index(), 0u);  // no such device
}

// a, b, c and h are seen at 1 to 4, and n1 takes the place of h at 5. The outcome at 6 counts as
// seeing a, so when n2 comes the least recent is b, from 2, and not a.
TEST_F(BoundedStore, VisibleUnverifiedDevicesGoOnlyWhenNoHiddenOneIsLeft) {
  for (const char* fp : {"a", "b", "c"}) (void)see(fp, ok());
  (void)see("h", failed());
  (void)see("n1", ok());  // displaces the hidden one
  EXPECT_EQ(held(), "abcn1|");
  (void)store.record_channel_outcome("a", ch(A, 1), std::nullopt, at(++clock));  // the application reached a
  (void)see("n2", ok());  // displaces b, the least recently seen
  EXPECT_EQ(held(), "acn1n2|");
  EXPECT_FALSE(store.find_visible("b"));
  EXPECT_TRUE(store.find_visible("a"));
}

// s1 and s2 are verified and k is kept, so u is the single entry that may go when n arrives. Once
// n is kept as well nothing can be displaced, and a new device is turned away.
TEST_F(BoundedStore, VerifiedAndKeptDevicesStay) {
  // Keeping works on the fingerprint alone, so it can come before the first observation and takes
  // effect when the device appears.
  store.keep("k");  // before the store has seen it
  (void)see("s1", ok(), chs(A, 1));  // verified
  (void)see("s2", ok(), chs(B, 1));
  (void)see("k", untested(), chs(C, 1));  // a kept device counts only over https
  (void)see("u", ok());
  (void)see("n", ok());  // only u may go
  EXPECT_EQ(held(), "s1s2kn|");
  // With this, each of the four entries is either verified or kept.
  store.keep("n");
  log::Capture capture;
  auto refused = see("x", ok());
  EXPECT_EQ(yields_text(refused), "Nothing");
  // The result still describes the device that was turned away, although the store does not hold
  // it; the check of held() below shows that nothing was added.
  EXPECT_EQ(refused.entry.device.fingerprint, "x");
  EXPECT_EQ(held(), "s1s2kn|");
  EXPECT_EQ(capture.count("Ignoring device x: the store is full of verified and kept devices"), 1u);
  // A known device is still merged.
  EXPECT_EQ(yields_text(see("k", ok(), chs(C, 1))), "Updated");
}

// Expected ranks: 2 for global and unique local IPv6, 1 for IPv4, 0 for the rest, including
// link-local addresses, loopback and names. A higher rank goes first among channels with equal
// outcomes.
struct HostRankCase {
  std::string host;
  int rank;
  friend std::ostream& operator<<(std::ostream& os, const HostRankCase& c) { return os << c.host; }
};

class HostRank : public ::testing::TestWithParam<HostRankCase> {};
TEST_P(HostRank, ByAddressKind) { EXPECT_EQ(host_address_rank(GetParam().host), GetParam().rank); }
INSTANTIATE_TEST_SUITE_P(Hosts, HostRank,
                         ::testing::Values(HostRankCase{"2001:db8::5", 2}, HostRankCase{"3fff::1", 2},
                                           HostRankCase{"fc00::1", 2}, HostRankCase{"fdff::1%3", 2},
                                           HostRankCase{"10.0.0.9", 1}, HostRankCase{"::ffff:10.0.0.9", 1},
                                           HostRankCase{"fe80::1%12", 0}, HostRankCase{"::1", 0},
                                           HostRankCase{"ff02::1", 0}, HostRankCase{"::", 0},
                                           HostRankCase{"4000::1", 0}, HostRankCase{"printer.local", 0},
                                           HostRankCase{"010.0.0.9", 0}, HostRankCase{"", 0}));

// These texts end up in log lines, such as the one for an ignored observation of a verified
// device, so their exact form matters beyond debugging.
TEST(Store, DebugTexts) {
  EXPECT_EQ(debug_text(chs("fe80::1%12", 53317)),
            "Http(HttpChannel { host: \"fe80::1%12\", port: 53317, protocol: Https })");
  // A quote inside the host is escaped with a backslash, so the end of the quoted text stays
  // recognisable.
  EXPECT_EQ(debug_text(HttpChannel{"a\"b", 1, ProtocolType::Http}),
            "HttpChannel { host: \"a\\\"b\", port: 1, protocol: Http }");
}

}  // namespace
}  // namespace quillvane::discovery
