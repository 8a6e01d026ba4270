/*
 * Checks error chains and the codes they carry, JSON parsing and writing, reading records field by
 * field, and the log capture. Errors grow outwards: context puts a new text in front of the
 * earlier ones, while the code set at the source stays reachable. read_sample shows the path of a
 * record from text to parsed value, to its named fields, to a reader that collects the values and
 * reports the outcome at the end. The tables fix the exact error texts, so a change of wording
 * shows up here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <ios>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <quillvane/json/json.hpp>
#include <quillvane/log/log.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane {
namespace {

TEST(ErrorChain, JoinsCausesInOrder) {
  EXPECT_EQ(error_chain_text(Error("alone")), "alone");
  Error e = Error("connect").context("send register").context("register back");
  // The outermost text comes first and the original cause last.
  EXPECT_EQ(error_chain_text(e), "register back: send register: connect");
  EXPECT_EQ(e.chain().size(), 3u);
}

TEST(ErrorCode, SurvivesContextAndLeavesTheTextsAlone) {
  const Error bound = os_error(EADDRINUSE);
  // bound is const, so context has to return a new Error and leave its source as it was.
  const Error e = bound.context("bind").context("start server");
  // The code was set two levels further in, so code() has to look through the causes.
  EXPECT_EQ(e.code(), std::errc::address_in_use);
  EXPECT_EQ(e.text(), "start server");
  EXPECT_EQ(error_chain_text(e), "start server: bind: Address already in use (os error 98)");
  const Error read("disk gone", std::make_error_code(std::errc::io_error));
  EXPECT_EQ(read.text(), "disk gone");
  // Giving the cause as second argument keeps its code, just as context does.
  EXPECT_EQ(Error("upload", read).code(), std::errc::io_error);
  // An error made from text alone has the zero code, which tests as false, and context adds none.
  EXPECT_FALSE(Error("plain").context("outer").code());
}

TEST(ErrorCode, EqualityComparesTheTextsOnly) {
  const Error with_code("Input/output error", std::make_error_code(std::errc::io_error));
  // Two errors with equal texts are equal even if only one has a code, so a comparison of errors
  // doesn't prove the code; check code() for that.
  EXPECT_EQ(with_code, Error("Input/output error"));
  EXPECT_EQ(with_code.context("read"), Error("Input/output error").context("read"));
  EXPECT_NE(with_code.context("read"), with_code.context("write"));
  EXPECT_EQ(with_code.chain(), (std::vector<std::string>{"Input/output error"}));
}

struct OsErrorCase {
  const char* name;
  Error error;
  std::string text;
  std::error_code code;
};

class OsErrorText : public ::testing::TestWithParam<OsErrorCase> {};

TEST_P(OsErrorText, WritesTheNumberOfSystemErrorsAndKeepsTheCode) {
  const OsErrorCase& c = GetParam();
  EXPECT_EQ(c.error.text(), c.text);
  EXPECT_EQ(c.error.code(), c.code);
  // The system text and its number form a single level, with no cause behind them.
  EXPECT_EQ(c.error.cause(), nullptr);
}

// Codes of the system and generic categories get the number appended; the iostream code and asio's
// eof belong to other categories and keep the bare message. The numbers are Linux errno values,
// such as 111 for ECONNREFUSED. The lambda at the end names the tests by the name field, which
// therefore has to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Sources, OsErrorText,
    ::testing::Values(
        OsErrorCase{"Errno", os_error(EADDRINUSE), "Address already in use (os error 98)",
                    std::error_code(EADDRINUSE, std::system_category())},
        OsErrorCase{"ErrnoMissingFile", os_error(ENOENT), "No such file or directory (os error 2)",
                    std::error_code(ENOENT, std::system_category())},
        OsErrorCase{"SystemCode", os_error(std::error_code(ENXIO, std::system_category())),
                    "No such device or address (os error 6)", std::error_code(ENXIO, std::system_category())},
        OsErrorCase{"GenericCode", os_error(std::make_error_code(std::errc::permission_denied)),
                    "Permission denied (os error 13)", std::make_error_code(std::errc::permission_denied)},
        OsErrorCase{"OtherCategory", os_error(std::make_error_code(std::io_errc::stream)),
                    std::make_error_code(std::io_errc::stream).message(), std::make_error_code(std::io_errc::stream)},
        OsErrorCase{"BoostSystem", os_error(boost::system::error_code(boost::asio::error::connection_refused)),
                    "Connection refused (os error 111)", std::error_code(ECONNREFUSED, std::system_category())},
        OsErrorCase{"BoostOtherCategory", os_error(boost::system::error_code(boost::asio::error::eof)), "End of file",
                    std::error_code(boost::system::error_code(boost::asio::error::eof))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OsError, BoostSystemCodesCompareWithStandardConditions) {
  const Error e = os_error(boost::system::error_code(boost::asio::error::address_in_use)).context("bind");
  EXPECT_EQ(e.code(), std::errc::address_in_use);
  // Error codes compare category and number, so a Boost code has to arrive in the standard system
  // category itself to equal one built from errno.
  EXPECT_EQ(e.code().category(), std::system_category());
}

struct ParseCase {
  const char* text;
  bool ok;
  friend std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.text; }
};

class JsonParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonParse, AcceptsExactlyOneDocument) {
  auto v = json::parse(GetParam().text);
  // The error text is added only when parsing failed, since a successful result has no error to
  // read.
  EXPECT_EQ(v.has_value(), GetParam().ok) << GetParam().text << (v ? "" : ": " + v.error().text());
}

// Whitespace around the document is fine, but a second document or a stray character after it is
// not. A lone surrogate is refused. A repeated key is accepted at this level; the record reader is
// what refuses it.
INSTANTIATE_TEST_SUITE_P(Documents, JsonParse,
                         ::testing::Values(ParseCase{"{}", true}, ParseCase{"  {\"a\":1}\n\t", true},
                                           ParseCase{"", false}, ParseCase{"   ", false},
                                           ParseCase{"{} {}", false}, ParseCase{"{}x", false},
                                           ParseCase{"[1,2,]", false}, ParseCase{"null", true},
                                           ParseCase{"\"\\ud800\"", false}, ParseCase{"{\"a\":1,\"a\":2}", true}));

// The limit lies somewhere between the two depths: 100 nested arrays must parse and 200 must not.
TEST(JsonParse, RefusesDeepNesting) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto v = json::parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "recursion limit exceeded");
  std::string fine(100, '[');
  fine += std::string(100, ']');
  EXPECT_TRUE(json::parse(fine));
}

TEST(JsonParse, KeepsRepeatedKeysAndNumberKinds) {
  auto v = json::parse(R"({"a":1,"a":-2,"b":1.0,"c":18446744073709551615})");
  ASSERT_TRUE(v);
  const auto& members = *v->as_object();
  // Both "a" members are kept in order, so the object behaves as a list of members and not as a
  // map.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[1].value.as_negative(), -2);
  EXPECT_TRUE(members[2].value.is_float());
  // 18446744073709551615 is the largest 64-bit unsigned value; it must not pass through a signed
  // or floating type, which would change it.
  EXPECT_EQ(members[3].value.as_unsigned(), UINT64_MAX);
}

// The order matters: it is also the order of the elements when a record is written as an array, as
// in ["a",1,"n"].
constexpr std::string_view kKeys[] = {"name", "port", "note"};

Result<std::pair<std::string, std::uint16_t>> read_sample(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  // Together with the cases below, this gives arrays of two or three elements as readable, the
  // third being the optional note.
  auto f = json::RecordFields::open(*v, "struct Sample", kKeys, {2, 3, "struct Sample with 3 elements"});
  if (!f) return fail(f.error());
  json::FieldReader r(*f);
  // required returns a plain value even if the field is missing or wrong, so sample can hold
  // leftovers until finish has been asked. The braces evaluate from left to right, name before
  // port.
  std::pair<std::string, std::uint16_t> sample{r.required("name", json::read_string),
                                               r.required("port", json::read_u16)};
  (void)r.optional("note", json::read_string);
  // Comes last: it returns the sample, or the error if one of the reads above failed.
  return r.finish(std::move(sample));
}

struct RecordCase {
  const char* text;
  const char* error;  // nullptr: reads
  friend std::ostream& operator<<(std::ostream& os, const RecordCase& c) { return os << c.text; }
};

class JsonRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(JsonRecord, ReadsOrRefusesWithText) {
  auto r = read_sample(GetParam().text);
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(r) << r.error().text();
  } else {
    ASSERT_FALSE(r) << GetParam().text;
    EXPECT_EQ(r.error().text(), GetParam().error);
  }
}

// Unknown members are skipped with whatever they contain, even when repeated, but a repeated known
// key is an error. A null note counts as absent, while false is a wrong type. 65536 is one more
// than a u16 holds, and 1.0 is refused although its value is whole.
INSTANTIATE_TEST_SUITE_P(
    Fields, JsonRecord,
    ::testing::Values(RecordCase{R"({"name":"a","port":1})", nullptr},
                      RecordCase{R"({"port":1,"x":{"y":[1]},"name":"a","note":null})", nullptr},
                      RecordCase{R"({"name":"a"})", "missing field `port`"},
                      RecordCase{R"({"name":"a","name":"b","port":1})", "duplicate field `name`"},
                      RecordCase{R"({"name":"a","port":1,"x":1,"x":2})", nullptr},
                      RecordCase{R"({"name":"a","port":65536})", "invalid value: integer `65536`, expected u16"},
                      RecordCase{R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
                      RecordCase{R"({"name":"a","port":1.0})", "invalid type: floating point `1.0`, expected u16"},
                      RecordCase{R"({"name":"a","port":"1"})", "invalid type: string \"1\", expected u16"},
                      RecordCase{R"({"name":3,"port":1})", "invalid type: integer `3`, expected a string"},
                      RecordCase{R"({"name":"a","port":1,"note":false})",
                                 "invalid type: boolean `false`, expected a string"},
                      RecordCase{R"(["a",1])", nullptr}, RecordCase{R"(["a",1,"n"])", nullptr},
                      RecordCase{R"(["a"])", "invalid length 1, expected struct Sample with 3 elements"},
                      RecordCase{R"(["a",1,null,4])", "invalid length 4, expected fewer elements in array"},
                      RecordCase{"null", "invalid type: null, expected struct Sample"},
                      RecordCase{"7", "invalid type: integer `7`, expected struct Sample"}));

TEST(JsonDump, CompactUtf8WithRequiredEscapesOnly) {
  // The ordered type keeps insertion order, so "z" is written before "a"; the plain json type
  // would sort the keys.
  nlohmann::ordered_json j;
  j["z"] = "é\"\n/";
  j["a"] = 1;
  // The quote and the newline are escaped, while the é stays as UTF-8 and the slash stays bare.
  EXPECT_EQ(json::dump(j), "{\"z\":\"é\\\"\\n/\",\"a\":1}");
}

TEST(Log, CaptureSeesEventsOnlyWhileAttached) {
  log::info("quillvane::test", "before {}", 1);
  log::Capture capture;
  log::warn("quillvane::test", "value {} of {}", 1, "x");
  log::debug("quillvane::other", "hidden");
  auto events = capture.of_target("quillvane::test");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (log::Record{log::Level::Warn, "quillvane::test", "value 1 of x"}));
  // The debug record for the other target was captured as well; of_target merely filters it out.
  EXPECT_EQ(capture.records().size(), 2u);
}

}  // namespace
}  // namespace quillvane
