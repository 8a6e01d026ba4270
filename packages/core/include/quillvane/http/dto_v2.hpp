#pragma once
// The JSON records of the v2 API (and of v1 info): register, info,
// prepare-upload and the browser's prepare-download answer.
//
// Kinds and schemes use the lower-case words (model/discovery.hpp). Absent
// optional fields are left out, never written as null. "files" maps are
// written in no particular order; reading one, a repeated key keeps its
// later value.
//
// Records follow the convention of json/json.hpp: `to_json` and `from_json`
// here, used through `json::write_record` / `json::read_record<T>`.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include <quillvane/json/json.hpp>
#include <quillvane/model/discovery.hpp>
#include <quillvane/model/transfer.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane::http {

// The same eight fields as `model::MulticastMessageV2`.
struct RegisterDtoV2 {
  std::string alias{};
  std::string version{};
  std::optional<std::string> device_model{};
  std::optional<model::DeviceType> device_type{};
  std::string fingerprint{};
  std::uint16_t port = 0;
  model::ProtocolType protocol{};
  bool download = false;
  friend bool operator==(const RegisterDtoV2&, const RegisterDtoV2&) = default;
};

// Read with "fingerprint" missing as the empty text.
struct RegisterResponseDtoV2 {
  std::string alias{};
  std::string version{};
  std::optional<std::string> device_model{};
  std::optional<model::DeviceType> device_type{};
  std::string fingerprint{};
  bool download = false;
  friend bool operator==(const RegisterResponseDtoV2&, const RegisterResponseDtoV2&) = default;
};

// Same fields and rules as `RegisterResponseDtoV2`.
struct InfoResponseDtoV2 {
  std::string alias{};
  std::string version{};
  std::optional<std::string> device_model{};
  std::optional<model::DeviceType> device_type{};
  std::string fingerprint{};
  bool download = false;
  friend bool operator==(const InfoResponseDtoV2&, const InfoResponseDtoV2&) = default;
};

struct PrepareUploadRequestDtoV2 {
  RegisterDtoV2 info{};
  std::unordered_map<std::string, model::FileDto> files{};  // by file id
  friend bool operator==(const PrepareUploadRequestDtoV2&, const PrepareUploadRequestDtoV2&) = default;
};

struct PrepareUploadResponseDtoV2 {
  std::string session_id{};
  std::unordered_map<std::string, std::string> files{};  // file id to upload token
  friend bool operator==(const PrepareUploadResponseDtoV2&, const PrepareUploadResponseDtoV2&) = default;
};

struct PrepareDownloadResponseDtoV2 {
  InfoResponseDtoV2 info{};
  std::string session_id{};
  std::unordered_map<std::string, model::FileDto> files{};  // by file id
  friend bool operator==(const PrepareDownloadResponseDtoV2&, const PrepareDownloadResponseDtoV2&) = default;
};

nlohmann::ordered_json to_json(const RegisterDtoV2& record);
nlohmann::ordered_json to_json(const RegisterResponseDtoV2& record);
nlohmann::ordered_json to_json(const InfoResponseDtoV2& record);
nlohmann::ordered_json to_json(const PrepareUploadRequestDtoV2& record);
nlohmann::ordered_json to_json(const PrepareUploadResponseDtoV2& record);
nlohmann::ordered_json to_json(const PrepareDownloadResponseDtoV2& record);

[[nodiscard]] Result<RegisterDtoV2> from_json(const json::Value& value, std::type_identity<RegisterDtoV2>);
[[nodiscard]] Result<RegisterResponseDtoV2> from_json(const json::Value& value, std::type_identity<RegisterResponseDtoV2>);
[[nodiscard]] Result<InfoResponseDtoV2> from_json(const json::Value& value, std::type_identity<InfoResponseDtoV2>);
[[nodiscard]] Result<PrepareUploadRequestDtoV2> from_json(const json::Value& value,
                                                          std::type_identity<PrepareUploadRequestDtoV2>);
// The same, taking the tree apart: each offered file's part is freed once read
// (an offer of many files would otherwise be whole twice, as tree and record).
[[nodiscard]] Result<PrepareUploadRequestDtoV2> from_json(json::Value&& value,
                                                          std::type_identity<PrepareUploadRequestDtoV2>);
[[nodiscard]] Result<PrepareUploadResponseDtoV2> from_json(const json::Value& value,
                                                           std::type_identity<PrepareUploadResponseDtoV2>);
[[nodiscard]] Result<PrepareDownloadResponseDtoV2> from_json(const json::Value& value,
                                                             std::type_identity<PrepareDownloadResponseDtoV2>);

}  // namespace quillvane::http

namespace quillvane::model {

// The device's multicast message from its own register record: the same
// eight values, field for field. It belongs to the message (model/discovery)
// but reads a record of this layer, so it is declared here.
MulticastMessageV2 to_multicast_message(const http::RegisterDtoV2& own);

}  // namespace quillvane::model
