// Receiving speed and memory: the server runs in this process with checksum
// verification on; curl and the core's own client (each a child process with
// the same client certificate) upload one generated file over HTTPS on
// loopback, and the file is written to disk as a real receive writes it.
// Measured in the same run as references: a raw TLS pipe over loopback (socat
// to /dev/null: no HTTP, no hashing, no disk) and `openssl speed` for SHA-256
// and AES-128-GCM on 16 KiB blocks. Prints figures; asserts nothing.
//
//   core_receive_bench [MiB=2048] [folder=$TMPDIR] [rounds=3] [mode=full]
// Modes, to see where the time goes: full (checksum and disk), nohash (disk
// without checksum), discard (the body to an application stream that drops
// it, without checksum). For a profile of one side, RECEIVE_BENCH_SENDERS
// (curl, core or both, the default) picks the senders and
// RECEIVE_BENCH_REFERENCES=0 leaves out the pipe and the sinks.
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <quillvane/async/cancel.hpp>
#include <quillvane/async/runtime.hpp>
#include "child_process.hpp"
#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/hash.hpp>
#include <quillvane/crypto/pem.hpp>
#include <quillvane/http/client/client.hpp>
#include <quillvane/http/client/v2.hpp>
#include <quillvane/http/server/server.hpp>
#include <quillvane/model/file_source.hpp>
#include <quillvane/json/json.hpp>
#include "support/receive_support.hpp"
#include "support/tls_process.hpp"

namespace {

using namespace quillvane;
namespace fs = std::filesystem;
namespace hs = quillvane::http::server;
namespace rt = quillvane::receive_testing;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string rate(double bytes_per_second) { return fmt::format("{:.1f} MB/s", bytes_per_second / 1e6); }

// The peak resident set of this process since the last reset, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The CPU time of this process (the server runs in it), in seconds.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Writes `bytes` of noise and returns its checksum.
std::string generate_file(const fs::path& path, std::uint64_t bytes) {
  const auto block = rt::noise(1 << 20, 11);
  crypto::Sha256Hasher hasher;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uint64_t left = bytes;
  std::uint32_t round = 0;
  std::vector<std::uint8_t> varied = block;
  while (left > 0) {
    varied[0] = static_cast<std::uint8_t>(round++);  // no two blocks alike
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, varied.size()));
    out.write(reinterpret_cast<const char*>(varied.data()), static_cast<std::streamsize>(n));
    hasher.update(std::span<const std::uint8_t>(varied.data(), n));
    left -= n;
  }
  return crypto::write_lower_hex(hasher.finish());
}

// The last number of `openssl speed`'s result line, in bytes per second.
std::optional<double> openssl_speed(const std::string& algorithm) {
  auto ran = test::run_tls_command({"openssl", "speed", "-elapsed", "-seconds", "2", "-bytes", "16384", "-evp", algorithm},
                                   {}, std::chrono::seconds(60));
  std::optional<double> result;
  std::size_t at = 0;
  while (at < ran.output.size()) {
    auto end = ran.output.find('\n', at);
    if (end == std::string::npos) end = ran.output.size();
    std::string line = ran.output.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(algorithm.substr(0, 3)) && !line.starts_with("AES") && !line.starts_with("aes")) continue;
    auto k = line.rfind('k');
    auto space = line.rfind(' ', k);
    if (k == std::string::npos || space == std::string::npos) continue;
    try {
      result = std::stod(line.substr(space + 1, k - space - 1)) * 1000.0;
    } catch (...) {
    }
  }
  return result;
}

struct Pipe {
  double seconds = 0;
  bool ok = false;
  double receiver_cpu_seconds = 0;  // a raw sink's receiving thread, from its accept to the body's end
};

double cpu_seconds_of(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double thread_cpu_seconds() { return cpu_seconds_of(CLOCK_THREAD_CPUTIME_ID); }

// socat from the file to /dev/null over TLS on loopback.
Pipe raw_tls_pipe(const fs::path& source, const std::string& cert, const std::string& key) {
  const std::uint16_t port = free_port();
  auto receiver = test::TlsProcess::start(
      {"socat", "-d", "-d", "-u", "-b", "131072",
       fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr,cert={},key={},verify=0", port, cert, key),
       "OPEN:/dev/null,wronly"});
  Pipe pipe;
  if (!receiver.wait_for_line("listening on", std::chrono::seconds(10))) return pipe;
  const auto started = Clock::now();
  auto sender = test::run_tls_command({"socat", "-u", "-b", "131072", "OPEN:" + source.string() + ",rdonly",
                                       fmt::format("OPENSSL:127.0.0.1:{},verify=0", port)},
                                      {}, std::chrono::minutes(10));
  const int status = receiver.wait(std::chrono::minutes(1));
  pipe.seconds = seconds_since(started);
  pipe.ok = sender.status == 0 && status == 0;
  if (!pipe.ok) fmt::print(stderr, "socat failed: {}\n{}\n", sender.output, receiver.output());
  return pipe;
}

// A sender's own ceiling: the same upload to a TLS sink on a thread of its
// own that parses no HTTP and only counts bytes (blocking OpenSSL reads of
// 128 KiB, like socat, with read-ahead into a 64 KiB buffer as the server's
// connections have: without it each record costs two receives and the sink
// itself nears a full core), then answers 200. `sender` gets the sink's port
// and runs the upload to its end.
template <class RunSender>
Pipe upload_to_raw_sink(std::uint64_t size, const std::string& cert, const std::string& key, RunSender sender) {
  Pipe pipe;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return pipe;
  }
  SSL_CTX_set_num_tickets(ctx, 0);
  // The senders present a certificate; the sink asks for one and takes any.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    SSL_CTX_free(ctx);
    return pipe;
  }
  std::optional<Clock::time_point> received_all;
  std::thread sink([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    const double cpu_before = thread_cpu_seconds();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_read_ahead(ssl, 1);
    SSL_set_default_read_buffer_len(ssl, 64 * 1024);
    if (SSL_accept(ssl) == 1) {
      std::vector<char> buffer(131072);
      std::string head;
      std::uint64_t body = 0;
      bool in_body = false;
      bool chunked = false;
      std::string tail;  // the last bytes of a chunked body, to see its end
      for (;;) {
        if (in_body && !chunked && body >= size) break;
        if (in_body && chunked && tail.ends_with("\r\n0\r\n\r\n")) break;
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) break;
        std::string_view got(buffer.data(), static_cast<std::size_t>(n));
        if (!in_body) {
          head.append(got);
          const auto end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          in_body = true;
          std::string lower = head.substr(0, end);
          std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
          chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
          got = std::string_view(head).substr(end + 4);
        }
        body += got.size();
        tail.append(got.substr(got.size() > 16 ? got.size() - 16 : 0));
        if (tail.size() > 16) tail.erase(0, tail.size() - 16);
      }
      received_all = Clock::now();
      pipe.receiver_cpu_seconds = thread_cpu_seconds() - cpu_before;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  });
  const auto started = Clock::now();
  const bool sent = sender(ntohs(addr.sin_port));
  sink.join();
  ::close(listener);
  SSL_CTX_free(ctx);
  if (!received_all) return pipe;
  pipe.seconds = std::chrono::duration<double>(*received_all - started).count();
  pipe.ok = sent;
  return pipe;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The runtime size set by an environment variable; `otherwise` when unset
// (0: the runtime's default size).
std::size_t threads_from(const char* variable, std::size_t otherwise = 0) {
  const char* text = std::getenv(variable);
  return text != nullptr ? std::strtoul(text, nullptr, 10) : otherwise;
}

// Child mode: the core's client uploads `file` into a prepared session.
int client_main(std::uint16_t port, const std::string& file, const std::string& key, const std::string& cert,
                const std::string& session, const std::string& token) {
  // One runtime thread unless told otherwise, as the program sends with.
  async::Runtime runtime(threads_from("RECEIVE_BENCH_CLIENT_THREADS", 1));
  auto client = http::client::create_client_v2(read_text(key), read_text(cert), std::nullopt, std::nullopt);
  if (!client) {
    fmt::print(stderr, "client: {}\n", client.error().alternate_text());
    return 1;
  }
  auto content = model::open_file_content(model::FileContentSource::from_path(file), runtime.executor());
  auto body = http::client::file_content_body(std::move(content));
  auto result = runtime.block_on(http::client::send_upload(*client, model::ProtocolType::Https, "127.0.0.1", port,
                                                           std::nullopt, session, "f", token, std::move(body),
                                                           async::CancelToken()));
  if (!result) {
    fmt::print(stderr, "upload: {}\n", result.error().alternate_text());
    return 1;
  }
  return 0;
}

enum class Sender { Curl, Core };

// One upload: its time, both sides' peak memory, and whether the server
// received the whole file.
struct Upload {
  double seconds = 0;
  double sender_cpu_seconds = 0;
  double server_cpu_seconds = 0;
  double connection_cpu_seconds = 0;  // the server's one runtime thread, when it has one
  long sender_rss_kib = 0;
  long server_rss_kib = 0;
  bool ok = false;
  std::string failure;
};

// A generated file and the offer that announces it.
struct Payload {
  fs::path path;
  std::uint64_t size = 0;
  std::string offer_path;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--client")
    return client_main(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4], argv[5], argv[6], argv[7]);

  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const std::uint64_t size = mib * 1024 * 1024;
  const unsigned rounds = argc > 3 ? static_cast<unsigned>(std::max(1ul, std::strtoul(argv[3], nullptr, 10))) : 3;
  const std::string mode = argc > 4 ? argv[4] : "full";
  // The application's runtime by default; RECEIVE_BENCH_THREADS sets another size.
  const std::size_t runtime_threads = threads_from("RECEIVE_BENCH_THREADS");
  if (mode != "full" && mode != "nohash" && mode != "discard") {
    fmt::print(stderr, "unknown mode {}\n", mode);
    return 2;
  }

  test::TlsTempDir work;
  const fs::path bench_dir = folder / fmt::format("receive-bench-{}", ::getpid());
  fs::create_directories(bench_dir / "received");
  fmt::print("generating {} MiB ...\n", mib);
  const fs::path source = bench_dir / "source.bin";
  const std::string checksum = generate_file(source, size);
  const fs::path small_source = bench_dir / "small.bin";
  const std::uint64_t small_size = 1 << 20;
  const std::string small_checksum = generate_file(small_source, small_size);
  // The generated files go to disk now: their write-back would otherwise
  // throttle the uploads' own disk writes.
  ::sync();

  // Identities: the server's, and the senders' own made by openssl req.
  auto server = crypto::generate_identity();
  if (!server) return 1;
  const std::string server_cert = work.write("server-cert.pem", server->cert_pem);
  const std::string server_key = work.write("server-key.pem", server->private_key_pem);
  const std::string sender_cert = (work.path() / "sender-cert.pem").string();
  const std::string sender_key = (work.path() / "sender-key.pem").string();
  auto made = test::run_tls_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", sender_key,
                                     "-out", sender_cert, "-days", "2", "-subj", "/CN=bench peer"});
  if (made.status != 0) {
    fmt::print(stderr, "openssl req failed: {}\n", made.output);
    return 1;
  }
  const std::string sender_fingerprint =
      crypto::cert_fingerprint(crypto::first_pem_block(read_text(sender_cert))->der);

  // The server, with an application that accepts everything into `received`.
  async::Runtime runtime(runtime_threads);
  auto [events_tx, events_rx] = async::channel<hs::ServerEvent>(16);
  rt::ReceiveApp app(runtime.executor(), std::move(events_rx), bench_dir / "received");
  if (mode == "discard") app.set_upload_answer(rt::UploadAnswer::StreamDiscard);
  auto [stop_tx, stop_rx] = hs::stop_signal();
  hs::ReceiveSettings settings{.pin = std::nullopt, .events = std::move(events_tx), .verify_checksum = mode == "full"};
  hs::ClientInfo info{.alias = "bench", .version = "2.2", .device_model = std::string("CLI"),
                      .device_type = model::DeviceType::Headless, .fingerprint = server->fingerprint};
  auto started = runtime.block_on(hs::start_server(0, hs::TlsIdentity{server->cert_pem, server->private_key_pem},
                                                   info, nullptr, std::move(settings), hs::WebShareConfig{},
                                                   std::move(stop_rx)));
  if (!started) {
    fmt::print(stderr, "server: {}\n", started.error().text());
    return 1;
  }
  const std::uint16_t port = started->port;
  // With one runtime thread every connection runs on it (the file writers
  // run on the blocking pool): its CPU clock is the connection's cost.
  std::optional<clockid_t> runtime_clock;
  if (runtime_threads == 1) {
    runtime_clock = runtime.block_on([]() -> boost::asio::awaitable<clockid_t> {
      clockid_t clock{};
      ::pthread_getcpuclockid(::pthread_self(), &clock);
      co_return clock;
    }());
  }
  const std::vector<std::string> curl_base{"curl", "-sS", "-k", "--cert", sender_cert, "--key", sender_key};
  const std::string self = fs::canonical("/proc/self/exe").string();

  auto make_payload = [&](const fs::path& path, std::uint64_t bytes, const std::string& sha256,
                          const std::string& name) {
    http::PrepareUploadRequestDtoV2 offer{
        .info = http::RegisterDtoV2{.alias = "bench sender",
                                    .version = "2.2",
                                    .device_model = std::nullopt,
                                    .device_type = model::DeviceType::Headless,
                                    .fingerprint = sender_fingerprint,
                                    .port = 53317,
                                    .protocol = model::ProtocolType::Https,
                                    .download = false},
        .files = {}};
    offer.files.emplace("f", model::FileDto{.id = "f", .file_name = "received.bin", .size = bytes,
                                            .file_type = "application/octet-stream", .sha256 = sha256});
    return Payload{.path = path, .size = bytes, .offer_path = work.write(name, json::write_record(offer))};
  };
  const Payload large = make_payload(source, size, checksum, "offer.json");
  const Payload small = make_payload(small_source, small_size, small_checksum, "small-offer.json");
  const fs::path received = bench_dir / "received" / "received.bin";

  // The command line of one upload by `who`.
  // A raw sink answers no "100 Continue", so curl is told not to wait for one.
  auto sender_args = [&](Sender who, std::uint16_t to_port, const Payload& payload, const std::string& session,
                         const std::string& token, bool to_sink = false) {
    if (who == Sender::Core)
      return std::vector<std::string>{self, "--client", std::to_string(to_port), payload.path.string(), sender_key,
                                      sender_cert, session, token};
    auto args = curl_base;
    if (to_sink) args.insert(args.end(), {"-H", "Expect:"});
    args.insert(args.end(),
                {"-X", "POST", "-T", payload.path.string(), "-o", "/dev/null", "-w", "%{http_code}",
                 fmt::format("https://127.0.0.1:{}/api/quillvane/v2/upload?sessionId={}&fileId=f&token={}", to_port,
                             session, token)});
    return args;
  };

  // One session: curl offers the file, then `who` uploads it.
  auto upload = [&](Sender who, const Payload& payload) {
    Upload result;
    auto prepare_args = curl_base;
    prepare_args.insert(prepare_args.end(),
                        {"-X", "POST", "--data-binary", "@" + payload.offer_path,
                         fmt::format("https://127.0.0.1:{}/api/quillvane/v2/prepare-upload", port)});
    auto prepared = test::run_tls_command(prepare_args);
    auto reply_json = json::parse(prepared.output);
    auto reply = reply_json ? json::read_record<http::PrepareUploadResponseDtoV2>(*reply_json)
                            : Result<http::PrepareUploadResponseDtoV2>(std::unexpected(reply_json.error()));
    if (!reply || !reply->files.contains("f")) {
      result.failure = "prepare-upload: " + prepared.output;
      return result;
    }
    reset_peak_rss();
    const double cpu_before = own_cpu_seconds();
    const double connection_before = runtime_clock ? cpu_seconds_of(*runtime_clock) : 0;
    const bench::ChildRun run = bench::run_child(sender_args(who, port, payload, reply->session_id, reply->files.at("f")));
    result.server_rss_kib = peak_rss_kib();
    result.sender_rss_kib = run.peak_rss_kib;
    result.seconds = run.seconds;
    result.sender_cpu_seconds = run.cpu_seconds;
    const bool answered = run.ok && (who == Sender::Core || run.output == "200");
    const bool ended = app.wait_for(fmt::format("SessionEnded {} false", reply->session_id));
    result.server_cpu_seconds = own_cpu_seconds() - cpu_before;
    if (runtime_clock) result.connection_cpu_seconds = cpu_seconds_of(*runtime_clock) - connection_before;
    std::error_code no_file;
    const auto written = mode == "discard" ? payload.size : fs::file_size(received, no_file);
    fs::remove(received, no_file);
    result.ok = answered && ended && written == payload.size;
    if (!result.ok) result.failure = fmt::format("answer {}, {} of {} bytes", run.output, written, payload.size);
    return result;
  };

  std::vector<Sender> senders;
  const std::string chosen = std::getenv("RECEIVE_BENCH_SENDERS") != nullptr ? std::getenv("RECEIVE_BENCH_SENDERS") : "";
  if (chosen.empty() || chosen.find("curl") != std::string::npos) senders.push_back(Sender::Curl);
  if (chosen.empty() || chosen.find("core") != std::string::npos) senders.push_back(Sender::Core);
  const char* references_text = std::getenv("RECEIVE_BENCH_REFERENCES");
  const bool references = references_text == nullptr || std::string(references_text) != "0";

  // What the core's client holds for a stream shows against a 1 MiB upload.
  const Upload baseline = upload(Sender::Core, small);

  // Each round: one upload by each sender (a session each), then the
  // references, so that a busy machine slows all of them alike.
  std::vector<double> rates[2], cpu_shares[2], sender_cpu[2], server_cpu[2], connection_cpu[2], sinks[2], sink_cpu[2],
      pipes;
  // The connection thread's CPU over the raw sink's in the same round: the
  // machine's speed drifts between rounds more than within one.
  std::vector<double> connection_over_sink[2];
  long sender_rss[2] = {0, 0};
  long server_rss[2] = {0, 0};
  bool all_ok = baseline.ok;
  for (unsigned round = 1; round <= rounds; ++round) {
    std::string line = fmt::format("round {}:", round);
    // The senders take turns at going first: the one that follows meets the
    // machine as the other left it (its file's pages, its caches).
    std::vector<Sender> order = senders;
    if (round % 2 == 0) std::reverse(order.begin(), order.end());
    for (Sender who : order) {
      const int row = who == Sender::Curl ? 0 : 1;
      const Upload done = upload(who, large);
      all_ok = all_ok && done.ok;
      rates[row].push_back(static_cast<double>(size) / done.seconds);
      cpu_shares[row].push_back(done.sender_cpu_seconds / done.seconds);
      sender_cpu[row].push_back(done.sender_cpu_seconds * 1e9 / static_cast<double>(size));
      server_cpu[row].push_back(done.server_cpu_seconds * 1e9 / static_cast<double>(size));
      connection_cpu[row].push_back(done.connection_cpu_seconds * 1e9 / static_cast<double>(size));
      sender_rss[row] = std::max(sender_rss[row], done.sender_rss_kib);
      server_rss[row] = std::max(server_rss[row], done.server_rss_kib);
      line += fmt::format(" {} {} (CPU s/GB sender {:.2f}, server {:.2f}){},", row == 0 ? "curl" : "core client",
                          rate(rates[row].back()), sender_cpu[row].back(), server_cpu[row].back(),
                          done.ok ? "" : " [FAILED: " + done.failure + "]");
    }
    if (!references) {
      fmt::print("{}\n", line);
      continue;
    }
    const Pipe pipe = raw_tls_pipe(source, server_cert, server_key);
    all_ok = all_ok && pipe.ok;
    pipes.push_back(static_cast<double>(size) / pipe.seconds);
    line += fmt::format(" raw TLS pipe {}{}", rate(pipes.back()), pipe.ok ? "" : " [FAILED]");
    for (Sender who : senders) {
      const int row = who == Sender::Curl ? 0 : 1;
      const Pipe sink = upload_to_raw_sink(size, server_cert, server_key, [&](std::uint16_t sink_port) {
        return bench::run_child(sender_args(who, sink_port, large, "s", "t", true)).ok;
      });
      all_ok = all_ok && sink.ok;
      sinks[row].push_back(static_cast<double>(size) / sink.seconds);
      sink_cpu[row].push_back(sink.receiver_cpu_seconds * 1e9 / static_cast<double>(size));
      line += fmt::format(", {} to raw sink {}{}", row == 0 ? "curl" : "core client", rate(sinks[row].back()),
                          sink.ok ? "" : " [FAILED]");
      if (runtime_clock && sink_cpu[row].back() > 0) {
        connection_over_sink[row].push_back(connection_cpu[row].back() / sink_cpu[row].back());
        line += fmt::format(" (connection / sink CPU {:.2f})", connection_over_sink[row].back());
      }
    }
    fmt::print("{}\n", line);
  }
  stop_tx.send({});
  runtime.block_on(hs::wait_stopped(*started));
  const auto sha = openssl_speed("sha256");
  const auto aes = openssl_speed("aes-128-gcm");
  fs::remove_all(bench_dir);

  const double pipe_rate = median(pipes);
  const char* what = mode == "full" ? "SHA-256 verified, written to disk" : mode == "nohash" ? "written to disk"
                                                                                           : "discarded";
  fmt::print("file {} MiB in {}, {} round(s), {} server runtime threads; medians:\n", mib, folder.string(), rounds,
             runtime_threads == 0 ? std::string("default") : std::to_string(runtime_threads));
  fmt::print("upload over HTTPS with a client certificate, {}:\n", what);
  fmt::print("  {:<12} {:>12} {:>11} {:>18} {:>18} {:>15}\n", "sender", "rate", "sender CPU", "sender peak RSS",
             "server peak RSS", "/ raw TLS pipe");
  for (int row = 0; row < 2; ++row)
    fmt::print("  {:<12} {:>12} {:>10.0f}% {:>14.1f} MiB {:>14.1f} MiB {:>15.2f}\n", row == 0 ? "curl" : "core client",
               rate(median(rates[row])), median(cpu_shares[row]) * 100, sender_rss[row] / 1024.0,
               server_rss[row] / 1024.0, median(rates[row]) / pipe_rate);
  fmt::print("core client / curl: {:.2f}\n", median(rates[1]) / median(rates[0]));
  fmt::print("CPU seconds per GB, sender / server: curl {:.2f} / {:.2f}, core client {:.2f} / {:.2f}\n",
             median(sender_cpu[0]), median(server_cpu[0]), median(sender_cpu[1]), median(server_cpu[1]));
  fmt::print("core client peak RSS for a 1 MiB upload: {:.1f} MiB (the stream of the large file adds {:.1f} MiB)\n",
             baseline.sender_rss_kib / 1024.0, (sender_rss[1] - baseline.sender_rss_kib) / 1024.0);
  fmt::print("raw TLS pipe (socat -b 131072 to /dev/null): {}\n", rate(pipe_rate));
  fmt::print("to a raw TLS sink (each sender's own ceiling): curl {}, core client {}\n", rate(median(sinks[0])),
             rate(median(sinks[1])));
  if (runtime_clock && !rates[0].empty() && !rates[1].empty())
    fmt::print("the server's runtime thread (the connection: TLS, HTTP, the body handed on), CPU seconds per GB: "
               "curl {:.2f}, core client {:.2f}\n",
               median(connection_cpu[0]), median(connection_cpu[1]));
  // What receiving TLS alone costs one thread here: the floor of the
  // server's connection, which also parses HTTP and hands the body on.
  for (int row = 0; row < 2; ++row)
    if (!sink_cpu[row].empty())
      fmt::print("a raw sink's receiving thread (blocking reads, no HTTP) from {}: {:.2f} CPU seconds per GB\n",
                 row == 0 ? "curl" : "the core client", median(sink_cpu[row]));
  if (!connection_over_sink[0].empty() && !connection_over_sink[1].empty())
    fmt::print("the server's runtime thread over the raw sink's receiving thread, CPU per GB in the same round: "
               "curl {:.2f}, core client {:.2f}\n",
               median(connection_over_sink[0]), median(connection_over_sink[1]));
  fmt::print("openssl speed -evp sha256, 16 KiB blocks: {}\n", sha ? rate(*sha) : "n/a");
  if (!sinks[0].empty())
    fmt::print("curl upload / curl to a raw sink: {:.2f}\n", median(rates[0]) / median(sinks[0]));
  if (sha) fmt::print("core client upload / openssl speed sha256: {:.2f}\n", median(rates[1]) / *sha);
  fmt::print("openssl speed -evp aes-128-gcm, 16 KiB blocks: {}\n", aes ? rate(*aes) : "n/a");
  if (!all_ok) fmt::print("some uploads FAILED (see the rounds)\n");
  return all_ok ? 0 : 1;
}
