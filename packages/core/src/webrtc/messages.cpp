#include <quillvane/webrtc/messages.hpp>

#include <array>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace quillvane::webrtc {

namespace {

constexpr std::string_view kStatus = "status";

constexpr std::string_view kNonceKeys[] = {"nonce"};
constexpr std::string_view kTokenKeys[] = {"token"};
constexpr std::string_view kPinKeys[] = {"pin"};
constexpr std::string_view kFileHeaderKeys[] = {"id", "token"};
constexpr std::string_view kFileResultKeys[] = {"id", "success", "error"};

constexpr std::array<std::string_view, 3> kTokenResponseTags = {"OK", "PIN_REQUIRED", "INVALID_SIGNATURE"};
constexpr std::array<std::string_view, 3> kPinVerdictTags = {"OK", "PIN_REQUIRED", "TOO_MANY_ATTEMPTS"};
constexpr std::array<std::string_view, 4> kFileListTags = {"OK", "PAIR", "DECLINED", "INVALID_SIGNATURE"};
constexpr std::array<std::string_view, 3> kPairTags = {"OK", "PAIR_DECLINED", "INVALID_SIGNATURE"};

// ---- plain records ----

// A record of one required text field, in object or array form.
Result<std::string> read_single_text(const json::Value& value, std::string_view name,
                                     std::span<const std::string_view> keys) {
  auto fields = json::RecordFields::open(value, fmt::format("struct {}", name), keys,
                                         {1, 1, fmt::format("struct {} with 1 element", name)});
  if (!fields) return fail(fields.error());
  return json::required_string(*fields, keys.front());
}

// ---- tagged records ----

// The index of the record's tag under "status", which may stand anywhere
// among the object's keys.
template <std::size_t N>
Result<std::size_t> read_status(const json::Value& value, std::string_view name,
                                const std::array<std::string_view, N>& tags) {
  const auto* members = value.as_object();
  if (members == nullptr) return fail(json::invalid_type(value, fmt::format("internally tagged enum {}", name)));
  const json::Value* status = nullptr;
  for (const auto& m : *members) {
    if (m.key != kStatus) continue;
    if (status != nullptr) return fail(json::duplicate_field(kStatus));
    status = &m.value;
  }
  if (status == nullptr) return fail(json::missing_field(kStatus));
  const auto* tag = status->as_string();
  if (tag == nullptr) return fail(json::invalid_type(*status, "variant identifier"));
  for (std::size_t i = 0; i < N; ++i)
    if (tags[i] == *tag) return i;
  return fail(json::unknown_variant(*tag, tags));
}

// The one field of a tagged variant, read from the same object as "status"
// (which, like any key the variant does not have, is skipped).
template <class Read>
auto read_variant_field(const json::Value& object, std::string_view key, Read read)
    -> Result<typename std::invoke_result_t<Read, const json::Value&>::value_type> {
  const std::string_view keys[] = {key};
  auto fields = json::RecordFields::open(object, "struct variant", keys);
  if (!fields) return fail(fields.error());
  json::FieldReader r(*fields);
  auto field = r.required(key, read);
  return r.finish(std::move(field));
}

// A tagged variant carrying one text field.
template <class Record, class Variant>
Result<Record> text_variant(const json::Value& object, std::string_view key) {
  auto text = read_variant_field(object, key, json::read_string);
  if (!text) return fail(text.error());
  return Record{Variant{std::move(*text)}};
}

nlohmann::ordered_json tagged(std::string_view tag) {
  auto object = nlohmann::ordered_json::object();
  object[kStatus] = tag;
  return object;
}

template <class T>
nlohmann::ordered_json tagged(std::string_view tag, std::string_view key, T field) {
  auto object = tagged(tag);
  object[key] = std::move(field);
  return object;
}

Result<std::vector<model::FileDto>> read_file_list(const json::Value& value) {
  const auto* items = value.as_array();
  if (items == nullptr) return fail(json::invalid_type(value, "a sequence"));
  std::vector<model::FileDto> files;
  files.reserve(items->size());
  for (const auto& item : *items) {
    auto file = json::read_record<model::FileDto>(item);
    if (!file) return fail(file.error());
    files.push_back(std::move(*file));
  }
  return files;
}

Result<std::unordered_map<std::string, std::string>> read_token_map(const json::Value& value) {
  return json::read_map(value, json::read_string);
}

}  // namespace

// ---- writing ----

nlohmann::ordered_json to_json(const RTCNonceMessage& record) { return {{"nonce", record.nonce}}; }
nlohmann::ordered_json to_json(const RTCTokenRequest& record) { return {{"token", record.token}}; }
nlohmann::ordered_json to_json(const RTCPinMessage& record) { return {{"pin", record.pin}}; }

nlohmann::ordered_json to_json(const RTCTokenResponse& record) {
  struct Write {
    nlohmann::ordered_json operator()(const RTCTokenResponse::Ok& v) const { return tagged("OK", "token", v.token); }
    nlohmann::ordered_json operator()(const RTCTokenResponse::PinRequired& v) const {
      return tagged("PIN_REQUIRED", "token", v.token);
    }
    nlohmann::ordered_json operator()(const RTCTokenResponse::InvalidSignature&) const {
      return tagged("INVALID_SIGNATURE");
    }
  };
  return std::visit(Write{}, record.value);
}

nlohmann::ordered_json to_json(const RTCPinReceivingResponse& record) {
  return tagged(kPinVerdictTags[record.value.index()]);
}

nlohmann::ordered_json to_json(const RTCPinSendingResponse& record) {
  if (const auto* ok = std::get_if<RTCPinSendingResponse::Ok>(&record.value)) {
    auto files = nlohmann::ordered_json::array();
    for (const auto& file : ok->files) files.push_back(model::to_json(file));
    return tagged("OK", "files", std::move(files));
  }
  return tagged(kPinVerdictTags[record.value.index()]);
}

nlohmann::ordered_json to_json(const RTCFileListResponse& record) {
  struct Write {
    nlohmann::ordered_json operator()(const RTCFileListResponse::Ok& v) const {
      auto files = nlohmann::ordered_json::object();
      for (const auto& [id, token] : v.files) json::append_member(files, id, token);
      return tagged("OK", "files", std::move(files));
    }
    nlohmann::ordered_json operator()(const RTCFileListResponse::Pair& v) const {
      return tagged("PAIR", "publicKey", v.public_key);
    }
    nlohmann::ordered_json operator()(const RTCFileListResponse::Declined&) const { return tagged("DECLINED"); }
    nlohmann::ordered_json operator()(const RTCFileListResponse::InvalidSignature&) const {
      return tagged("INVALID_SIGNATURE");
    }
  };
  return std::visit(Write{}, record.value);
}

nlohmann::ordered_json to_json(const RTCPairResponse& record) {
  if (const auto* ok = std::get_if<RTCPairResponse::Ok>(&record.value)) return tagged("OK", "publicKey", ok->public_key);
  return tagged(kPairTags[record.value.index()]);
}

nlohmann::ordered_json to_json(const RTCSendFileHeaderRequest& record) {
  auto object = nlohmann::ordered_json::object();
  object["id"] = record.id;
  object["token"] = record.token;
  return object;
}

nlohmann::ordered_json to_json(const RTCSendFileResponse& record) {
  auto object = nlohmann::ordered_json::object();
  object["id"] = record.id;
  object["success"] = record.success;
  if (record.error) object["error"] = *record.error;
  return object;
}

// ---- reading ----

Result<RTCNonceMessage> from_json(const json::Value& value, std::type_identity<RTCNonceMessage>) {
  auto nonce = read_single_text(value, "RTCNonceMessage", kNonceKeys);
  if (!nonce) return fail(nonce.error());
  return RTCNonceMessage{std::move(*nonce)};
}

Result<RTCTokenRequest> from_json(const json::Value& value, std::type_identity<RTCTokenRequest>) {
  auto token = read_single_text(value, "RTCTokenRequest", kTokenKeys);
  if (!token) return fail(token.error());
  return RTCTokenRequest{std::move(*token)};
}

Result<RTCPinMessage> from_json(const json::Value& value, std::type_identity<RTCPinMessage>) {
  auto pin = read_single_text(value, "RTCPinMessage", kPinKeys);
  if (!pin) return fail(pin.error());
  return RTCPinMessage{std::move(*pin)};
}

Result<RTCTokenResponse> from_json(const json::Value& value, std::type_identity<RTCTokenResponse>) {
  auto tag = read_status(value, "RTCTokenResponse", kTokenResponseTags);
  if (!tag) return fail(tag.error());
  switch (*tag) {
    case 0: return text_variant<RTCTokenResponse, RTCTokenResponse::Ok>(value, "token");
    case 1: return text_variant<RTCTokenResponse, RTCTokenResponse::PinRequired>(value, "token");
    default: return RTCTokenResponse{RTCTokenResponse::InvalidSignature{}};
  }
}

Result<RTCPinReceivingResponse> from_json(const json::Value& value, std::type_identity<RTCPinReceivingResponse>) {
  auto tag = read_status(value, "RTCPinReceivingResponse", kPinVerdictTags);
  if (!tag) return fail(tag.error());
  switch (*tag) {
    case 0: return RTCPinReceivingResponse{RTCPinReceivingResponse::Ok{}};
    case 1: return RTCPinReceivingResponse{RTCPinReceivingResponse::PinRequired{}};
    default: return RTCPinReceivingResponse{RTCPinReceivingResponse::TooManyAttempts{}};
  }
}

Result<RTCPinSendingResponse> from_json(const json::Value& value, std::type_identity<RTCPinSendingResponse>) {
  auto tag = read_status(value, "RTCPinSendingResponse", kPinVerdictTags);
  if (!tag) return fail(tag.error());
  switch (*tag) {
    case 0: {
      auto files = read_variant_field(value, "files", read_file_list);
      if (!files) return fail(files.error());
      return RTCPinSendingResponse{RTCPinSendingResponse::Ok{std::move(*files)}};
    }
    case 1: return RTCPinSendingResponse{RTCPinSendingResponse::PinRequired{}};
    default: return RTCPinSendingResponse{RTCPinSendingResponse::TooManyAttempts{}};
  }
}

// g++ 12 at -O2 takes the text of the `Pair` alternative for uninitialized
// when the temporary `Ok` record is destroyed (a false positive inside
// std::variant).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Result<RTCFileListResponse> from_json(const json::Value& value, std::type_identity<RTCFileListResponse>) {
  auto tag = read_status(value, "RTCFileListResponse", kFileListTags);
  if (!tag) return fail(tag.error());
  switch (*tag) {
    case 0: {
      auto files = read_variant_field(value, "files", read_token_map);
      if (!files) return fail(files.error());
      return RTCFileListResponse{RTCFileListResponse::Ok{std::move(*files)}};
    }
    case 1: return text_variant<RTCFileListResponse, RTCFileListResponse::Pair>(value, "publicKey");
    case 2: return RTCFileListResponse{RTCFileListResponse::Declined{}};
    default: return RTCFileListResponse{RTCFileListResponse::InvalidSignature{}};
  }
}
#pragma GCC diagnostic pop

Result<RTCPairResponse> from_json(const json::Value& value, std::type_identity<RTCPairResponse>) {
  auto tag = read_status(value, "RTCPairResponse", kPairTags);
  if (!tag) return fail(tag.error());
  switch (*tag) {
    case 0: return text_variant<RTCPairResponse, RTCPairResponse::Ok>(value, "publicKey");
    case 1: return RTCPairResponse{RTCPairResponse::PairDeclined{}};
    default: return RTCPairResponse{RTCPairResponse::InvalidSignature{}};
  }
}

Result<RTCSendFileHeaderRequest> from_json(const json::Value& value, std::type_identity<RTCSendFileHeaderRequest>) {
  auto fields = json::RecordFields::open(value, "struct RTCSendFileHeaderRequest", kFileHeaderKeys,
                                         {2, 2, "struct RTCSendFileHeaderRequest with 2 elements"});
  if (!fields) return fail(fields.error());
  json::FieldReader r(*fields);
  RTCSendFileHeaderRequest record{
      .id = r.required("id", json::read_string),
      .token = r.required("token", json::read_string),
  };
  return r.finish(std::move(record));
}

Result<RTCSendFileResponse> from_json(const json::Value& value, std::type_identity<RTCSendFileResponse>) {
  auto fields = json::RecordFields::open(value, "struct RTCSendFileResponse", kFileResultKeys,
                                         {2, 3, "struct RTCSendFileResponse with 3 elements"});
  if (!fields) return fail(fields.error());
  json::FieldReader r(*fields);
  RTCSendFileResponse record{
      .id = r.required("id", json::read_string),
      .success = r.required("success", json::read_bool),
      .error = r.optional("error", json::read_string),
  };
  return r.finish(std::move(record));
}

}  // namespace quillvane::webrtc
