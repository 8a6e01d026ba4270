// Memory while streaming a large file through the file content source: the
// reading task may run only a few chunks ahead of the consumer, so peak RSS
// must stay flat however large the file is. Streams a sparse file (no disk
// space needed) and prints throughput and peak RSS; asserts nothing.
//
//   core_file_source_bench [MiB=1024]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include <quillvane/async/runtime.hpp>
#include <quillvane/model/file_source.hpp>

namespace {

using namespace quillvane;
namespace fs = std::filesystem;
namespace asio = boost::asio;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Streamed {
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  bool failed = false;
};

asio::awaitable<Streamed> stream_all(fs::path path) {
  Streamed out;
  auto content = model::open_file_content(model::FileContentSource::from_path(path), co_await asio::this_coro::executor);
  while (auto item = co_await content.next()) {
    if (!*item) {
      fmt::print(stderr, "error: {}\n", item->error().text());
      out.failed = true;
      break;
    }
    out.bytes += (*item)->size();
    ++out.chunks;
  }
  co_return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path path = fs::temp_directory_path() / fmt::format("file_source_bench_{}.bin", ::getpid());
  { std::ofstream(path, std::ios::binary); }
  fs::resize_file(path, mib << 20);  // sparse

  async::Runtime rt(2);
  const long rss_before = peak_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  const Streamed got = rt.block_on(stream_all(path));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_after = peak_rss_kib();
  fs::remove(path);

  fmt::print("file size        {} MiB (sparse)\n", mib);
  fmt::print("streamed         {} bytes in {} chunks{}\n", got.bytes, got.chunks, got.failed ? " (FAILED)" : "");
  fmt::print("time             {:.3f} s ({:.0f} MiB/s)\n", seconds, static_cast<double>(got.bytes) / (1 << 20) / seconds);
  fmt::print("peak RSS before  {} KiB\n", rss_before);
  fmt::print("peak RSS after   {} KiB (+{} KiB; chunk {} KiB, capacity {})\n", rss_after, rss_after - rss_before,
             model::kFileChunkSize / 1024, model::kFileContentCapacity);
  return got.failed || got.bytes != (mib << 20) ? 1 : 0;
}
