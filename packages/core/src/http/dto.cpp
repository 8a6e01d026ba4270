/*
 * Converts nonce, error and registration records to and from JSON. Writing fills an ordered object
 * member by member, so the order of the statements is the order of the output. Reading opens the
 * value against the record's key list and a pair of length bounds, pulls the fields through a
 * `FieldReader`, and returns what its `finish` makes of the record. Device types and protocols go
 * through the uppercase converters here. The `std::type_identity` argument only picks the
 * `from_json` overload, since a return type cannot.
 */
#include <quillvane/http/dto.hpp>

namespace quillvane::http {

namespace {

using model::DeviceType;

constexpr std::string_view kNonceKeys[] = {"nonce"};
constexpr std::string_view kErrorKeys[] = {"message"};
constexpr std::string_view kRegisterKeys[] = {"alias", "version", "deviceModel", "deviceType",
                                              "token", "port",    "protocol",    "hasWebInterface"};
constexpr std::string_view kRegisterResponseKeys[] = {"alias",      "version", "deviceModel",
                                                      "deviceType", "token",   "hasWebInterface"};

// One required text under one key.
Result<std::string> read_single_text(const json::Value& value, std::string_view name, std::string_view key,
                                     std::span<const std::string_view> keys) {
  // For the name NonceRequest these give "struct NonceRequest" and "struct NonceRequest with 1
  // element". Both are built before `fields`, so they outlive it.
  const std::string expectation = fmt::format("struct {}", name);
  const std::string length = fmt::format("struct {} with 1 element", name);
  auto fields = json::RecordFields::open(value, expectation, keys, {1, 1, length});
  if (!fields) return fail(fields.error());
  return json::required_string(*fields, key);
}

// An empty optional leaves its key out altogether instead of writing null. Both registration
// writers call this between version and token, which fixes the place of the two device members.
void write_device(nlohmann::ordered_json& object, const std::optional<std::string>& device_model,
                  const std::optional<DeviceType>& type) {
  if (device_model) object["deviceModel"] = *device_model;
  if (type) object["deviceType"] = model::write_device_type_uppercase(*type);
}

}  // namespace

// The inner pair of a string key and a value makes nlohmann build an object here, not an array.
nlohmann::ordered_json to_json(const NonceRequest& record) { return {{"nonce", record.nonce}}; }
nlohmann::ordered_json to_json(const NonceResponse& record) { return {{"nonce", record.nonce}}; }
nlohmann::ordered_json to_json(const ErrorResponse& record) { return {{"message", record.message}}; }

nlohmann::ordered_json to_json(const RegisterDto& record) {
  auto object = nlohmann::ordered_json::object();
  object["alias"] = record.alias;
  object["version"] = record.version;
  write_device(object, record.device_model, record.device_type);
  object["token"] = record.token;
  object["port"] = record.port;
  object["protocol"] = model::write_protocol_uppercase(record.protocol);
  // Written only when true; the reader falls back to false for a missing key, so a false value
  // survives the round trip.
  if (record.has_web_interface) object["hasWebInterface"] = true;
  return object;
}

nlohmann::ordered_json to_json(const RegisterResponseDto& record) {
  auto object = nlohmann::ordered_json::object();
  object["alias"] = record.alias;
  object["version"] = record.version;
  write_device(object, record.device_model, record.device_type);
  object["token"] = record.token;
  if (record.has_web_interface) object["hasWebInterface"] = true;
  return object;
}

Result<NonceRequest> from_json(const json::Value& value, std::type_identity<NonceRequest>) {
  auto nonce = read_single_text(value, "NonceRequest", "nonce", kNonceKeys);
  if (!nonce) return fail(nonce.error());
  return NonceRequest{std::move(*nonce)};
}

Result<NonceResponse> from_json(const json::Value& value, std::type_identity<NonceResponse>) {
  auto nonce = read_single_text(value, "NonceResponse", "nonce", kNonceKeys);
  if (!nonce) return fail(nonce.error());
  return NonceResponse{std::move(*nonce)};
}

Result<ErrorResponse> from_json(const json::Value& value, std::type_identity<ErrorResponse>) {
  auto message = read_single_text(value, "ErrorResponse", "message", kErrorKeys);
  if (!message) return fail(message.error());
  return ErrorResponse{std::move(*message)};
}

Result<RegisterDto> from_json(const json::Value& value, std::type_identity<RegisterDto>) {
  // The upper bound 8 is the length of the key list, and the lower bound 7 is the place of
  // protocol, the last field read without a default. Adding a key or a default means checking both
  // numbers and the text beside them.
  auto fields =
      json::RecordFields::open(value, "struct RegisterDto", kRegisterKeys, {7, 8, "struct RegisterDto with 8 elements"});
  if (!fields) return fail(fields.error());
  json::FieldReader r(*fields);
  RegisterDto record{
      .alias = r.required("alias", json::read_string),
      .version = r.required("version", json::read_string),
      .device_model = r.optional("deviceModel", json::read_string),
      .device_type = r.optional("deviceType", model::parse_device_type_uppercase),
      .token = r.required("token", json::read_string),
      .port = r.required("port", json::read_u16),
      .protocol = r.required("protocol", model::parse_protocol_type_uppercase),
      .has_web_interface = r.or_default("hasWebInterface", false, json::read_bool),
  };
  // The reads above fill the record with no check between them; whether they succeeded shows only
  // in the Result from `finish`, so the record must not be returned without it.
  return r.finish(std::move(record));
}

Result<RegisterResponseDto> from_json(const json::Value& value, std::type_identity<RegisterResponseDto>) {
  // The same count without port and protocol: token is fifth and there are six keys. The two
  // optional device fields count towards the 5 as well.
  auto fields = json::RecordFields::open(value, "struct RegisterResponseDto", kRegisterResponseKeys,
                                         {5, 6, "struct RegisterResponseDto with 6 elements"});
  if (!fields) return fail(fields.error());
  json::FieldReader r(*fields);
  RegisterResponseDto record{
      .alias = r.required("alias", json::read_string),
      .version = r.required("version", json::read_string),
      .device_model = r.optional("deviceModel", json::read_string),
      .device_type = r.optional("deviceType", model::parse_device_type_uppercase),
      .token = r.required("token", json::read_string),
      .has_web_interface = r.or_default("hasWebInterface", false, json::read_bool),
  };
  return r.finish(std::move(record));
}

}  // namespace quillvane::http
