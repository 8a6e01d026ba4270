/*
 * Converts the V2 registration, info and transfer records to and from JSON, and copies a
 * registration into a multicast message. The transfer records are nested: their info and files
 * members go through the converters of the inner records, so a change to `RegisterDtoV2` or
 * `InfoResponseDtoV2` also changes the messages that carry them. Each reader opens the value
 * against a key list and length bounds, then fills the record through a `FieldReader` whose
 * `finish` gives the result. Device types and protocols are written through the lowercase
 * converters.
 */
#include <quillvane/http/dto_v2.hpp>

namespace quillvane::http {

namespace {

using model::DeviceType;

constexpr std::string_view kRegisterKeys[] = {"alias",       "version", "deviceModel", "deviceType",
                                              "fingerprint", "port",    "protocol",    "download"};
constexpr std::string_view kDescriptionKeys[] = {"alias",      "version",     "deviceModel",
                                                 "deviceType", "fingerprint", "download"};
constexpr std::string_view kPrepareUploadRequestKeys[] = {"info", "files"};
constexpr std::string_view kPrepareUploadResponseKeys[] = {"sessionId", "files"};
constexpr std::string_view kPrepareDownloadKeys[] = {"info", "sessionId", "files"};

Result<std::unordered_map<std::string, model::FileDto>> read_file_map(const json::Value& value) {
  return json::read_map(value, json::read_record<model::FileDto>);
}

Result<std::unordered_map<std::string, std::string>> read_token_map(const json::Value& value) {
  return json::read_map(value, json::read_string);
}

// Members come out in the iteration order of the unordered map, which is unspecified, so two equal
// maps may give different text. Ids are unique in the map, so appending cannot produce the same
// key twice.
nlohmann::ordered_json write_file_map(const std::unordered_map<std::string, model::FileDto>& files) {
  auto object = nlohmann::ordered_json::object();
  for (const auto& [id, file] : files) json::append_member(object, id, model::to_json(file));
  return object;
}

// RegisterResponseDtoV2 and InfoResponseDtoV2 share fields and rules.
template <class T>
nlohmann::ordered_json write_description(const T& record) {
  auto object = nlohmann::ordered_json::object();
  object["alias"] = record.alias;
  object["version"] = record.version;
  if (record.device_model) object["deviceModel"] = *record.device_model;
  // The converter takes the optional itself, so it is this check that keeps the key out when there
  // is no device type.
  if (record.device_type) object["deviceType"] = model::write_device_type_lowercase(record.device_type);
  // The fingerprint and the download flag are written even when empty or false, although
  // `read_description` has a default for each.
  object["fingerprint"] = record.fingerprint;
  object["download"] = record.download;
  return object;
}

template <class T>
Result<T> read_description(const json::Value& value, std::string_view name) {
  const std::string expectation = fmt::format("struct {}", name);
  const std::string length = fmt::format("struct {} with 6 elements", name);
  // The lower bound 3 is the place of deviceModel, the last key read without a default, and not
  // the number of required keys, which is two. The upper bound 6 is the length of the key list.
  auto fields = json::RecordFields::open(value, expectation, kDescriptionKeys, {3, 6, length});
  if (!fields) return fail(fields.error());
  json::FieldReader r(*fields);
  // An object with only alias "A" and version "2.0" gives no device model, no device type, an
  // empty fingerprint and download false. An empty fingerprint may therefore mean that the peer
  // sent none.
  T record{
      .alias = r.required("alias", json::read_string),
      .version = r.required("version", json::read_string),
      .device_model = r.optional("deviceModel", json::read_string),
      .device_type =
          r.or_default("deviceType", std::optional<DeviceType>(), model::deserialize_device_type_lenient),
      .fingerprint = r.or_default("fingerprint", std::string(), json::read_string),
      .download = r.or_default("download", false, json::read_bool),
  };
  return r.finish(std::move(record));
}

}  // namespace

// Unlike the description records this one carries port and protocol, placed between fingerprint
// and download.
nlohmann::ordered_json to_json(const RegisterDtoV2& record) {
  auto object = nlohmann::ordered_json::object();
  object["alias"] = record.alias;
  object["version"] = record.version;
  if (record.device_model) object["deviceModel"] = *record.device_model;
  if (record.device_type) object["deviceType"] = model::write_device_type_lowercase(record.device_type);
  object["fingerprint"] = record.fingerprint;
  object["port"] = record.port;
  object["protocol"] = model::write_protocol_lowercase(record.protocol);
  object["download"] = record.download;
  return object;
}

nlohmann::ordered_json to_json(const RegisterResponseDtoV2& record) { return write_description(record); }
nlohmann::ordered_json to_json(const InfoResponseDtoV2& record) { return write_description(record); }

nlohmann::ordered_json to_json(const PrepareUploadRequestDtoV2& record) {
  auto object = nlohmann::ordered_json::object();
  // Overload resolution picks the `RegisterDtoV2` writer here, so port and protocol are part of
  // the nested info. The download response below nests an `InfoResponseDtoV2`, which has neither.
  object["info"] = to_json(record.info);
  object["files"] = write_file_map(record.files);
  return object;
}

nlohmann::ordered_json to_json(const PrepareUploadResponseDtoV2& record) {
  auto object = nlohmann::ordered_json::object();
  object["sessionId"] = record.session_id;
  auto files = nlohmann::ordered_json::object();
  // Here an id maps to a plain token text and not to a file record, so `write_file_map` does not
  // fit.
  for (const auto& [id, token] : record.files) json::append_member(files, id, token);
  object["files"] = std::move(files);
  return object;
}

nlohmann::ordered_json to_json(const PrepareDownloadResponseDtoV2& record) {
  auto object = nlohmann::ordered_json::object();
  object["info"] = to_json(record.info);
  object["sessionId"] = record.session_id;
  object["files"] = write_file_map(record.files);
  return object;
}

Result<RegisterDtoV2> from_json(const json::Value& value, std::type_identity<RegisterDtoV2>) {
  // The bounds are 7 and 8 because protocol, the seventh key, has no default and only download
  // follows it. The defaulted deviceType lies before protocol and so does not lower the first
  // number.
  auto fields = json::RecordFields::open(value, "struct RegisterDtoV2", kRegisterKeys,
                                         {7, 8, "struct RegisterDtoV2 with 8 elements"});
  if (!fields) return fail(fields.error());
  json::FieldReader r(*fields);
  // The fingerprint is required here, while `read_description` lets it default to an empty text.
  RegisterDtoV2 record{
      .alias = r.required("alias", json::read_string),
      .version = r.required("version", json::read_string),
      .device_model = r.optional("deviceModel", json::read_string),
      .device_type =
          r.or_default("deviceType", std::optional<DeviceType>(), model::deserialize_device_type_lenient),
      .fingerprint = r.required("fingerprint", json::read_string),
      .port = r.required("port", json::read_u16),
      .protocol = r.required("protocol", model::parse_protocol_type),
      .download = r.or_default("download", false, json::read_bool),
  };
  return r.finish(std::move(record));
}

Result<RegisterResponseDtoV2> from_json(const json::Value& value, std::type_identity<RegisterResponseDtoV2>) {
  return read_description<RegisterResponseDtoV2>(value, "RegisterResponseDtoV2");
}

Result<InfoResponseDtoV2> from_json(const json::Value& value, std::type_identity<InfoResponseDtoV2>) {
  return read_description<InfoResponseDtoV2>(value, "InfoResponseDtoV2");
}

namespace {
// Both overloads below share this body and differ only in how the files map is read, so the key
// list, the bounds and the order of the fields stay the same for a borrowed and for an owned
// value.
template <class ReadFiles>
Result<PrepareUploadRequestDtoV2> read_prepare_upload_request(const json::Value& value, ReadFiles read_files) {
  auto fields = json::RecordFields::open(value, "struct PrepareUploadRequestDtoV2", kPrepareUploadRequestKeys,
                                         {2, 2, "struct PrepareUploadRequestDtoV2 with 2 elements"});
  if (!fields) return fail(fields.error());
  json::FieldReader r(*fields);
  PrepareUploadRequestDtoV2 record{
      .info = r.required("info", json::read_record<RegisterDtoV2>),
      .files = r.required("files", read_files),
  };
  return r.finish(std::move(record));
}
}  // namespace

Result<PrepareUploadRequestDtoV2> from_json(const json::Value& value, std::type_identity<PrepareUploadRequestDtoV2>) {
  return read_prepare_upload_request(value, read_file_map);
}

// Chosen when the caller passes a temporary or a moved value. The document may be changed while
// its files are read, so the caller must not rely on its contents afterwards, even if the result
// is a failure.
Result<PrepareUploadRequestDtoV2> from_json(json::Value&& value, std::type_identity<PrepareUploadRequestDtoV2>) {
  // Casting away const is allowed because `value` is bound through a non-const reference; the
  // const only comes from the shared reader's parameter. The same lambda in the overload above
  // would modify a document that the caller still owns.
  return read_prepare_upload_request(value, [](const json::Value& files) {
    // `files` lies inside `value`, which this reader owns.
    return json::read_map_releasing(const_cast<json::Value&>(files), json::read_record<model::FileDto>);
  });
}

Result<PrepareUploadResponseDtoV2> from_json(const json::Value& value,
                                             std::type_identity<PrepareUploadResponseDtoV2>) {
  auto fields = json::RecordFields::open(value, "struct PrepareUploadResponseDtoV2", kPrepareUploadResponseKeys,
                                         {2, 2, "struct PrepareUploadResponseDtoV2 with 2 elements"});
  if (!fields) return fail(fields.error());
  json::FieldReader r(*fields);
  PrepareUploadResponseDtoV2 record{
      .session_id = r.required("sessionId", json::read_string),
      .files = r.required("files", read_token_map),
  };
  return r.finish(std::move(record));
}

Result<PrepareDownloadResponseDtoV2> from_json(const json::Value& value,
                                               std::type_identity<PrepareDownloadResponseDtoV2>) {
  // None of the three fields has a default, so both bounds are 3. The nested info follows the
  // looser rules of `read_description` and may leave out its fingerprint.
  auto fields = json::RecordFields::open(value, "struct PrepareDownloadResponseDtoV2", kPrepareDownloadKeys,
                                         {3, 3, "struct PrepareDownloadResponseDtoV2 with 3 elements"});
  if (!fields) return fail(fields.error());
  json::FieldReader r(*fields);
  PrepareDownloadResponseDtoV2 record{
      .info = r.required("info", json::read_record<InfoResponseDtoV2>),
      .session_id = r.required("sessionId", json::read_string),
      .files = r.required("files", read_file_map),
  };
  return r.finish(std::move(record));
}

}  // namespace quillvane::http

namespace quillvane::model {

// Copies field by field and leaves `own` untouched. A member added to both types must be added
// here too: one missing from this list would still compile and keep its default value.
MulticastMessageV2 to_multicast_message(const http::RegisterDtoV2& own) {
  return MulticastMessageV2{
      .alias = own.alias,
      .version = own.version,
      .device_model = own.device_model,
      .device_type = own.device_type,
      .fingerprint = own.fingerprint,
      .port = own.port,
      .protocol = own.protocol,
      .download = own.download,
  };
}

}  // namespace quillvane::model
