// Upload speed and memory of the core's HTTP client beside curl: both send
// the same large file over HTTPS (chunked, with a client certificate) to one
// test server on loopback. Each sender runs as a child process, so its peak
// RSS is its own. Prints figures; asserts nothing.
//
//   core_client_upload_bench [MiB=1024] [rounds=3]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "async/runtime.hpp"
#include "http/client/v2.hpp"
#include "support/client_support.hpp"
#include "support/client_test_server.hpp"

extern char** environ;

namespace {

using namespace quillvane;
namespace ct = quillvane::testing::client;
namespace fs = std::filesystem;

struct Run {
  double seconds = 0;
  long peak_rss_kib = 0;
  bool ok = false;
};

// Runs argv as a child; its standard output is written to `out_path`.
Run spawn_and_wait(const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncating matters, as every run writes to the same path: the text read afterwards must not be
  // an earlier run's number.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  auto started = std::chrono::steady_clock::now();
  Run run;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return run;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  posix_spawn_file_actions_destroy(&actions);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.peak_rss_kib = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// A file that cannot be opened gives an empty string, not an error; atof turns that into 0
// seconds.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Child mode: upload `file` and print the seconds the upload itself took.
int client_main(std::uint16_t port, const std::string& file, const std::string& key, const std::string& cert) {
  async::Runtime rt(2);
  auto client = http::client::create_client_v2(read_file(key), read_file(cert), std::nullopt, std::nullopt);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().alternate_text().c_str());
    return 1;
  }
  // The clock starts once the runtime and the client exist, so starting the process and reading
  // the key and certificate are not counted.
  auto started = std::chrono::steady_clock::now();
  auto result = rt.block_on(http::client::send_upload(*client, model::ProtocolType::Https, "127.0.0.1", port,
                                                      std::nullopt, "s", "f", "t", http::client::file_content_body(model::open_file_content(model::FileContentSource::from_path(file), rt.executor())),
                                                      async::CancelToken()));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!result) {
    std::fprintf(stderr, "upload: %s\n", result.error().alternate_text().c_str());
    return 1;
  }
  // The number goes alone to standard output, which the parent reads back with atof; the error
  // texts above go to standard error and so stay out of it.
  std::printf("%.6f\n", seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark starts itself again as the core sender: the program name, flag, port, file, key
  // and certificate make argc 6, so the order here must match the lists passed to spawn_and_wait.
  if (argc == 6 && std::string(argv[1]) == "--client")
    return client_main(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4], argv[5]);

  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // The process id keeps benchmarks that run at once out of each other's files.
  fs::path dir = fs::temp_directory_path() / fmt::format("client_upload_bench_{}", ::getpid());
  fs::create_directories(dir);
  std::string file = (dir / "payload.bin").string();
  std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  std::string out = (dir / "out.txt").string();
  {
    // One noise block is written mib times, so the byte count below holds only while the block is
    // 1 MiB. The end of the scope closes the stream, which flushes the payload before a child
    // opens it.
    auto block = ct::noise_block(1 << 20);
    std::ofstream f(file, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) f.write(reinterpret_cast<const char*>(block->data()), block->size());
    std::ofstream(key) << ct::client_key_pem();
    std::ofstream(cert) << ct::client_cert_pem();
  }
  // Widened before the shift; 1024 MiB gives 1073741824, the body size a full round must reach at
  // the server.
  const std::uint64_t bytes = static_cast<std::uint64_t>(mib) << 20;
  std::string small = (dir / "small.bin").string();
  {
    auto block = ct::noise_block(1 << 20, 2);
    std::ofstream(small, std::ios::binary).write(reinterpret_cast<const char*>(block->data()), block->size());
  }

  ct::ClientTestServer server({.hash_bodies = false}, [](const ct::SeenRequest&) {
    return ct::Reply{.body = ""};
  });
  std::string url = fmt::format("https://127.0.0.1:{}/api/quillvane/v2/upload?sessionId=s&fileId=f&token=t",
                                server.port());
  // The resolved path contains slashes, so posix_spawnp runs that very file without a search of
  // PATH.
  std::string self = fs::canonical("/proc/self/exe").string();

  fmt::print("payload {} MiB, {} rounds, HTTPS chunked upload to a server on loopback\n", mib, rounds);
  fmt::print("{:<8} {:>6} {:>10} {:>10} {:>14}\n", "sender", "round", "seconds", "MB/s", "peak RSS KiB");
  std::vector<double> speeds[2];
  std::size_t expected_requests = 0;
  {
    // What the sender holds for the stream shows against a 1 MiB upload.
    Run baseline = spawn_and_wait({self, "--client", std::to_string(server.port()), small, key, cert}, out);
    // The count runs on over the whole benchmark, so the baseline is the first request: round 1
    // expects 2 after core and 3 after curl.
    ++expected_requests;
    server.wait_for_requests(expected_requests, std::chrono::seconds(60));
    fmt::print("{:<8} {:>6} {:>10} {:>10} {:>14}{}\n", "core", "1 MiB", "-", "-", baseline.peak_rss_kib,
               baseline.ok ? "" : "  (failed)");
  }
  for (int round = 1; round <= rounds; ++round) {
    for (int who = 0; who < 2; ++who) {
      Run run;
      double upload_seconds = 0;
      if (who == 0) {
        run = spawn_and_wait({self, "--client", std::to_string(server.port()), file, key, cert}, out);
        // The time is the child's own figure, not run.seconds, which also covers starting the
        // process and loading the keys.
        upload_seconds = std::atof(read_file(out).c_str());
      } else {
        run = spawn_and_wait({"curl", "-sS", "-k", "--http1.1", "--cert", cert, "--key", key, "-X", "POST", "-H",
                              "Transfer-Encoding: chunked", "-T", file, "-o", "/dev/null", "-w", "%{time_total}",
                              url},
                             out);
        // curl writes its time_total to this file; the response body goes to /dev/null so that it
        // cannot mix with the number.
        upload_seconds = std::atof(read_file(out).c_str());
      }
      ++expected_requests;
      server.wait_for_requests(expected_requests, std::chrono::seconds(60));
      auto seen = server.requests();
      // An exit status of 0 is not enough: the server must have seen the expected number of
      // requests, the last with its body ended and all its bytes counted.
      bool complete = seen.size() == expected_requests && seen.back().body_complete && seen.back().body_bytes == bytes;
      // MB here is a million bytes: 1073741824 bytes in 2 seconds print as 536.9. A time of 0, as
      // from an empty output file, gives speed 0 instead of a division by zero.
      double speed = upload_seconds > 0 ? bytes / upload_seconds / 1e6 : 0;
      if (run.ok && complete) speeds[who].push_back(speed);
      fmt::print("{:<8} {:>6} {:>10.3f} {:>10.1f} {:>14}{}\n", who == 0 ? "core" : "curl", round, upload_seconds, speed,
                 run.peak_rss_kib, run.ok && complete ? "" : "  (failed)");
    }
  }
  // Takes a copy, so sorting leaves the rounds as they were. Three speeds give the middle one,
  // four the higher of the middle two, and none gives 0, as when every round of a sender failed.
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double core = median(speeds[0]), curl = median(speeds[1]);
  fmt::print("median MB/s: core {:.1f}, curl {:.1f}, core/curl {:.2f}\n", core, curl, curl > 0 ? core / curl : 0);
  fs::remove_all(dir);
  return 0;
}
