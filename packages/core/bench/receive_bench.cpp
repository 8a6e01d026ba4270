// Receiving speed and memory: the server runs in this process with checksum
// verification on; curl (with its own client certificate) uploads one
// generated file over HTTPS on loopback, and the file is written to disk as a
// real receive writes it. Measured in the same run as references: a raw TLS
// pipe over loopback (socat to /dev/null: no HTTP, no hashing, no disk) and
// `openssl speed` for SHA-256 and AES-128-GCM on 16 KiB blocks. Prints
// figures; asserts nothing.
//
//   core_receive_bench [MiB=2048] [folder=$TMPDIR] [rounds=3] [mode=full]
// Modes, to see where the time goes: full (checksum and disk), nohash (disk
// without checksum), discard (the body to an application stream that drops
// it, without checksum).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "async/runtime.hpp"
#include "crypto/cert.hpp"
#include "crypto/hash.hpp"
#include "crypto/pem.hpp"
#include "http/server/server.hpp"
#include "json/json.hpp"
#include "support/receive_support.hpp"
#include "support/tls_process.hpp"

namespace {

using namespace quillvane;
namespace fs = std::filesystem;
namespace hs = quillvane::http::server;
namespace rt = quillvane::receive_testing;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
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
};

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

// curl's own ceiling: the same upload to a TLS sink on a thread of its own
// that parses no HTTP and only counts bytes (blocking OpenSSL reads of 128 KiB,
// like socat), then answers 200.
Pipe curl_to_raw_sink(const fs::path& source, std::uint64_t size, const std::string& cert, const std::string& key,
                      const std::vector<std::string>& curl_base) {
  Pipe pipe;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return pipe;
  }
  SSL_CTX_set_num_tickets(ctx, 0);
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
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::vector<char> buffer(131072);
      std::string head;
      std::uint64_t body = 0;
      bool in_body = false;
      while (!in_body || body < size) {
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) break;
        if (in_body) {
          body += static_cast<std::uint64_t>(n);
          continue;
        }
        head.append(buffer.data(), static_cast<std::size_t>(n));
        if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
          in_body = true;
          body = head.size() - end - 4;
        }
      }
      received_all = Clock::now();
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  });
  auto args = curl_base;
  args.insert(args.end(), {"-X", "POST", "-T", source.string(), "-H", "Expect:", "-o", "/dev/null",
                           fmt::format("https://127.0.0.1:{}/sink", ntohs(addr.sin_port))});
  const auto started = Clock::now();
  auto sent = test::run_tls_command(args, {}, std::chrono::minutes(10));
  sink.join();
  ::close(listener);
  SSL_CTX_free(ctx);
  if (!received_all) return pipe;
  pipe.seconds = std::chrono::duration<double>(*received_all - started).count();
  pipe.ok = sent.status == 0;
  return pipe;
}

std::string curl_body(const test::TlsTempDir& work, const std::string& name, const std::string& text) {
  return work.write(name, text);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const std::uint64_t size = mib * 1024 * 1024;
  const unsigned rounds = argc > 3 ? static_cast<unsigned>(std::max(1ul, std::strtoul(argv[3], nullptr, 10))) : 3;
  const std::string mode = argc > 4 ? argv[4] : "full";
  // The application's runtime by default; RECEIVE_BENCH_THREADS sets another size.
  const char* threads_env = std::getenv("RECEIVE_BENCH_THREADS");
  const std::size_t runtime_threads = threads_env != nullptr ? std::strtoul(threads_env, nullptr, 10) : 0;
  if (mode != "full" && mode != "nohash" && mode != "discard") {
    fmt::print(stderr, "unknown mode {}\n", mode);
    return 2;
  }

  test::TlsTempDir work;
  const fs::path bench_dir = folder / fmt::format("receive-bench-{}", ::getpid());
  fs::create_directories(bench_dir / "received");
  const fs::path source = bench_dir / "source.bin";
  fmt::print("generating {} MiB ...\n", mib);
  const std::string checksum = generate_file(source, size);

  // Identities: the server's, and curl's own made by openssl req.
  auto server = crypto::generate_identity();
  if (!server) return 1;
  const std::string server_cert = work.write("server-cert.pem", server->cert_pem);
  const std::string server_key = work.write("server-key.pem", server->private_key_pem);
  const std::string curl_cert = (work.path() / "curl-cert.pem").string();
  const std::string curl_key = (work.path() / "curl-key.pem").string();
  auto made = test::run_tls_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", curl_key,
                                     "-out", curl_cert, "-days", "2", "-subj", "/CN=bench peer"});
  if (made.status != 0) {
    fmt::print(stderr, "openssl req failed: {}\n", made.output);
    return 1;
  }
  std::ifstream cert_in(curl_cert);
  const std::string curl_cert_pem((std::istreambuf_iterator<char>(cert_in)), std::istreambuf_iterator<char>());
  const std::string curl_fingerprint = crypto::cert_fingerprint(crypto::first_pem_block(curl_cert_pem)->der);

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
  const std::vector<std::string> curl_base{"curl", "-sS", "-k", "--cert", curl_cert, "--key", curl_key};

  http::PrepareUploadRequestDtoV2 offer{
      .info = http::RegisterDtoV2{.alias = "bench curl",
                                  .version = "2.2",
                                  .device_model = std::nullopt,
                                  .device_type = model::DeviceType::Headless,
                                  .fingerprint = curl_fingerprint,
                                  .port = 53317,
                                  .protocol = model::ProtocolType::Https,
                                  .download = false},
      .files = {}};
  offer.files.emplace("f", model::FileDto{.id = "f", .file_name = "received.bin", .size = size,
                                          .file_type = "application/octet-stream", .sha256 = checksum});
  const std::string offer_path = curl_body(work, "offer.json", json::write_record(offer));
  const fs::path received = bench_dir / "received" / "received.bin";

  // Each round: one upload (a session of its own), then the references, so
  // that a busy machine slows all of them alike.
  std::vector<double> uploads, pipes, sinks;
  long rss_peak = 0;
  long rss_before = 0;
  bool all_ok = true;
  for (unsigned round = 1; round <= rounds; ++round) {
    auto prepare_args = curl_base;
    prepare_args.insert(prepare_args.end(), {"-X", "POST", "--data-binary", "@" + offer_path,
                                             fmt::format("https://127.0.0.1:{}/api/quillvane/v2/prepare-upload", port)});
    auto prepared = test::run_tls_command(prepare_args);
    auto reply_json = json::parse(prepared.output);
    auto reply = reply_json ? json::read_record<http::PrepareUploadResponseDtoV2>(*reply_json)
                            : Result<http::PrepareUploadResponseDtoV2>(std::unexpected(reply_json.error()));
    if (!reply || !reply->files.contains("f")) {
      fmt::print(stderr, "prepare-upload failed: {}\n", prepared.output);
      return 1;
    }
    auto upload_args = curl_base;
    upload_args.insert(upload_args.end(),
                       {"-X", "POST", "-T", source.string(), "-o", "/dev/null", "-w", "%{http_code}",
                        fmt::format("https://127.0.0.1:{}/api/quillvane/v2/upload?sessionId={}&fileId=f&token={}",
                                    port, reply->session_id, reply->files.at("f"))});
    reset_peak_rss();
    rss_before = std::max(rss_before, peak_rss_kib());
    const auto upload_start = Clock::now();
    auto uploaded = test::run_tls_command(upload_args, {}, std::chrono::minutes(30));
    const double upload_seconds = seconds_since(upload_start);
    rss_peak = std::max(rss_peak, peak_rss_kib());
    const bool ok = uploaded.status == 0 && uploaded.output == "200" &&
                    app.wait_for(fmt::format("SessionEnded {} false", reply->session_id));
    std::error_code no_file;
    const auto written = mode == "discard" ? size : fs::file_size(received, no_file);
    fs::remove(received, no_file);
    const Pipe pipe = raw_tls_pipe(source, server_cert, server_key);
    const Pipe sink = curl_to_raw_sink(source, size, server_cert, server_key, curl_base);
    all_ok = all_ok && ok && written == size && pipe.ok && sink.ok;
    uploads.push_back(static_cast<double>(size) / upload_seconds);
    pipes.push_back(static_cast<double>(size) / pipe.seconds);
    sinks.push_back(static_cast<double>(size) / sink.seconds);
    fmt::print("round {}: upload {}{}, raw TLS pipe {}{}, curl to raw sink {}{}\n", round, rate(uploads.back()),
               ok && written == size ? "" : " [FAILED: " + uploaded.output + "]", rate(pipes.back()),
               pipe.ok ? "" : " [FAILED]", rate(sinks.back()), sink.ok ? "" : " [FAILED]");
  }
  stop_tx.send({});
  runtime.block_on(hs::wait_stopped(*started));
  const auto sha = openssl_speed("sha256");
  const auto aes = openssl_speed("aes-128-gcm");
  fs::remove_all(bench_dir);

  const double upload_rate = median(uploads);
  const double pipe_rate = median(pipes);
  const char* what = mode == "full" ? "SHA-256 verified, written to disk" : mode == "nohash" ? "written to disk"
                                                                                           : "discarded";
  fmt::print("file {} MiB in {}, {} round(s), {} runtime threads; medians:\n", mib, folder.string(), rounds,
             runtime_threads == 0 ? std::string("default") : std::to_string(runtime_threads));
  fmt::print("upload (curl -> server, HTTPS with client certificate, {}): {}\n", what, rate(upload_rate));
  fmt::print("server peak RSS during an upload: {:.1f} MiB (before it: {:.1f} MiB)\n", rss_peak / 1024.0,
             rss_before / 1024.0);
  fmt::print("raw TLS pipe (socat -b 131072 to /dev/null): {}\n", rate(pipe_rate));
  fmt::print("curl to a raw TLS sink (the sender's own ceiling): {}\n", rate(median(sinks)));
  fmt::print("openssl speed -evp sha256, 16 KiB blocks: {}\n", sha ? rate(*sha) : "n/a");
  fmt::print("openssl speed -evp aes-128-gcm, 16 KiB blocks: {}\n", aes ? rate(*aes) : "n/a");
  fmt::print("upload / raw TLS pipe: {:.2f}\n", upload_rate / pipe_rate);
  return all_ok ? 0 : 1;
}
