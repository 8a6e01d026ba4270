/*
 * Checks the v2 HTTP records: which JSON the readers accept, what is written back and how errors
 * are worded. Table cases in V2Records read a text and rewrite it, while plain tests write values
 * built in C++, send a large offer through writing and parsing, and compare two ways of reading an
 * offer from a JSON tree. A few shared texts serve as both input and expected output, so a change
 * of key order or defaults shows up in many cases at once. Enum words are written in lower case
 * here, and the download flag is written even when it is false.
 */
#include <string>

#include <gtest/gtest.h>

#include <quillvane/http/dto_v2.hpp>
#include <quillvane/json/json.hpp>
#include "support/record_cases.hpp"

namespace quillvane::http {
namespace {

using model::DeviceType;
using model::FileDto;
using model::ProtocolType;

using Case = testing::RecordCase;
using testing::reread;

// A register body with all eight keys present, in the order the writer uses.
constexpr const char* kRegister =
    R"({"alias":"A","version":"2.2","deviceModel":"CLI","deviceType":"headless","fingerprint":"F","port":53317,"protocol":"https","download":false})";
// The same body without the two optional device keys. download stays, because it is written even
// when the input left it out.
constexpr const char* kRegisterBare =
    R"({"alias":"A","version":"2.2","fingerprint":"F","port":53317,"protocol":"https","download":false})";
// A file entry without metadata; the key is left out when there is none, so this text survives a
// rewrite unchanged.
constexpr const char* kFile = R"({"id":"f1","fileName":"a.txt","size":3,"fileType":"text/plain"})";

// Holds no state; the Register and Transfer sets below both run through it, each case bringing its
// own record type.
class V2Records : public ::testing::TestWithParam<Case> {};

TEST_P(V2Records, ReadAndWriteByTheRules) {
  EXPECT_EQ(GetParam().reread(GetParam().input), GetParam().expected);
}

// protocol takes only the exact lower-case words, but deviceType is looser: "HEADLESS" is read as
// headless, and the unknown "Robot" becomes desktop instead of failing. In the response record an
// absent fingerprint reads as an empty string, yet an explicit null is an error. Its array form
// needs three elements: ["A","2.0",null] passes and ["A","2.0"] fails, although an object may
// leave deviceModel out.
INSTANTIATE_TEST_SUITE_P(
    Register, V2Records,
    ::testing::Values(
        Case{RECORD(RegisterDtoV2), kRegister, kRegister}, Case{RECORD(RegisterDtoV2), kRegisterBare, kRegisterBare},
        Case{RECORD(RegisterDtoV2),
             R"({"download":false,"protocol":"https","port":53317,"fingerprint":"F","deviceType":"HEADLESS","deviceModel":"CLI","version":"2.2","alias":"A","more":[{}]})",
             kRegister},
        Case{RECORD(RegisterDtoV2), R"({"alias":"A","version":"2.2","fingerprint":"F","port":53317,"protocol":"https"})",
             kRegisterBare},
        Case{RECORD(RegisterDtoV2), R"({"alias":"A","version":"2.2","fingerprint":"F","port":53317})",
             "error: missing field `protocol`"},
        Case{RECORD(RegisterDtoV2), R"({"alias":"A","version":"2.2","fingerprint":"F","port":53317,"protocol":"HTTPS"})",
             "error: unknown variant `HTTPS`, expected `http` or `https`"},
        Case{RECORD(RegisterDtoV2), R"({"alias":"A","version":"2.2","fingerprint":"F","port":53317,"protocol":"Https"})",
             "error: unknown variant `Https`, expected `http` or `https`"},
        Case{RECORD(RegisterDtoV2), R"({"alias":"A","version":"2.2","port":1,"protocol":"http"})",
             "error: missing field `fingerprint`"},
        Case{RECORD(RegisterDtoV2), R"(["A", "2.2", null, null, "F", 53317, "https"])", kRegisterBare},
        Case{RECORD(RegisterDtoV2), R"(["A", "2.2", "CLI", "headless", "F", 53317])",
             "error: invalid length 6, expected struct RegisterDtoV2 with 8 elements"},
        Case{RECORD(RegisterDtoV2), "[]", "error: invalid length 0, expected struct RegisterDtoV2 with 8 elements"},
        Case{RECORD(RegisterResponseDtoV2), R"({"alias":"A","version":"2.0"})",
             R"({"alias":"A","version":"2.0","fingerprint":"","download":false})"},
        Case{RECORD(RegisterResponseDtoV2), R"(["A", "2.0", null])",
             R"({"alias":"A","version":"2.0","fingerprint":"","download":false})"},
        Case{RECORD(RegisterResponseDtoV2), R"(["A", "2.0", "M", "mobile", "F", true])",
             R"({"alias":"A","version":"2.0","deviceModel":"M","deviceType":"mobile","fingerprint":"F","download":true})"},
        Case{RECORD(RegisterResponseDtoV2), R"(["A", "2.0"])",
             "error: invalid length 2, expected struct RegisterResponseDtoV2 with 6 elements"},
        Case{RECORD(RegisterResponseDtoV2),
             R"({"alias":"A","version":"2.0","deviceType":"Robot","fingerprint":"F","port":1,"protocol":"x"})",
             R"({"alias":"A","version":"2.0","deviceType":"desktop","fingerprint":"F","download":false})"},
        Case{RECORD(RegisterResponseDtoV2), R"({"alias":"A","version":"2.0","fingerprint":null})",
             "error: invalid type: null, expected a string"},
        Case{RECORD(RegisterResponseDtoV2), R"({"version":"2.0"})", "error: missing field `alias`"},
        Case{RECORD(InfoResponseDtoV2),
             R"({"download":true,"fingerprint":"F","deviceType":"web","deviceModel":"M","version":"2.2","alias":"A"})",
             R"({"alias":"A","version":"2.2","deviceModel":"M","deviceType":"web","fingerprint":"F","download":true})"}));

// Nested records may use the array form too, even inside an object. Repeats are treated
// differently by level: a record field given twice is an error, while a repeated key in the files
// map keeps the last value, so "a":"t1" then "a":"t2" yields t2. Errors inside a nested record
// surface with their own text and no path, as with the missing port inside info.
INSTANTIATE_TEST_SUITE_P(
    Transfer, V2Records,
    ::testing::Values(
        Case{RECORD(PrepareUploadRequestDtoV2), R"({"info":{"alias":"A","version":"2.2","fingerprint":"F","port":53317,"protocol":"https"},"files":{"f1":{"id":"f1","fileName":"a.txt","size":3,"fileType":"text/plain"}}})",
             std::string(R"({"info":)") + kRegisterBare + R"(,"files":{"f1":)" + kFile + "}}"},
        Case{RECORD(PrepareUploadRequestDtoV2), R"({"files":{},"info":["A","2.2",null,null,"F",53317,"https"]})",
             std::string(R"({"info":)") + kRegisterBare + R"(,"files":{}})"},
        Case{RECORD(PrepareUploadRequestDtoV2), R"([["A","2.2",null,null,"F",53317,"https"],{}])",
             std::string(R"({"info":)") + kRegisterBare + R"(,"files":{}})"},
        Case{RECORD(PrepareUploadRequestDtoV2), R"({"info":{"alias":"A","version":"2.2","fingerprint":"F","port":1,"protocol":"https"}})",
             "error: missing field `files`"},
        Case{RECORD(PrepareUploadRequestDtoV2), R"({"info":{"alias":"A","version":"2.2","fingerprint":"F","port":1,"protocol":"https"},"files":[]})",
             "error: invalid type: sequence, expected a map"},
        Case{RECORD(PrepareUploadRequestDtoV2), R"({"info":{"alias":"A","version":"2.2","fingerprint":"F","protocol":"https"},"files":{}})",
             "error: missing field `port`"},
        Case{RECORD(PrepareUploadRequestDtoV2), R"({"info":{"alias":"A","version":"2.2","fingerprint":"F","port":1,"protocol":"https"},"files":{"f1":{"id":"f1","fileName":"a","size":-3,"fileType":"t"}}})",
             "error: invalid value: integer `-3`, expected u64"},
        Case{RECORD(PrepareUploadRequestDtoV2), R"({"info":{"alias":"A","version":"2.2","fingerprint":"F","port":1,"protocol":"https"},"info":{},"files":{}})",
             "error: duplicate field `info`"},
        Case{RECORD(PrepareUploadRequestDtoV2), R"([{}])",
             "error: invalid length 1, expected struct PrepareUploadRequestDtoV2 with 2 elements"},
        Case{RECORD(PrepareUploadResponseDtoV2), R"({"sessionId":"s","files":{"a":"t1","a":"t2"}})",
             R"({"sessionId":"s","files":{"a":"t2"}})"},
        Case{RECORD(PrepareUploadResponseDtoV2), R"(["s",{}])", R"({"sessionId":"s","files":{}})"},
        Case{RECORD(PrepareUploadResponseDtoV2), R"({"sessionId":"s","files":{"a":5}})",
             "error: invalid type: integer `5`, expected a string"},
        Case{RECORD(PrepareUploadResponseDtoV2), R"({"files":{}})", "error: missing field `sessionId`"},
        Case{RECORD(PrepareUploadResponseDtoV2), R"(["s"])",
             "error: invalid length 1, expected struct PrepareUploadResponseDtoV2 with 2 elements"},
        Case{RECORD(PrepareDownloadResponseDtoV2),
             R"({"files":{"f1":{"id":"f1","fileName":"a.txt","size":3,"fileType":"text/plain"}},"sessionId":"192.168.1.2","info":{"alias":"A","version":"2.2","fingerprint":"F","download":true}})",
             std::string(R"({"info":{"alias":"A","version":"2.2","fingerprint":"F","download":true},"sessionId":"192.168.1.2","files":{"f1":)") + kFile + "}}"}));

TEST(V2Records, WrittenFromValuesInWireOrder) {
  // C++ wants designated initializers in declaration order, so reordering the members of the
  // struct stops this from compiling.
  RegisterDtoV2 own{.alias = "Desk", .version = "2.2", .device_model = "CLI", .device_type = DeviceType::Headless,
                    .fingerprint = "AB12", .port = 53317, .protocol = ProtocolType::Https, .download = false};
  EXPECT_EQ(json::write_record(own),
            R"({"alias":"Desk","version":"2.2","deviceModel":"CLI","deviceType":"headless","fingerprint":"AB12","port":53317,"protocol":"https","download":false})");
  // The device fields and download are left unset: the first two produce no key, while download
  // still comes out as false.
  InfoResponseDtoV2 info{.alias = "Desk", .version = "2.2", .fingerprint = "AB12"};
  EXPECT_EQ(json::write_record(info), R"({"alias":"Desk","version":"2.2","fingerprint":"AB12","download":false})");
}

TEST(V2Records, ManyFilesSurviveARoundTrip) {
  // protocol is not named, so the offer carries that member's default through the round trip.
  PrepareUploadRequestDtoV2 offer{.info = {.alias = "A", .version = "2.2", .fingerprint = "F", .port = 1}};
  for (int i = 0; i < 300; ++i) {
    std::string id = "id-" + std::to_string(i);
    // Odd files get a metadata object with nothing set and even files get none, so both states
    // pass through the writer and the reader. File 0 also covers a size of zero.
    offer.files[id] = FileDto{.id = id, .file_name = "n" + std::to_string(i), .size = std::uint64_t(i), .file_type = "t",
                              .metadata = i % 2 ? std::optional<model::FileMetadata>(model::FileMetadata{}) : std::nullopt};
  }
  auto back = json::parse_record<PrepareUploadRequestDtoV2>(json::write_record(offer));
  // This must be an ASSERT, because the next line reads *back, which holds a value only if parsing
  // succeeded. On failure the parser's error text is printed.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, offer);
}

// The server reads an offer from a tree it takes apart as it goes; that
// reader must read what the one that only looks at the tree reads.
TEST(V2Records, OfferReadFromATreeTakenApartAsFromTheTree) {
  // Key and value without outer braces, so that each input below can place it in an object of its
  // own.
  const std::string info = R"("info":{"alias":"A","version":"2.2","fingerprint":"F","port":1,"protocol":"https"})";
  // This file has metadata with a modified time, which makes the readers go one level deeper than
  // kFile does.
  const std::string more =
      R"("f2":{"id":"f2","fileName":"b","size":1,"fileType":"t","metadata":{"modified":"2024-01-01T00:00:00Z"}})";
  // In order: an offer that repeats the id f1, the array form, a second file without a name after
  // a complete first one, files given as a number, and an offer without info. The later ones show
  // whether both readers stop with the same message.
  const std::string inputs[] = {
      "{" + info + R"(,"files":{"f1":)" + kFile + "," + more + R"(,"f1":{"id":"f1","fileName":"c","size":2,"fileType":"t"}}})",
      R"([["A","2.2",null,null,"F",53317,"https"],{"f1":)" + std::string(kFile) + "}]",
      "{" + info + R"(,"files":{"f1":)" + kFile + R"(,"f2":{"id":"f2","size":1}}})",
      "{" + info + R"(,"files":5})",
      R"({"files":{"f1":)" + std::string(kFile) + "}}",
  };
  for (const std::string& text : inputs) {
    auto tree = json::parse(text);
    ASSERT_TRUE(tree) << text;
    // This read has to come first: it only looks at the tree, while the next one is handed the
    // tree to take apart.
    auto looked = json::read_record<PrepareUploadRequestDtoV2>(*tree);
    // The empty type_identity argument carries no data; it only tells from_json which record to
    // build. The tree must not be read after the move.
    auto taken = from_json(std::move(*tree), std::type_identity<PrepareUploadRequestDtoV2>{});
    // Agreement on success is asserted first, so the branches below can open both results after
    // testing only one of them.
    ASSERT_EQ(taken.has_value(), looked.has_value()) << text;
    if (looked) {
      EXPECT_EQ(*taken, *looked) << text;
    } else {
      // Failing is not enough: both readers must give the same message for the same input.
      EXPECT_EQ(taken.error().text(), looked.error().text()) << text;
    }
  }
  // The comparison above would also pass if both readers were wrong in the same way, so the first
  // input is checked against fixed values as well. It is parsed afresh because the earlier tree
  // was moved from, and the loop has already asserted that this text parses.
  auto tree = json::parse(inputs[0]);
  auto taken = from_json(std::move(*tree), std::type_identity<PrepareUploadRequestDtoV2>{});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->files.at("f1").file_name, "c");  // a repeated id keeps its later file
  EXPECT_EQ(taken->files.at("f2").metadata->modified, "2024-01-01T00:00:00Z");
}

}  // namespace
}  // namespace quillvane::http
