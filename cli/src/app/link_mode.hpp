#pragma once
// The browser-link state of a run, and how the server is restarted for it.
#include <filesystem>
#include <string>
#include <unordered_map>
#include <variant>

#include <quillvane/async/channel.hpp>
#include <quillvane/http/server/server.hpp>
#include <quillvane/http/server/web.hpp>

namespace tallowmere_cli::app {

struct LinkMode {
  struct Off {};
  struct ReceiveUploads {};
  struct ShareFiles {
    std::unordered_map<std::string, std::filesystem::path> files;  // by file id
  };
  std::variant<Off, ReceiveUploads, ShareFiles> value;

  bool is_off() const { return std::holds_alternative<Off>(value); }
  bool receiving() const { return std::holds_alternative<ReceiveUploads>(value); }
  bool sharing() const { return std::holds_alternative<ShareFiles>(value); }
};

// How `restart_server` starts the server.
struct ServerMode {
  struct Encrypted {};  // TLS with the device identity, browser share off
  struct ShareFiles {
    quillvane::http::server::WebFileMap files;  // the download page's files, by id
  };
  struct ReceiveUploads {};
  std::variant<Encrypted, ShareFiles, ReceiveUploads> value;
};

// A run's browser link: its mode, and where the download page's requests go.
struct LinkState {
  LinkMode mode{LinkMode::Off{}};
  quillvane::async::Sender<quillvane::http::server::WebShareEvent> web_share_tx;
};

}  // namespace tallowmere_cli::app
