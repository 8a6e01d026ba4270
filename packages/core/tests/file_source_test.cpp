// File content as a stream of chunks: order, chunk bounds, the error items and
// their log events, and the reading task stopping when the consumer leaves.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <quillvane/log/log.hpp>
#include <quillvane/model/file_source.hpp>

namespace quillvane::model {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "quillvane::model::transfer";

struct Drained {
  std::vector<std::size_t> chunk_sizes;
  std::string bytes;
  std::vector<Error> errors;
  bool item_after_error = false;
};

// Reads `source` to its end on a single-threaded context; run() returns only
// once the reading task has ended too.
Drained drain(FileContentSource source, std::size_t stop_after = SIZE_MAX) {
  asio::io_context ctx;
  auto done = asio::co_spawn(
      ctx,
      [](FileContentSource source, std::size_t stop_after) -> asio::awaitable<Drained> {
        Drained out;
        auto content = open_file_content(std::move(source), co_await asio::this_coro::executor);
        while (out.chunk_sizes.size() < stop_after) {
          auto item = co_await content.next();
          if (!item) break;
          if (!out.errors.empty()) out.item_after_error = true;
          if (*item) {
            out.chunk_sizes.push_back((*item)->size());
            out.bytes.append(reinterpret_cast<const char*>((*item)->bytes().data()), (*item)->size());
          } else {
            out.errors.push_back(item->error());
          }
        }
        co_return out;  // drops the stream
      }(std::move(source), stop_after),
      asio::use_future);
  ctx.run();
  return done.get();
}

// The reading task runs on the blocking pool and may still be ending when
// its consumer is done: waits (at most 10 s) for its record starting with
// `prefix` and returns the message.
std::optional<std::string> wait_for_message(const log::Capture& capture, std::string_view target,
                                            std::string_view prefix) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    for (const auto& r : capture.of_target(target))
      if (r.message.starts_with(prefix)) return r.message;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("file_source_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write_file(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
  log::Capture capture_;
};

struct SizeCase {
  std::size_t size;
  std::size_t chunks;  // expected number of chunks
};
std::ostream& operator<<(std::ostream& os, const SizeCase& c) { return os << c.size << " bytes"; }

class FileSizes : public FileSourceTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(FileSizes, ChunksInFileOrderAndNoneLargerThanTheChunkSize) {
  const SizeCase c = GetParam();
  std::string content(c.size, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  const auto path = write_file("data.bin", content);

  const Drained got = drain(FileContentSource::from_path(path));

  EXPECT_TRUE(got.errors.empty());
  EXPECT_EQ(got.bytes, content);  // every byte, in file order
  EXPECT_EQ(got.chunk_sizes.size(), c.chunks);
  for (auto n : got.chunk_sizes) {
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, kFileChunkSize);
  }
  EXPECT_EQ(capture_.count("Reading file content from path: " + path.string()), 1u);
  EXPECT_EQ(capture_.count("Finished reading file content (" + std::to_string(c.size) + " bytes)"), 1u);
  EXPECT_EQ(capture_.of_target(kTarget).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileSizes,
                         ::testing::Values(SizeCase{0, 0}, SizeCase{1, 1}, SizeCase{524288, 1},
                                           SizeCase{1048577, 3}, SizeCase{3 * 524288, 3}));

TEST_F(FileSourceTest, ChunksTheConsumerStillHoldsAreNeverReadInto) {
  // Whole-chunk buffers are used again once no chunk holds them: a consumer
  // that keeps every chunk of a file many chunks long must see them intact.
  const std::size_t chunks = 3 * kFileContentCapacity + 2;
  std::string content(chunks * kFileChunkSize, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto path = write_file("held.bin", content);

  asio::io_context ctx;
  auto done = asio::co_spawn(
      ctx,
      [](fs::path path) -> asio::awaitable<std::vector<ByteChunk>> {
        std::vector<ByteChunk> held;
        auto stream = open_file_content(FileContentSource::from_path(path), co_await asio::this_coro::executor);
        while (auto item = co_await stream.next()) {
          if (!*item) break;
          held.push_back(**item);
        }
        co_return held;
      }(path),
      asio::use_future);
  ctx.run();
  const std::vector<ByteChunk> held = done.get();
  std::string bytes;
  for (const ByteChunk& chunk : held) bytes.append(reinterpret_cast<const char*>(chunk.bytes().data()), chunk.size());
  EXPECT_EQ(held.size(), chunks);
  EXPECT_TRUE(bytes == content) << "the held chunks' bytes differ from the file";
}

// Where a large file is read from: its consumer's thread while its pages
// are in memory, the blocking pool for a run of chunks once a read would
// wait for the disk, and the pool to the end where the file system cannot
// tell. Whichever it takes, the stream gives every byte, in order, and one
// "Finished".
struct PlaceCase {
  const char* name;
  const char* folder;  // none: the test's own folder
  bool drop_pages;     // the file's pages are dropped from memory first
};
std::ostream& operator<<(std::ostream& os, const PlaceCase& c) { return os << c.name; }

class ReadPlaces : public FileSourceTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(ReadPlaces, ALargeFileArrivesWholeAndInOrder) {
  const PlaceCase c = GetParam();
  fs::path folder = dir_;
  if (c.folder != nullptr) {
    if (!fs::is_directory(c.folder)) GTEST_SKIP() << c.folder << " is not here";
    folder = fs::path(c.folder) / ("file_source_test_" + std::to_string(::getpid()));
    fs::create_directories(folder);
  }
  const std::size_t size = 40 * kFileChunkSize + 123;
  std::string content(size, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 40503u) >> 11);
  const fs::path path = folder / "large.bin";
  std::ofstream(path, std::ios::binary) << content;
  if (c.drop_pages) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fsync(fd), 0);  // clean pages can be dropped
    EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
  }

  const Drained got = drain(FileContentSource::from_path(path));
  if (c.folder != nullptr) fs::remove_all(folder);

  EXPECT_TRUE(got.errors.empty());
  EXPECT_TRUE(got.bytes == content) << "the stream's bytes differ from the file";
  for (auto n : got.chunk_sizes) EXPECT_LE(n, kFileChunkSize);
  const std::string finished = "Finished reading file content (" + std::to_string(size) + " bytes)";
  EXPECT_EQ(wait_for_message(capture_, kTarget, "Finished reading file content"), finished);
  EXPECT_EQ(capture_.count(finished), 1u);
}

INSTANTIATE_TEST_SUITE_P(Places, ReadPlaces,
                         ::testing::Values(PlaceCase{"InMemory", nullptr, false},
                                           PlaceCase{"PagesDropped", nullptr, true},
                                           PlaceCase{"MemoryFileSystem", "/dev/shm", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileSourceTest, AFileWhoseSizeSaysNothingIsReadToItsEnd) {
  // Files of /proc report no size, yet have content (this one stays the
  // same while the test runs; the mount table changes as other tests make
  // and remove network namespaces).
  const fs::path path = "/proc/self/cmdline";
  std::ifstream in(path);
  const std::string expected((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(fs::file_size(path), 0u);
  const Drained got = drain(FileContentSource::from_path(path));
  EXPECT_TRUE(got.errors.empty());
  EXPECT_EQ(got.bytes, expected);
}

TEST_F(FileSourceTest, MissingFileGivesOneOpenErrorThenTheEnd) {
  const auto path = dir_ / "missing.txt";
  const Drained got = drain(FileContentSource::from_path(path));

  EXPECT_TRUE(got.chunk_sizes.empty());
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_FALSE(got.item_after_error);
  EXPECT_EQ(got.errors[0].code(), std::errc::no_such_file_or_directory);
  const std::string expected = "Failed to open " + path.string() + ": " + got.errors[0].code().message();
  EXPECT_EQ(got.errors[0].text(), expected);
  EXPECT_EQ(capture_.count(expected), 1u);  // the ERROR event, once
  const auto events = capture_.of_target(kTarget);
  ASSERT_EQ(events.size(), 2u);  // no "Finished" after a failed open
  EXPECT_EQ(events[1].level, log::Level::Error);
}

TEST_F(FileSourceTest, ReadErrorBecomesTheLastItem) {
  // A directory opens for reading but every read fails.
  const Drained got = drain(FileContentSource::from_path(dir_));

  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_FALSE(got.item_after_error);
  EXPECT_EQ(got.errors[0].code(), std::errc::is_a_directory);
  EXPECT_EQ(got.errors[0].text(), got.errors[0].code().message());
  EXPECT_EQ(wait_for_message(capture_, kTarget, "Finished reading file content"),
            "Finished reading file content (0 bytes)");
  EXPECT_EQ(capture_.count("Failed to read file content: " + got.errors[0].text()), 1u);
}

TEST_F(FileSourceTest, DroppingTheStreamStopsTheReadingTask) {
  const auto path = dir_ / "large.bin";
  constexpr std::uint64_t kSize = 64ull << 20;
  { std::ofstream(path, std::ios::binary); }
  fs::resize_file(path, kSize);  // sparse

  const Drained got = drain(FileContentSource::from_path(path), 1);
  ASSERT_EQ(got.chunk_sizes.size(), 1u);

  // The task ends; it read at most what the channel holds plus the chunk it
  // was handing over.
  const auto finished = wait_for_message(capture_, kTarget, "Finished reading file content (");
  ASSERT_TRUE(finished);
  const std::uint64_t total = std::stoull(finished->substr(31));
  EXPECT_GE(total, kFileChunkSize);
  EXPECT_LE(total, (kFileContentCapacity + 2) * kFileChunkSize);
}

TEST_F(FileSourceTest, ByteStreamYieldsTheApplicationsChunksInOrder) {
  auto [tx, rx] = async::channel<ByteChunk>(8);
  for (std::string_view part : {"ab", "", "cde"}) ASSERT_EQ(tx.try_send(ByteChunk::copy_of(part)), async::SendStatus::sent);
  tx.close();
  const Drained got = drain(FileContentSource::from_stream(std::move(rx)));

  EXPECT_EQ(got.bytes, "abcde");
  EXPECT_EQ(got.chunk_sizes, (std::vector<std::size_t>{2, 0, 3}));
  EXPECT_EQ(capture_.count("Reading file content via byte stream from application"), 1u);
}

TEST_F(FileSourceTest, ClosedByteStreamIsEmptyAndStartsNoTask) {
  auto [tx, rx] = async::channel<ByteChunk>(1);
  tx.close();
  const Drained got = drain(FileContentSource::from_stream(std::move(rx)));

  EXPECT_TRUE(got.chunk_sizes.empty());
  EXPECT_TRUE(got.errors.empty());
  const auto events = capture_.of_target(kTarget);
  ASSERT_EQ(events.size(), 1u);  // no "Finished reading file content"
  EXPECT_EQ(events[0].message, "Reading file content via byte stream from application");
}

}  // namespace
}  // namespace quillvane::model
