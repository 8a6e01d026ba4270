#pragma once
// The v2 calls of the sending side: register with a peer, ask it to accept
// files, upload each accepted file, cancel a session. Each call is one POST
// to "{scheme}://{host}:{port}/api/quillvane/v2{path}"; nothing is logged
// and nothing is retried.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/cancel.hpp>
#include <quillvane/http/client/client.hpp>
#include <quillvane/http/dto_v2.hpp>
#include <quillvane/model/discovery.hpp>

namespace quillvane::http::client {

struct RegisterOutcome {
  RegisterResponseDtoV2 response;
  // Over https: the verified peer certificate's "PUBLIC KEY" PEM and its
  // fingerprint; over http both are absent.
  std::optional<std::string> public_key;
  std::optional<std::string> fingerprint;
};

struct PrepareUploadOutcome {
  std::optional<PrepareUploadResponseDtoV2> response;  // absent for 204
  std::uint16_t status = 0;
};

// The longest register answer read: the record is a few hundred bytes.
inline constexpr std::uint64_t kMaxRegisterAnswer = 64 * 1024;

// POST /register. Only 200 is accepted; an answer body over
// kMaxRegisterAnswer fails as a body error. `expected_fingerprint`, over
// https, pins this request's peer in place of the client's own pin.
[[nodiscard]] boost::asio::awaitable<ClientResult<RegisterOutcome>> send_register(
    HttpClient client, model::ProtocolType protocol, std::string host, std::uint16_t port, RegisterDtoV2 body,
    std::optional<std::string> expected_fingerprint = std::nullopt);

// The body of a prepare-upload request: the record writer's text, written
// one file at a time, so that the JSON tree of a large offer is never whole
// beside its text.
[[nodiscard]] std::string prepare_upload_text(const PrepareUploadRequestDtoV2& request);
[[nodiscard]] std::string prepare_upload_text(const RegisterDtoV2& info,
                                              const std::unordered_map<std::string, model::FileDto>& files);

// POST /prepare-upload (with "pin" in the query when given). 400 and above
// fail as `StatusCode`; 204 gives no response; `Cancelled` when `cancel`
// fires first.
[[nodiscard]] boost::asio::awaitable<ClientResult<PrepareUploadOutcome>> send_prepare_upload(
    HttpClient client, model::ProtocolType protocol, std::string host, std::uint16_t port,
    std::optional<std::string> expected_public_key, PrepareUploadRequestDtoV2 request, std::optional<std::string> pin,
    async::CancelToken cancel);
// The same for an offer the caller keeps: it is read, not copied, and must
// outlive the call.
[[nodiscard]] boost::asio::awaitable<ClientResult<PrepareUploadOutcome>> send_prepare_upload(
    HttpClient client, model::ProtocolType protocol, std::string host, std::uint16_t port,
    std::optional<std::string> expected_public_key, const RegisterDtoV2& info,
    const std::unordered_map<std::string, model::FileDto>& files, std::optional<std::string> pin,
    async::CancelToken cancel);

// How long an upload waits on a silent receiver.
struct UploadLimits {
  Duration stall = std::chrono::seconds(60);   // the receiver takes no byte of the body
  Duration answer = std::chrono::seconds(60);  // no answer once the body has ended
};

// POST /upload?sessionId=..&fileId=..&token=.. with `body` streamed. Only 200
// is accepted; `Cancelled` when `cancel` fires first, the connection then
// being dropped in the middle of the body. A receiver silent past `limits`
// fails it as `Transport` of kind `Stalled` or `NoAnswer`.
[[nodiscard]] boost::asio::awaitable<ClientResult<void>> send_upload(
    HttpClient client, model::ProtocolType protocol, std::string host, std::uint16_t port,
    std::optional<std::string> expected_public_key, std::string session_id, std::string file_id, std::string token,
    BodyStream body, async::CancelToken cancel, UploadLimits limits = {});

// POST /cancel?sessionId=.. with an empty body; any answer is success.
[[nodiscard]] boost::asio::awaitable<ClientResult<void>> send_cancel(HttpClient client, model::ProtocolType protocol,
                                                                     std::string host, std::uint16_t port,
                                                                     std::string session_id);

}  // namespace quillvane::http::client
