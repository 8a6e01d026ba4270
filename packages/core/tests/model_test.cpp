/*
 * Fixes the JSON form of multicast messages, announcements and file descriptions, and the
 * conversion between file times and RFC 3339 text. The read tables send each text through reread,
 * which parses it as a record and writes it back, so one expected string covers both directions or
 * holds the error. File times are tested as text, as numbers, from a stat structure and from a
 * real file. A log capture runs beside those tests to check that an unusable time leaves a warning
 * and a missing file leaves none.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <quillvane/http/dto_v2.hpp>
#include <quillvane/json/json.hpp>
#include <quillvane/log/log.hpp>
#include <quillvane/model/discovery.hpp>
#include <quillvane/model/transfer.hpp>

namespace quillvane::model {
namespace {

// Target under which the warnings about file times are counted.
constexpr std::string_view kTransferTarget = "quillvane::model::transfer";

// A text read as record T and written back, or the reading error's text.
template <class T>
std::string reread(std::string_view text) {
  auto record = json::parse_record<T>(text);
  if (!record) return "error: " + record.error().text();
  return json::write_record(*record);
}

struct RereadCase {
  const char* input;
  std::string expected;  // the written-back text, or "error: " and the reading error
  friend std::ostream& operator<<(std::ostream& os, const RereadCase& c) { return os << c.input; }
};

// ---- device kinds, read leniently inside a multicast message ----

struct KindCase {
  const char* member;  // the "deviceType" member with its comma, or "" for none
  std::optional<DeviceType> kind;
  // Null means the message must read. When set, the whole message is refused with this text and
  // kind is not looked at.
  const char* error = nullptr;
  friend std::ostream& operator<<(std::ostream& os, const KindCase& c) { return os << "[" << c.member << "]"; }
};

class LenientKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(LenientKind, MapsAnyTextToAKind) {
  const auto& c = GetParam();
  // Doubled braces come out as single ones, and the lone {} takes the member. The member brings
  // its own comma, so an empty one still leaves valid JSON.
  auto text = fmt::format(R"({{"alias":"A","version":"2.2",{}"fingerprint":"F","port":1,"protocol":"http"}})", c.member);
  auto message = deserialize_multicast_message(text);
  if (c.error) {
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().text(), c.error);
  } else {
    ASSERT_TRUE(message) << message.error().text();
    EXPECT_EQ(message->device_type, c.kind);
  }
}

// Case is ignored, and a text that names no known kind becomes Desktop, including "" and " web",
// which is not trimmed. A null or missing member gives no kind at all, and a number is an error.
// The row with U+0130 uses an ordinary literal because a raw one would keep the escapes as plain
// characters.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LenientKind,
    ::testing::Values(KindCase{R"("deviceType":"MOBILE",)", DeviceType::Mobile},
                      KindCase{R"("deviceType":"mObIlE",)", DeviceType::Mobile},
                      KindCase{R"("deviceType":"Desktop",)", DeviceType::Desktop},
                      KindCase{R"("deviceType":"SERVER",)", DeviceType::Server},
                      KindCase{R"("deviceType":"headless",)", DeviceType::Headless},
                      KindCase{R"("deviceType":"web",)", DeviceType::Web},
                      KindCase{R"("deviceType":"tablet",)", DeviceType::Desktop},
                      KindCase{R"("deviceType":"",)", DeviceType::Desktop},
                      KindCase{R"("deviceType":" web",)", DeviceType::Desktop},
                      // Full lower-casing turns U+0130 into "i" plus a combining dot.
                      KindCase{"\"deviceType\":\"MOB\xC4\xB0LE\",", DeviceType::Desktop},
                      KindCase{R"("deviceType":null,)", std::nullopt}, KindCase{"", std::nullopt},
                      KindCase{R"("deviceType":3,)", std::nullopt, "invalid type: integer `3`, expected a string"}));

// The same value has three spellings that must not be mixed up: as_str gives "https", fmt gives
// "Https", and write_protocol_uppercase gives "HTTPS".
TEST(ProtocolType, TextForms) {
  ProtocolType https = ProtocolType::Https;
  EXPECT_EQ(https.as_str(), "https");
  EXPECT_EQ(ProtocolType(ProtocolType::Http).as_str(), "http");
  EXPECT_EQ(fmt::format("{}", https), "Https");
  EXPECT_EQ(json::dump(write_protocol_uppercase(https)), "\"HTTPS\"");
  // Https is put in twice, so a size of 2 shows that hash and equality agree.
  std::unordered_set<ProtocolType> both{ProtocolType::Http, ProtocolType::Https, ProtocolType::Https};
  EXPECT_EQ(both.size(), 2u);
}

// ---- the multicast message ----

constexpr const char* kMinimal = R"({"alias":"A","version":"2.2","fingerprint":"F","port":53317,"protocol":"https","download":false})";

class MulticastRead : public ::testing::TestWithParam<RereadCase> {};

// The expected text also fixes the order of the written keys, whatever order the input had.
TEST_P(MulticastRead, ReadsByTheRules) {
  EXPECT_EQ(reread<MulticastMessageV2>(GetParam().input), GetParam().expected);
}

// A missing download reads as false and is still written. "announce" is skipped like any unknown
// key, true or false. A null deviceModel counts as absent, but a null download is an error. The
// port must be written as an integer: 5e4 is refused although 50000 would fit in a u16. In the
// array form the elements follow the key order and only the last, download, may be left out, so
// lengths 7 and 8 read while 6 and 9 fail.
INSTANTIATE_TEST_SUITE_P(
    Messages, MulticastRead,
    ::testing::Values(
        RereadCase{kMinimal, kMinimal},
        RereadCase{R"( {"port":53317,"protocol":"https","fingerprint":"F","version":"2.2","alias":"A","announce":true} )",
                   kMinimal},
        RereadCase{R"({"alias":"A","version":"2.2","fingerprint":"F","port":53317,"protocol":"https","announce":false})",
                   kMinimal},
        RereadCase{R"({"alias":"A","version":"2.2","deviceModel":null,"fingerprint":"F","port":53317,"protocol":"https"})",
                   kMinimal},
        RereadCase{R"({"alias":"A","x":{"y":[1,{"z":null}]},"version":"2.2","fingerprint":"F","port":53317,"protocol":"https"})",
                   kMinimal},
        RereadCase{R"({"alias":"é \"q\"","version":"v","deviceModel":"M","deviceType":"SERVER","fingerprint":"F","port":0,"protocol":"http","download":true})",
                   R"({"alias":"é \"q\"","version":"v","deviceModel":"M","deviceType":"server","fingerprint":"F","port":0,"protocol":"http","download":true})"},
        RereadCase{R"({"alias":"A","version":"2.2","fingerprint":"F","protocol":"https"})", "error: missing field `port`"},
        RereadCase{R"({"alias":"A","version":"2.2","fingerprint":"F","port":65536,"protocol":"https"})",
                   "error: invalid value: integer `65536`, expected u16"},
        RereadCase{R"({"alias":"A","version":"2.2","fingerprint":"F","port":-1,"protocol":"https"})",
                   "error: invalid value: integer `-1`, expected u16"},
        RereadCase{R"({"alias":"A","version":"2.2","fingerprint":"F","port":53317.0,"protocol":"https"})",
                   "error: invalid type: floating point `53317.0`, expected u16"},
        RereadCase{R"({"alias":"A","version":"2.2","fingerprint":"F","port":5e4,"protocol":"https"})",
                   "error: invalid type: floating point `5e4`, expected u16"},
        RereadCase{R"({"alias":"A","version":"2.2","fingerprint":"F","port":"53317","protocol":"https"})",
                   "error: invalid type: string \"53317\", expected u16"},
        RereadCase{R"({"alias":"A","alias":"B","version":"2.2","fingerprint":"F","port":1,"protocol":"https"})",
                   "error: duplicate field `alias`"},
        RereadCase{R"({"alias":"A","version":"2.2","fingerprint":"F","port":1,"protocol":"HTTP"})",
                   "error: unknown variant `HTTP`, expected `http` or `https`"},
        RereadCase{R"({"alias":"A","version":"2.2","fingerprint":"F","port":1,"protocol":null})",
                   "error: invalid type: null, expected a string"},
        RereadCase{R"({"alias":"A","version":"2.2","fingerprint":"F","port":1,"protocol":"http","download":null})",
                   "error: invalid type: null, expected a boolean"},
        RereadCase{R"(["A", "2.2", null, null, "F", 53317, "https"])", kMinimal},
        RereadCase{R"(["A", "2.2", "M", "web", "F", 53317, "https", true])",
                   R"({"alias":"A","version":"2.2","deviceModel":"M","deviceType":"web","fingerprint":"F","port":53317,"protocol":"https","download":true})"},
        RereadCase{R"(["A", "2.2", null, null, "F", 53317])",
                   "error: invalid length 6, expected struct MulticastMessageV2 with 8 elements"},
        RereadCase{R"(["A", "2.2", null, null, "F", 53317, "https", true, 1])",
                   "error: invalid length 9, expected fewer elements in array"},
        RereadCase{"null", "error: invalid type: null, expected struct MulticastMessageV2"},
        RereadCase{"\"A\"", "error: invalid type: string \"A\", expected struct MulticastMessageV2"}));

TEST(MulticastRead, NeedsExactlyOneDocument) {
  // The first document is complete and valid, so the refusal can only come from what follows it.
  std::string two = std::string(kMinimal) + " {}";
  EXPECT_FALSE(deserialize_multicast_message(two));
  EXPECT_FALSE(deserialize_multicast_message(""));
}

TEST(Announcement, KeysInWireOrderThenAnnounce) {
  // The fields not named here keep their defaults: no device model, no device type and download
  // false. The first two are left out of the text, the third is written.
  MulticastAnnouncement bare{.message = {.alias = "A", .version = "2.2", .fingerprint = "F", .port = 53317,
                                         .protocol = ProtocolType::Https}};
  EXPECT_EQ(serialize_announcement(bare),
            R"({"alias":"A","version":"2.2","fingerprint":"F","port":53317,"protocol":"https","download":false,"announce":true})");

  MulticastAnnouncement full = bare;
  full.message.device_model = "CLI";
  full.message.device_type = DeviceType::Headless;
  full.message.download = true;
  EXPECT_EQ(serialize_announcement(full),
            R"({"alias":"A","version":"2.2","deviceModel":"CLI","deviceType":"headless","fingerprint":"F","port":53317,"protocol":"https","download":true,"announce":true})");
  // Reading an announcement gives back the message alone: the extra "announce" key is skipped, so
  // the result is compared with full.message.
  auto back = deserialize_multicast_message(serialize_announcement(full));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full.message);
}

TEST(Announcement, MessageCarriesTheOwnRegisterRecordOver) {
  // Each optional field and download are set, so a field lost on the way would change the text.
  http::RegisterDtoV2 own{.alias = "Desk", .version = "2.2", .device_model = "CLI",
                          .device_type = DeviceType::Server, .fingerprint = "ABC", .port = 1234,
                          .protocol = ProtocolType::Http, .download = true};
  // Comparing the written texts works because both records use the same keys in the same order.
  EXPECT_EQ(json::write_record(to_multicast_message(own)), json::write_record(own));
}

// ---- file descriptions ----

constexpr const char* kFourKeys = R"({"id":"1","fileName":"a.txt","size":5,"fileType":"text/plain"})";
// Holds the optional members too, so one that is lost or moved in a round trip makes the row fail.
constexpr const char* kAllKeys =
    R"({"id":"1","fileName":"a.txt","size":5,"fileType":"text/plain","sha256":"ab","preview":"hi","metadata":{"modified":"2024-03-05T14:07:09Z","accessed":"2024-03-05T14:07:09.5Z"}})";

class FileDtoRead : public ::testing::TestWithParam<RereadCase> {};

TEST_P(FileDtoRead, ReadsByTheRules) { EXPECT_EQ(reread<FileDto>(GetParam().input), GetParam().expected); }

// 18446744073709551615 is the largest u64; one more no longer fits, and the parser hands it over
// as a floating point number, which is why the error speaks of a type. A null sha256 or preview
// disappears, but an empty metadata object is kept as {}. In array form all 7 elements must be
// present, null for the absent ones, and metadata may itself be an array of 2, modified first and
// accessed second.
INSTANTIATE_TEST_SUITE_P(
    Files, FileDtoRead,
    ::testing::Values(
        RereadCase{kFourKeys, kFourKeys}, RereadCase{kAllKeys, kAllKeys},
        RereadCase{R"({"fileType":"text/plain","size":5,"x":[1],"fileName":"a.txt","id":"1"})", kFourKeys},
        RereadCase{R"({"id":"1","fileName":"a.txt","size":5,"fileType":"text/plain","sha256":null,"preview":null})",
                   kFourKeys},
        RereadCase{R"({"id":"1","fileName":"a.txt","size":5,"fileType":"text/plain","metadata":{}})",
                   R"({"id":"1","fileName":"a.txt","size":5,"fileType":"text/plain","metadata":{}})"},
        RereadCase{R"({"id":"1","fileName":"a.txt","size":5,"fileType":"t","metadata":{"accessed":"x","other":{}}})",
                   R"({"id":"1","fileName":"a.txt","size":5,"fileType":"t","metadata":{"accessed":"x"}})"},
        RereadCase{R"({"id":"1","fileName":"a","size":0,"fileType":"t"})", R"({"id":"1","fileName":"a","size":0,"fileType":"t"})"},
        RereadCase{R"({"id":"1","fileName":"a","size":18446744073709551615,"fileType":"t"})",
                   R"({"id":"1","fileName":"a","size":18446744073709551615,"fileType":"t"})"},
        RereadCase{R"({"id":"1","fileName":"a","size":18446744073709551616,"fileType":"t"})",
                   "error: invalid type: floating point `18446744073709551616`, expected u64"},
        RereadCase{R"({"id":"1","fileName":"a","size":-1,"fileType":"t"})",
                   "error: invalid value: integer `-1`, expected u64"},
        RereadCase{R"({"id":"1","fileName":"a","size":1.5,"fileType":"t"})",
                   "error: invalid type: floating point `1.5`, expected u64"},
        RereadCase{R"({"id":"1","fileName":"a","size":"12","fileType":"t"})",
                   "error: invalid type: string \"12\", expected u64"},
        RereadCase{R"({"id":"1","fileName":"a","size":1})", "error: missing field `fileType`"},
        RereadCase{R"({"id":"1","id":"2","fileName":"a","size":1,"fileType":"t"})", "error: duplicate field `id`"},
        RereadCase{R"({"id":"1","fileName":"a","size":1,"fileType":"t","metadata":{"modified":5}})",
                   "error: invalid type: integer `5`, expected a string"},
        RereadCase{R"({"id":"1","fileName":"a","size":1,"fileType":"t","metadata":"x"})",
                   "error: invalid type: string \"x\", expected struct FileMetadata"},
        RereadCase{R"(["1","a.txt",5,"text/plain",null,null,null])", kFourKeys},
        RereadCase{R"(["1","a.txt",5,"text/plain",null,null,[null,"2024-03-05T14:07:09Z"]])",
                   R"({"id":"1","fileName":"a.txt","size":5,"fileType":"text/plain","metadata":{"accessed":"2024-03-05T14:07:09Z"}})"},
        RereadCase{R"(["1","a.txt",5,"text/plain",null,null])",
                   "error: invalid length 6, expected struct FileDto with 7 elements"},
        RereadCase{R"(["1","a.txt",5,"text/plain",null,null,["x"]])",
                   "error: invalid length 1, expected struct FileMetadata with 2 elements"}));

// ---- file times ----

constexpr std::int64_t k20240305T140709 = 1709647629;
constexpr std::int64_t kYear0 = -62167219200;     // 0000-01-01T00:00:00Z
constexpr std::int64_t kEnd9999 = 253402300799;  // 9999-12-31T23:59:59Z

struct FormatCase {
  // Whole seconds since 1970 in UTC, then nanoseconds that count forward from that second, also
  // before 1970.
  FileTime time;
  // Without a value the time can't be written.
  std::optional<std::string> text;
  friend std::ostream& operator<<(std::ostream& os, const FormatCase& c) { return os << c.time; }
};

class FileTimeFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FileTimeFormat, WritesUtcWithShortestFraction) {
  log::Capture capture;
  EXPECT_EQ(format_file_time(GetParam().time), GetParam().text);
  // A time that can't be written leaves exactly one warning, and a written one leaves none.
  EXPECT_EQ(capture.of_target(kTransferTarget).size(), GetParam().text ? 0u : 1u);
}

// The fraction has no trailing zeros: 120'000'000 ns is ".12" and 0 ns gives no fraction. {-1,
// 500'000'000} is half a second before 1970, thus 23:59:59.5. -86400 * 365 goes back the 365 days
// of 1969. The writable years run from 0000 to 9999, one second beyond either end is refused, and
// so are the extreme 64-bit values, where the arithmetic must not overflow.
INSTANTIATE_TEST_SUITE_P(
    Times, FileTimeFormat,
    ::testing::Values(FormatCase{{k20240305T140709, 0}, "2024-03-05T14:07:09Z"},
                      FormatCase{{k20240305T140709, 1}, "2024-03-05T14:07:09.000000001Z"},
                      FormatCase{{k20240305T140709, 120'000'000}, "2024-03-05T14:07:09.12Z"},
                      FormatCase{{k20240305T140709, 500'000'000}, "2024-03-05T14:07:09.5Z"},
                      FormatCase{{k20240305T140709, 123'456'700}, "2024-03-05T14:07:09.1234567Z"},
                      FormatCase{{0, 0}, "1970-01-01T00:00:00Z"}, FormatCase{{-1, 0}, "1969-12-31T23:59:59Z"},
                      FormatCase{{-1, 500'000'000}, "1969-12-31T23:59:59.5Z"},
                      FormatCase{{-86400 * 365, 0}, "1969-01-01T00:00:00Z"},
                      FormatCase{{951782400, 0}, "2000-02-29T00:00:00Z"},
                      FormatCase{{kYear0, 0}, "0000-01-01T00:00:00Z"},
                      FormatCase{{kEnd9999, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
                      FormatCase{{kYear0 - 1, 0}, std::nullopt}, FormatCase{{kEnd9999 + 1, 0}, std::nullopt},
                      FormatCase{{std::numeric_limits<std::int64_t>::max(), 0}, std::nullopt},
                      FormatCase{{std::numeric_limits<std::int64_t>::min(), 0}, std::nullopt}));

TEST(FileTimeFormat, WarnsWithTheReason) {
  log::Capture capture;
  // One second after the end of 9999 is the first moment of the year 10000, the year named in the
  // message.
  EXPECT_FALSE(format_file_time({kEnd9999 + 1, 0}));
  auto events = capture.of_target(kTransferTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "Could not format file timestamp: year 10000 is out of the range 0000-9999");
}

struct ParseCase {
  const char* text;
  std::optional<std::string> written;  // the parsed instant written back, nullopt: unreadable
  friend std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.text; }
};

class FileTimeParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FileTimeParse, ReadsAnyRfc3339Instant) {
  log::Capture capture;
  auto time = parse_file_time(GetParam().text);
  // Stops here if only one side has a value, so that time and written agree from this point on.
  ASSERT_EQ(time.has_value(), GetParam().written.has_value());
  if (time) {
    // Compares by writing the instant back in UTC, so an error in either direction would show.
    EXPECT_EQ(format_file_time(*time), GetParam().written);
  }
  // Also counts what format_file_time logs, so a readable row has to be writable too.
  EXPECT_EQ(capture.of_target(kTransferTarget).size(), time ? 0u : 1u);
}

// An offset is subtracted: midnight at +02:00 is 22:00 UTC the day before, and at -05:30 it is
// 05:30. Digits past the ninth are cut, not rounded, so .123456789999 becomes .123456789. Second
// 60 rolls over into the next day. Lower-case "t" and "z" and a space in place of "T" are
// accepted. A missing offset, hour 24, a dot without digits, a month of one digit and text before
// or after the time are refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, FileTimeParse,
    ::testing::Values(ParseCase{"2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z"},
                      ParseCase{"2024-03-05T14:07:09.1234567Z", "2024-03-05T14:07:09.1234567Z"},
                      ParseCase{"2024-01-01T00:00:00+02:00", "2023-12-31T22:00:00Z"},
                      ParseCase{"2024-01-01T00:00:00-05:30", "2024-01-01T05:30:00Z"},
                      ParseCase{"2024-03-05t14:07:09.500z", "2024-03-05T14:07:09.5Z"},
                      ParseCase{"2024-03-05 14:07:09Z", "2024-03-05T14:07:09Z"},
                      ParseCase{"2024-03-05T14:07:09.123456789999Z", "2024-03-05T14:07:09.123456789Z"},
                      ParseCase{"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.25Z"},
                      ParseCase{"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
                      ParseCase{"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
                      ParseCase{"2023-02-29T00:00:00Z", std::nullopt}, ParseCase{"2024-04-31T00:00:00Z", std::nullopt},
                      ParseCase{"2024-13-01T00:00:00Z", std::nullopt}, ParseCase{"2024-00-01T00:00:00Z", std::nullopt},
                      ParseCase{"2024-01-01T24:00:00Z", std::nullopt}, ParseCase{"2024-01-01T00:00:00+24:00", std::nullopt},
                      ParseCase{"2024-03-05T14:07:09", std::nullopt}, ParseCase{"2024-03-05T14:07:09.Z", std::nullopt},
                      ParseCase{"2024-03-05T14:07:09Z ", std::nullopt}, ParseCase{"2024-3-05T14:07:09Z", std::nullopt},
                      ParseCase{"+2024-03-05T14:07:09Z", std::nullopt}, ParseCase{"yesterday", std::nullopt},
                      ParseCase{"", std::nullopt}));

TEST(FileTimes, UnreadableModifiedLeavesAccessedApplied) {
  log::Capture capture;
  // The two times are parsed independently: the unreadable one is left out and the other still
  // counts.
  auto times = file_times_from_metadata({.modified = "word", .accessed = "2024-03-05T14:07:09.5Z"});
  EXPECT_EQ(times.modified, std::nullopt);
  EXPECT_EQ(times.accessed, (FileTime{k20240305T140709, 500'000'000}));
  auto events = capture.of_target(kTransferTarget);
  // The single warning belongs to the modified time. The accessed time must not add one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "Could not parse file timestamp word: input contains invalid characters");
}

TEST(FileTimes, MetadataFromTimesDropsUnwritableYears) {
  // The struct keyword is needed because a function of the same name hides the type. The braces
  // zero the fields not set below.
  struct ::stat status {};
  status.st_mtim = {kEnd9999 + 1, 0};
  status.st_atim = {k20240305T140709, 120'000'000};
  log::Capture capture;
  // Only the modified time is out of range, so it is dropped and the accessed time remains.
  EXPECT_EQ(file_metadata_from_times(status), (FileMetadata{std::nullopt, "2024-03-05T14:07:09.12Z"}));
  // Now neither time can be written, and the result is no metadata at all instead of an empty
  // record.
  status.st_atim = {kEnd9999 + 100, 0};
  EXPECT_EQ(file_metadata_from_times(status), std::nullopt);
  // The first call warns once, for the modified time, and the second twice, as st_mtim is still
  // out of range. 100 seconds past the end of 9999 is still the year 10000, so the three messages
  // are identical.
  EXPECT_EQ(capture.count("Could not format file timestamp: year 10000 is out of the range 0000-9999"), 3u);
}

TEST(FileTimes, MetadataFromPathReadsTheFileOnDisk) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "model_test_times";
  std::filesystem::create_directories(dir);
  auto file = dir / "f.txt";
  // The unnamed stream is closed at the end of this statement. If it stayed open, a later flush
  // could replace the modified time set below.
  std::ofstream(file) << "x";
  // utimensat takes the accessed time first, while FileMetadata has the modified time first; mind
  // this when comparing with the expected value.
  struct ::timespec times[2] = {{k20240305T140709 + 1, 250'000'000}, {k20240305T140709, 1}};  // accessed, modified
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto link = dir / "link";
  // create_symlink throws if the name exists, and an earlier run that stopped early may have left
  // the link behind. Removing a name that isn't there is no error.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(file, link);

  // One nanosecond gives the full nine digits. The accessed time is one second later plus
  // 250'000'000 ns, hence 14:07:10.25.
  const FileMetadata expected{"2024-03-05T14:07:09.000000001Z", "2024-03-05T14:07:10.25Z"};
  EXPECT_EQ(file_metadata_from_path(file), expected);
  // The link was just created and has recent times of its own, so equal metadata shows that the
  // link is followed to the file.
  EXPECT_EQ(file_metadata_from_path(link), expected);

  log::Capture capture;
  EXPECT_EQ(file_metadata_from_path(dir / "missing"), std::nullopt);
  // A missing file is a normal outcome here: no metadata and not a single log record, under
  // whatever target.
  EXPECT_TRUE(capture.records().empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillvane::model
