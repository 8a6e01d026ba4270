/*
 * Assembles an App from its parts and tells when a run has no transfer work in hand. The overload
 * for an AppSetup only makes the run state and hands on to the other one, so the empty starting
 * records are spelled out in one place.
 */
#include "app/state.hpp"

#include <utility>

namespace tallowmere_cli::app {

App build_app(AppSetup setup) {
  RunState run{
      .settings = std::move(setup.settings),
      .printer = std::move(setup.printer),
      .services = RunServices{},
      .tasks = RunTasks{.executor = std::move(setup.executor), .tracker = {}, .events = std::move(setup.events_tx)},
      .send = std::nullopt,
      .reported_unreachable = {},
  };
  // The sender and the paths are still intact here, since the moves above took other members of
  // setup.
  return build_app(std::move(run), std::move(setup.web_share_tx), std::move(setup.preselected_paths));
}

App build_app(RunState run, quillvane::async::Sender<WebShareEvent> web_share_tx,
              std::vector<std::filesystem::path> preselected_paths) {
  return App{
      .run = std::move(run),
      .incoming = Incoming{},
      .uploads = UploadOutcomes{},
      .overlays = Overlays{},
      .device_numbers = DeviceNumbers{},
      .link = LinkState{.mode = LinkMode{LinkMode::Off{}}, .web_share_tx = std::move(web_share_tx)},
      .interactive = InteractiveState{.preselected_paths = std::move(preselected_paths),
                                      .chord = false,
                                      .send_finished = false,
                                      .exit_error = std::nullopt},
  };
}

// Outcomes still awaited in app.uploads and open overlays do not count.
bool idle(const App& app) { return !app.incoming.pending && !app.incoming.receive && !app.run.send; }

}  // namespace tallowmere_cli::app
