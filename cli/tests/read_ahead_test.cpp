// Reading a send's files ahead of their uploads: which files are read
// together, and that every body gives exactly its file's bytes and counts
// them, whether the file was read ahead, opened early or read at its turn.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <quillvane/async/runtime.hpp>
#include <quillvane/async/tracker.hpp>

#include "read_ahead.hpp"
#include "support/temp_folder.hpp"

namespace tallowmere_cli::app {
namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;
namespace fs = std::filesystem;
using quillvane::http::client::BodyStream;

constexpr std::uint64_t kKiB = 1024;

struct RunCase {
  const char* name;
  std::vector<RunCandidate> files;
  std::size_t from;
  std::size_t run;
};

std::vector<RunCandidate> small_files(std::size_t count, std::uint64_t size) {
  return std::vector<RunCandidate>(count, RunCandidate{size, true});
}

std::vector<RunCandidate> joined(std::vector<RunCandidate> a, const std::vector<RunCandidate>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SmallFileRun, TakesFollowingSmallFilesWithinItsBounds) {
  const RunCase cases[] = {
      {"two small files", small_files(2, 10), 0, 2},
      {"a lone small file is no run", small_files(1, 10), 0, 0},
      {"from the last file", small_files(3, 10), 2, 0},
      {"empty files count", small_files(5, 0), 0, 5},
      {"at most 64 files", small_files(150, 100), 0, 64},
      {"the next run goes on after it", small_files(150, 100), 128, 22},
      {"at most 1 MiB in all", small_files(20, 64 * kKiB), 0, 16},
      {"a file of 64 KiB is small", small_files(2, 64 * kKiB), 0, 2},
      {"a larger file ends the run", joined(small_files(3, 10), small_files(1, 64 * kKiB + 1)), 0, 3},
      {"a larger file first is no run", joined(small_files(1, 64 * kKiB + 1), small_files(3, 10)), 0, 0},
      {"a text ends the run", joined(small_files(2, 10), {RunCandidate{10, false}, RunCandidate{10, true}}), 0, 2},
      {"after a text", joined({RunCandidate{10, false}}, small_files(2, 10)), 1, 2},
  };
  for (const RunCase& c : cases) EXPECT_EQ(small_file_run(c.files, c.from), c.run) << c.name;
}

// Files on disk in upload order, read through the type as a send reads them.
class Bodies : public ::testing::Test {
 protected:
  // A file of `size` bytes whose content depends on its name.
  void file(const std::string& name, std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 13 + name.size()) % 26);
    const fs::path path = folder.path() / name;
    testing::write_file(path, content);
    order.push_back(ReadAhead::File{name, size});
    sources.emplace(name, OfferSource{OfferSource::Path{path.native()}});
    expected.push_back(std::move(content));
  }
  void text(const std::string& id, std::string content) {
    order.push_back(ReadAhead::File{id, content.size()});
    sources.emplace(id, OfferSource{OfferSource::Text{content}});
    expected.push_back(std::move(content));
  }

  // What each body gave, in order, as a send would consume them: a body is
  // drained before the next is asked for. `before_each(i)` runs before the
  // body of file i is asked for. An error ends a body's bytes with "<error>".
  template <class BeforeEach>
  std::vector<std::string> read_all(BeforeEach before_each) {
    auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
      ReadAhead bodies(order, sources, progress, runtime.executor(), tasks);
      std::vector<std::string> got;
      std::uint64_t sent = 0;
      for (std::size_t i = 0; i < order.size(); ++i) {
        before_each(i);
        BodyStream body = co_await bodies.next_body(sent);
        std::string bytes;
        for (;;) {
          auto item = co_await body.next();
          if (!item) break;
          if (!*item) {
            bytes += "<error>";
            break;
          }
          bytes.append(reinterpret_cast<const char*>((*item)->bytes.data()), (*item)->bytes.size());
        }
        got.push_back(std::move(bytes));
        sent += order[i].size;
        counted.push_back(progress->load());
      }
      co_return got;
    };
    return runtime.block_on(run());
  }
  std::vector<std::string> read_all() {
    return read_all([](std::size_t) {});
  }

  // Reads still running when a send stops are the run's to end.
  void TearDown() override {
    tasks.abort();
    tasks.close();
    runtime.block_on(tasks.wait());
  }

  testing::TempFolder folder;
  async::Runtime runtime{2};
  async::TaskTracker tasks;
  std::vector<ReadAhead::File> order;
  std::unordered_map<std::string, OfferSource> sources;
  std::vector<std::string> expected;
  std::shared_ptr<std::atomic<std::uint64_t>> progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::uint64_t> counted;  // progress after each body
};

// Small files in runs and between them, a file opened early, one read at
// its turn, an empty one and a text: every body is its own file's bytes,
// and the count goes on from the files before it.
TEST_F(Bodies, GiveEachFileWholeInOrderAndCountItsBytes) {
  for (int i = 0; i < 150; ++i) file(fmt::format("f{:03}", i), static_cast<std::size_t>(i * 37) % 3000);
  file("g-large", 200000);
  file("h-empty", 0);
  file("i-small", 10);
  text("j-text", "hello");
  file("k-larger-than-a-read", 600000);
  file("l-small", 20);
  const std::vector<std::string> got = read_all();
  ASSERT_EQ(got.size(), expected.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], expected[i]) << order[i].id;
    total += order[i].size;
    EXPECT_EQ(counted[i], total) << order[i].id;
  }
}

// A file of a run that changed after the offer is not sent from what was
// read ahead: its body reads it at its turn (the receiver then refuses
// bytes it did not expect), and a vanished one reports its error.
TEST_F(Bodies, AFileNoLongerItsOfferedSizeIsReadAtItsTurn) {
  for (int i = 0; i < 6; ++i) file(fmt::format("f{}", i), 100);
  const std::string grown(150, 'g');
  const std::vector<std::string> got = read_all([&](std::size_t index) {
    if (index != 0) return;
    // Before the first body: the run holding these files is read from now on.
    testing::write_file(folder.path() / "f2", grown);
    fs::remove(folder.path() / "f4");
  });
  ASSERT_EQ(got.size(), 6u);
  for (std::size_t i : {0u, 1u, 3u, 5u}) EXPECT_EQ(got[i], expected[i]) << i;
  EXPECT_EQ(got[2], grown);
  EXPECT_EQ(got[4], "<error>");
}

}  // namespace
}  // namespace tallowmere_cli::app
