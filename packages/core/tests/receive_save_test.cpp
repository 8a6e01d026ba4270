// Saving an upload body: through the writer to a file, or to the
// application's stream; sizes, checksums, times and failures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <ostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <quillvane/async/runtime.hpp>
#include "http/server/common/save.hpp"
#include <quillvane/log/log.hpp>
#include "support/receive_support.hpp"

namespace quillvane::http::server {
namespace {

namespace asio = boost::asio;
namespace rt = quillvane::receive_testing;
using namespace std::chrono_literals;

// Picks the checksum text a case hands to save_upload: none at all, the digest of the body, that
// digest in capitals, or the digest of different bytes.
enum class Sum { None, Right, RightUpper, Wrong };

// One row of the table below. sent and announced are separate so that a row can deliver more or
// fewer bytes than it promised.
struct SaveCase {
  const char* name;
  std::size_t sent;             // body bytes
  // Must not be zero: split advances by this amount and would never end on a non-empty body. That
  // is why even the ZeroBytes row has 1 here.
  std::size_t chunk;            // body chunk size
  std::size_t announced;        // expected size
  Sum sum;
  bool read_error;              // the body fails after its bytes
  UploadOutcome outcome;
  std::string done;             // "ok" or the error text
  // gtest uses this operator when it prints a parameter, so a failing case is shown by its name.
  friend std::ostream& operator<<(std::ostream& os, const SaveCase& c) { return os << c.name; }
};

// Cuts the data into pieces of chunk bytes, the last one shorter if need be: 5001 bytes by 1000
// give five pieces of 1000 and one of 1. Empty data gives no pieces, so the body then has no
// chunks at all.
std::vector<Bytes> split(const Bytes& data, std::size_t chunk) {
  std::vector<Bytes> chunks;
  for (std::size_t at = 0; at < data.size(); at += chunk)
    chunks.emplace_back(data.begin() + at, data.begin() + std::min(data.size(), at + chunk));
  return chunks;
}

std::string upper(std::string text) {
  // The inner cast matters because std::toupper is undefined for negative values other than EOF,
  // which a plain char can hold.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "ok", or the failure's text.
std::string told(const std::optional<UploadFailure>& done) { return done ? done->text : "ok"; }

// What a file target's `done` got: "ok", the failure's text, or "nothing"
// when nothing was sent.
std::string told(async::OneshotReceiver<std::optional<UploadFailure>>& done) {
  // There are two layers here: the outer optional says whether a message came, the inner one
  // whether it carries a failure. An empty inner optional therefore means success, not silence.
  auto got = done.try_receive();
  return got ? told(*got) : "nothing";
}

class SaveToFile : public ::testing::TestWithParam<SaveCase> {
 protected:
  async::Runtime runtime_{2};
  rt::TempDir dir_;
};

TEST_P(SaveToFile, ReportsTheOutcomeAndKeepsTheBytes) {
  const auto& c = GetParam();
  const Bytes data = rt::noise(c.sent);
  const auto path = dir_.path() / "out.bin";
  rt::write_file(path, rt::noise(c.announced + 4096, 99));  // an older, longer file is replaced from the start

  std::optional<std::string> checksum;
  const Bytes announced_content(data.begin(), data.begin() + std::min(c.sent, c.announced));
  switch (c.sum) {
    case Sum::None: break;
    // The digest covers the bytes really sent, not the announced ones. In EndsEarly it matches the
    // 4990 bytes that arrive, so only the length can make that upload fail.
    case Sum::Right: checksum = rt::sha256_of(data); break;
    case Sum::RightUpper: checksum = upper(rt::sha256_of(data)); break;
    // Same length but other content, so the size check passes and the digest alone differs. A row
    // using Wrong needs a non-empty body, since two empty inputs have the same digest.
    case Sum::Wrong: checksum = rt::sha256_of(rt::noise(c.sent, 3)); break;
  }
  auto body = body_from_chunks(split(data, c.chunk),
                               c.read_error ? std::optional(boost::system::error_code(asio::error::connection_reset))
                                            : std::nullopt);
  auto [done_tx, done_rx] = async::oneshot<std::optional<UploadFailure>>();
  // Nothing reads the progress until the save has returned, so the channel gets ample room up
  // front.
  auto [progress_tx, progress_rx] = async::channel<std::uint64_t>(1024);
  UploadTarget target{UploadTarget::File{path, std::move(done_tx), std::move(progress_tx)}};

  // Has to exist before the save starts, because the log lines checked below are written during
  // it.
  log::Capture capture;
  const UploadOutcome outcome =
      runtime_.block_on(save_upload(*body, std::move(target), c.announced, checksum, model::FileTimes{}));
  EXPECT_EQ(outcome, c.outcome);
  // Taken without waiting, so this also requires that the result was sent by the time save_upload
  // returned.
  auto done = done_rx.try_receive();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(told(*done), c.done);
  if (*done) {
    EXPECT_EQ((*done)->kind, c.outcome == UploadOutcome::ChecksumMismatch ? UploadFailure::Kind::ChecksumMismatch
                                                                         : UploadFailure::Kind::Failed);
  }

  // A checksum mismatch is included on purpose: the outcome is bad, yet the file still holds every
  // byte that was received.
  if (outcome != UploadOutcome::Failure) {
    // Comparing the whole file also catches a missing truncation, as the older file was at least
    // 4096 bytes longer and its tail would show up here.
    EXPECT_EQ(rt::read_file(path), std::string(data.begin(), data.end()));
    // Only the final total is compared, not how often progress was reported. For an empty body the
    // starting 0 is already right, with or without a report.
    std::uint64_t last = 0;
    while (auto total = progress_rx.try_receive()) last = *total;
    EXPECT_EQ(last, c.sent);
  }
  if (c.sum == Sum::Wrong) {
    // The line must appear exactly once and name both digests, while the text sent through done is
    // just "Checksum mismatch".
    EXPECT_EQ(capture.count(fmt::format("Checksum mismatch: expected {}, got {}", *checksum, rt::sha256_of(data))), 1u);
  }
  // The text sent through done only gives the byte counts, so the read error itself must be found
  // in the log.
  if (c.read_error) {
    auto warns = capture.of_target(kSaveTarget);
    ASSERT_FALSE(warns.empty());
    EXPECT_TRUE(warns.front().message.starts_with("Error reading upload body of file: ")) << warns.front().message;
  }
}

constexpr std::size_t kBig = 3 * kWriteBufferSize + 12345;  // several full blocks and a partial one
// Up to kInPlaceFileBytes a file is written where its body is read; past it,
// by the writer on the pool. Both give the same outcomes and texts.
constexpr std::size_t kInPlace = kInPlaceFileBytes;
// Far enough past the limit that PooledEndsEarly, ten bytes short, still sends more than
// kInPlaceFileBytes.
constexpr std::size_t kPooled = kInPlaceFileBytes + 1000;

// The rows run the same kinds of outcome on both sides of kInPlaceFileBytes, with LargestInPlace
// and SmallestPooled one byte apart at the border. An overlong body is reported as "at least" one
// byte more than announced, a short one with its exact count. The lambda at the end turns each
// row's name into the test name, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveToFile,
    ::testing::Values(
        SaveCase{"SeveralBlocks", kBig, 128 * 1024, kBig, Sum::Right, false, UploadOutcome::Success, "ok"},
        SaveCase{"OddChunks", 700001, 4093, 700001, Sum::None, false, UploadOutcome::Success, "ok"},
        SaveCase{"ZeroBytes", 0, 1, 0, Sum::Right, false, UploadOutcome::Success, "ok"},
        SaveCase{"UpperCaseChecksum", 5000, 1000, 5000, Sum::RightUpper, false, UploadOutcome::Success, "ok"},
        SaveCase{"ChecksumMismatch", 5000, 1000, 5000, Sum::Wrong, false, UploadOutcome::ChecksumMismatch,
                 "Checksum mismatch"},
        SaveCase{"OneByteTooMany", 5001, 1000, 5000, Sum::None, false, UploadOutcome::Failure,
                 "Expected 5000 bytes, received at least 5001"},
        SaveCase{"EndsEarly", 4990, 1000, 5000, Sum::Right, false, UploadOutcome::Failure,
                 "Expected 5000 bytes, received 4990"},
        SaveCase{"BodyReadFails", 3000, 1000, 5000, Sum::Right, true, UploadOutcome::Failure,
                 "Expected 5000 bytes, received 3000"},
        SaveCase{"LargestInPlace", kInPlace, 1000, kInPlace, Sum::Right, false, UploadOutcome::Success, "ok"},
        SaveCase{"InPlaceChecksumMismatch", kInPlace, kInPlace, kInPlace, Sum::Wrong, false,
                 UploadOutcome::ChecksumMismatch, "Checksum mismatch"},
        SaveCase{"SmallestPooled", kInPlace + 1, 1000, kInPlace + 1, Sum::Right, false, UploadOutcome::Success,
                 "ok"},
        SaveCase{"PooledOneByteTooMany", kPooled + 1, 1000, kPooled, Sum::None, false, UploadOutcome::Failure,
                 fmt::format("Expected {} bytes, received at least {}", kPooled, kPooled + 1)},
        SaveCase{"PooledEndsEarly", kPooled - 10, 1000, kPooled, Sum::Right, false, UploadOutcome::Failure,
                 fmt::format("Expected {} bytes, received {}", kPooled, kPooled - 10)},
        SaveCase{"PooledBodyReadFails", 30000, 1000, kPooled, Sum::Right, true, UploadOutcome::Failure,
                 fmt::format("Expected {} bytes, received 30000", kPooled)}),
    [](const auto& info) { return std::string(info.param.name); });

class SaveTarget : public ::testing::Test {
 protected:
  async::Runtime runtime_{2};
  rt::TempDir dir_;
};

TEST_F(SaveTarget, MissingFolderFailsWithTheCreateError) {
  const auto path = dir_.path() / "missing" / "out.bin";
  // The announced size of 3 fits this body, which leaves the missing folder as the only reason to
  // fail.
  auto body = body_from_text("abc");
  auto [done_tx, done_rx] = async::oneshot<std::optional<UploadFailure>>();
  UploadTarget target{UploadTarget::File{path, std::move(done_tx), std::nullopt}};
  EXPECT_EQ(runtime_.block_on(save_upload(*body, std::move(target), 3, std::nullopt, model::FileTimes{})),
            UploadOutcome::Failure);
  const std::string expected =
      fmt::format("Failed to create {}: No such file or directory (os error 2)", path.string());
  EXPECT_EQ(told(done_rx), expected);
  // The save must not create the parent folder on its own.
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

TEST_F(SaveTarget, SetsOnlyTheTimesItIsGiven) {
  const auto path = dir_.path() / "timed.txt";
  auto body = body_from_text("hello");
  auto [done_tx, done_rx] = async::oneshot<std::optional<UploadFailure>>();
  UploadTarget target{UploadTarget::File{path, std::move(done_tx), std::nullopt}};
  // The odd nanoseconds show that the time is kept below the second, not rounded.
  const model::FileTime modified{1'600'000'000, 123'456'789};
  model::FileTimes times{.modified = modified, .accessed = std::nullopt};
  EXPECT_EQ(runtime_.block_on(save_upload(*body, std::move(target), 5, std::nullopt, times)), UploadOutcome::Success);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, modified.seconds);
  EXPECT_EQ(st.st_mtim.tv_nsec, modified.nanoseconds);
  // The access time was not given, so it must not be filled in from the modified time.
  EXPECT_NE(st.st_atim.tv_sec, modified.seconds);  // left as the system set it
}

TEST_F(SaveTarget, AFileHandedOverOpenIsWrittenWithoutOpeningItsPathAgain) {
  const auto held = dir_.path() / "held.bin";
  // O_EXCL makes the open fail if the file already exists, so the test is sure to start from a
  // new, empty one.
  platform::FileDescriptor opened(::open(held.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  ASSERT_TRUE(opened);
  // Opening this path would fail: the server must write the open file.
  const auto path = dir_.path() / "missing" / "held.bin";
  auto body = body_from_text("handed over");
  auto [done_tx, done_rx] = async::oneshot<std::optional<UploadFailure>>();
  // The descriptor is moved into the target, so the test no longer owns it and looks at the result
  // through the path in held.
  UploadTarget target{UploadTarget::File{path, std::move(done_tx), std::nullopt, std::move(opened)}};
  const model::FileTime modified{1'600'000'000, 0};
  model::FileTimes times{.modified = modified, .accessed = std::nullopt};
  EXPECT_EQ(runtime_.block_on(save_upload(*body, std::move(target), 11, std::nullopt, times)), UploadOutcome::Success);
  EXPECT_EQ(told(done_rx), "ok");
  EXPECT_EQ(rt::read_file(held), "handed over");
  struct stat st {};
  ASSERT_EQ(::stat(held.c_str(), &st), 0);
  // The time has to reach the open file too, since the path in the target leads nowhere.
  EXPECT_EQ(st.st_mtim.tv_sec, modified.seconds);
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

// The sizes are picked around the block size. 1000 bytes never fill a block, and exactly
// kWriteBufferSize fills one that is also the last, so both fail in the flush. 3 *
// kWriteBufferSize + 1 leaves full blocks before the last one, so an earlier write fails first and
// the text changes.
TEST_F(SaveTarget, AFailedWriteFailsTheUploadWithItsText) {
  // /dev/full takes the open and refuses every write. The last block is
  // written by the flush, every earlier one while the next fills.
  struct Case {
    std::size_t size;
    std::string text;
  };
  const std::string no_space = "No space left on device (os error 28)";
  for (const Case& c : {Case{1000, "Failed to flush file: " + no_space},
                        Case{kWriteBufferSize, "Failed to flush file: " + no_space},
                        Case{3 * kWriteBufferSize + 1, "Failed to write file: " + no_space}}) {
    auto body = body_from_chunks(split(rt::noise(c.size), 64 * 1024), std::nullopt);
    auto [done_tx, done_rx] = async::oneshot<std::optional<UploadFailure>>();
    UploadTarget target{UploadTarget::File{"/dev/full", std::move(done_tx), std::nullopt}};
    EXPECT_EQ(runtime_.block_on(save_upload(*body, std::move(target), c.size, std::nullopt, model::FileTimes{})),
              UploadOutcome::Failure)
        << c.size;
    EXPECT_EQ(told(done_rx), c.text) << c.size;
  }
}

// The parameters are taken by value so that they live in the coroutine itself, which runs detached
// from the caller. The loop ends when receive yields nothing more, and only then is the empty
// optional sent, meaning the application had no error.
asio::awaitable<void> consume_all(async::Receiver<Bytes> chunks, async::OneshotSender<std::optional<std::string>> result,
                                  std::shared_ptr<std::string> seen) {
  while (auto chunk = co_await chunks.receive()) seen->append(chunk->begin(), chunk->end());
  (void)result.send(std::nullopt);
}

// 300000 bytes by 65536 make five chunks, four full and one of 37856, more than the channel's two
// places. The save can only finish while the consumer keeps taking chunks.
TEST_F(SaveTarget, StreamGetsEveryChunkAndItsChecksumIsChecked) {
  const Bytes data = rt::noise(300000);
  for (bool right : {true, false}) {
    auto body = body_from_chunks(split(data, 65536));
    auto [tx, rx] = async::channel<Bytes>(2);
    auto [result_tx, result_rx] = async::oneshot<std::optional<std::string>>();
    auto seen = std::make_shared<std::string>();
    asio::co_spawn(runtime_.executor(), consume_all(std::move(rx), std::move(result_tx), seen), asio::detached);
    UploadTarget target{UploadTarget::Stream{std::move(tx), std::move(result_rx)}};
    const std::string sum = right ? rt::sha256_of(data) : rt::sha256_of(rt::noise(10));
    EXPECT_EQ(runtime_.block_on(save_upload(*body, std::move(target), data.size(), sum, model::FileTimes{})),
              right ? UploadOutcome::Success : UploadOutcome::ChecksumMismatch);
    // Reading the shared string here relies on the consumer being done with it: it sends its
    // answer after the last append, and the save has to wait for that. The bytes must be complete
    // even when the checksum is wrong.
    EXPECT_EQ(*seen, std::string(data.begin(), data.end()));
  }
}

// Takes one chunk and returns. The receiver is destroyed along with the coroutine, which is how
// the stream's reader goes away in the middle of an upload.
asio::awaitable<void> take_first(async::Receiver<Bytes> chunks) { (void)co_await chunks.receive(); }

TEST_F(SaveTarget, StreamWhoseReceiverGoesAbortsWithoutWaitingForItsResult) {
  auto body = body_from_chunks(split(rt::noise(1 << 20), 4096));
  auto [tx, rx] = async::channel<Bytes>(1);
  // The sender stays alive in this scope, so a save that waited for the result would neither get
  // an answer nor see the channel close.
  auto [result_tx, result_rx] = async::oneshot<std::optional<std::string>>();  // never answered
  asio::co_spawn(runtime_.executor(), take_first(std::move(rx)), asio::detached);
  UploadTarget target{UploadTarget::Stream{std::move(tx), std::move(result_rx)}};
  log::Capture capture;
  // Run through a future instead of block_on, so that a save that hangs shows up as a failed wait
  // after ten seconds and not as a stuck test.
  auto outcome = asio::co_spawn(runtime_.executor(),
                                save_upload(*body, std::move(target), 1 << 20, std::nullopt, model::FileTimes{}),
                                asio::use_future);
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), UploadOutcome::Failure);
  EXPECT_TRUE(capture.of_target(kSaveTarget).empty());  // no "Failed to process file"
}

// A stall limit reads as the sender's line for the same stall reads it.
TEST(StallLimitText, WholeSecondsAsMinutesAndHoursGrow) {
  struct Case {
    std::chrono::milliseconds limit;
    const char* text;
  };
  // Fractions are cut off, not rounded, so 59999ms stays "59s". From 60s two units are shown, and
  // from an hour on the seconds are dropped: 3725s is 1 hour, 2 minutes and 5 seconds, and reads
  // "1h 2m".
  for (const Case& c : {Case{900ms, "0s"}, Case{1500ms, "1s"}, Case{3s, "3s"}, Case{59999ms, "59s"},
                        Case{60s, "1m 0s"}, Case{125s, "2m 5s"}, Case{3600s, "1h 0m"}, Case{3725s, "1h 2m"}}) {
    EXPECT_EQ(limit_text(c.limit), c.text) << c.limit.count() << " ms";
  }
}

}  // namespace
}  // namespace quillvane::http::server
