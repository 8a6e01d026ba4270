/*
 * Turns an SDP text into zlib-compressed, URL-safe Base64 and back. Both directions work through a
 * 16384-byte buffer and a scoped zlib stream, which is freed on early returns and exceptions too.
 * Encoding reports zlib failures by throwing; decoding gives malformed input back as a failed
 * result and throws when memory runs out or zlib cannot be set up. The decoded text is limited to
 * kMaxSdpSize bytes and has to be valid UTF-8.
 */
#include <quillvane/webrtc/sdp.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include <quillvane/crypto/base64.hpp>
#include <quillvane/util/utf8.hpp>

namespace quillvane::webrtc {

namespace {

// zlib's own message for a failed call, or a text for its result code.
std::string zlib_text(int code, const z_stream& stream) {
  // zlib leaves msg null for many failures, hence the texts by code below.
  if (stream.msg != nullptr) return stream.msg;
  switch (code) {
    case Z_DATA_ERROR: return "invalid or incomplete deflate data";
    case Z_NEED_DICT: return "the stream needs a preset dictionary";
    case Z_STREAM_ERROR: return "inconsistent stream state";
    case Z_VERSION_ERROR: return "incompatible zlib version";
    case Z_BUF_ERROR: return "no progress possible";
    default: return fmt::format("zlib error {}", code);
  }
}

// Owns a zlib compression stream. Copying is deleted because zlib's internal state belongs to one
// z_stream: two copies would both end it. If the constructor throws, the destructor does not run,
// and a failed deflateInit leaves nothing to free.
struct Deflater {
  z_stream stream{};
  Deflater() {
    const int rc = deflateInit(&stream, kSdpZlibLevel);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    // Any other failure is a fault of this build (level, library version).
    if (rc != Z_OK) throw std::logic_error(fmt::format("Failed to compress SDP: {}", zlib_text(rc, stream)));
  }
  ~Deflater() { deflateEnd(&stream); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

// The decompressing counterpart, with the same ownership rules.
struct Inflater {
  z_stream stream{};
  Inflater() {
    const int rc = inflateInit(&stream);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) throw std::logic_error(fmt::format("Failed to decompress SDP: {}", zlib_text(rc, stream)));
  }
  ~Inflater() { inflateEnd(&stream); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

bool is_utf8(std::string_view text) { return util::is_valid_utf8(text); }

std::unexpected<Error> decompress_error(std::string_view reason) {
  return fail(fmt::format("Failed to decompress SDP: {}", reason));
}

}  // namespace

std::string encode_sdp(std::string_view sdp) {
  Deflater deflater;
  z_stream& zs = deflater.stream;
  std::vector<std::uint8_t> compressed;
  compressed.reserve(deflateBound(&zs, static_cast<uLong>(std::min<std::size_t>(sdp.size(), ULONG_MAX))));
  std::array<std::uint8_t, 16384> out;
  std::size_t offset = 0;
  for (;;) {
    // avail_in is a uInt, so longer input goes in slices: with 32 bits, 5000000000 bytes become
    // 4294967295 and then 705032705. An empty text gives one empty slice that is also the last,
    // and still yields a complete stream.
    const std::size_t slice = std::min<std::size_t>(sdp.size() - offset, UINT_MAX);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sdp.data() + offset));
    zs.avail_in = static_cast<uInt>(slice);
    offset += slice;
    const bool last = offset == sdp.size();
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // A full output buffer may mean that more is pending. For 20000 bytes of output, the first
    // call fills 16384, the second gives 3616 and leaves room, which ends the loop.
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        throw std::logic_error(fmt::format("{} SDP: {}", last ? "Failed to finish compression of" : "Failed to compress",
                                           zlib_text(rc, zs)));
      }
      compressed.insert(compressed.end(), out.data(), out.data() + (out.size() - zs.avail_out));
    } while (zs.avail_out == 0);
    if (last) {
      if (rc != Z_STREAM_END)
        throw std::logic_error(fmt::format("Failed to finish compression of SDP: {}", zlib_text(rc, zs)));
      break;
    }
  }
  return crypto::encode_base64_url(compressed);
}

Result<std::string> decode_sdp(std::string_view encoded) {
  auto bytes = crypto::decode_base64_url(encoded);
  if (!bytes) return fail(fmt::format("Base64 decode of SDP failed: {}", bytes.error().text()));

  Inflater inflater;
  z_stream& zs = inflater.stream;
  std::string sdp;
  std::array<std::uint8_t, 16384> out;
  std::size_t offset = 0;
  // Bytes after the end of the stream are not looked at.
  for (int rc = Z_OK; rc != Z_STREAM_END;) {
    // Refilled just when used up: inflate can stop on a full output buffer with input left over.
    if (zs.avail_in == 0) {
      // Reached for empty input and for a stream cut off before its end.
      if (offset == bytes->size()) return decompress_error("unexpected end of the zlib stream");
      const std::size_t slice = std::min(kSdpReadBuffer, bytes->size() - offset);
      zs.next_in = bytes->data() + offset;
      zs.avail_in = static_cast<uInt>(slice);
      offset += slice;
    }
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    // Z_BUF_ERROR means no progress was possible this time; the next pass brings fresh output
    // space and, if needed, more input.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return decompress_error(zlib_text(rc, zs));
    const std::size_t produced = out.size() - zs.avail_out;
    // Checked before appending, so sdp never exceeds the limit and the subtraction cannot wrap.
    // With a limit of 100 and 90 bytes held, 10 more fit and 11 are refused. This stops a small
    // input from expanding without bound.
    if (produced > kMaxSdpSize - sdp.size())
      return decompress_error(fmt::format("the description is longer than {} bytes", kMaxSdpSize));
    sdp.append(reinterpret_cast<const char*>(out.data()), produced);
  }
  if (!is_utf8(sdp)) return decompress_error("stream did not contain valid UTF-8");
  return sdp;
}

}  // namespace quillvane::webrtc
