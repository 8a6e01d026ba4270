/*
 * Keeps discovered devices and their channels, with a bound on how many are stored. An observation
 * enters through record_observation or record_channel_outcome, merge_observation folds it into the
 * device's entry and picks the event to report, and seen() then settles whether and where the
 * entry queues for eviction. Entries live in entries_, index_ finds them by fingerprint, and
 * hidden_ and unverified_ hold those that may give way, least recently seen first. The private
 * helpers take no lock themselves and rely on the caller holding mutex_.
 */
#include <quillvane/discovery/store.hpp>

#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>

#include <quillvane/http/client/client_error.hpp>
#include "util/debug_text.hpp"
#include <quillvane/log/log.hpp>

namespace quillvane::discovery {

namespace {

constexpr std::string_view kTarget = "quillvane::discovery::store";

using Reached = std::optional<std::pair<PeerAddress, Time>>;

// Appends, then trims from the front, so the newest kHistoryLimit items remain. With a limit of 3
// and items a b c, adding d gives 4 items, and 4 - 3 = 1 of them, a, is erased.
void push_history(DeviceEntry& entry, DeviceHistoryKind kind, Time time) {
  entry.history.push_back(DeviceHistoryItem{std::move(kind), time});
  if (entry.history.size() > kHistoryLimit) {
    entry.history.erase(entry.history.begin(),
                        entry.history.begin() + static_cast<std::ptrdiff_t>(entry.history.size() - kHistoryLimit));
  }
}

// The key of `channels` whose host equals the channel's host; at most one exists.
auto find_same_host(DeviceEntry& entry, const DeviceChannel& channel) {
  return std::find_if(entry.channels.begin(), entry.channels.end(),
                      [&](const auto& pair) { return pair.first.as_ref().host == channel.as_ref().host; });
}

// Keeps one channel for a host. With h:1 stored, reaching h:2 leaves h:2 alone with h:1's
// seeded_at, a failure on h:2 changes nothing, and an untested h:2 replaces h:1 without its
// outcome.
void update_channel_state(DeviceEntry& entry, const DeviceChannel& channel, const ChannelObservation& observation,
                          Time now) {
  auto same_host = find_same_host(entry, channel);
  switch (observation.kind) {
    case ChannelObservation::Kind::Reachable: {
      std::optional<Time> seeded_at;
      if (same_host != entry.channels.end()) {
        seeded_at = same_host->second.seeded_at;
        entry.channels.erase(same_host);
      }
      entry.channels[channel] = ChannelState{seeded_at, ChannelOutcome{ChannelOutcome::Kind::Reachable, now}};
      break;
    }
    case ChannelObservation::Kind::Failed: {
      // A failure on another port or scheme of a known host says nothing about the known channel.
      if (same_host != entry.channels.end() && !(same_host->first == channel)) break;
      // operator[] creates the channel when the host is new; for a known channel the outcome
      // changes and seeded_at stays.
      entry.channels[channel].outcome = ChannelOutcome{ChannelOutcome::Kind::Failed, now};
      break;
    }
    case ChannelObservation::Kind::Untested: {
      ChannelOutcome outcome;
      if (same_host != entry.channels.end()) {
        // An outcome belongs to one exact channel, so it is not carried over to another port or
        // scheme.
        if (same_host->first == channel) outcome = same_host->second.outcome;
        entry.channels.erase(same_host);
      }
      entry.channels[channel] = ChannelState{now, outcome};
      break;
    }
  }
}

// Callers must already have refused plain HTTP observations of verified and kept devices, because
// nothing here checks for them. Reachable and untested observations both make the device visible;
// a failure leaves that flag alone.
DiscoveryEvent merge_observation(DeviceEntry& entry, DiscoveredDevice device, ChannelObservation observation,
                                 Time now) {
  update_channel_state(entry, device.channel, observation, now);
  switch (observation.kind) {
    case ChannelObservation::Kind::Reachable:
      push_history(entry, DeviceHistoryKind{DeviceHistoryKind::Reachable{device.channel}}, now);
      break;
    case ChannelObservation::Kind::Failed:
      push_history(entry, DeviceHistoryKind{DeviceHistoryKind::Failed{device.channel, observation.message}}, now);
      break;
    case ChannelObservation::Kind::Untested:
      push_history(entry, DeviceHistoryKind{DeviceHistoryKind::Untested{device.channel}}, now);
      break;
  }

  // Nothing here sets verified back to false. Channels learnt over plain HTTP go at the same
  // moment, as no certificate stands behind them.
  if (observation.kind == ChannelObservation::Kind::Reachable && device.channel.is_https()) {
    entry.verified = true;
    std::erase_if(entry.channels, [](const auto& pair) { return !pair.first.is_https(); });
  }

  if (observation.kind == ChannelObservation::Kind::Failed) {
    // The event carries the failed channel, while entry.device keeps the last record that was not
    // a failure.
    if (entry.visible) return DiscoveryEvent{DiscoveryEvent::Updated{std::move(device)}};
    entry.device = device;
    return DiscoveryEvent{DiscoveryEvent::Unreachable{std::move(device), std::move(observation.message)}};
  }
  // Read before the flag is set, since it tells a first sighting from a repeated one. A device
  // that failed at first and then answers is still reported as Discovered.
  const bool was_visible = entry.visible;
  entry.visible = true;
  entry.device = device;
  if (!was_visible) return DiscoveryEvent{DiscoveryEvent::Discovered{std::move(device)}};
  return DiscoveryEvent{DiscoveryEvent::Updated{std::move(device)}};
}

}  // namespace

std::string debug_text(const HttpChannel& channel) {
  return fmt::format("HttpChannel {{ host: {}, port: {}, protocol: {} }}", util::debug_quoted(channel.host),
                     channel.port, channel.protocol.diagnostic());
}

std::ostream& operator<<(std::ostream& os, const HttpChannel& channel) { return os << debug_text(channel); }

std::string debug_text(const DeviceChannel& channel) { return fmt::format("Http({})", debug_text(channel.as_ref())); }

std::ostream& operator<<(std::ostream& os, const DeviceChannel& channel) { return os << debug_text(channel); }

std::ostream& operator<<(std::ostream& os, const DiscoveredDevice& device) {
  return os << device.alias << " [" << device.fingerprint << "] via " << debug_text(device.channel);
}

std::ostream& operator<<(std::ostream& os, const DiscoveryEvent& event) {
  std::visit(
      [&](const auto& form) {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, DiscoveryEvent::Discovered>) {
          os << "Discovered(" << form.device << ")";
        } else if constexpr (std::is_same_v<T, DiscoveryEvent::Updated>) {
          os << "Updated(" << form.device << ")";
        } else if constexpr (std::is_same_v<T, DiscoveryEvent::Unreachable>) {
          os << "Unreachable(" << form.device << ", " << form.message << ")";
        } else {
          // Takes whatever alternative the tests above do not name, so a new event form would
          // print as MulticastStopped until it has its own branch.
          os << "MulticastStopped";
        }
      },
      event.value);
  return os;
}

int channel_state_rank(const ChannelState& state) {
  switch (state.outcome.kind) {
    case ChannelOutcome::Kind::Reachable: return 2;
    case ChannelOutcome::Kind::Untried: return 1;
    case ChannelOutcome::Kind::Failed: return 0;
  }
  return 0;
}

// Higher is better. Text that is no IP address gives 0, IPv4 gives 1, global or unique local IPv6
// gives 2, and link-local IPv6 falls through to 0.
int host_address_rank(std::string_view host) {
  const std::optional<util::IpAddress> address = util::host_ip_address(host);
  if (!address) return 0;
  if (std::holds_alternative<util::Ipv4Address>(*address)) return 1;
  const auto& bytes = std::get<util::Ipv6Address>(*address).bytes;
  const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                      bytes[10] == 0xff && bytes[11] == 0xff;
  if (mapped) return 1;
  // For 2001:db8::1, 0x2001 & 0xE000 is 0x2000; for fd12::1, 0xFD12 & 0xFE00 is 0xFC00. For
  // fe80::1 the two masks give 0xE000 and 0xFE00, so neither matches.
  const unsigned first_group = (static_cast<unsigned>(bytes[0]) << 8) | bytes[1];
  if ((first_group & 0xE000) == 0x2000) return 2;  // global unicast
  if ((first_group & 0xFE00) == 0xFC00) return 2;  // unique local
  return 0;
}

// Searches from the newest item back; failures and ReachedUs items do not count. A larger index
// means more recent, but positions shift when push_history trims, so they compare only within one
// state of the history.
std::optional<std::size_t> last_positive_position(const DeviceEntry& entry, const DeviceChannel& channel) {
  for (std::size_t i = entry.history.size(); i-- > 0;) {
    const auto& kind = entry.history[i].kind.value;
    if (const auto* r = std::get_if<DeviceHistoryKind::Reachable>(&kind); r && r->channel == channel) return i;
    if (const auto* u = std::get_if<DeviceHistoryKind::Untested>(&kind); u && u->channel == channel) return i;
  }
  return std::nullopt;
}

// Best channel first. State outweighs address and address outweighs recency: a reachable host name
// (2, 0) comes before an untried global IPv6 address (1, 2). The references point into this
// entry's channels and end with them.
std::vector<std::reference_wrapper<const DeviceChannel>> DeviceEntry::ranked_channels() const {
  struct Ranked {
    std::tuple<int, int, std::optional<std::size_t>> key;  // nullopt sorts below every index
    const DeviceChannel* channel;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(channels.size());
  for (const auto& [channel, state] : channels) {
    ranked.push_back(Ranked{{channel_state_rank(state), host_address_rank(channel.as_ref().host),
                             last_positive_position(*this, channel)},
                            &channel});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.key > b.key; });
  std::vector<std::reference_wrapper<const DeviceChannel>> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.emplace_back(*r.channel);
  return out;
}

const DeviceChannel* DeviceEntry::best_channel() const {
  auto ranked = ranked_channels();
  if (ranked.empty()) return nullptr;
  // Points at the key inside channels, not into the local vector, so it stays valid until that
  // channel is erased.
  return &ranked.front().get();
}

// in_hidden must still name the queue the entry was put in, because the saved position belongs to
// that queue. An entry in no queue is left as it is.
void DeviceStore::dequeue(Stored& stored) {
  if (!stored.queued) return;
  (stored.in_hidden ? hidden_ : unverified_).erase(*stored.queued);
  stored.queued.reset();
}

// Call this after the entry's flags have changed. The old place is given up first, while in_hidden
// still describes it; a verified or kept entry then stays out of both queues, which is what
// protects it from make_room.
void DeviceStore::seen(Entries::iterator it) {
  Stored& stored = *it;
  dequeue(stored);
  const DeviceEntry& entry = stored.entry;
  if (entry.verified || kept_.contains(entry.device.fingerprint)) return;
  stored.in_hidden = !entry.visible;
  auto& queue = stored.in_hidden ? hidden_ : unverified_;
  stored.queued = queue.insert(queue.end(), it);
}

// Frees at most one place, enough for the single insert that follows. Hidden devices give way
// before visible ones, and false means that no stored device may be evicted.
bool DeviceStore::make_room() {
  if (entries_.size() < max_entries_) return true;
  auto& queue = !hidden_.empty() ? hidden_ : unverified_;
  if (queue.empty()) return false;
  const auto it = queue.front();
  log::debug(kTarget, "Forgetting device {} ({}), seen least recently: the store holds {} devices",
             it->entry.device.alias, it->entry.device.fingerprint, max_entries_);
  queue.pop_front();
  // The entry itself is erased last, because its fingerprint is needed to find the index key.
  index_.erase(it->entry.device.fingerprint);
  entries_.erase(it);
  return true;
}

// Refusals come before anything is evicted or stored, so a refused observation cannot push another
// device out. The result then has no event but still an entry to read.
DeviceStore::ObservationResult record_observation(DeviceStore& store, DiscoveredDevice device,
                                                  ChannelObservation observation, Reached reached_us, Time now) {
  std::lock_guard lock(store.mutex_);
  auto found = store.index_.find(device.fingerprint);
  // Anyone can claim a paired device's fingerprint over plain HTTP: only a
  // channel whose certificate can prove it is taken (the same rule as for a
  // verified device, from before its first proof).
  const bool known = found != store.index_.end();
  if (!device.channel.is_https() && store.kept_.contains(device.fingerprint) &&
      !(known && found->second->entry.verified)) {
    log::debug(kTarget, "Ignoring an unauthenticated observation of kept device {}: {}", device.alias,
               debug_text(device.channel));
    if (known) return {std::nullopt, found->second->entry};
    return {std::nullopt, DeviceEntry{std::move(device), {}, {}, false, false}};
  }
  DeviceStore::Entries::iterator it;
  if (found != store.index_.end()) {
    it = found->second;
  } else if (store.make_room()) {
    // Starts in no queue, unverified and not visible; the merge and seen() settle this under the
    // same lock, so no reader meets a half-made entry.
    it = store.entries_.insert(store.entries_.end(),
                               DeviceStore::Stored{DeviceEntry{device, {}, {}, false, false}, std::nullopt, false});
    store.index_.emplace(device.fingerprint, it);
  } else {
    // Nothing may give way: the observation is merged into an entry that
    // is not kept, and no event tells of a device the store does not hold.
    log::debug(kTarget, "Ignoring device {}: the store is full of verified and kept devices", device.alias);
    DeviceEntry passing{device, {}, {}, false, false};
    (void)merge_observation(passing, std::move(device), std::move(observation), now);
    return {std::nullopt, std::move(passing)};
  }
  DeviceEntry& entry = it->entry;
  // Stands before the history is written, so a refused observation leaves no trace in the entry.
  if (entry.verified && !device.channel.is_https()) {
    log::debug(kTarget, "Ignoring an unauthenticated observation of verified device {}: {}", entry.device.alias,
               debug_text(device.channel));
    return {std::nullopt, entry};
  }
  // Pushed ahead of the merge so that it precedes the observation's own item, and with its own
  // time instead of now.
  if (reached_us) push_history(entry, DeviceHistoryKind{DeviceHistoryKind::ReachedUs{reached_us->first}}, reached_us->second);
  auto event = merge_observation(entry, std::move(device), std::move(observation), now);
  store.seen(it);
  return {std::optional<DiscoveryEvent>(std::move(event)), entry};
}

// An absent error means the channel was reachable. No device is added here, so no room is needed.
// A failure counts as a sighting too and moves an evictable entry to the back of its queue.
DeviceStore::OutcomeResult DeviceStore::record_channel_outcome(std::string_view fingerprint,
                                                               const DeviceChannel& channel,
                                                               const std::optional<std::string>& error, Time now) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(std::string(fingerprint));
  if (found == index_.end()) return NoSuchDevice{};
  DeviceEntry& entry = found->second->entry;
  if ((entry.verified || kept_.contains(entry.device.fingerprint)) && !channel.is_https()) return Ignored{};
  DiscoveredDevice record = entry.device;
  record.channel = channel;
  auto observation = error ? ChannelObservation::failed(*error) : ChannelObservation::reachable();
  auto event = merge_observation(entry, std::move(record), std::move(observation), now);
  seen(found->second);
  return event;
}

// Returns a copy made under the lock, which stays usable after the store changes. A hidden device
// is answered like an unknown one.
std::optional<DeviceEntry> DeviceStore::find_visible(std::string_view fingerprint) const {
  std::lock_guard lock(mutex_);
  auto found = index_.find(std::string(fingerprint));
  if (found == index_.end() || !found->second->entry.visible) return std::nullopt;
  return found->second->entry;
}

std::vector<DeviceEntry> DeviceStore::list() const {
  std::lock_guard lock(mutex_);
  std::vector<DeviceEntry> out;
  for (const auto& stored : entries_)
    if (stored.entry.visible) out.push_back(stored.entry);
  return out;
}

std::vector<DeviceEntry> DeviceStore::list_hidden() const {
  std::lock_guard lock(mutex_);
  std::vector<DeviceEntry> out;
  for (const auto& stored : entries_)
    if (!stored.entry.visible) out.push_back(stored.entry);
  return out;
}

// May come before the device is stored: the fingerprint is remembered, and record_observation
// consults it later.
void DeviceStore::keep(std::string fingerprint) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(fingerprint);
  kept_.insert(std::move(fingerprint));
  if (found == index_.end()) return;
  dequeue(*found->second);
  // What was learnt over plain HTTP before proves nothing either.
  std::erase_if(found->second->entry.channels, [](const auto& pair) { return !pair.first.is_https(); });
}

// A fingerprint that is not kept returns early, so a needless call does not renew the entry's
// place. Otherwise kept_ changes before seen() runs, and an unverified entry rejoins at the back.
void DeviceStore::release(std::string_view fingerprint) {
  std::lock_guard lock(mutex_);
  auto kept = kept_.find(std::string(fingerprint));
  if (kept == kept_.end()) return;
  kept_.erase(kept);
  auto found = index_.find(std::string(fingerprint));
  if (found != index_.end()) seen(found->second);
}

std::size_t DeviceStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quillvane::discovery
