#pragma once
// How a device describes itself: its kind, the scheme of its transfer server,
// and the multicast message that announces it.
//
// The kind and the scheme have two JSON forms. The v2 records and the
// multicast message use lower-case words ("headless", "https"), read leniently
// for the kind and exactly for the scheme. The v3 records use upper-case
// words ("HEADLESS", "HTTPS"), read exactly, also as the one-key object form
// {"HTTPS": null}.
//
// Records follow the convention of json/json.hpp: `to_json` and `from_json`
// here, used through `json::write_record` / `json::read_record<T>`.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <quillvane/json/json.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane::model {

// ---- device kind ----

// The order is the variant index.
enum class DeviceType : std::uint8_t { Mobile, Desktop, Web, Headless, Server };

std::string_view device_type_lowercase(DeviceType type);  // "mobile"
std::string_view device_type_uppercase(DeviceType type);  // "MOBILE"

// Never fails: the text is lower-cased with full Unicode lower-casing and
// compared with the five words; anything else is a desktop.
DeviceType parse_device_type(std::string_view text);

// The lower-case word, or null when absent (records leave the key out instead).
nlohmann::ordered_json write_device_type_lowercase(std::optional<DeviceType> type);
// null: absent; a string: `parse_device_type`; anything else refused.
[[nodiscard]] Result<std::optional<DeviceType>> deserialize_device_type_lenient(const json::Value& value);

nlohmann::ordered_json write_device_type_uppercase(DeviceType type);
// Exactly one of the upper-case words, as a string or as {"WORD": null}.
[[nodiscard]] Result<DeviceType> parse_device_type_uppercase(const json::Value& value);

std::ostream& operator<<(std::ostream& os, DeviceType type);  // the lower-case word

// ---- protocol scheme ----

class ProtocolType {
 public:
  enum class Variant : std::uint8_t { Http, Https };
  static constexpr Variant Http = Variant::Http;
  static constexpr Variant Https = Variant::Https;

  constexpr ProtocolType() = default;
  constexpr ProtocolType(Variant v) : variant_(v) {}  // NOLINT: a variant is a ProtocolType

  constexpr Variant variant() const { return variant_; }

  // "http" / "https": the wire word and the URL scheme.
  constexpr std::string_view as_str() const { return variant_ == Variant::Http ? "http" : "https"; }
  // "HTTP" / "HTTPS".
  constexpr std::string_view as_uppercase() const { return variant_ == Variant::Http ? "HTTP" : "HTTPS"; }
  // "Http" / "Https", for diagnostic output (also what fmt and << print).
  constexpr std::string_view diagnostic() const { return variant_ == Variant::Http ? "Http" : "Https"; }

  friend constexpr bool operator==(ProtocolType, ProtocolType) = default;

 private:
  Variant variant_ = Variant::Http;
};

std::ostream& operator<<(std::ostream& os, ProtocolType protocol);

nlohmann::ordered_json write_protocol_lowercase(ProtocolType protocol);
// Exactly "http" or "https".
[[nodiscard]] Result<ProtocolType> parse_protocol_type(const json::Value& value);

nlohmann::ordered_json write_protocol_uppercase(ProtocolType protocol);
// Exactly "HTTP" or "HTTPS", as a string or as {"HTTPS": null}.
[[nodiscard]] Result<ProtocolType> parse_protocol_type_uppercase(const json::Value& value);

// ---- multicast message ----

struct MulticastMessageV2 {
  std::string alias{};
  std::string version{};
  std::optional<std::string> device_model{};
  std::optional<DeviceType> device_type{};
  std::string fingerprint{};
  std::uint16_t port = 0;
  ProtocolType protocol{};
  bool download = false;

  // Writes the eight keys, in wire order, into the object the caller opened.
  void serialize(nlohmann::ordered_json& object) const;

  friend bool operator==(const MulticastMessageV2&, const MulticastMessageV2&) = default;
};

// What this program sends: the message's keys followed by "announce".
struct MulticastAnnouncement {
  MulticastMessageV2 message{};
  bool announce = true;
  friend bool operator==(const MulticastAnnouncement&, const MulticastAnnouncement&) = default;
};

// The compact JSON text of one announcement datagram.
std::string serialize_announcement(const MulticastAnnouncement& announcement);

// The message of one received datagram: exactly one JSON value.
[[nodiscard]] Result<MulticastMessageV2> deserialize_multicast_message(std::string_view datagram);

// `to_multicast_message`, which makes the message from the device's own
// register record, lives beside that record (http/dto_v2.hpp).

nlohmann::ordered_json to_json(const MulticastMessageV2& message);
nlohmann::ordered_json to_json(const MulticastAnnouncement& announcement);
[[nodiscard]] Result<MulticastMessageV2> from_json(const json::Value& value, std::type_identity<MulticastMessageV2>);

}  // namespace quillvane::model

template <>
struct std::hash<quillvane::model::ProtocolType> {
  std::size_t operator()(quillvane::model::ProtocolType p) const noexcept {
    return std::hash<std::uint8_t>{}(static_cast<std::uint8_t>(p.variant()));
  }
};

template <>
struct fmt::formatter<quillvane::model::ProtocolType> : fmt::formatter<std::string_view> {
  auto format(quillvane::model::ProtocolType p, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.diagnostic(), ctx);
  }
};
