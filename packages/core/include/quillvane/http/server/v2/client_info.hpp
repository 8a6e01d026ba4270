#pragma once
// The transfer server's description of its own device, from which the info
// and register answers are built. It has no JSON form of its own.
#include <optional>
#include <string>

#include <quillvane/model/discovery.hpp>

namespace quillvane::http::server::v2 {

struct ClientInfo {
  std::string alias{};
  std::string version{};
  std::optional<std::string> device_model{};
  std::optional<model::DeviceType> device_type{};
  std::string fingerprint{};
  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

}  // namespace quillvane::http::server::v2
