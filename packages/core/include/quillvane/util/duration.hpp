#pragma once
// A duration as the system writes it in its lines: "2h 5m", "1m 0s", "3s",
// whole seconds rounded down.
#include <chrono>
#include <string>

namespace quillvane::util {

[[nodiscard]] std::string duration_text(std::chrono::seconds duration);

}  // namespace quillvane::util
