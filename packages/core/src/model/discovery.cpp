/*
 * Device types, protocols and multicast messages are converted to and from JSON here. Enum words
 * come from tables indexed by position, and the readers turn a matching position back into a
 * value. Reading a message runs each field through its own reader and then closes the record,
 * while writing fills an ordered object, to which an announcement adds one more key. Lowercase
 * device words are read leniently; protocol words and the uppercase forms must match exactly.
 */
#include <quillvane/model/discovery.hpp>

#include <array>

#include <utf8proc.h>

#include <quillvane/util/utf8.hpp>

namespace quillvane::model {

namespace {

// Position is the enum's numeric value: both device tables must follow the order of DeviceType,
// since the code casts between index and enum without a range check. Index 0 is "mobile" and
// "MOBILE", index 4 "server" and "SERVER".
constexpr std::array<std::string_view, 5> kDeviceLower = {"mobile", "desktop", "web", "headless", "server"};
constexpr std::array<std::string_view, 5> kDeviceUpper = {"MOBILE", "DESKTOP", "WEB", "HEADLESS", "SERVER"};
constexpr std::array<std::string_view, 2> kProtocolLower = {"http", "https"};
constexpr std::array<std::string_view, 2> kProtocolUpper = {"HTTP", "HTTPS"};

// Full lower-casing: the per-character mapping plus U+0130, the one
// character whose full lower case is two characters ("i" and U+0307).
// Invalid UTF-8 gives nullopt; such a text matches no word.
std::optional<std::string> lowercase_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const util::Utf8CodePoint& c : util::utf8_code_points(text)) {
    if (!c.valid()) return std::nullopt;
    // "MOBİLE" thus becomes "mobi", U+0307, "le", which differs from "mobile", so
    // parse_device_type falls back to Desktop.
    if (c.value == 0x0130) {
      out += "i\xCC\x87";
      continue;
    }
    util::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c.value))));
  }
  return out;
}

// The index of `word` in `words`, read from a string or from the one-key
// object form {"WORD": null}.
template <std::size_t N>
Result<std::size_t> read_upper_word(const json::Value& value, std::string_view expectation,
                                    const std::array<std::string_view, N>& words) {
  // Compares exactly, with no case folding: "Web" is an unknown variant even though "WEB" is in
  // the table.
  auto index_of = [&](const std::string& word) -> Result<std::size_t> {
    for (std::size_t i = 0; i < N; ++i)
      if (words[i] == word) return i;
    return fail(json::unknown_variant(word, words));
  };
  if (const auto* s = value.as_string()) return index_of(*s);
  if (const auto* members = value.as_object()) {
    if (members->size() != 1) return fail(json::invalid_value(value, "map with a single key"));
    // The key is checked before its value, so {"TABLET": 1} reports the unknown word, while
    // {"WEB": 1} reports that the value is not null. An empty object or one with two keys has
    // already failed on its size.
    auto index = index_of(members->front().key);
    if (!index) return index;
    if (!members->front().value.is_null()) return fail(json::invalid_type(members->front().value, "unit variant"));
    return index;
  }
  return fail(json::invalid_type(value, expectation));
}

constexpr std::string_view kMessageKeys[] = {"alias",       "version", "deviceModel", "deviceType",
                                             "fingerprint", "port",    "protocol",    "download"};

}  // namespace

std::string_view device_type_lowercase(DeviceType type) { return kDeviceLower[static_cast<std::size_t>(type)]; }
std::string_view device_type_uppercase(DeviceType type) { return kDeviceUpper[static_cast<std::size_t>(type)]; }

// Never fails: case is ignored, so "Server" gives index 4, and an unknown word, an empty text or
// invalid UTF-8 gives Desktop.
DeviceType parse_device_type(std::string_view text) {
  auto lower = lowercase_full(text);
  if (lower)
    for (std::size_t i = 0; i < kDeviceLower.size(); ++i)
      if (*lower == kDeviceLower[i]) return static_cast<DeviceType>(i);
  return DeviceType::Desktop;
}

nlohmann::ordered_json write_device_type_lowercase(std::optional<DeviceType> type) {
  if (!type) return nullptr;
  return std::string(device_type_lowercase(*type));
}

// Lenient about the word, not about the JSON type: null gives no device type, "fridge" gives
// Desktop, and a number is an error.
Result<std::optional<DeviceType>> deserialize_device_type_lenient(const json::Value& value) {
  if (value.is_null()) return std::optional<DeviceType>();
  if (const auto* s = value.as_string()) return std::optional<DeviceType>(parse_device_type(*s));
  return fail(json::invalid_type(value, "a string"));
}

nlohmann::ordered_json write_device_type_uppercase(DeviceType type) { return std::string(device_type_uppercase(type)); }

Result<DeviceType> parse_device_type_uppercase(const json::Value& value) {
  auto index = read_upper_word(value, "enum DeviceType", kDeviceUpper);
  if (!index) return fail(index.error());
  return static_cast<DeviceType>(*index);
}

std::ostream& operator<<(std::ostream& os, DeviceType type) { return os << device_type_lowercase(type); }

std::ostream& operator<<(std::ostream& os, ProtocolType protocol) { return os << protocol.diagnostic(); }

nlohmann::ordered_json write_protocol_lowercase(ProtocolType protocol) { return std::string(protocol.as_str()); }

// Unlike device types, an unknown protocol has no fallback, and case counts: "HTTPS" is rejected
// here and accepted only by the uppercase reader.
Result<ProtocolType> parse_protocol_type(const json::Value& value) {
  const auto* s = value.as_string();
  if (s == nullptr) return fail(json::invalid_type(value, "a string"));
  if (*s == "http") return ProtocolType(ProtocolType::Http);
  if (*s == "https") return ProtocolType(ProtocolType::Https);
  return fail(json::unknown_variant(*s, kProtocolLower));
}

nlohmann::ordered_json write_protocol_uppercase(ProtocolType protocol) { return std::string(protocol.as_uppercase()); }

Result<ProtocolType> parse_protocol_type_uppercase(const json::Value& value) {
  auto index = read_upper_word(value, "enum ProtocolType", kProtocolUpper);
  if (!index) return fail(index.error());
  // The table holds two words, so any index other than 0 can only be 1, "HTTPS".
  return *index == 0 ? ProtocolType(ProtocolType::Http) : ProtocolType(ProtocolType::Https);
}

// Adds to the caller's object in the order of kMessageKeys, which ordered_json keeps in the
// output.
void MulticastMessageV2::serialize(nlohmann::ordered_json& object) const {
  object["alias"] = alias;
  object["version"] = version;
  // An unset model or type leaves its key out altogether; without the check on device_type, its
  // writer would put a null there.
  if (device_model) object["deviceModel"] = *device_model;
  if (device_type) object["deviceType"] = write_device_type_lowercase(device_type);
  object["fingerprint"] = fingerprint;
  object["port"] = port;
  object["protocol"] = write_protocol_lowercase(protocol);
  object["download"] = download;
}

nlohmann::ordered_json to_json(const MulticastMessageV2& message) {
  auto object = nlohmann::ordered_json::object();
  message.serialize(object);
  return object;
}

nlohmann::ordered_json to_json(const MulticastAnnouncement& announcement) {
  auto object = to_json(announcement.message);
  // Set after the message's own keys, so "announce" comes last in the output.
  object["announce"] = announcement.announce;
  return object;
}

std::string serialize_announcement(const MulticastAnnouncement& announcement) {
  return json::dump(to_json(announcement));
}

// The type_identity argument carries no data; it lets overloads be chosen by the type to read,
// which a return type alone cannot do.
Result<MulticastMessageV2> from_json(const json::Value& value, std::type_identity<MulticastMessageV2>) {
  auto fields = json::RecordFields::open(value, "struct MulticastMessageV2", kMessageKeys,
                                         {7, 8, "struct MulticastMessageV2 with 8 elements"});
  if (!fields) return fail(fields.error());
  json::FieldReader r(*fields);
  // Braced initializers run left to right, so the fields are read in the order of kMessageKeys.
  // The message is complete before finish turns it into the result, so no caller gets it without
  // passing through that step.
  MulticastMessageV2 message{
      .alias = r.required("alias", json::read_string),
      .version = r.required("version", json::read_string),
      .device_model = r.optional("deviceModel", json::read_string),
      .device_type = r.or_default("deviceType", std::optional<DeviceType>(), deserialize_device_type_lenient),
      .fingerprint = r.required("fingerprint", json::read_string),
      .port = r.required("port", json::read_u16),
      .protocol = r.required("protocol", parse_protocol_type),
      .download = r.or_default("download", false, json::read_bool),
  };
  return r.finish(std::move(message));
}

Result<MulticastMessageV2> deserialize_multicast_message(std::string_view datagram) {
  return json::parse_record<MulticastMessageV2>(datagram);
}

}  // namespace quillvane::model
