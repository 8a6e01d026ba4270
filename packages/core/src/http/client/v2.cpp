/*
 * Sends the four requests of the V2 API: register, prepare-upload, upload and cancel. Each builds
 * its URL, sends through the client and turns a failed send into the returned error. Register and
 * prepare-upload write their JSON body first, so a record that cannot be written never reaches the
 * network, and they decode a record from the answer. Over HTTPS, all but cancel also check the
 * certificate that came with the answer.
 */
#include <quillvane/http/client/v2.hpp>

#include "http/client/address.hpp"
#include <quillvane/json/json.hpp>

namespace quillvane::http::client {

namespace asio = boost::asio;

namespace {

template <class T>
ClientResult<std::string> json_body(const T& record) {
  // A throw while writing becomes an error value, so callers have one way of failing to handle.
  try {
    return json::write_record(record);
  } catch (const std::exception& e) {
    return std::unexpected(ClientError::json(Error(e.what())));
  }
}

// The answer's body as record T; an unreadable body is a transport error.
template <class T>
ClientResult<T> decode_body(const HttpResponse& response) {
  // The head may have arrived although reading the body failed; that error is passed on as it is.
  if (!response.body) return std::unexpected(response.body.error());
  auto record = json::parse_record<T>(*response.body);
  if (!record)
    return std::unexpected(ClientError::transport(TransportKind::Decode,
                                                  Error("error decoding response body", std::move(record.error()))));
  return std::move(*record);
}

HttpRequest json_request(std::string url, std::string body) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

}  // namespace

// Writes the offer as one object with "info" and "files", the files keyed by id in the map's own
// order, which is unspecified. It may throw; offer_text catches that for the senders.
std::string prepare_upload_text(const RegisterDtoV2& info, const std::unordered_map<std::string, model::FileDto>& files) {
  // The head leaves two braces open, which the final "}}" closes; the 2 added to its size below is
  // for them.
  const std::string head = "{\"info\":" + json::dump(to_json(info)) + ",\"files\":{";
  auto entry = [](const std::string& id, const model::FileDto& file) {
    return json::dump(nlohmann::ordered_json(id)) + ':' + json::dump(model::to_json(file));
  };
  // Written into room reserved for it: a text grown by doubling held up to
  // twice a large offer's size, and its copy beside. Each file takes its
  // texts' lengths and at most about kPerFile more (names, the size, the
  // times); should escapes make it longer, the text grows as usual.
  constexpr std::size_t kPerFile = 232;
  std::size_t size = head.size() + 2;
  for (const auto& [id, file] : files) {
    // A file with an id of 36 characters, a name of 10, a type of 10 and no hash or preview
    // reserves 232 + 72 + 10 + 10 = 324 bytes.
    size += kPerFile + 2 * id.size() + file.file_name.size() + file.file_type.size() +
            file.sha256.value_or(std::string()).size() + file.preview.value_or(std::string()).size();
  }
  std::string text;
  text.reserve(size);
  text += head;
  bool first = true;
  for (const auto& [id, file] : files) {
    // The comma goes before each entry but the first, so no files give "files":{} and two files
    // give one comma.
    if (!first) text += ',';
    first = false;
    text += entry(id, file);
  }
  text += "}}";
  return text;
}

std::string prepare_upload_text(const PrepareUploadRequestDtoV2& request) {
  return prepare_upload_text(request.info, request.files);
}

asio::awaitable<ClientResult<RegisterOutcome>> send_register(HttpClient client, model::ProtocolType protocol,
                                                             std::string host, std::uint16_t port, RegisterDtoV2 body,
                                                             std::optional<std::string> expected_fingerprint) {
  std::string url = build_api_url(protocol.as_str(), host, port, ApiVersion::V2, "/register");
  auto text = json_body(body);
  if (!text) co_return std::unexpected(std::move(text.error()));
  HttpRequest request = json_request(std::move(url), std::move(*text));
  // The fingerprint travels with the request because no public key is known yet at this point; the
  // size limit keeps a peer from making the client hold an answer of any length.
  SendOptions options{.expected_fingerprint = std::move(expected_fingerprint), .max_answer_bytes = kMaxRegisterAnswer};
  auto response = co_await client.send(std::move(request), std::nullopt, std::move(options));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The status comes before the certificate details here, so an error answer is reported as such
  // even over HTTPS.
  if (response->status != 200) co_return std::unexpected(error_from_response(*response));
  RegisterOutcome outcome;
  // Over plain HTTP there is no certificate, and the key and fingerprint of the outcome keep their
  // defaults.
  if (protocol == model::ProtocolType::Https) {
    // No key is expected, so this call serves to obtain the peer's key for the outcome.
    auto key = check_server_certificate(*response, std::nullopt);
    if (!key) co_return std::unexpected(ClientError::other(std::move(key.error())));
    auto fingerprint = server_fingerprint(*response);
    if (!fingerprint) co_return std::unexpected(ClientError::other(std::move(fingerprint.error())));
    outcome.public_key = std::move(*key);
    outcome.fingerprint = std::move(*fingerprint);
  }
  auto record = decode_body<RegisterResponseDtoV2>(*response);
  if (!record) co_return std::unexpected(std::move(record.error()));
  outcome.response = std::move(*record);
  co_return outcome;
}

namespace {

// The offer's text, or why it could not be written.
ClientResult<std::string> offer_text(const RegisterDtoV2& info,
                                     const std::unordered_map<std::string, model::FileDto>& files) {
  try {
    return prepare_upload_text(info, files);
  } catch (const std::exception& e) {
    return std::unexpected(ClientError::json(Error(e.what())));
  }
}

// POST /prepare-upload with the offer already written as text.
asio::awaitable<ClientResult<PrepareUploadOutcome>> send_prepare_upload_text(
    HttpClient client, model::ProtocolType protocol, std::string host, std::uint16_t port,
    std::optional<std::string> expected_public_key, std::string text, std::optional<std::string> pin,
    async::CancelToken cancel) {
  // Without a pin the query stays empty.
  QueryPairs query;
  if (pin) query.emplace_back("pin", *pin);
  std::string url = build_api_url(protocol.as_str(), host, port, ApiVersion::V2, "/prepare-upload", query);
  auto response = co_await client.send(json_request(std::move(url), std::move(text)), cancel);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Checked before the status, so that an answer from a peer with another key is reported as that
  // mismatch and not as the error the peer chose to send.
  if (protocol == model::ProtocolType::Https) {
    auto key = check_server_certificate(*response, expected_public_key);
    if (!key) co_return std::unexpected(ClientError::other(std::move(key.error())));
  }
  if (response->status >= 400) co_return std::unexpected(error_from_response(*response));
  // Must come before the decoding: a 204 has no body, and an empty text would fail as JSON. The
  // outcome then holds no record, only the status.
  if (response->status == 204) co_return PrepareUploadOutcome{std::nullopt, 204};
  auto record = decode_body<PrepareUploadResponseDtoV2>(*response);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return PrepareUploadOutcome{std::move(*record), response->status};
}

}  // namespace

asio::awaitable<ClientResult<PrepareUploadOutcome>> send_prepare_upload(
    HttpClient client, model::ProtocolType protocol, std::string host, std::uint16_t port,
    std::optional<std::string> expected_public_key, PrepareUploadRequestDtoV2 request, std::optional<std::string> pin,
    async::CancelToken cancel) {
  // Checked before the offer is written, so that a cancelled call does not spend time and memory
  // on a large text. Later cancelling is left to the client, which gets the token.
  if (cancel.is_cancelled()) co_return std::unexpected(ClientError::cancelled());
  auto text = offer_text(request.info, request.files);
  request = {};  // the offer is in the text now; a large one need not be held twice
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return co_await send_prepare_upload_text(std::move(client), protocol, std::move(host), port,
                                              std::move(expected_public_key), std::move(*text), std::move(pin),
                                              std::move(cancel));
}

// Takes the offer by reference to avoid copying a large one. An asio awaitable starts only when
// awaited, so info and files must stay alive until then and until the text is written; the sending
// itself no longer needs them.
asio::awaitable<ClientResult<PrepareUploadOutcome>> send_prepare_upload(
    HttpClient client, model::ProtocolType protocol, std::string host, std::uint16_t port,
    std::optional<std::string> expected_public_key, const RegisterDtoV2& info,
    const std::unordered_map<std::string, model::FileDto>& files, std::optional<std::string> pin,
    async::CancelToken cancel) {
  if (cancel.is_cancelled()) co_return std::unexpected(ClientError::cancelled());
  auto text = offer_text(info, files);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return co_await send_prepare_upload_text(std::move(client), protocol, std::move(host), port,
                                              std::move(expected_public_key), std::move(*text), std::move(pin),
                                              std::move(cancel));
}

// Sends one file's content as a stream, identified by the session, file and token in the query.
// Success is exactly status 200 and carries no value; any other status becomes an error made from
// the answer.
asio::awaitable<ClientResult<void>> send_upload(HttpClient client, model::ProtocolType protocol, std::string host,
                                                std::uint16_t port, std::optional<std::string> expected_public_key,
                                                std::string session_id, std::string file_id, std::string token,
                                                BodyStream body, async::CancelToken cancel, UploadLimits limits) {
  std::string url = build_api_url(protocol.as_str(), host, port, ApiVersion::V2, "/upload",
                                  {{"sessionId", session_id}, {"fileId", file_id}, {"token", token}});
  HttpRequest request;
  request.url = std::move(url);
  request.body = std::move(body);
  // Both time limits are passed to the client as given; nothing here measures time.
  SendOptions options;
  options.stall_timeout = limits.stall;
  options.answer_timeout = limits.answer;
  auto response = co_await client.send(std::move(request), cancel, std::move(options));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // As in prepare-upload, the peer's key is settled before its status is believed.
  if (protocol == model::ProtocolType::Https) {
    auto key = check_server_certificate(*response, expected_public_key);
    if (!key) co_return std::unexpected(ClientError::other(std::move(key.error())));
  }
  if (response->status != 200) co_return std::unexpected(error_from_response(*response));
  co_return ClientResult<void>{};
}

// Succeeds as soon as an answer arrives: its status is not looked at, so a 404 for a session the
// peer no longer knows counts like a 200. Only a failed send is an error.
asio::awaitable<ClientResult<void>> send_cancel(HttpClient client, model::ProtocolType protocol, std::string host,
                                                std::uint16_t port, std::string session_id) {
  HttpRequest request;
  request.url = build_api_url(protocol.as_str(), host, port, ApiVersion::V2, "/cancel", {{"sessionId", session_id}});
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return ClientResult<void>{};
}

}  // namespace quillvane::http::client
