#pragma once
// What every mode's run holds, whatever else its mode adds: the settings,
// the printer, the services it talks to, its own tasks and the one send it
// may have running.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <quillvane/async/channel.hpp>
#include <quillvane/discovery/mod.hpp>
#include <quillvane/http/server/server.hpp>

#include "app/run_tasks.hpp"
#include "send_task.hpp"
#include "storage/settings.hpp"
#include "ui.hpp"

namespace tallowmere_cli::app {

// (fingerprint, address) pairs already reported as unreachable.
using ReportedAnnouncers = std::set<std::pair<std::string, std::string>>;

// The core's services as a run holds them. The browser links restart the
// server, which replaces its handle and its stop sender.
struct RunServices {
  std::shared_ptr<quillvane::discovery::Discovery> discovery;
  std::shared_ptr<quillvane::http::server::ServerHandle> server;
  std::optional<quillvane::http::server::StopSender> server_stop;  // absent after a failed server restart
  quillvane::async::Sender<ServerEvent> request_tx;  // what a restarted server sends its requests to
};

struct RunState {
  storage::Settings settings;
  TerminalPrinter printer;
  RunServices services;
  RunTasks tasks;
  std::optional<ActiveSend> send;  // the one outgoing transfer
  ReportedAnnouncers reported_unreachable;
};

}  // namespace tallowmere_cli::app
