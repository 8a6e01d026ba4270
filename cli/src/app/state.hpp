#pragma once
// The state of one interactive or desktop run, owned by the mode's loop and
// grouped by concern: what every run holds, the incoming transfers, the
// overlays, the devices' digits, the browser link and the interactive run's
// own course. Handlers take the App and change the records they concern.
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/util/error.hpp>

#include "app/app_event.hpp"
#include "app/device_numbers.hpp"
#include "app/incoming.hpp"
#include "app/link_mode.hpp"
#include "app/overlays.hpp"
#include "app/run_state.hpp"
#include "app/upload_outcomes.hpp"
#include "storage/settings.hpp"
#include "ui.hpp"

namespace tallowmere_cli::app {

// The interactive run's own course.
struct InteractiveState {
  std::vector<std::filesystem::path> preselected_paths;  // of `send` without `--to`
  bool chord = false;  // a W press waits for its S or R
  // The send of a run with preselected paths has finished: the run ends once
  // no receive runs and no request waits.
  bool send_finished = false;
  std::optional<quillvane::Error> exit_error;
};

struct App {
  RunState run;
  Incoming incoming;
  UploadOutcomes uploads;  // whose outcome the loop waits for, whichever receive they belong to
  Overlays overlays{};  // the printer is held while one is open
  DeviceNumbers device_numbers{};  // shortcut digits, given as devices are first seen
  LinkState link;
  InteractiveState interactive;
};

// What an App is made from; every other field starts empty: no request,
// receive, send or overlay, the chord off, the browser link off.
struct AppSetup {
  storage::Settings settings;
  TerminalPrinter printer;
  boost::asio::any_io_executor executor;
  quillvane::async::Sender<AppEvent> events_tx{};
  quillvane::async::Sender<WebShareEvent> web_share_tx{};
  std::vector<std::filesystem::path> preselected_paths{};
};

// The App of a run without services (no server, discovery or stop sender).
[[nodiscard]] App build_app(AppSetup setup);
// The App around a mode's shared run state.
[[nodiscard]] App build_app(RunState run, quillvane::async::Sender<WebShareEvent> web_share_tx,
                            std::vector<std::filesystem::path> preselected_paths);

// Nothing the run holds is left: no request waits for its answer, no
// receive and no send runs.
[[nodiscard]] bool idle(const App& app);

}  // namespace tallowmere_cli::app
