/*
 * Lets discovery tests play a peer device and watch what a discovery instance does. PeerServer
 * accepts on one thread and serves each connection on another, recording requests under a mutex.
 * EventLog and RegisterLog spawn coroutines that move channel events into shared state, where test
 * threads copy them or wait on a condition variable. DiscoveryNode starts the optional transfer
 * server first, because the announced port may come from it, then discovery, and tears down in
 * reverse. The datagram helpers use plain sockets of their own.
 */
#include "support/discovery_support.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/tls.hpp>
#include <quillvane/json/json.hpp>
#include "support/netns.hpp"

namespace quillvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// ---- devices ----

http::RegisterDtoV2 TestDevice::register_info(std::uint16_t port, model::ProtocolType protocol) const {
  return http::RegisterDtoV2{alias, "2.2", "CLI", model::DeviceType::Headless, fingerprint, port, protocol, false};
}

// Carries the same alias and fingerprint as register_info, but neither port nor protocol.
std::string TestDevice::register_answer() const {
  return json::write_record(
      http::RegisterResponseDtoV2{alias, "2.2", "CLI", model::DeviceType::Headless, fingerprint, false});
}

// The list is built on the first call, and C++ lets one thread build it while others wait. If
// generation throws, the next call tries again. References stay valid because the vector never
// changes afterwards.
const TestDevice& device(int i) {
  static const std::vector<TestDevice> devices = [] {
    std::vector<TestDevice> out;
    for (const char* alias : {"Alpha", "Bravo", "Charlie"}) {
      auto identity = crypto::generate_identity();
      if (!identity) throw std::runtime_error("identity: " + identity.error().text());
      out.push_back(TestDevice{alias, identity->cert_pem, identity->private_key_pem, identity->fingerprint});
    }
    return out;
  }();
  // An index outside 0 to 2 throws std::out_of_range; -1 does too, since the cast turns it into a
  // huge number.
  return devices.at(static_cast<std::size_t>(i));
}

// ---- peer server ----

namespace {

// Returning 1 overrides OpenSSL's own verdict on the chain, so a self-signed client certificate
// does not end the handshake and its fingerprint can still be recorded.
int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }

std::string address_text(const asio::ip::address& address) {
  if (address.is_v4()) return util::address_text(util::Ipv4Address{address.to_v4().to_bytes()});
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return util::address_text(util::Ipv4Address{asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()});
  return util::address_text(util::Ipv6Address{v6.to_bytes()});
}

}  // namespace

struct PeerServer::Impl {
  explicit Impl(Options o) : options(std::move(o)), ssl(asio::ssl::context::tls_server) {}

  Options options;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  asio::ssl::context ssl;
  std::thread accept_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<PeerRequest> requests;
  std::vector<std::thread> connections;
  std::vector<int> connection_fds;
  bool stopping = false;

  // Answers requests on one connection until the client stops keep-alive, a read or write fails,
  // or the socket is shut down. Stream is the bare socket or the TLS stream over it.
  template <class Stream>
  void serve_requests(Stream& stream, const std::optional<std::string>& client_fingerprint, const std::string& remote,
                      const std::string& local) {
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // round must find here.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> request;
      beast::error_code ec;
      bhttp::read(stream, buffer, request, ec);
      if (ec) return;
      PeerRequest seen{std::string(request.method_string()), std::string(request.target()), request.body(),
                       client_fingerprint, remote, local};
      bhttp::response<bhttp::string_body> response;
      response.version(11);
      if (seen.method == "POST" && seen.target == "/api/quillvane/v2/register") {
        response.result(options.status);
        response.set(bhttp::field::content_type, "application/json");
        // The argument of value_or is evaluated even when an answer is set, so options.device must
        // not be null in either case.
        response.body() = options.answer.value_or(options.device->register_answer());
      } else {
        response.result(404);
      }
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      {
        // The request is recorded before the delay and the answer, so a test can see it while the
        // client is still waiting. The lock ends before the sleep, so other connections are not
        // held up.
        std::lock_guard lock(mutex);
        requests.push_back(std::move(seen));
      }
      changed.notify_all();
      if (options.delay.count() > 0) std::this_thread::sleep_for(options.delay);
      bhttp::write(stream, response, ec);
      if (ec || !request.keep_alive()) return;
    }
  }

  // Runs on the connection's own thread and owns the socket, which closes on return. The addresses
  // are read up front; one that cannot be read becomes an empty string.
  void serve(tcp::socket socket) {
    beast::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    const std::string remote = ec ? "" : address_text(endpoint.address());
    const auto local_endpoint = socket.local_endpoint(ec);
    const std::string local = ec ? "" : address_text(local_endpoint.address());
    if (!options.tls) {
      serve_requests(socket, std::nullopt, remote, local);
      return;
    }
    // The stream only refers to the socket, so the socket has to outlive it, which it does as a
    // parameter of this function.
    asio::ssl::stream<tcp::socket&> stream(socket, ssl);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    std::optional<std::string> fingerprint;
    // A client may connect without a certificate; the fingerprint then stays empty and its
    // requests are served all the same.
    if (auto der = crypto::peer_certificate_der(stream.native_handle())) fingerprint = crypto::cert_fingerprint(*der);
    serve_requests(stream, fingerprint, remote, local);
  }

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor->accept(socket, ec);
      // Taken only after accept returns, so the destructor can get the mutex while this loop is
      // blocked. It is held to the end of the round, so the descriptor and its thread are added
      // together.
      std::lock_guard lock(mutex);
      // Checked before the error, because the destructor's shutdown makes accept fail. The other
      // order would go round again instead of ending.
      if (stopping) return;
      if (ec) continue;
      connection_fds.push_back(socket.native_handle());
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
};

// Sets up TLS, binds and listens before it returns, so a client may connect as soon as the object
// exists. Throws when the identity cannot be used or a socket step fails.
PeerServer::PeerServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& impl = *impl_;
  if (impl.options.tls) {
    const TestDevice& identity = impl.options.tls_identity ? *impl.options.tls_identity : *impl.options.device;
    SSL_CTX* ctx = impl.ssl.native_handle();
    if (auto r = crypto::use_tls_identity(ctx, identity.cert_pem, identity.key_pem); !r)
      throw std::runtime_error("peer identity: " + r.error().text());
    // SSL_VERIFY_PEER makes the server ask for a client certificate. Without
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT a client that sends none is still let in.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any_certificate);
    // With no TLS 1.3 tickets issued, a client cannot use one to resume and skip presenting its
    // certificate on a later connection.
    SSL_CTX_set_num_tickets(ctx, 0);
  }
  impl.acceptor.emplace(impl.io);
  tcp::endpoint endpoint(asio::ip::address_v6::any(), impl.options.port);
  impl.acceptor->open(endpoint.protocol());
  // Has to be set before bind; it lets the one IPv6 socket take IPv4 connections as well.
  impl.acceptor->set_option(asio::ip::v6_only(false));
  impl.acceptor->set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor->bind(endpoint);
  impl.acceptor->listen();
  // With options.port 0 the system picks a free port, so the real number is read back from the
  // bound socket.
  port_ = impl.acceptor->local_endpoint().port();
  // Started last, when the acceptor and TLS context are complete. The reference stays good because
  // Impl is on the heap and the destructor joins the thread.
  impl.accept_thread = std::thread([&impl] { impl.accept_loop(); });
}

PeerServer::~PeerServer() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    // Set under the mutex, so a connection accepted at this moment is either already listed and
    // shut down below, or the loop sees the flag and drops it.
    impl.stopping = true;
    // Wakes threads blocked in a handshake or read, which would otherwise keep the joins waiting
    // for their clients. A thread sleeping in options.delay is not woken, so destruction can take
    // that long.
    for (int fd : impl.connection_fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(impl.acceptor->native_handle(), SHUT_RDWR);
  // The accept thread goes first: once it has ended, the list of connections can no longer grow
  // and is walked without the mutex. Holding the mutex here could deadlock, since connection
  // threads take it to record requests.
  impl.accept_thread.join();
  for (auto& t : impl.connections) t.join();
}

std::vector<PeerRequest> PeerServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t PeerServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

bool PeerServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The condition is tested before the first wait, so requests recorded earlier count and no
  // notification is missed.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

// ---- events ----

struct EventLog::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<discovery::DiscoveryEvent> events;
};

namespace {

// Takes the state by shared pointer, so it can go on running after the EventLog itself is gone. It
// ends when receive yields nothing.
asio::awaitable<void> read_events(async::Receiver<discovery::DiscoveryEvent> events,
                                  std::shared_ptr<EventLog::State> state) {
  while (auto event = co_await events.receive()) {
    {
      // Kept to this small block so that the mutex is not held across the next co_await, where the
      // coroutine may resume on another thread.
      std::lock_guard lock(state->mutex);
      state->events.push_back(std::move(*event));
    }
    state->changed.notify_all();
  }
}

}  // namespace

EventLog::EventLog() : state_(std::make_shared<State>()) {}

// Returns at once; the coroutine collects in the background on the runtime's threads.
void EventLog::start(async::Runtime& runtime, async::Receiver<discovery::DiscoveryEvent> events) {
  asio::co_spawn(runtime.executor(), read_events(std::move(events), state_), asio::detached);
}

std::vector<discovery::DiscoveryEvent> EventLog::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

bool EventLog::wait_for(const std::function<bool(const std::vector<discovery::DiscoveryEvent>&)>& ready,
                        std::chrono::milliseconds timeout) const {
  // The predicate runs with this mutex held. It must use the vector it is given: calling events()
  // on the same log from inside it would deadlock.
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return ready(state_->events); });
}

bool EventLog::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_for([count](const auto& events) { return events.size() >= count; }, timeout);
}

std::string event_text(const discovery::DiscoveryEvent& event) {
  using discovery::DiscoveryEvent;
  return std::visit(
      [](const auto& form) -> std::string {
        using T = std::decay_t<decltype(form)>;
        // MulticastStopped names no device, so it is split off before the alias and host are read.
        if constexpr (std::is_same_v<T, DiscoveryEvent::MulticastStopped>) {
          return "MulticastStopped";
        } else {
          std::string inner = form.device.alias + "@" + form.device.channel.as_ref().host;
          if constexpr (std::is_same_v<T, DiscoveryEvent::Discovered>) return "Discovered(" + inner + ")";
          if constexpr (std::is_same_v<T, DiscoveryEvent::Updated>) return "Updated(" + inner + ")";
          if constexpr (std::is_same_v<T, DiscoveryEvent::Unreachable>) return "Unreachable(" + inner + ")";
        }
      },
      event.value);
}

std::vector<std::string> event_texts(const std::vector<discovery::DiscoveryEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(event_text(e));
  return out;
}

// ---- register log ----

struct RegisterLog::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<http::server::ServerEvent::Register> registers;
};

namespace {

asio::awaitable<void> read_server_events(async::Receiver<http::server::ServerEvent> events,
                                         std::shared_ptr<RegisterLog::State> state) {
  while (auto event = co_await events.receive()) {
    auto* seen = std::get_if<http::server::ServerEvent::Register>(&event->value);
    if (!seen) continue;  // dropping a request's reply declines it
    {
      std::lock_guard lock(state->mutex);
      // The pointer leads into the event of this round, so the register is moved out before the
      // event is destroyed.
      state->registers.push_back(std::move(*seen));
    }
    state->changed.notify_all();
  }
}

}  // namespace

RegisterLog::RegisterLog() : state_(std::make_shared<State>()) {}

void RegisterLog::start(async::Runtime& runtime, async::Receiver<http::server::ServerEvent> events) {
  asio::co_spawn(runtime.executor(), read_server_events(std::move(events), state_), asio::detached);
}

std::vector<http::server::ServerEvent::Register> RegisterLog::registers() const {
  std::lock_guard lock(state_->mutex);
  return state_->registers;
}

bool RegisterLog::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->registers.size() >= count; });
}

// ---- discovery node ----

void DiscoveryNode::start_server() {
  const TestDevice& device = *options_.device;
  auto [events_tx, events_rx] = async::channel<http::server::ServerEvent>(64);
  // The log starts reading before the server runs, so the first register request already has a
  // reader.
  registers_.start(runtime_, std::move(events_rx));
  http::server::ReceiveSettings receive{std::nullopt, std::move(events_tx), true};
  std::optional<http::server::TlsIdentity> tls;
  if (options_.tls) tls = http::server::TlsIdentity{device.cert_pem, device.key_pem};
  http::server::ClientInfo info{device.alias, "2.2", "CLI", model::DeviceType::Headless, device.fingerprint};
  std::shared_ptr<const http::server::ShowEndpointState> show;
  http::server::WebShareConfig web;
  auto [stop_tx, stop_rx] = http::server::stop_signal();
  auto started = run(http::server::start_server(options_.server_port, std::move(tls), std::move(info), std::move(show),
                                                std::move(receive), std::move(web), std::move(stop_rx)));
  if (!started) throw std::runtime_error("server: " + error_chain_text(started.error()));
  // Set only after a successful start; the destructor takes it as the sign that there is a server
  // to stop.
  server_stop_.emplace(std::move(stop_tx));
  server_.emplace(std::move(*started));
}

DiscoveryNode::DiscoveryNode(Options options) : options_(std::move(options)) {
  if (options_.serve) start_server();
  // An explicit announced_port wins, then the port the server bound. With neither, port 1 is
  // announced.
  const std::uint16_t port = options_.announced_port.value_or(server_ ? server_->port : 1);
  const auto protocol = options_.tls ? model::ProtocolType::Https : model::ProtocolType::Http;

  discovery::DiscoveryConfig config;
  config.own_register_info = options_.device->register_info(port, protocol);
  config.cert_pem = options_.device->cert_pem;
  config.key_pem = options_.device->key_pem;
  config.interfaces = options_.interfaces;
  config.request_timeout = options_.request_timeout;
  if (options_.event_capacity) {
    auto [tx, rx] = async::channel<discovery::DiscoveryEvent>(*options_.event_capacity);
    config.events = std::move(tx);
    if (options_.read_events) {
      events_.start(runtime_, std::move(rx));
    } else {
      // Kept as a member so the receiving end is not destroyed at the end of this block, while the
      // test leaves events unread.
      unread_ = std::move(rx);
    }
  }
  config.multicast_port = options_.multicast_port;
  if (!options_.ipv6) config.ipv6_group.reset();

  auto [stop_tx, stop_rx] = async::oneshot<std::monostate>();
  stop_.emplace(std::move(stop_tx));
  discovery_.emplace(run(discovery::start_discovery(std::move(config), std::move(stop_rx))));
}

// The signal is sent on the first call only. A later call finds stop_ empty and just waits again,
// so its time says nothing about the first stop.
std::chrono::milliseconds DiscoveryNode::stop() {
  const auto start = std::chrono::steady_clock::now();
  if (stop_) {
    stop_->send({});
    stop_.reset();
  }
  run(discovery_->wait_multicast_stopped());
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Discovery goes before the server, and the server's handle is kept until wait_stopped is done
// with it. All of this needs the runtime, which as an earlier member is destroyed after this body.
DiscoveryNode::~DiscoveryNode() {
  if (stop_) (void)stop();
  discovery_.reset();
  if (server_stop_) {
    server_stop_->send({});
    server_stop_.reset();
    run(http::server::wait_stopped(*server_));
  }
  server_.reset();
}

// ---- datagrams ----

bool send_multicast_v4(const std::string& group, std::uint16_t port, const std::string& source,
                       std::string_view payload) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Naming the interface by its address keeps the routing table from choosing another one on a
  // host with several.
  in_addr interface_address{};
  ::inet_pton(AF_INET, source.c_str(), &interface_address);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof interface_address);
  // A TTL of 1 keeps the datagram on the local link, as routers do not forward it.
  const int ttl = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, group.c_str(), &target.sin_addr);
  const auto sent = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                             sizeof target);
  ::close(fd);
  // True means the system took the whole payload for sending, not that anyone received it.
  return sent == static_cast<ssize_t>(payload.size());
}

bool send_multicast_v6(const std::string& group, std::uint16_t port, unsigned if_index, std::string_view payload) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &if_index, sizeof if_index);
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_port = htons(port);
  // A link-local group such as one in ff02::/16 exists on each link, so the address needs the
  // interface index to be complete.
  target.sin6_scope_id = if_index;
  ::inet_pton(AF_INET6, group.c_str(), &target.sin6_addr);
  const auto sent = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                             sizeof target);
  ::close(fd);
  return sent == static_cast<ssize_t>(payload.size());
}

DatagramListener::DatagramListener(const std::string& group, std::uint16_t port,
                                   const std::string& interface_address) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Set before bind, so that on Linux other UDP sockets with the same option can share the port
  // and each get the group's datagrams.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The zeroed address is the wildcard, so the port also takes datagrams sent straight to the
  // host, not just those for the group.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    throw std::runtime_error("listener bind failed");
  ip_mreq request{};
  ::inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr);
  ::inet_pton(AF_INET, interface_address.c_str(), &request.imr_interface);
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
    throw std::runtime_error("listener join failed");
}

DatagramListener::~DatagramListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> DatagramListener::receive(std::size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::string> out;
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so a datagram is not cut short.
  std::vector<char> buffer(65536);
  while (out.size() < count) {
    pollfd p{fd_, POLLIN, 0};
    // The time-out starts afresh for each datagram: with count 3 and 100 ms, arrivals 90 ms apart
    // are all collected after about 270 ms. Silence or a poll error ends the wait with what has
    // come so far.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
    const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) break;
    // An empty datagram gives n = 0 and is kept as an empty string that counts towards the total.
    out.emplace_back(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// Gives 0 when there is no interface of that name.
unsigned interface_index(const std::string& name) { return ::if_nametoindex(name.c_str()); }

}  // namespace quillvane::testing

namespace quillvane::testing {

namespace {

// One direction: datagrams from host `from` to a listener on host `to`,
// on a port of its own so that no test socket sees them.
bool wait_path(const NetnsHosts& hosts, int from, int to, std::chrono::steady_clock::time_point deadline) {
  constexpr std::uint16_t kProbePort = 53399;
  std::unique_ptr<DatagramListener> listener;
  // A socket stays in the namespace where it was created, so only its creation has to run in the
  // host; receiving below works from the calling thread.
  hosts.run_in(to, [&] { listener = std::make_unique<DatagramListener>("224.0.0.167", kProbePort, NetnsHosts::ipv4(to)); });
  while (std::chrono::steady_clock::now() < deadline) {
    hosts.run_in(from, [&] { send_multicast_v4("224.0.0.167", kProbePort, NetnsHosts::ipv4(from), "settle"); });
    // The 50 ms wait also paces the sending: each round without a datagram sends another, until
    // the deadline has passed.
    if (!listener->receive(1, 50ms).empty()) return true;
  }
  return false;
}

}  // namespace

// For count 3 it checks 1 to 2, 2 to 1, 1 to 3 and 3 to 1, but not 2 to 3. With count 1 there is
// nothing to check and it returns true.
bool wait_until_hosts_pass_traffic(const NetnsHosts& hosts, int count, std::chrono::milliseconds timeout) {
  // One deadline covers all the paths together, so a slow first path leaves less time for the
  // rest.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int i = 2; i <= count; ++i) {
    if (!wait_path(hosts, 1, i, deadline) || !wait_path(hosts, i, 1, deadline)) return false;
  }
  return true;
}

}  // namespace quillvane::testing
