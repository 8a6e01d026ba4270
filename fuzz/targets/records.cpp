// Every record reader a peer reaches (discovery, v2, v3, file descriptions
// and times, the WebRTC data-channel messages): the first byte picks the
// record, the rest is its JSON text. A record read is written and read again
// to the same text.
#include <concepts>
#include <string>

#include <quillvane/http/dto.hpp>
#include <quillvane/http/dto_v2.hpp>
#include <quillvane/json/json.hpp>
#include <quillvane/model/discovery.hpp>
#include <quillvane/model/transfer.hpp>
#include <quillvane/webrtc/messages.hpp>

#include "check.hpp"

namespace {

namespace json = quillvane::json;

// Only the first parse may refuse its input; once a record has been read, writing it and reading
// that text must succeed. Records that can be compared are compared with ==, the others by writing
// the second record and comparing the two texts.
template <class Record>
void round_trip(std::string_view text) {
  auto record = json::parse_record<Record>(text);
  if (!record) return;
  const std::string once = json::write_record(*record);
  auto again = json::parse_record<Record>(once);
  fuzz::require(again.has_value(), "a written record reads again");
  // Maps are written in their own order, so records are compared, not texts.
  if constexpr (std::equality_comparable<Record>)
    fuzz::require(*again == *record, "a record reads back to the same record");
  else
    fuzz::require(json::write_record(*again) == once, "a record reads back to the same text");
}

// The message read is wrapped as an announcement with its flag set to true before it is written,
// so the text may differ from the datagram; only that it reads again is required, not that the two
// messages are equal.
void multicast(std::string_view datagram) {
  auto message = quillvane::model::deserialize_multicast_message(datagram);
  if (!message) return;
  const std::string once = quillvane::model::serialize_announcement({*message, true});
  auto again = quillvane::model::deserialize_multicast_message(once);
  fuzz::require(again.has_value(), "an announcement reads again");
}

// Text that is no time ends the check, and so does a time that was read but cannot be formatted.
// Where a text was written, it must give the very same time.
void file_time(std::string_view text) {
  auto time = quillvane::model::parse_file_time(text);
  if (!time) return;
  auto written = quillvane::model::format_file_time(*time);
  if (!written) return;
  auto again = quillvane::model::parse_file_time(*written);
  fuzz::require(again.has_value(), "a written file time reads again");
  fuzz::require(*again == *time, "a file time reads back to the same time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no byte to pick a record with, and size - 1 below would wrap round to a
  // huge length.
  if (size == 0) return 0;
  const auto text = fuzz::text_of(data + 1, size - 1);
  namespace http = quillvane::http;
  namespace webrtc = quillvane::webrtc;
  // The remainder maps every byte value to a case: 26 gives 2, a RegisterResponseDtoV2, and 47
  // gives 23, which lands in default. Another record needs its own case and a larger divisor;
  // changing the divisor or the order gives saved inputs another record.
  switch (data[0] % 24) {
    case 0: multicast(text); break;
    case 1: round_trip<http::RegisterDtoV2>(text); break;
    case 2: round_trip<http::RegisterResponseDtoV2>(text); break;
    case 3: round_trip<http::InfoResponseDtoV2>(text); break;
    case 4: round_trip<http::PrepareUploadRequestDtoV2>(text); break;
    case 5: round_trip<http::PrepareUploadResponseDtoV2>(text); break;
    case 6: round_trip<http::PrepareDownloadResponseDtoV2>(text); break;
    case 7: round_trip<http::RegisterDto>(text); break;
    case 8: round_trip<http::RegisterResponseDto>(text); break;
    case 9: round_trip<http::NonceRequest>(text); break;
    case 10: round_trip<http::NonceResponse>(text); break;
    case 11: round_trip<http::ErrorResponse>(text); break;
    case 12: round_trip<quillvane::model::FileDto>(text); break;
    case 13: round_trip<quillvane::model::FileMetadata>(text); break;
    case 14: file_time(text); break;
    case 15: round_trip<webrtc::RTCNonceMessage>(text); break;
    case 16: round_trip<webrtc::RTCTokenRequest>(text); break;
    case 17: round_trip<webrtc::RTCTokenResponse>(text); break;
    case 18: round_trip<webrtc::RTCPinMessage>(text); break;
    case 19: round_trip<webrtc::RTCPinReceivingResponse>(text); break;
    case 20: round_trip<webrtc::RTCPinSendingResponse>(text); break;
    case 21: round_trip<webrtc::RTCFileListResponse>(text); break;
    case 22: round_trip<webrtc::RTCPairResponse>(text); break;
    default: round_trip<webrtc::RTCSendFileResponse>(text); break;
  }
  return 0;
}
