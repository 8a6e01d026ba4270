// The data-channel records: read strictly, written compact in their key
// order, tagged records by "status" wherever it stands.
#include <string>

#include <gtest/gtest.h>

#include <quillvane/json/json.hpp>
#include <quillvane/webrtc/messages.hpp>
#include "support/record_cases.hpp"

namespace quillvane::webrtc {
namespace {

using Case = testing::RecordCase;

// The file entry as it must be written: keys in the order id, fileName, size, fileType, with no
// keys for the optional fields that are unset. The pin-sending case that uses it feeds the same
// four keys in reverse, so it also proves that objects nested in a list are put back into key
// order.
constexpr const char* kFile = R"({"id":"f1","fileName":"a.txt","size":3,"fileType":"text/plain"})";
// In a raw literal each `\n` stays a backslash and an n, which is the JSON escape for a line
// break. The text can therefore stand inside a JSON string as it is, and it must come back from
// the writer escaped the same way.
constexpr const char* kKey = R"(-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n)";

// The prefix has to end just after the opening quote of the key's value; this adds the key, the
// closing quote and the closing brace.
std::string with_key(const char* prefix) { return std::string(prefix) + kKey + "\"}"; }
// Serves as both input and expected output of one case, so reading and writing must cancel out
// exactly, line breaks in the key included. Namespace scope keeps the `c_str()` pointer given to
// the case valid for the whole run.
const std::string kPairRequest = with_key(R"({"status":"PAIR","publicKey":")");
const std::string kPairAccepted = with_key(R"({"status":"OK","publicKey":")");

// The suite is instantiated twice below, and GoogleTest puts the prefix in front, as in
// `Plain/RtcRecords`. That keeps these cases apart from the plain `TEST(RtcRecords, ...)` ones,
// which do not use this fixture.
class RtcRecords : public ::testing::TestWithParam<Case> {};

// `reread` yields either the record written again or "error: " and the reader's message, so one
// string comparison covers success and refusal alike. Any change in wording, key order or spacing
// fails a case.
TEST_P(RtcRecords, ReadAndWriteByTheRules) { EXPECT_EQ(GetParam().reread(GetParam().input), GetParam().expected); }

// Records without a tag. Unknown keys are skipped whatever they hold, names match by exact case,
// and a repeated key is an error. An array is read by position in key order: `["f1","t"]` gives id
// "f1" and token "t". A null is refused for a required string but counts as absent for the
// optional `error`, which then is not written. In the array form `error` still counts towards the
// length, hence "expected struct RTCSendFileResponse with 3 elements" for `["f1"]`.
INSTANTIATE_TEST_SUITE_P(
    Plain, RtcRecords,
    ::testing::Values(
        Case{RECORD(RTCNonceMessage), R"({"nonce":"abc"})", R"({"nonce":"abc"})"},
        Case{RECORD(RTCNonceMessage), " {\"extra\":[1,{}],\"nonce\":\"abc\"}\n\t ", R"({"nonce":"abc"})"},
        Case{RECORD(RTCNonceMessage), R"({})", "error: missing field `nonce`"},
        Case{RECORD(RTCNonceMessage), R"({"nonce":"a","nonce":"b"})", "error: duplicate field `nonce`"},
        Case{RECORD(RTCNonceMessage), R"({"nonce":5})", "error: invalid type: integer `5`, expected a string"},
        Case{RECORD(RTCNonceMessage), R"({"nonce":null})", "error: invalid type: null, expected a string"},
        Case{RECORD(RTCNonceMessage), R"(["abc"])", R"({"nonce":"abc"})"},
        Case{RECORD(RTCNonceMessage), R"([])", "error: invalid length 0, expected struct RTCNonceMessage with 1 element"},
        Case{RECORD(RTCNonceMessage), R"(["a","b"])", "error: invalid length 2, expected fewer elements in array"},
        Case{RECORD(RTCNonceMessage), R"("abc")", R"(error: invalid type: string "abc", expected struct RTCNonceMessage)"},
        Case{RECORD(RTCTokenRequest), R"({"token":"sha256.a.b.ed25519.c"})", R"({"token":"sha256.a.b.ed25519.c"})"},
        Case{RECORD(RTCTokenRequest), R"({"Token":"t"})", "error: missing field `token`"},
        Case{RECORD(RTCTokenRequest), R"(["t"])", R"({"token":"t"})"},
        Case{RECORD(RTCPinMessage), R"({"pin":"0042"})", R"({"pin":"0042"})"},
        Case{RECORD(RTCPinMessage), R"({"pin":42})", "error: invalid type: integer `42`, expected a string"},
        Case{RECORD(RTCSendFileHeaderRequest), R"({"token":"t","id":"f1"})", R"({"id":"f1","token":"t"})"},
        Case{RECORD(RTCSendFileHeaderRequest), R"(["f1","t"])", R"({"id":"f1","token":"t"})"},
        Case{RECORD(RTCSendFileHeaderRequest), R"(["f1"])",
             "error: invalid length 1, expected struct RTCSendFileHeaderRequest with 2 elements"},
        Case{RECORD(RTCSendFileHeaderRequest), R"({"id":"f1"})", "error: missing field `token`"},
        Case{RECORD(RTCSendFileResponse), R"({"id":"f1","success":true})", R"({"id":"f1","success":true})"},
        Case{RECORD(RTCSendFileResponse), R"({"error":"Disk full","success":false,"id":"f1"})",
             R"({"id":"f1","success":false,"error":"Disk full"})"},
        Case{RECORD(RTCSendFileResponse), R"({"id":"f1","success":true,"error":null})", R"({"id":"f1","success":true})"},
        Case{RECORD(RTCSendFileResponse), R"({"id":"f1","success":"yes"})",
             R"(error: invalid type: string "yes", expected a boolean)"},
        Case{RECORD(RTCSendFileResponse), R"(["f1",false,"Disk full"])",
             R"({"id":"f1","success":false,"error":"Disk full"})"},
        Case{RECORD(RTCSendFileResponse), R"(["f1"])",
             "error: invalid length 1, expected struct RTCSendFileResponse with 3 elements"}));

// Records whose variant is chosen by "status". With `{"token":"t","x":1,"status":"PIN_REQUIRED"}`
// the token arrives before the variant is known, so it must be kept until the tag is found. Keys
// the chosen variant does not use are dropped unchecked: INVALID_SIGNATURE accepts `"token":5`,
// while OK refuses a null token. Only a top-level "status" counts, it may stand there once, and
// the array form is refused. Tags differ between records: a file list answer says DECLINED, a pair
// response PAIR_DECLINED, and neither list of variants may be reordered without changing the error
// text.
INSTANTIATE_TEST_SUITE_P(
    Tagged, RtcRecords,
    ::testing::Values(
        Case{RECORD(RTCTokenResponse), R"({"status":"OK","token":"t"})", R"({"status":"OK","token":"t"})"},
        Case{RECORD(RTCTokenResponse), R"({"token":"t","status":"OK"})", R"({"status":"OK","token":"t"})"},
        Case{RECORD(RTCTokenResponse), R"({"token":"t","x":1,"status":"PIN_REQUIRED"})",
             R"({"status":"PIN_REQUIRED","token":"t"})"},
        Case{RECORD(RTCTokenResponse), R"({"status":"INVALID_SIGNATURE","token":5})", R"({"status":"INVALID_SIGNATURE"})"},
        Case{RECORD(RTCTokenResponse), R"({"status":"OK"})", "error: missing field `token`"},
        Case{RECORD(RTCTokenResponse), R"({"status":"OK","token":"a","token":"b"})", "error: duplicate field `token`"},
        Case{RECORD(RTCTokenResponse), R"({"status":"OK","token":null})", "error: invalid type: null, expected a string"},
        Case{RECORD(RTCTokenResponse), R"({"token":"t"})", "error: missing field `status`"},
        Case{RECORD(RTCTokenResponse), R"({"status":"OK","token":"t","status":"OK"})", "error: duplicate field `status`"},
        Case{RECORD(RTCTokenResponse), R"({"status":"ok","token":"t"})",
             "error: unknown variant `ok`, expected one of `OK`, `PIN_REQUIRED`, `INVALID_SIGNATURE`"},
        Case{RECORD(RTCTokenResponse), R"({"status":0})", "error: invalid type: integer `0`, expected variant identifier"},
        Case{RECORD(RTCTokenResponse), R"(["OK","t"])",
             "error: invalid type: sequence, expected internally tagged enum RTCTokenResponse"},
        Case{RECORD(RTCPinReceivingResponse), R"({"status":"OK"})", R"({"status":"OK"})"},
        Case{RECORD(RTCPinReceivingResponse), R"({"x":{"status":"no"},"status":"PIN_REQUIRED"})",
             R"({"status":"PIN_REQUIRED"})"},
        Case{RECORD(RTCPinReceivingResponse), R"({"status":"TOO_MANY_ATTEMPTS"})", R"({"status":"TOO_MANY_ATTEMPTS"})"},
        Case{RECORD(RTCPinReceivingResponse), R"({"status":"ok"})",
             "error: unknown variant `ok`, expected one of `OK`, `PIN_REQUIRED`, `TOO_MANY_ATTEMPTS`"},
        Case{RECORD(RTCPinSendingResponse), R"({"files":[],"status":"OK"})", R"({"status":"OK","files":[]})"},
        Case{RECORD(RTCPinSendingResponse),
             R"({"status":"OK","files":[{"fileType":"text/plain","size":3,"fileName":"a.txt","id":"f1"}]})",
             std::string(R"({"status":"OK","files":[)") + kFile + "]}"},
        Case{RECORD(RTCPinSendingResponse), R"({"status":"OK"})", "error: missing field `files`"},
        Case{RECORD(RTCPinSendingResponse), R"({"status":"OK","files":{}})",
             "error: invalid type: map, expected a sequence"},
        Case{RECORD(RTCPinSendingResponse), R"({"status":"OK","files":[{"id":"f1","fileName":"a","size":-1,"fileType":"t"}]})",
             "error: invalid value: integer `-1`, expected u64"},
        Case{RECORD(RTCPinSendingResponse), R"({"status":"PIN_REQUIRED","files":5})", R"({"status":"PIN_REQUIRED"})"},
        Case{RECORD(RTCPinSendingResponse), R"({"status":"Ok"})",
             "error: unknown variant `Ok`, expected one of `OK`, `PIN_REQUIRED`, `TOO_MANY_ATTEMPTS`"},
        Case{RECORD(RTCFileListResponse), R"({"status":"OK","files":{}})", R"({"status":"OK","files":{}})"},
        Case{RECORD(RTCFileListResponse), R"({"files":{"f1":"t1"},"status":"OK"})", R"({"status":"OK","files":{"f1":"t1"}})"},
        Case{RECORD(RTCFileListResponse), R"({"status":"OK","files":{"f1":5}})",
             "error: invalid type: integer `5`, expected a string"},
        Case{RECORD(RTCFileListResponse), R"({"status":"OK","files":["t1"]})",
             "error: invalid type: sequence, expected a map"},
        Case{RECORD(RTCFileListResponse), R"({"status":"OK"})", "error: missing field `files`"},
        Case{RECORD(RTCFileListResponse), kPairRequest.c_str(), kPairRequest},
        Case{RECORD(RTCFileListResponse), R"({"status":"PAIR"})", "error: missing field `publicKey`"},
        Case{RECORD(RTCFileListResponse), R"({"status":"DECLINED","files":{"f1":"t1"},"publicKey":1})",
             R"({"status":"DECLINED"})"},
        Case{RECORD(RTCFileListResponse), R"({"status":"INVALID_SIGNATURE"})", R"({"status":"INVALID_SIGNATURE"})"},
        Case{RECORD(RTCFileListResponse), R"({"status":"ok","files":{}})",
             "error: unknown variant `ok`, expected one of `OK`, `PAIR`, `DECLINED`, `INVALID_SIGNATURE`"},
        Case{RECORD(RTCFileListResponse), R"({"status":["OK"]})",
             "error: invalid type: sequence, expected variant identifier"},
        Case{RECORD(RTCPairResponse), kPairAccepted.c_str(), kPairAccepted},
        Case{RECORD(RTCPairResponse), R"({"status":"PAIR_DECLINED"})", R"({"status":"PAIR_DECLINED"})"},
        Case{RECORD(RTCPairResponse), R"({"status":"INVALID_SIGNATURE"})", R"({"status":"INVALID_SIGNATURE"})"},
        Case{RECORD(RTCPairResponse), R"({"status":"DECLINED"})",
             "error: unknown variant `DECLINED`, expected one of `OK`, `PAIR_DECLINED`, `INVALID_SIGNATURE`"}));

// Only one JSON value per text; the reader's own text follows "error: ".
TEST(RtcRecords, RefuseAnythingAfterTheValue) {
  // The first two texts begin with a complete nonce record and the third with a complete status
  // record, so each of the two readers meets a text that it would accept but for what follows the
  // value.
  for (const char* text : {R"({"nonce":"a"}{"nonce":"b"})", R"({"nonce":"a"} x)", R"({"status":"OK"} [])"}) {
    EXPECT_FALSE(json::parse_record<RTCNonceMessage>(text)) << text;
    EXPECT_FALSE(json::parse_record<RTCPinReceivingResponse>(text)) << text;
  }
  EXPECT_FALSE(json::parse_record<RTCNonceMessage>(""));
}

// Starts from values instead of text, which pins down what the writer does with unset and default
// members without relying on the reader.
TEST(RtcRecords, WrittenFromValues) {
  // `error` is left unset, so its key is left out altogether rather than written as null.
  EXPECT_EQ(json::write_record(RTCSendFileResponse{.id = "f1", .success = true}), R"({"id":"f1","success":true})");
  EXPECT_EQ(json::write_record(RTCSendFileResponse{.id = "f1", .success = false, .error = "Checksum mismatch"}),
            R"({"id":"f1","success":false,"error":"Checksum mismatch"})");
  // An empty list is still written as `[]`. Leaving it out would produce text the reader refuses
  // with "missing field `files`".
  EXPECT_EQ(json::write_record(RTCPinSendingResponse{RTCPinSendingResponse::Ok{}}), R"({"status":"OK","files":[]})");
  // A variant without fields writes its tag and nothing else.
  EXPECT_EQ(json::write_record(RTCPinSendingResponse{RTCPinSendingResponse::TooManyAttempts{}}),
            R"({"status":"TOO_MANY_ATTEMPTS"})");
  // Here `files` is a map from file id to token, so empty means `{}`; the reader refuses an array
  // in this place.
  EXPECT_EQ(json::write_record(RTCFileListResponse{RTCFileListResponse::Ok{}}), R"({"status":"OK","files":{}})");
  // PIN_REQUIRED carries a token just as OK does, so the braces fill that field and it follows the
  // tag.
  EXPECT_EQ(json::write_record(RTCTokenResponse{RTCTokenResponse::PinRequired{"t"}}),
            R"({"status":"PIN_REQUIRED","token":"t"})");
  EXPECT_EQ(json::write_record(RTCPairResponse{RTCPairResponse::PairDeclined{}}), R"({"status":"PAIR_DECLINED"})");
  // Only the escapes JSON requires; other characters as UTF-8.
  EXPECT_EQ(json::write_record(RTCPinMessage{"a\"b\\c\n\x01/é€"}), "{\"pin\":\"a\\\"b\\\\c\\n\\u0001/é€\"}");
}

TEST(RtcRecords, FileListKeepsTheOfferOrderAndTheMapItsEntries) {
  // The ids run against alphabetical order so that any sorting shows. The second size is 2^64 - 1,
  // the largest u64, which a signed integer or a double could not hold exactly. One file has the
  // optional fields set and the other leaves them out, so both forms make the round trip.
  RTCPinSendingResponse offer{RTCPinSendingResponse::Ok{{
      model::FileDto{.id = "z", .file_name = "z.bin", .size = 1, .file_type = "application/octet-stream"},
      model::FileDto{.id = "a", .file_name = "a.txt", .size = 18446744073709551615u, .file_type = "text/plain",
                     .sha256 = "ab", .preview = "hi", .metadata = model::FileMetadata{.modified = "2024-03-05T14:07:09Z"}},
  }}};
  const std::string text = json::write_record(offer);
  // Compares positions in the text: were the list sorted by id, "a" would come first and this
  // would fail.
  EXPECT_LT(text.find(R"("id":"z")"), text.find(R"("id":"a")"));
  auto back = json::parse_record<RTCPinSendingResponse>(text);
  // Must be an assertion that ends the test, since the next line dereferences `back`. The streamed
  // `error()` is evaluated only on failure, when there is an error to read.
  ASSERT_TRUE(back) << back.error().text();
  // Compares the whole variant, so a lost optional field or a rounded size fails here even if the
  // order was right.
  EXPECT_EQ(*back, offer);

  // Unlike the offer, only the entries are checked here, not where they stand in the text.
  RTCFileListResponse answer{RTCFileListResponse::Ok{{{"f1", "t1"}, {"f2", "t2"}, {"f3", "t3"}}}};
  // The written text is a temporary that is gone after this statement, so the parsed record must
  // not refer into it when it is compared below.
  auto answer_back = json::parse_record<RTCFileListResponse>(json::write_record(answer));
  ASSERT_TRUE(answer_back) << answer_back.error().text();
  EXPECT_EQ(*answer_back, answer);
}

}  // namespace
}  // namespace quillvane::webrtc
