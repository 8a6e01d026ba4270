#pragma once
// Helpers for the discovery and multicast tests: device identities made once,
// a small blocking HTTP(S) server that answers the register route as a peer
// device would (or misbehaves as a test asks), a log of the events a
// discovery instance publishes, one discovery instance with its own runtime
// and the core's transfer server, and raw datagram senders and listeners. Everything that opens a socket must be created on
// a thread inside a test namespace.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/runtime.hpp>
#include <quillvane/discovery/mod.hpp>
#include <quillvane/http/server/server.hpp>

namespace quillvane::testing {

using namespace std::chrono_literals;

struct TestDevice {
  std::string alias;
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;

  // This device's own description with its server's port and scheme.
  http::RegisterDtoV2 register_info(std::uint16_t port, model::ProtocolType protocol) const;
  // The JSON answer of its register route.
  std::string register_answer() const;
};

// Three devices with distinct identities (generated once per program).
const TestDevice& device(int i);

// One request the peer server saw.
struct PeerRequest {
  std::string method;
  std::string target;
  std::string body;
  std::optional<std::string> client_fingerprint;  // of the certificate the client presented
  std::string remote_address;
  std::string local_address;  // the address the client connected to
};

// A device's transfer server, reduced to what discovery talks to: POST
// /api/quillvane/v2/register answers `status` with the device's register
// answer (or `answer` when set). Listens on [::] (IPv4 too), any port.
class PeerServer {
 public:
  struct Options {
    const TestDevice* device = nullptr;
    bool tls = true;
    const TestDevice* tls_identity = nullptr;  // the certificate presented; default `device`
    unsigned status = 200;
    std::optional<std::string> answer;
    std::uint16_t port = 0;
    std::chrono::milliseconds delay{0};  // before each answer
  };
  explicit PeerServer(Options options);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<PeerRequest> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 10s) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// The events of one discovery instance, collected as they arrive.
class EventLog {
 public:
  EventLog();
  // Reads `events` on `runtime` until the channel closes.
  void start(async::Runtime& runtime, async::Receiver<discovery::DiscoveryEvent> events);
  std::vector<discovery::DiscoveryEvent> events() const;
  // Waits until `ready` holds for the events so far; false on time-out.
  bool wait_for(const std::function<bool(const std::vector<discovery::DiscoveryEvent>&)>& ready,
                std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = 10s) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// "Discovered(alias@host)", "Updated(...)", "Unreachable(...)", "MulticastStopped".
std::string event_text(const discovery::DiscoveryEvent& event);
std::vector<std::string> event_texts(const std::vector<discovery::DiscoveryEvent>& events);

// The register requests a transfer server accepted as proven, collected
// from its event channel as they arrive.
class RegisterLog {
 public:
  RegisterLog();
  // Reads `events` on `runtime` until the channel closes; other events are dropped.
  void start(async::Runtime& runtime, async::Receiver<http::server::ServerEvent> events);
  std::vector<http::server::ServerEvent::Register> registers() const;
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = 10s) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One discovery instance with its own runtime and (optionally) the core's
// transfer server for this device, HTTPS with the device's own identity.
// Construct it on a thread inside a test host.
class DiscoveryNode {
 public:
  struct Options {
    const TestDevice* device = nullptr;
    bool serve = true;  // run the transfer server for this device
    bool tls = true;
    std::uint16_t server_port = 0;  // 0: any
    std::optional<std::uint16_t> announced_port;  // default: the server's port
    util::InterfaceFilter interfaces;
    std::chrono::milliseconds request_timeout = 500ms;
    std::optional<std::size_t> event_capacity = 64;  // nullopt: no event channel
    bool read_events = true;  // false: nobody reads the channel
    std::uint16_t multicast_port = 53317;
    bool ipv6 = true;
  };
  explicit DiscoveryNode(Options options);
  ~DiscoveryNode();
  DiscoveryNode(const DiscoveryNode&) = delete;
  DiscoveryNode& operator=(const DiscoveryNode&) = delete;

  discovery::Discovery& discovery() { return *discovery_; }
  async::Runtime& runtime() { return runtime_; }
  // The port the transfer server bound; 0 without one.
  std::uint16_t server_port() const { return server_ ? server_->port : 0; }
  // The register requests this device's server saw.
  RegisterLog& registers() { return registers_; }
  EventLog& events() { return events_; }
  // The unread receiving end, when `read_events` was false.
  async::Receiver<discovery::DiscoveryEvent>& unread_events() { return unread_; }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Fires the stop signal and waits until multicast has stopped; returns how long that took.
  std::chrono::milliseconds stop();

 private:
  void start_server();

  Options options_;
  async::Runtime runtime_{2};
  std::optional<http::server::StopSender> server_stop_;
  std::optional<http::server::ServerHandle> server_;
  RegisterLog registers_;
  std::optional<async::OneshotSender<std::monostate>> stop_;
  std::optional<discovery::Discovery> discovery_;
  EventLog events_;
  async::Receiver<discovery::DiscoveryEvent> unread_;
};

// Sends one datagram to an IPv4 group out of the interface owning `source`.
bool send_multicast_v4(const std::string& group, std::uint16_t port, const std::string& source,
                       std::string_view payload);
// Sends one datagram to an IPv6 group out of interface `if_index`.
bool send_multicast_v6(const std::string& group, std::uint16_t port, unsigned if_index, std::string_view payload);

// A plain UDP listener joined to a group, collecting datagrams.
class DatagramListener {
 public:
  // IPv4: joined on the interface owning `interface_address`.
  DatagramListener(const std::string& group, std::uint16_t port, const std::string& interface_address);
  ~DatagramListener();
  // The datagrams received within `timeout` after the last one, at most `count`.
  std::vector<std::string> receive(std::size_t count, std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

class NetnsHosts;

// Freshly made test hosts drop what they send for about a second; waits
// until a multicast datagram gets from host 1 to each other host and back.
bool wait_until_hosts_pass_traffic(const NetnsHosts& hosts, int count,
                                   std::chrono::milliseconds timeout = 10s);

// The index of a network interface of the calling thread's namespace.
unsigned interface_index(const std::string& name);

}  // namespace quillvane::testing
