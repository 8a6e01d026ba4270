// The compact SDP form: round trips, a stream made by another encoder, the
// two error texts, and the bound on what a small text may inflate to.
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <quillvane/crypto/base64.hpp>
#include <quillvane/webrtc/sdp.hpp>

namespace quillvane::webrtc {
namespace {

// Binary mode keeps the CRLF line ends of the SDP as they are. A missing file is reported by
// EXPECT, since ASSERT cannot stand in a function that returns a value, and the text is then
// empty.
std::string read_data(const std::string& name) {
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/data/webrtc/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Letters in no pattern: compresses to more than one 32 KiB read of input.
std::string scrambled_text(std::size_t size) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> letter(0, 61);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += alphabet[static_cast<std::size_t>(letter(random))];
  return text;
}

TEST(SdpCodec, RoundTripsTextsByteForByte) {
  const std::string texts[] = {
      "",
      "v=0\r\n",
      read_data("offer.sdp"),
      read_data("answer.sdp"),
      "v=0\r\ns=Café ☕ 𝄞\r\na=x:\t\"quoted\"\\\r\n",
      scrambled_text(100000),
  };
  for (const auto& text : texts) {
    const std::string encoded = encode_sdp(text);
    EXPECT_EQ(encoded.find_first_of("=+/"), std::string::npos) << encoded;
    // Four base64 symbols are three bytes, enough for the two-byte zlib header. 78 DA marks the
    // best compression level and is why a compact text starts with "eN".
    auto header = crypto::decode_base64_url(encoded.substr(0, 4));
    ASSERT_TRUE(header);
    EXPECT_EQ((*header)[0], 0x78);
    EXPECT_EQ((*header)[1], 0xDA);
    auto back = decode_sdp(encoded);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, text);
  }
  // A choice of 62 letters carries just under 6 bits, so the 100000 letters shrink to about 75000
  // bytes, which base64 turns back into about 100000 symbols.
  EXPECT_GT(encode_sdp(texts[5]).size(), 2 * kSdpReadBuffer);  // the decoder read it in several steps
}

TEST(SdpCodec, ReadsAStreamOfAnotherEncoder) {
  const std::string compact = read_data("offer.sdp.compact");
  // The header bits of 78 9C, cut in sixes, start with 30 and 9, which are the symbols e and J.
  ASSERT_EQ(compact.rfind("eJ", 0), 0u);  // 78 9C: not the level this encoder writes
  auto sdp = decode_sdp(compact);
  ASSERT_TRUE(sdp) << sdp.error().text();
  EXPECT_EQ(*sdp, read_data("offer.sdp"));
}

TEST(SdpCodec, RefusesWhatIsNotACompactSdp) {
  const std::string good = encode_sdp(read_data("offer.sdp"));
  auto bytes = crypto::decode_base64_url(good);
  ASSERT_TRUE(bytes);
  bytes->back() ^= 1;  // Adler-32 trailer
  const std::string bad_check = crypto::encode_base64_url(*bytes);
  // Takes off the four trailer bytes and one byte of the compressed data before them.
  bytes->resize(bytes->size() - 5);
  const std::string truncated = crypto::encode_base64_url(*bytes);

  struct Case {
    std::string input;
    std::string error;
  };
  // Base64 faults come first and name an offset. "eNp" holds 18 bits for two bytes, so the last
  // two must be zero: p is 41, binary 101001, and is refused, while o is 40, binary 101000, and
  // would pass.
  const Case cases[] = {
      {good + "=", "Base64 decode of SDP failed: Invalid base64 padding at offset " + std::to_string(good.size())},
      {"eNo+" + good.substr(4), "Base64 decode of SDP failed: Invalid base64 symbol '+' at offset 3"},
      {"eNo/" + good.substr(4), "Base64 decode of SDP failed: Invalid base64 symbol '/' at offset 3"},
      {"eNp", "Base64 decode of SDP failed: Invalid last base64 symbol 'p' at offset 2"},
      {"YWJj", "Failed to decompress SDP: incorrect header check"},  // "abc"
      {"", "Failed to decompress SDP: unexpected end of the zlib stream"},
      {truncated, "Failed to decompress SDP: unexpected end of the zlib stream"},
      {bad_check, "Failed to decompress SDP: incorrect data check"},
      {encode_sdp("v=0\r\ns=\xC3\x28\r\n"), "Failed to decompress SDP: stream did not contain valid UTF-8"},
      {encode_sdp("\xED\xA0\x80"), "Failed to decompress SDP: stream did not contain valid UTF-8"},  // a surrogate
  };
  for (const auto& c : cases) {
    auto sdp = decode_sdp(c.input);
    ASSERT_FALSE(sdp) << c.input;
    EXPECT_EQ(sdp.error().text(), c.error) << c.input;
  }
}

// A zlib bomb: a short text that would inflate far past any description.
TEST(SdpCodec, RefusesAStreamThatInflatesPastTheBound) {
  const std::string at_bound(kMaxSdpSize, 'a');
  auto fits = decode_sdp(encode_sdp(at_bound));
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->size(), kMaxSdpSize);

  // 16 MiB of one letter deflate at about 1000 to 1, to some 16 KiB, or about 22 KiB in base64.
  // The text one byte over the bound, further down, shows that the limit is exact.
  const std::string bomb = encode_sdp(std::string(16 * kMaxSdpSize, 'a'));
  EXPECT_LT(bomb.size(), 32 * 1024u);
  auto sdp = decode_sdp(bomb);
  ASSERT_FALSE(sdp);
  EXPECT_EQ(sdp.error().text(), "Failed to decompress SDP: the description is longer than 1048576 bytes");
  auto one_more = decode_sdp(encode_sdp(at_bound + "a"));
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error().text(), sdp.error().text());
}

}  // namespace
}  // namespace quillvane::webrtc
