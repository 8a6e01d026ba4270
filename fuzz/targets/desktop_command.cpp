// The desktop command line: any line is a command or invalid, never a
// crash; a command written back in its object and its array form reads as
// itself; a probe address that is taken reads back as itself.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/desktop/command.hpp"
#include "app/desktop/probe_address.hpp"

#include "check.hpp"

namespace {

namespace desktop = tallowmere_cli::desktop;
using Json = nlohmann::ordered_json;

// The object form (first) and the array form (second) of a command.
std::pair<Json, Json> forms_of(const desktop::Command& command) {
  Json object = Json::object();
  Json array = Json::array();
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        auto put = [&](const char* key, const Json& value) {
          object[key] = value;
          array.push_back(value);
        };
        if constexpr (std::is_same_v<C, desktop::Command::Refresh>) put("type", "refresh");
        if constexpr (std::is_same_v<C, desktop::Command::Shutdown>) put("type", "shutdown");
        if constexpr (std::is_same_v<C, desktop::Command::Probe>) {
          put("type", "probe");
          put("address", c.address);
        }
        if constexpr (std::is_same_v<C, desktop::Command::Send>) {
          put("type", "send");
          put("device", c.device);
          put("paths", c.paths);
        }
        if constexpr (std::is_same_v<C, desktop::Command::Accept>) {
          put("type", "accept");
          put("id", c.id);
        }
        if constexpr (std::is_same_v<C, desktop::Command::Reject>) {
          put("type", "reject");
          put("id", c.id);
        }
      },
      command.value);
  return {object, array};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = fuzz::text_of(data, size);
  if (std::optional<desktop::Command> command = desktop::deserialize_command(line)) {
    const auto [object, array] = forms_of(*command);
    fuzz::require(desktop::deserialize_command(object.dump()) == command, "the object form reads back");
    fuzz::require(desktop::deserialize_command(array.dump()) == command, "the array form reads back");
  }
  if (std::optional<desktop::ProbeTarget> target = desktop::parse_probe_address(line)) {
    const std::string again = target->host.find(':') == std::string::npos
                                  ? fmt::format("{}:{}", target->host, target->port)
                                  : fmt::format("[{}]:{}", target->host, target->port);
    fuzz::require(desktop::parse_probe_address(again) == target, "a probe address reads back");
  }
  return 0;
}
