#pragma once
// The device description that info and register answer.
#include <quillvane/http/dto_v2.hpp>
#include "http/server/app_state.hpp"

namespace quillvane::http::server::v2 {

// From a copy of this device's ClientInfo; "version" is always "2.2" and
// "download" is true exactly while the web share is in its download mode.
[[nodiscard]] InfoResponseDtoV2 describe_device(const AppState& state);

}  // namespace quillvane::http::server::v2
