#pragma once
// The device store: discovery's memory of other devices, one entry per
// fingerprint, with the channels over which each can be reached (and the last
// outcome on each), a history of the newest 100 observations, and the
// `visible` and `verified` flags. Every fact enters as one observation; each
// accepted one yields a `DiscoveryEvent`. Readers get copies.
//
// Rules: an entry is created hidden and becomes visible with its first
// observation that is not a failure; it becomes verified with its first
// reachable observation over https, which drops its other channels, and from
// then on ignores every observation over a channel that is not https. A
// channel is replaced by a newer one with the same host. Nothing expires.
//
// The store holds at most `max_entries` devices (1,024), so a flood of
// invented fingerprints cannot grow it without bound: a new device at the
// limit takes the place of the least recently seen hidden entry, else of the
// least recently seen visible one that is not verified. Verified devices and
// the ones the application keeps (its paired devices) are never displaced;
// when every entry is one of them, a new device is not stored. Lookups by
// fingerprint go through an index.
//
// A kept device is trusted as a verified one is, before any proof: every
// fingerprint is public (announcements carry it), so a channel that is not
// https, on which nothing proves it, is never taken for a kept device.
//
// Times are wall-clock stamps supplied by the caller.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <quillvane/model/discovery.hpp>
#include <quillvane/util/peer_address.hpp>

namespace quillvane::discovery {

using Time = std::chrono::system_clock::time_point;
using util::PeerAddress;
using model::DeviceType;
using model::ProtocolType;

inline constexpr std::size_t kHistoryLimit = 100;

// One way to reach a device's transfer server. `host` is an IPv4 address, an
// IPv6 address, or an IPv6 address with "%" and a numeric scope id; any text
// is accepted.
struct HttpChannel {
  std::string host;
  std::uint16_t port = 0;
  ProtocolType protocol{};
  friend bool operator==(const HttpChannel&, const HttpChannel&) = default;
};

// HttpChannel { host: "10.0.0.9", port: 53317, protocol: Https }
[[nodiscard]] std::string debug_text(const HttpChannel& channel);
std::ostream& operator<<(std::ostream& os, const HttpChannel& channel);

// A way to reach a device; its only form is `Http`.
class DeviceChannel {
 public:
  DeviceChannel() = default;
  static DeviceChannel Http(HttpChannel channel) { return DeviceChannel(std::move(channel)); }

  const HttpChannel& as_ref() const { return http_; }
  bool is_https() const { return http_.protocol == ProtocolType::Https; }

  friend bool operator==(const DeviceChannel&, const DeviceChannel&) = default;

 private:
  explicit DeviceChannel(HttpChannel channel) : http_(std::move(channel)) {}
  HttpChannel http_;
};

// Http(HttpChannel { ... })
[[nodiscard]] std::string debug_text(const DeviceChannel& channel);
std::ostream& operator<<(std::ostream& os, const DeviceChannel& channel);

struct DiscoveredDevice {
  std::string alias;
  std::string version;
  std::optional<std::string> device_model;
  std::optional<DeviceType> device_type;
  std::string fingerprint;  // the store's key
  // The channel this description was obtained over (or, for a reported
  // outcome, the one the application used).
  DeviceChannel channel;
  bool download = false;

  // The HttpChannel held by `channel`.
  const HttpChannel& http_channel() const { return channel.as_ref(); }

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

std::ostream& operator<<(std::ostream& os, const DiscoveredDevice& device);

// What one observation says about the channel of its description.
struct ChannelObservation {
  enum class Kind { Reachable, Failed, Untested };
  Kind kind = Kind::Reachable;
  std::string message;  // why it failed (Failed only)

  static ChannelObservation reachable() { return {Kind::Reachable, {}}; }
  static ChannelObservation failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static ChannelObservation untested() { return {Kind::Untested, {}}; }
  bool is_failed() const { return kind == Kind::Failed; }
  friend bool operator==(const ChannelObservation&, const ChannelObservation&) = default;
};

// The last outcome seen on a channel.
struct ChannelOutcome {
  enum class Kind { Untried, Reachable, Failed };
  Kind kind = Kind::Untried;
  std::optional<Time> time;  // present for Reachable and Failed
  friend bool operator==(const ChannelOutcome&, const ChannelOutcome&) = default;
};

struct ChannelState {
  std::optional<Time> seeded_at;  // when last recorded as Untested
  ChannelOutcome outcome;
  friend bool operator==(const ChannelState&, const ChannelState&) = default;
};

struct DeviceHistoryKind {
  struct Reachable {
    DeviceChannel channel;
    friend bool operator==(const Reachable&, const Reachable&) = default;
  };
  struct Failed {
    DeviceChannel channel;
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Untested {
    DeviceChannel channel;
    friend bool operator==(const Untested&, const Untested&) = default;
  };
  // The device's announcement came from this address.
  struct ReachedUs {
    PeerAddress address;
    friend bool operator==(const ReachedUs&, const ReachedUs&) = default;
  };

  std::variant<Reachable, Failed, Untested, ReachedUs> value;
  friend bool operator==(const DeviceHistoryKind&, const DeviceHistoryKind&) = default;
};

struct DeviceHistoryItem {
  DeviceHistoryKind kind;
  Time time;
  friend bool operator==(const DeviceHistoryItem&, const DeviceHistoryItem&) = default;
};

}  // namespace quillvane::discovery

template <>
struct std::hash<quillvane::discovery::HttpChannel> {
  std::size_t operator()(const quillvane::discovery::HttpChannel& c) const noexcept {
    std::size_t h = std::hash<std::string>{}(c.host);
    h ^= (std::hash<std::uint16_t>{}(c.port) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    h ^= (std::hash<quillvane::model::ProtocolType>{}(c.protocol) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    return h;
  }
};

template <>
struct std::hash<quillvane::discovery::DeviceChannel> {
  std::size_t operator()(const quillvane::discovery::DeviceChannel& c) const noexcept {
    return std::hash<quillvane::discovery::HttpChannel>{}(c.as_ref());
  }
};

namespace quillvane::discovery {

struct DeviceEntry {
  DiscoveredDevice device;                   // the latest accepted description
  std::vector<DeviceHistoryItem> history;    // oldest first, at most 100
  std::unordered_map<DeviceChannel, ChannelState> channels;  // at most one per host text
  bool visible = false;
  bool verified = false;

  // The channels in the order to try them: last outcome (reachable, untried,
  // failed), then the host's kind (global or unique-local IPv6, IPv4, other),
  // then the most recent reachable or handed-in observation first.
  [[nodiscard]] std::vector<std::reference_wrapper<const DeviceChannel>> ranked_channels() const;
  // The first ranked channel, or nullptr when there is none.
  [[nodiscard]] const DeviceChannel* best_channel() const;
};

// The message type of the application's event channel.
struct DiscoveryEvent {
  // An observation that is not a failure made the device visible for the first time.
  struct Discovered {
    DiscoveredDevice device;
  };
  // An observation was merged into a visible entry.
  struct Updated {
    DiscoveredDevice device;
  };
  // A failure was merged into an entry that has never been visible.
  struct Unreachable {
    DiscoveredDevice device;
    std::string message;
  };
  // The multicast service has stopped.
  struct MulticastStopped {};

  std::variant<Discovered, Updated, Unreachable, MulticastStopped> value;
};

std::ostream& operator<<(std::ostream& os, const DiscoveryEvent& event);

// Ranking parts, exposed for tests.
[[nodiscard]] int channel_state_rank(const ChannelState& state);
[[nodiscard]] int host_address_rank(std::string_view host);
[[nodiscard]] std::optional<std::size_t> last_positive_position(const DeviceEntry& entry, const DeviceChannel& channel);

class DeviceStore {
 public:
  static constexpr std::size_t kMaxEntries = 1024;

  explicit DeviceStore(std::size_t max_entries = kMaxEntries) : max_entries_(max_entries) {}
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  struct ObservationResult {
    std::optional<DiscoveryEvent> event;
    DeviceEntry entry;  // a copy, after the change
  };

  struct NoSuchDevice {};
  struct Ignored {};
  using OutcomeResult = std::variant<NoSuchDevice, Ignored, DiscoveryEvent>;

  // Merges an outcome the application saw on `channel` of a known device
  // (visible or not): reachable without `error`, failed with it.
  [[nodiscard]] OutcomeResult record_channel_outcome(std::string_view fingerprint, const DeviceChannel& channel,
                                                     const std::optional<std::string>& error, Time now);

  [[nodiscard]] std::optional<DeviceEntry> find_visible(std::string_view fingerprint) const;
  [[nodiscard]] std::vector<DeviceEntry> list() const;         // visible, in creation order
  [[nodiscard]] std::vector<DeviceEntry> list_hidden() const;  // never visible, in creation order

  // The device (a paired one) is never displaced to make room, whether the
  // store holds it yet or not, and is trusted only over https: its channels
  // that are not https are dropped, and every observation and outcome over
  // such a channel is ignored from now on.
  void keep(std::string fingerprint);
  // Undoes `keep` (the device was unpaired).
  void release(std::string_view fingerprint);
  std::size_t size() const;
  std::size_t max_entries() const { return max_entries_; }

 private:
  friend ObservationResult record_observation(DeviceStore& store, DiscoveredDevice device,
                                              ChannelObservation observation,
                                              std::optional<std::pair<PeerAddress, Time>> reached_us, Time now);
  struct Stored;
  using Entries = std::list<Stored>;
  // An entry, and where it stands among those that may be displaced.
  struct Stored {
    DeviceEntry entry;
    std::optional<std::list<Entries::iterator>::iterator> queued;  // in hidden_ or unverified_
    bool in_hidden = false;
  };

  // Puts the entry last (most recently seen) in the queue of its kind, or in
  // none when it may not be displaced.
  void seen(Entries::iterator it);
  void dequeue(Stored& stored);
  // Makes room for one more entry; false when nothing may go.
  bool make_room();

  const std::size_t max_entries_;
  mutable std::mutex mutex_;
  Entries entries_;  // creation order
  std::unordered_map<std::string, Entries::iterator> index_;
  std::list<Entries::iterator> hidden_;      // least recently seen first
  std::list<Entries::iterator> unverified_;  // visible, not verified, not kept
  std::unordered_set<std::string> kept_;
};

// Merges one observation about `device.channel`, creating the entry when the
// fingerprint is new. `reached_us`: the address the device's announcement
// came from and when.
[[nodiscard]] DeviceStore::ObservationResult record_observation(
    DeviceStore& store, DiscoveredDevice device, ChannelObservation observation,
    std::optional<std::pair<PeerAddress, Time>> reached_us, Time now);

}  // namespace quillvane::discovery
