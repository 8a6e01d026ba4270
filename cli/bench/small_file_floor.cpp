// The least work of small-file uploads over HTTPS, as a reference for the
// sending benchmark: plain blocking TLS 1.3 over one kept-alive connection,
// one record each way per file, and on the receiving side only the file
// calls a careful receiver makes (an exclusive create of a temporary name,
// one write, its modified time, a check that the final name is free, the
// rename, the close). No event loop, no threads: what any program must
// spend on this machine for the same work. Each side prints its own CPU
// from its first request to its last (start-up and handshake excluded).
//
//   cli_small_file_floor serve PORT FOLDER CERT KEY   (one connection, then exits)
//   cli_small_file_floor send HOST PORT COUNT SIZE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

// Ends the run with `what` (and the system's error text, when `error` is one).
[[noreturn]] void die(std::string_view what, int error = errno) {
  fmt::print(stderr, "small_file_floor: {}{}\n", what, error != 0 ? fmt::format(": {}", std::strerror(error)) : "");
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

void no_delay(int fd) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) die("TCP_NODELAY");
}

// TLS 1.3 only, and a record read with one system call (read-ahead) rather
// than its header and its rest apart.
SSL_CTX* tls_context(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) die("TLS context", 0);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);  // a close without close_notify ends it too
  return ctx;
}

// The process's CPU so far: user and system seconds.
struct Cpu {
  double user = 0;
  double system = 0;
};
Cpu cpu_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {secs(usage.ru_utime), secs(usage.ru_stime)};
}
std::string cpu_line(std::string_view side, std::size_t files, Cpu before, Cpu after) {
  const double user = after.user - before.user;
  const double system = after.system - before.system;
  const double n = files > 0 ? static_cast<double>(files) : 1;
  return fmt::format("floor {}: {} files, user {:.3f} s, system {:.3f} s, {:.1f} us per file ({:.1f} us system)", side,
                     files, user, system, (user + system) * 1e6 / n, system * 1e6 / n);
}

// Bytes read from a TLS connection into one buffer, a request or an answer
// at a time. read_more is false at the connection's end.
struct Reader {
  SSL* ssl;
  std::vector<char> buffer = std::vector<char>(64 * 1024);
  std::size_t used = 0;

  bool read_more() {
    if (used == buffer.size()) buffer.resize(2 * buffer.size());
    const int n = SSL_read(ssl, buffer.data() + used, static_cast<int>(buffer.size() - used));
    if (n > 0) {
      used += static_cast<std::size_t>(n);
      return true;
    }
    const int error = SSL_get_error(ssl, n);
    if (error == SSL_ERROR_ZERO_RETURN) return false;
    die("TLS read", error == SSL_ERROR_SYSCALL ? errno : 0);
  }
  // Reads until a head's end is in the buffer; the offset past it, or 0 at
  // the connection's end.
  std::size_t read_head() {
    for (std::size_t searched = 0;;) {
      const std::string_view text(buffer.data(), used);
      const auto end = text.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
      if (end != std::string_view::npos) return end + 4;
      searched = used;
      if (!read_more()) {
        if (used != 0) die("connection ended inside a message", 0);
        return 0;
      }
    }
  }
  void consume(std::size_t n) {
    std::memmove(buffer.data(), buffer.data() + n, used - n);
    used -= n;
  }
};

// The value after `field` up to the first of `stops`, in `text`.
std::string_view field_value(std::string_view text, std::string_view field, std::string_view stops) {
  const auto at = text.find(field);
  if (at == std::string_view::npos) return {};
  const auto from = at + field.size();
  return text.substr(from, text.find_first_of(stops, from) - from);
}

int serve(int port, const char* folder, const char* cert, const char* key) {
  SSL_CTX* ctx = tls_context(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 || SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1)
    die("certificate or key", 0);
  SSL_CTX_set_num_tickets(ctx, 0);  // no tickets, so the client's close never resets the connection
  const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) die("the folder");

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0)
    die("listen");
  fmt::print("floor receiver listening on port {}\n", port);
  std::fflush(stdout);
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) die("accept");
  ::close(listener);
  no_delay(fd);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) die("TLS handshake", 0);

  // The temporary names' 8 hex digits: a counter from a random start.
  std::uint32_t suffix = 0;
  if (::getrandom(&suffix, sizeof suffix, 0) != sizeof suffix) die("getrandom");
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};  // the modified time an offer would carry
  constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

  Reader reader{ssl};
  std::size_t files = 0;
  const Cpu before = cpu_now();
  // Until the client closes; the CPU is taken when the close is seen, one
  // read after the last answer.
  while (const std::size_t head_size = reader.read_head()) {
    const std::string_view head(reader.buffer.data(), head_size);
    const std::string_view name_text = field_value(head.substr(0, head.find('\r')), "name=", "& ");
    std::size_t length = 0;
    for (char c : field_value(head, "\r\nContent-Length: ", "\r")) length = length * 10 + (c - '0');
    if (name_text.empty() || name_text.size() >= 256 || name_text.find_first_of("/%") != std::string_view::npos ||
        name_text == "." || name_text == "..")
      die(fmt::format("bad file name '{}'", name_text), 0);
    while (reader.used < head_size + length)
      if (!reader.read_more()) die("connection ended inside a body", 0);

    // Both names on the stack: no allocation per file.
    char name[256];
    *fmt::format_to(name, "{}", name_text) = '\0';
    char temporary[300];
    *fmt::format_to(temporary, "{}.{:08x}.incomplete", name_text, suffix++) = '\0';
    const int file = ::openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file < 0) die("create", errno);
    if (::write(file, reader.buffer.data() + head_size, length) != static_cast<ssize_t>(length)) die("write");
    if (::futimens(file, times) != 0) die("futimens");
    struct stat taken {};
    if (::fstatat(dir, name, &taken, AT_SYMLINK_NOFOLLOW) == 0) die(fmt::format("{} is already there", name), 0);
    if (errno != ENOENT) die("fstatat", errno);
    if (::renameat(dir, temporary, dir, name) != 0) die("rename");
    if (::close(file) != 0) die("close");
    reader.consume(head_size + length);

    if (SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size())) != static_cast<int>(kAnswer.size()))
      die("TLS write", 0);
    ++files;
  }
  const Cpu after = cpu_now();
  fmt::print("{}\n", cpu_line("receiver", files, before, after));
  SSL_free(ssl);
  ::close(fd);
  ::close(dir);
  SSL_CTX_free(ctx);
  return 0;
}

int send(const char* host, int port, std::size_t count, std::size_t size) {
  SSL_CTX* ctx = tls_context(TLS_client_method());
  // The server's certificate is not checked: this is a reference for the
  // benchmark between its own test hosts, not a client anyone uses.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) die(fmt::format("not an IPv4 address: {}", host), 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
  no_delay(fd);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) die("TLS handshake", 0);

  const std::string body(size, 'x');
  std::string request;
  Reader reader{ssl};
  const Cpu before = cpu_now();
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    // Head and body in one write, so one record; the head as a client
    // writes it for an upload, with the file's name in the query.
    request.clear();
    fmt::format_to(std::back_inserter(request),
                   "POST /api/quillvane/v2/upload?sessionId=5f0e8a3c-2b1d-4c7e-9a6f-0d3b8e1c7a42&fileId=f{:05}"
                   "&token=9c4d2e7f-1a3b-4e5c-8d6f-7a9b0c1d2e3f&name=file-{:05}.bin HTTP/1.1\r\n"
                   "Host: {}:{}\r\nAccept: */*\r\nContent-Length: {}\r\n\r\n",
                   i, i, host, port, size);
    request += body;
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
      die("TLS write", 0);
    const std::size_t head_size = reader.read_head();
    if (head_size == 0) die("connection ended before an answer", 0);
    if (!std::string_view(reader.buffer.data(), head_size).starts_with("HTTP/1.1 200 ")) die("answer not 200", 0);
    reader.consume(head_size);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const Cpu after = cpu_now();
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  fmt::print("{}, uploads {:.3f} s\n", cpu_line("sender", count, before, after), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 6) return serve(std::atoi(argv[2]), argv[3], argv[4], argv[5]);
  if (mode == "send" && argc == 6)
    return send(argv[2], std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10), std::strtoul(argv[5], nullptr, 10));
  fmt::print(stderr, "usage: {0} serve PORT FOLDER CERT KEY\n       {0} send HOST PORT COUNT SIZE\n",
             argc > 0 ? argv[0] : "cli_small_file_floor");
  return 2;
}
