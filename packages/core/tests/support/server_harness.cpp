/*
 * Runs a server on its own runtime and talks to it through a blocking client socket, so tests use
 * real connections on both sides. TestServer starts the server in its constructor and keeps either
 * a handle or an error. TestConnection connects, with TLS if asked, and collects incoming bytes in
 * buffer_, which the reply parser and the waiting methods share; bytes past one reply stay there
 * for the next. Connection failures are kept as text in error_, while later ones come back as
 * false or nullopt.
 */
#include "support/server_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/err.h>

#include <quillvane/crypto/tls.hpp>

namespace quillvane::server_testing {

namespace hs = http::server;

const crypto::GeneratedIdentity& server_identity() {
  // Generated on the first call and kept for the whole process, so the certificate the server
  // presents and the fingerprint in test_client_info() belong together.
  static const crypto::GeneratedIdentity identity = *crypto::generate_identity();
  return identity;
}

const crypto::GeneratedIdentity& peer_identity() {
  // Generated separately from the server's identity, so the two ends can be told apart by
  // certificate.
  static const crypto::GeneratedIdentity identity = *crypto::generate_identity();
  return identity;
}

hs::TlsIdentity server_tls() {
  return hs::TlsIdentity{server_identity().cert_pem, server_identity().private_key_pem};
}

hs::ClientInfo test_client_info() {
  return hs::ClientInfo{.alias = "Test Device",
                        .version = "2.2",
                        .device_model = std::string("CLI"),
                        .device_type = model::DeviceType::Headless,
                        .fingerprint = server_identity().fingerprint};
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Names compare without regard to case and the first match wins. The pointer refers into this
// reply's headers and is valid only while they are unchanged.
const std::string* HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (strcasecmp(std::string(n).c_str(), std::string(name).c_str()) == 0) return &v;
  return nullptr;
}

namespace {

// Takes every entry off this thread's OpenSSL error queue, oldest first. Entries left behind could
// distort what SSL_get_error says about a later call.
std::string openssl_errors() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// Accepts numeric addresses only, IPv4 first and then IPv6; names are not resolved.
bool fill_address(const std::string& ip, std::uint16_t port, sockaddr_storage& storage, socklen_t& length) {
  std::memset(&storage, 0, sizeof storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // "fe80::1%3" splits into the host "fe80::1" and scope id 3, so the zone has to be a number.
  // Without a '%', substr takes the whole text.
  const auto percent = ip.find('%');
  const std::string host = ip.substr(0, percent);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (percent != std::string::npos) v6->sin6_scope_id = static_cast<std::uint32_t>(std::stoul(ip.substr(percent + 1)));
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

TestConnection::TestConnection(const std::string& ip, std::uint16_t port, std::optional<ClientTlsOptions> tls,
                               const std::string& source_ip) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!fill_address(ip, port, address, length)) {
    error_ = "bad address " + ip;
    return;
  }
  fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return;
  }
  // Bounds each blocking read and write to ten seconds, so a silent server can't hang the test for
  // good.
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // Sends small writes at once instead of letting the kernel gather them.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The source address has to be bound before connecting; port 0 lets the kernel pick a free one.
  if (!source_ip.empty()) {
    sockaddr_storage source{};
    socklen_t source_length = 0;
    if (!fill_address(source_ip, 0, source, source_length) ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&source), source_length) != 0) {
      error_ = "bind " + source_ip + ": " + std::strerror(errno);
      return;
    }
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    error_ = std::string("connect: ") + std::strerror(errno);
    return;
  }
  // A plain connection leaves ssl_ null, which is how the other methods choose between TLS and raw
  // socket calls.
  if (!tls) return;
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  if (tls->cert_pem && tls->key_pem) {
    if (auto used = crypto::use_tls_identity(ctx_, *tls->cert_pem, *tls->key_pem); !used) {
      error_ = error_chain_text(used.error());
      return;
    }
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) error_ = "handshake: " + openssl_errors();
}

TestConnection::~TestConnection() { close(); }

// Can be called repeatedly, since each handle is cleared once released. The descriptor is closed
// here because SSL_set_fd does not hand over its ownership. No TLS close_notify is sent.
void TestConnection::close() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TestConnection::reset() {
  if (fd_ >= 0) {
    // Lingering for zero seconds makes the close below drop the connection with a TCP reset
    // instead of an orderly end, so it must be set while the descriptor is open.
    linger option{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  close();
}

bool TestConnection::send(std::string_view bytes) {
  // A write may take only part of the bytes, so the rest is offered again until nothing is left.
  while (!bytes.empty()) {
    int n;
    if (ssl_) {
      // A server that has closed the connection makes the write fail, not
      // end the test: SIGPIPE is held back for this thread and taken away.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      sigset_t before;
      pthread_sigmask(SIG_BLOCK, &pipe, &before);
      n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      // The zero timeout collects a SIGPIPE that is already pending without waiting for one. This
      // has to come before the old mask returns, or the signal would be delivered at that moment.
      const timespec none{};
      while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
      }
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
    } else {
      // A raw send can suppress the signal by flag, so it needs no masking.
      n = static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool TestConnection::readable() const {
  if (!buffer_.empty()) return true;
  if (fd_ < 0) return false;
  // Bytes OpenSSL has already decrypted no longer show on the socket, so poll alone would miss
  // them.
  if (ssl_ && SSL_pending(ssl_) > 0) return true;
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Returns the number of bytes read, 0 when the peer has ended the stream, or -1 on an error or
// timeout.
int TestConnection::read_some(char* data, int size) {
  if (fd_ < 0) return -1;
  if (ssl_) {
    int n = SSL_read(ssl_, data, size);
    if (n > 0) return n;
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    // A stream that stops without close_notify, with nothing on the error queue, also counts as
    // ended.
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;
    openssl_errors();
    return -1;
  }
  auto n = ::recv(fd_, data, static_cast<std::size_t>(size), 0);
  return static_cast<int>(n);
}

bool TestConnection::fill() {
  char chunk[65536];
  int n = read_some(chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpReply> TestConnection::read_reply() {
  for (;;) {
    std::size_t end;
    // Reads until the blank line that ends the head; whatever arrived after it stays in buffer_ as
    // the start of the body.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    HttpReply reply;
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the code sits at positions 9 to 11, so a usable status line has at
    // least 12 characters.
    if (status_line.size() < 12) return std::nullopt;
    reply.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = next + 2;
    }
    // A 1xx reply such as 100 Continue has no body and comes ahead of the real one, so the next
    // head is parsed instead.
    if (reply.status / 100 == 1) continue;  // interim answer
    // Content-Length is preferred over chunked coding; with neither, the body stays empty.
    if (const auto* length = reply.header("Content-Length")) {
      std::size_t want = std::stoull(*length);
      while (buffer_.size() < want)
        if (!fill()) return std::nullopt;
      reply.body = buffer_.substr(0, want);
      buffer_.erase(0, want);
    } else if (const auto* te = reply.header("Transfer-Encoding"); te && *te == "chunked") {
      for (;;) {
        std::size_t size_end;
        while ((size_end = buffer_.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        std::size_t size = std::stoull(buffer_.substr(0, size_end), nullptr, 16);
        // Waits for the size line, the data and both line ends. For "5\r\nhello\r\n", size_end is
        // 1 and 1 + 2 + 5 + 2 = 10 bytes are consumed; the closing "0\r\n\r\n" takes 5 and ends
        // the loop.
        while (buffer_.size() < size_end + 2 + size + 2)
          if (!fill()) return std::nullopt;
        reply.body += buffer_.substr(size_end + 2, size);
        buffer_.erase(0, size_end + 2 + size + 2);
        if (size == 0) break;
      }
    }
    return reply;
  }
}

std::optional<HttpReply> TestConnection::request(std::string_view method, std::string_view target,
                                                 std::string_view body,
                                                 std::vector<std::pair<std::string, std::string>> headers) {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n", method, target);
  bool has_length = false;
  for (const auto& [n, v] : headers) {
    text += fmt::format("{}: {}\r\n", n, v);
    if (strcasecmp(n.c_str(), "Content-Length") == 0 || strcasecmp(n.c_str(), "Transfer-Encoding") == 0)
      has_length = true;
  }
  // A POST without a body still announces length 0. A length or transfer coding given by the
  // caller is left as it is, so a test can choose its own framing.
  if (!has_length && (!body.empty() || method == "POST")) text += fmt::format("Content-Length: {}\r\n", body.size());
  text += "\r\n";
  text += body;
  if (!send(text)) return std::nullopt;
  return read_reply();
}

// Only looks at the bytes: the needle and all around it stay in buffer_ for a later read_reply().
bool TestConnection::wait_for_bytes(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return false;
    // Polling is skipped while OpenSSL holds decrypted bytes, because the socket may stay silent
    // although data is ready.
    if (!(ssl_ && SSL_pending(ssl_) > 0)) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    }
    if (!fill()) return false;
  }
  return true;
}

bool TestConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    int n = read_some(chunk, sizeof chunk);
    if (n <= 0) {
      // A raw read that merely timed out is tried again until the deadline; other failures, such
      // as a reset, count as closed.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return true;
    }
    // Data that arrives before the close is kept, so a reply can still be parsed afterwards.
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return false;
}

TestServer::TestServer(hs::AppState state, std::optional<hs::TlsIdentity> tls, std::uint16_t port,
                       std::size_t threads)
    : runtime_(threads) {
  auto [stop_tx, stop_rx] = hs::stop_signal();
  stop_.emplace(std::move(stop_tx));
  // Blocks until the start has succeeded or failed, so the outcome is known when the constructor
  // returns.
  auto started = runtime_.block_on(hs::start_server_with_state(port, std::move(tls), std::move(state), std::move(stop_rx)));
  if (started)
    handle_.emplace(std::move(*started));
  else
    error_.emplace(started.error());
}

// Works once, as stop_ is emptied after the signal, so the destructor may follow an explicit call.
// The signal goes out before the wait, which would otherwise have nothing to end it; after a
// failed start there is no handle to wait for.
void TestServer::stop() {
  if (!stop_) return;
  stop_->send({});
  stop_.reset();
  if (handle_) runtime_.block_on(hs::wait_stopped(*handle_));
}

TestServer::~TestServer() { stop(); }

hs::AppState test_app_state(std::optional<hs::ReceiveSettings> receive, hs::WebShareConfig web,
                            std::optional<std::vector<hs::Route>> routes) {
  auto info = std::make_shared<const hs::SharedClientInfo>(test_client_info());
  auto state = hs::build_app_state(std::move(info), nullptr, std::move(receive), std::move(web));
  // Given routes replace the whole table that build_app_state made; without them that table stays.
  if (routes) state.routes = std::make_shared<const std::vector<hs::Route>>(std::move(*routes));
  return state;
}

}  // namespace quillvane::server_testing
