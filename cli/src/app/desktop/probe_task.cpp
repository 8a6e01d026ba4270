// The task of one "probe" command.
#include <utility>

#include "app/desktop/bridge.hpp"
#include "app/desktop/texts.hpp"

namespace tallowmere_cli::desktop {

boost::asio::awaitable<void> desktop_probe_task(std::string host, std::uint16_t port,
                                                std::shared_ptr<quillvane::discovery::Discovery> discovery) {
  quillvane::Result<std::optional<quillvane::discovery::DeviceEntry>> found = co_await quillvane::discovery::probe_address(
      *discovery, std::move(host), port, quillvane::model::ProtocolType::Https);
  // A device found reaches the front end through discovery's event and the
  // "devices" event the loop writes for it.
  if (found && *found && (*found)->verified) co_return;
  // Written under the output lock like every event; the loop notices a
  // closed output itself.
  (void)emit_error(Operation::Probe, texts::kProbeNotFound);
}

}  // namespace tallowmere_cli::desktop
