#pragma once
// The JSON records of the v3 API (nonce and register) and the error body of
// every error reply, {"message": "..."}.
//
// Kinds and schemes use the upper-case words, read exactly (also as the
// one-key object form {"HTTPS": null}; see model/discovery.hpp).
//
// Records follow the convention of json/json.hpp: `to_json` and `from_json`
// here, used through `json::write_record` / `json::read_record<T>`.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include <quillvane/json/json.hpp>
#include <quillvane/model/discovery.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane::http {

struct NonceRequest {
  std::string nonce{};  // base64
  friend bool operator==(const NonceRequest&, const NonceRequest&) = default;
};

struct NonceResponse {
  std::string nonce{};  // base64
  friend bool operator==(const NonceResponse&, const NonceResponse&) = default;
};

struct ErrorResponse {
  std::string message{};
  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

struct RegisterDto {
  std::string alias{};
  std::string version{};
  std::optional<std::string> device_model{};
  std::optional<model::DeviceType> device_type{};
  std::string token{};
  std::uint16_t port = 0;
  model::ProtocolType protocol{};
  bool has_web_interface = false;
  friend bool operator==(const RegisterDto&, const RegisterDto&) = default;
};

// Written with "hasWebInterface" only when true.
struct RegisterResponseDto {
  std::string alias{};
  std::string version{};
  std::optional<std::string> device_model{};
  std::optional<model::DeviceType> device_type{};
  std::string token{};
  bool has_web_interface = false;
  friend bool operator==(const RegisterResponseDto&, const RegisterResponseDto&) = default;
};

nlohmann::ordered_json to_json(const NonceRequest& record);
nlohmann::ordered_json to_json(const NonceResponse& record);
nlohmann::ordered_json to_json(const ErrorResponse& record);
nlohmann::ordered_json to_json(const RegisterDto& record);
nlohmann::ordered_json to_json(const RegisterResponseDto& record);

[[nodiscard]] Result<NonceRequest> from_json(const json::Value& value, std::type_identity<NonceRequest>);
[[nodiscard]] Result<NonceResponse> from_json(const json::Value& value, std::type_identity<NonceResponse>);
[[nodiscard]] Result<ErrorResponse> from_json(const json::Value& value, std::type_identity<ErrorResponse>);
[[nodiscard]] Result<RegisterDto> from_json(const json::Value& value, std::type_identity<RegisterDto>);
[[nodiscard]] Result<RegisterResponseDto> from_json(const json::Value& value, std::type_identity<RegisterResponseDto>);

}  // namespace quillvane::http
