// Active discovery: single register probes, the sweep of known channels, the
// scan of a /24 network and the refresh that combines them.
#include <algorithm>
#include <array>
#include <exception>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "discovery/internal.hpp"
#include <quillvane/http/client/v2.hpp>

namespace quillvane::discovery {

namespace asio = boost::asio;
using http::client::HttpClient;

namespace {

// The limit holds per call of `probe_all`, so two networks scanned side by side may have 100
// probes running.
constexpr std::size_t kProbesInFlight = 50;

using Probed = std::optional<DeviceEntry>;

// Has three results: an error when the request failed, an empty value when the host is this device
// itself, and otherwise the entry as the store now holds it.
asio::awaitable<Result<Probed>> register_with_channel(std::shared_ptr<DiscoveryShared> shared, HttpClient client,
                                                      std::string host, std::uint16_t port, ProtocolType protocol) {
  auto outcome = co_await http::client::send_register(client, protocol, host, port, clone_register_info(*shared));
  if (!outcome) co_return fail(outcome.error().to_error());
  std::string fingerprint;
  // Over https the key is the fingerprint of the certificate the peer presented, not the one its
  // answer claims. Plain http has only the claim.
  if (protocol == ProtocolType::Https) {
    if (!outcome->fingerprint) co_return fail("HTTPS response carried no peer certificate");
    fingerprint = *outcome->fingerprint;
  } else {
    fingerprint = outcome->response.fingerprint;
  }
  // Leaves before `upsert_device`, so that this device neither lists itself nor counts as an
  // observation, which would stop a refresh from scanning.
  if (fingerprint == shared->own_register_info.fingerprint) co_return Probed{};
  const auto& answer = outcome->response;
  DiscoveredDevice record{answer.alias,
                          answer.version,
                          answer.device_model,
                          answer.device_type,
                          std::move(fingerprint),
                          DeviceChannel::Http(HttpChannel{std::move(host), port, protocol}),
                          answer.download};
  // There is no announcement behind a probe, hence no address and time at which the peer reached
  // us.
  auto [discovered, entry] = upsert_device(*shared, std::move(record), ChannelObservation::reachable(), std::nullopt);
  co_return Probed(std::move(entry));
}

// One probe of a sweep or a scan: failures give nothing, silently. A probe
// that throws (a TLS session that cannot be made) is a failure of that
// address alone, so the sweep or scan still ends; only an abandoned probe
// ends it, by its cancellation.
asio::awaitable<Probed> probe_quietly(std::shared_ptr<DiscoveryShared> shared, HttpClient client, HttpChannel target) {
  Result<Probed> result = Probed{};
  try {
    result = co_await register_with_channel(std::move(shared), std::move(client), std::move(target.host), target.port,
                                            target.protocol);
  } catch (const boost::system::system_error& e) {
    // Passing the cancellation on is what ends the worker. Swallowed, it would look like a silent
    // host, and the worker would go on to its next target.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return Probed{};
  } catch (const std::exception&) {
    co_return Probed{};
  }
  if (!result) co_return Probed{};
  co_return std::move(*result);
}

// The work list shared by the workers of one `probe_all` call, which holds it by `shared_ptr`
// together with them.
struct ProbeRun {
  std::vector<HttpChannel> targets;
  // Index of the first target not yet taken; it only grows.
  std::size_t next = 0;
  std::vector<Probed> results;  // in order of completion
};

// Takes the next target until none is left. All workers of one run share a
// strand, so `run` needs no lock.
asio::awaitable<void> probe_worker(std::shared_ptr<DiscoveryShared> shared, HttpClient client,
                                   std::shared_ptr<ProbeRun> run) {
  while (run->next < run->targets.size()) {
    // The target is copied and `next` moved on before the first suspension, so two workers cannot
    // take the same one: with `next` at 3, this worker gets target 3 and the following one gets 4.
    HttpChannel target = run->targets[run->next++];
    // An empty result is stored as well, so a finished run has as many results as targets, though
    // not in their order.
    run->results.push_back(co_await probe_quietly(shared, client, std::move(target)));
  }
}

// Probes every target with at most 50 in flight, inside the awaiting task.
asio::awaitable<std::vector<Probed>> probe_all(std::shared_ptr<DiscoveryShared> shared, HttpClient client,
                                               std::vector<HttpChannel> targets) {
  auto run = std::make_shared<ProbeRun>();
  run->targets = std::move(targets);
  // Without targets there would be no worker to hand to the group below.
  if (run->targets.empty()) co_return std::vector<Probed>{};
  // The workers interleave at their suspensions but do not run at the same moment, even on an
  // executor with several threads. `ProbeRun` relies on this.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  using Op = decltype(asio::co_spawn(strand, probe_worker(shared, client, run), asio::deferred));
  std::vector<Op> workers;
  // No more workers than targets: 3 candidates start 3, while the 255 hosts of a scan start 50,
  // which then share the rest.
  const std::size_t count = std::min(kProbesInFlight, run->targets.size());
  for (std::size_t i = 0; i < count; ++i) workers.push_back(asio::co_spawn(strand, probe_worker(shared, client, run), asio::deferred));
  // The deferred workers start here. Waiting for all means that the results are read after the
  // last worker has finished with them, and cancelling this coroutine cancels the workers.
  auto [order, exceptions] = co_await asio::experimental::make_parallel_group(std::move(workers))
                                 .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& e : exceptions)
    if (e) std::rethrow_exception(e);
  co_return std::move(run->results);
}

// A client that cannot be built fails the whole sweep, whereas a candidate that does not answer is
// just an empty result.
asio::awaitable<Result<std::vector<Probed>>> sweep_candidates(std::shared_ptr<DiscoveryShared> shared,
                                                              std::vector<HttpChannel> candidates) {
  auto client = detail::make_discovery_client(*shared);
  if (!client) co_return fail(client.error().to_error());
  co_return co_await probe_all(shared, std::move(*client), std::move(candidates));
}

// Carries a scan's error out of the parallel group, so that the others are abandoned.
struct ScanFailed {
  Error error;
};

// `own` must not be empty and must lie in one /24; its first address names the network. The error
// becomes an exception because the parallel group recognises failure by that alone. The entries
// found are dropped here, having been recorded in the store already.
asio::awaitable<void> scan_or_throw(std::shared_ptr<DiscoveryShared> shared, std::vector<Ipv4Address> own,
                                    std::uint16_t port, ProtocolType protocol) {
  const Ipv4Address address = own.front();
  auto result = co_await scan_subnet(std::move(shared), address, port, protocol, std::move(own));
  if (!result) throw ScanFailed{std::move(result.error())};
}

// Tries the cheap ways first: the known channels, then a pause in which announced devices may
// answer, and a scan only if the count of observations has not changed. `count_before` must date
// from before the announcement, or early answers would be missed.
asio::awaitable<Result<void>> sweep_then_wait(std::shared_ptr<DiscoveryShared> shared, std::vector<HttpChannel> candidates,
                                              std::vector<Ipv4Address> scan_addresses, std::uint16_t port,
                                              ProtocolType protocol, std::chrono::milliseconds delay,
                                              std::size_t count_before) {
  auto swept = co_await sweep_candidates(shared, std::move(candidates));
  if (!swept) co_return fail(std::move(swept.error()));

  // The delay runs from the end of the sweep, not from its start.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  // Something answered meanwhile: no need to scan.
  if (shared->observation_count.load(std::memory_order_relaxed) != count_before) co_return Result<void>{};
  if (scan_addresses.empty()) co_return Result<void>{};

  // Each /24 once, however many of this device's addresses lie in it; none
  // of them is probed.
  std::map<std::array<std::uint8_t, 3>, std::vector<Ipv4Address>> networks;
  // The first three octets are the key: own addresses ending in 5 and 9 in one /24 give one scan
  // that skips both, and an address in another /24 gives a second scan.
  for (const auto& address : scan_addresses)
    networks[{address.octets[0], address.octets[1], address.octets[2]}].push_back(address);
  // The empty list of addresses in the `decltype` below is never used, as its operand is not
  // evaluated.
  const auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, scan_or_throw(shared, {}, port, protocol), asio::deferred));
  std::vector<Op> scans;
  for (auto& [network, own] : networks)
    scans.push_back(asio::co_spawn(executor, scan_or_throw(shared, std::move(own), port, protocol), asio::deferred));
  // The first scan to throw cancels the others; with no error, the group waits for them all.
  auto [order, exceptions] = co_await asio::experimental::make_parallel_group(std::move(scans))
                                 .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // Goes through the scans in the order they finished, so the failure that came first is the one
  // returned. Exceptions of other kinds leave this loop and reach the caller.
  for (std::size_t index : order) {
    if (!exceptions[index]) continue;
    try {
      std::rethrow_exception(exceptions[index]);
    } catch (ScanFailed& failed) {
      co_return fail(std::move(failed.error));
    } catch (const boost::system::system_error&) {
      // A sibling abandoned after the failure.
    }
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<std::vector<Probed>>> scan_subnet(std::shared_ptr<DiscoveryShared> shared, Ipv4Address address,
                                                         std::uint16_t port, ProtocolType protocol,
                                                         std::vector<Ipv4Address> own) {
  // Port and protocol are not part of the key, so a second scan of the same network on another
  // port also returns at once, with an empty list.
  Ipv4Address network = address;
  network.octets[3] = 0;
  {
    std::lock_guard lock(shared->scans_mutex);
    if (!shared->scans_in_progress.insert(network).second) co_return std::vector<Probed>{};
  }
  // Removes the network however the scan ends, also when it is abandoned.
  struct Release {
    // The guard is made only after the insertion succeeded. Made earlier, it would let a refused
    // call erase the entry of the scan that is running.
    DiscoveryShared& shared;
    Ipv4Address network;
    ~Release() {
      std::lock_guard lock(shared.scans_mutex);
      shared.scans_in_progress.erase(network);
    }
  } release{*shared, network};
  // May repeat an address already in `own`, which does no harm because the list is only searched.
  own.push_back(address);

  auto client = detail::make_discovery_client(*shared);
  if (!client) co_return fail(client.error().to_error());
  std::vector<HttpChannel> targets;
  targets.reserve(255);
  // The counter is an `int` because an 8-bit one would wrap from 255 to 0 and the loop would not
  // end. With one own address 255 targets remain, with two 254.
  for (int h = 0; h <= 255; ++h) {
    Ipv4Address host = address;
    host.octets[3] = static_cast<std::uint8_t>(h);
    if (std::find(own.begin(), own.end(), host) != own.end()) continue;
    targets.push_back(HttpChannel{util::address_text(host), port, protocol});
  }
  // With 255 silent hosts, 50 at a time and 500 ms each, this takes about six rounds, or 3
  // seconds.
  co_return co_await probe_all(shared, std::move(*client), std::move(targets));
}

// Unlike the probes of a sweep or scan, this one reports why the host could not be registered
// with, since the caller named it.
asio::awaitable<Result<Probed>> probe_address(Discovery discovery, std::string host, std::uint16_t port,
                                              ProtocolType protocol) {
  auto shared = discovery.shared();
  auto client = detail::make_discovery_client(*shared);
  if (!client) co_return fail(client.error().to_error());
  co_return co_await register_with_channel(shared, std::move(*client), std::move(host), port, protocol);
}

asio::awaitable<Result<void>> refresh_discovery(Discovery discovery, std::vector<HttpChannel> candidates,
                                                std::vector<Ipv4Address> scan_addresses, std::uint16_t port,
                                                ProtocolType protocol, std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  auto shared = discovery.shared();
  // Read before the announcement goes out, so that a device answering it at once still counts as
  // new.
  const std::size_t before = shared->observation_count.load(std::memory_order_relaxed);
  // Both sides run at the same time and the result is that of the sweep, as the announcement
  // yields nothing. An exception on one side cancels the other, but an error returned by the sweep
  // is an ordinary value and lets the announcements finish.
  co_return co_await (discovery.announce() && sweep_then_wait(shared, std::move(candidates), std::move(scan_addresses),
                                                              port, protocol, delay, before));
}

}  // namespace quillvane::discovery
