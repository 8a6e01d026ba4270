// One large browser download: the server streams a shared file of N MiB
// (default 1024) to curl over loopback. Prints the time, the rate and how
// much the process's peak resident memory grew; asserts nothing.
//
//   web_download_bench [MiB]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "support/server_harness.hpp"
#include "support/web_support.hpp"

namespace {

using namespace quillvane;
namespace hs = http::server;

// VmHWM is the kernel's high-water mark of resident memory. It does not drop when memory is freed,
// so the difference between two readings shows only growth past the earlier peak. The result is -1
// when the status file or the line is missing.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The text after the label is padding, a number and a unit; stol skips the padding and stops at
  // the unit.
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Blocks until the command closes its output and exits. The exit status is dropped, and a failed
// popen gives an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const std::uint64_t size = mib * 1024 * 1024;
  const auto path = std::filesystem::temp_directory_path() / fmt::format("web-download-bench-{}.bin", ::getpid());
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    // Extending an empty file with ftruncate writes no data, so even 1024 MiB (1073741824 bytes)
    // is quick to make and reads back as zeros.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      fmt::print(stderr, "cannot make {}\n", path.string());
      return 1;
    }
    ::close(fd);
  }

  async::Runtime app_runtime(2);
  web_testing::WebShareApp app(app_runtime, {.accept = true, .paths = {{"big", path}}, .on_event = {}});
  hs::WebShareConfig web;
  // The key "big" has to match the app's path table above and the fileId in the download URL.
  hs::WebFileMap files{{"big", model::FileDto{.id = "big", .file_name = "big.bin", .size = size,
                                              .file_type = "application/octet-stream", .sha256 = std::nullopt,
                                              .preview = std::nullopt, .metadata = std::nullopt}}};
  web.mode.value = hs::WebShareModeConfig::Download{hs::WebDownloadConfig{std::nullopt, std::move(files), app.sender()}};
  server_testing::TestServer server(
      server_testing::test_app_state(std::nullopt, std::move(web)), std::nullopt);
  if (!server.ok()) {
    fmt::print(stderr, "server did not start\n");
    return 1;
  }
  const std::string base = fmt::format("http://127.0.0.1:{}/api/quillvane/v2", server.port());
  // Must come before the download, which names its session by the loopback address instead of
  // reading an id from this reply.
  run(fmt::format("curl -s -o /dev/null -X POST '{}/prepare-download'", base));

  // Taken after server start and the prepare request, so their memory counts towards the baseline
  // and not the growth.
  const long before = peak_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  // Doubled braces reach curl as single ones after formatting, and the single quotes keep the
  // shell from treating & in the URL as its own operator.
  const std::string result =
      run(fmt::format("curl -s -o /dev/null -w '%{{http_code}} %{{size_download}}' '{}/download?sessionId=127.0.0.1&fileId=big'", base));
  // The interval includes starting the shell and curl, which weighs more on small sizes.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long after = peak_rss_kib();
  std::filesystem::remove(path);

  fmt::print("download of {} MiB: curl reports '{}'\n", mib, result);
  fmt::print("time {:.2f} s, {:.0f} MiB/s\n", seconds, static_cast<double>(mib) / seconds);
  fmt::print("peak resident memory: {} KiB before, {} KiB after (+{} KiB)\n", before, after, after - before);
  return 0;
}
