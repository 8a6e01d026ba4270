/*
 * Checks how the v3 HTTP records are read from JSON and written back, mostly by table. A table
 * case names a record type, an input text and the text expected after reading and rewriting, or an
 * "error: ..." message where reading must fail. V3Records runs whole records, V3Enums puts enum
 * spellings into a register body built by register_with, and a plain test at the end writes values
 * made in C++ without reading first. Results are compared as exact text, so key order, left-out
 * defaults and error wording all count.
 */
#include <string>

#include <gtest/gtest.h>

#include <quillvane/http/dto.hpp>
#include <quillvane/json/json.hpp>
#include "support/record_cases.hpp"

namespace quillvane::http {
namespace {

using model::DeviceType;
using model::ProtocolType;

using Case = testing::RecordCase;
using testing::reread;

// The shortest written form of a register body. It is also the expected output for inputs that
// give deviceType as null or hasWebInterface as false, because neither is written back then.
constexpr const char* kRegister = R"({"alias":"A","version":"2.2","token":"T","port":53317,"protocol":"HTTPS"})";

// A register body with its "deviceType" and "protocol" values.
std::string register_with(std::string_view device_type, std::string_view protocol) {
  // Both values are pasted in as raw JSON, so the caller supplies the quotes, and can pass 3, null
  // or {} to test other kinds of value.
  std::string text = R"({"alias":"A","version":"2.2",)";
  // The key sits between version and token because the writer puts it there. The result also
  // serves as expected output, so moving it would break the success cases.
  if (!device_type.empty()) text += std::string(R"("deviceType":)") + std::string(device_type) + ",";
  return text + R"("token":"T","port":53317,"protocol":)" + std::string(protocol) + "}";
}

// Holds no state. The record type travels inside the parameter, which lets one suite mix cases of
// different records.
class V3Records : public ::testing::TestWithParam<Case> {};

TEST_P(V3Records, ReadAndWriteByTheRules) {
  // A failed read also comes back as text from the case's own reread, so good and bad inputs share
  // this one comparison.
  EXPECT_EQ(GetParam().reread(GetParam().input), GetParam().expected);
}

// Unknown keys such as "x" are skipped, and keys in any order come out in one fixed order. A port
// must fit 16 bits: 0 passes, 70000 fails. The array form goes by position: seven elements are
// enough because the eighth, hasWebInterface, may be missing, while six fail for lack of protocol.
// That message still names all 8 elements.
INSTANTIATE_TEST_SUITE_P(
    Register, V3Records,
    ::testing::Values(
        Case{RECORD(RegisterDto), kRegister, kRegister},
        Case{RECORD(RegisterDto),
             R"({"hasWebInterface":true,"protocol":{"HTTP":null},"port":0,"token":"T","deviceType":{"SERVER":null},"deviceModel":"M","version":"3","alias":"A","x":1})",
             R"({"alias":"A","version":"3","deviceModel":"M","deviceType":"SERVER","token":"T","port":0,"protocol":"HTTP","hasWebInterface":true})"},
        Case{RECORD(RegisterDto), R"({"alias":"A","version":"2.2","deviceType":null,"token":"T","port":53317,"protocol":"HTTPS","hasWebInterface":false})",
             kRegister},
        Case{RECORD(RegisterDto), R"({"alias":"A","version":"2.2","token":"T","port":53317,"protocol":{"HTTPS":null}})", kRegister},
        Case{RECORD(RegisterDto), R"({"alias":"A","version":"2.2","deviceType":"HEADLESS","token":"T","port":53317,"protocol":"HTTPS"})",
             R"({"alias":"A","version":"2.2","deviceType":"HEADLESS","token":"T","port":53317,"protocol":"HTTPS"})"},
        Case{RECORD(RegisterDto), R"({"alias":"A","version":"2.2","port":53317,"protocol":"HTTPS"})",
             "error: missing field `token`"},
        Case{RECORD(RegisterDto), R"({"alias":"A","version":"2.2","token":"T","protocol":"HTTPS"})",
             "error: missing field `port`"},
        Case{RECORD(RegisterDto), R"({"alias":"A","version":"2.2","token":"T","port":70000,"protocol":"HTTPS"})",
             "error: invalid value: integer `70000`, expected u16"},
        Case{RECORD(RegisterDto), R"(["A","2.2",null,null,"T",53317,"HTTPS"])", kRegister},
        Case{RECORD(RegisterDto), R"(["A","2.2",null,"WEB","T",53317,"HTTP",true])",
             R"({"alias":"A","version":"2.2","deviceType":"WEB","token":"T","port":53317,"protocol":"HTTP","hasWebInterface":true})"},
        Case{RECORD(RegisterDto), R"(["A","2.2",null,null,"T",53317])",
             "error: invalid length 6, expected struct RegisterDto with 8 elements"},
        Case{RECORD(RegisterDto), R"({"alias":"A","alias":"A","version":"2.2","token":"T","port":1,"protocol":"HTTPS"})",
             "error: duplicate field `alias`"}));

// The enumeration values of the v3 reader, inside a register body.
struct EnumCase {
  const char* device_type;  // "" for none
  const char* protocol;
  // On success this is the protocol value alone, not the whole body; the test builds the body
  // around it.
  const char* expected;     // written back, or "error: ..."
  // GoogleTest uses this operator to print the parameter of a failing case; without it the struct
  // would be shown as raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const EnumCase& c) {
    return os << c.device_type << " " << c.protocol;
  }
};

// A separate fixture is needed because the parameter type differs from that of V3Records.
class V3Enums : public ::testing::TestWithParam<EnumCase> {};

TEST_P(V3Enums, TakeOnlyTheUpperCaseWords) {
  std::string input = register_with(GetParam().device_type, GetParam().protocol);
  std::string expected = GetParam().expected;
  // Error texts are compared as they stand. Otherwise the protocol is wrapped in a full body: an
  // empty device type with "HTTPS" gives the same text as kRegister. The device type is reused
  // unchanged, so a success case must spell it the way the writer does.
  if (!expected.starts_with("error: ")) expected = register_with(GetParam().device_type, expected);
  EXPECT_EQ(reread<RegisterDto>(input), expected);
}

// Case must match exactly, in the plain and the object form alike. The object form needs exactly
// one key whose value is null: {} and two keys give the single-key error, and {"HTTPS":1} fails on
// the value. A null protocol is refused, whereas a null deviceType in the Register cases counts as
// absent.
INSTANTIATE_TEST_SUITE_P(
    Words, V3Enums,
    ::testing::Values(
        EnumCase{"", R"("HTTPS")", R"("HTTPS")"}, EnumCase{"", R"({"HTTPS":null})", R"("HTTPS")"},
        EnumCase{"", R"("HTTP")", R"("HTTP")"},
        EnumCase{"", R"("https")", "error: unknown variant `https`, expected `HTTP` or `HTTPS`"},
        EnumCase{"", R"({"https":null})", "error: unknown variant `https`, expected `HTTP` or `HTTPS`"},
        EnumCase{"", R"({"HTTPS":1})", "error: invalid type: integer `1`, expected unit variant"},
        EnumCase{"", R"({"HTTPS":null,"HTTP":null})", "error: invalid value: map, expected map with a single key"},
        EnumCase{"", R"({})", "error: invalid value: map, expected map with a single key"},
        EnumCase{"", "3", "error: invalid type: integer `3`, expected enum ProtocolType"},
        EnumCase{"", "null", "error: invalid type: null, expected enum ProtocolType"},
        EnumCase{R"("MOBILE")", R"("HTTP")", R"("HTTP")"},
        EnumCase{R"("mobile")", R"("HTTP")", "error: unknown variant `mobile`, expected one of `MOBILE`, `DESKTOP`, `WEB`, `HEADLESS`, `SERVER`"},
        EnumCase{R"("Mobile")", R"("HTTP")", "error: unknown variant `Mobile`, expected one of `MOBILE`, `DESKTOP`, `WEB`, `HEADLESS`, `SERVER`"},
        EnumCase{R"(["MOBILE"])", R"("HTTP")", "error: invalid type: sequence, expected enum DeviceType"}));

// A second set for the same fixture; the prefix Small keeps its test names apart from Register. A
// record with one field still has an array form, and the empty input fails differently by form: {}
// reports the missing field, [] the length.
INSTANTIATE_TEST_SUITE_P(
    Small, V3Records,
    ::testing::Values(
        Case{RECORD(NonceRequest), R"({"nonce":"bm9uY2U=","extra":1})", R"({"nonce":"bm9uY2U="})"},
        Case{RECORD(NonceRequest), R"(["bm9uY2U="])", R"({"nonce":"bm9uY2U="})"},
        Case{RECORD(NonceRequest), "{}", "error: missing field `nonce`"},
        Case{RECORD(NonceRequest), "[]", "error: invalid length 0, expected struct NonceRequest with 1 element"},
        Case{RECORD(NonceRequest), R"({"nonce":1})", "error: invalid type: integer `1`, expected a string"},
        Case{RECORD(NonceResponse), R"({"nonce":"abc"})", R"({"nonce":"abc"})"},
        Case{RECORD(ErrorResponse), R"({"message":"Internal server error"})", R"({"message":"Internal server error"})"},
        Case{RECORD(ErrorResponse), R"({"x":[1],"message":"Rejected"})", R"({"message":"Rejected"})"},
        Case{RECORD(ErrorResponse), R"({"message":"a","message":"b"})", "error: duplicate field `message`"},
        Case{RECORD(ErrorResponse), R"({"status":404})", "error: missing field `message`"},
        Case{RECORD(ErrorResponse), R"("oops")", "error: invalid type: string \"oops\", expected struct ErrorResponse"},
        Case{RECORD(RegisterResponseDto), R"({"alias":"A","version":"2.2","token":"T","hasWebInterface":false})",
             R"({"alias":"A","version":"2.2","token":"T"})"},
        Case{RECORD(RegisterResponseDto), R"(["A","2.2","CLI","HEADLESS","T"])",
             R"({"alias":"A","version":"2.2","deviceModel":"CLI","deviceType":"HEADLESS","token":"T"})"}));

// With plain TEST the suite name is only a label: the V3Records fixture class is not used and
// there is no GetParam.
TEST(V3Records, WrittenFromValues) {
  EXPECT_EQ(json::write_record(ErrorResponse{"Internal server error"}), R"({"message":"Internal server error"})");
  // The expected text is a raw string, so its backslashes are real output characters. Quote,
  // backslash and newline each become a two-character escape, while é is written as it is.
  EXPECT_EQ(json::write_record(ErrorResponse{"a\"b\\c\nd é"}), R"({"message":"a\"b\\c\nd é"})");

  // The web interface flag is not named here, so it keeps its default, and the output must not
  // mention it.
  RegisterResponseDto answer{.alias = "Desk", .version = "2.2", .device_model = "CLI",
                             .device_type = DeviceType::Headless, .token = "tok"};
  EXPECT_EQ(json::write_record(answer),
            R"({"alias":"Desk","version":"2.2","deviceModel":"CLI","deviceType":"HEADLESS","token":"tok"})");
  // Setting the flag to true is what makes the key appear, after token.
  answer.has_web_interface = true;
  EXPECT_EQ(json::write_record(answer),
            R"({"alias":"Desk","version":"2.2","deviceModel":"CLI","deviceType":"HEADLESS","token":"tok","hasWebInterface":true})");
  EXPECT_EQ(json::write_record(NonceResponse{"n"}), R"({"nonce":"n"})");
}

}  // namespace
}  // namespace quillvane::http
