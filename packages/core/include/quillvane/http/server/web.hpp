#pragma once
// The browser web share: what the application hands over when it starts the
// server (`WebShareConfig`), the running form the server keeps
// (`WebShareState`), the download state and its messages to the application,
// and the page texts with their built-in defaults.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/json/json.hpp>
#include <quillvane/model/file_source.hpp>
#include <quillvane/model/transfer.hpp>
#include <quillvane/util/peer_address.hpp>

namespace quillvane::http::server {

using util::IpAddress;
using util::IpAddressLess;
using util::PeerAddress;

// The texts of the browser pages, served as "/i18n.json".
struct WebI18n {
  std::string waiting;
  std::string enter_pin;
  std::string invalid_pin;
  std::string too_many_attempts;
  std::string rejected;
  std::string upload_rejected;
  std::string busy;
  std::string files;
  std::string file_name;
  std::string size;
  std::string drop_hint;
  friend bool operator==(const WebI18n&, const WebI18n&) = default;
};

// The eleven keys in their fixed order.
nlohmann::ordered_json to_json(const WebI18n& texts);

[[nodiscard]] WebI18n default_web_i18n();

// A request of the browser download page to the application.
struct WebShareEvent {
  struct PrepareDownload {
    std::string session_id;
    std::optional<std::string> user_agent;  // only when visible ASCII, blanks and tabs
    async::OneshotSender<bool> reply;       // true accepts
    PeerAddress client;
  };
  struct DownloadFile {
    std::string session_id;
    std::string file_id;
    model::FileDto file;
    async::OneshotSender<model::FileContentSource> reply;
  };
  using Variant = std::variant<PrepareDownload, DownloadFile>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  WebShareEvent(T&& value) : value(std::forward<T>(value)) {}  // NOLINT: each variant is an event

  Variant value;
};

using WebFileMap = std::unordered_map<std::string, model::FileDto>;  // by file id

struct WebDownloadConfig {
  std::optional<std::string> pin;
  WebFileMap files;
  async::Sender<WebShareEvent> web_events;
};

struct WebShareModeConfig {
  struct Off {};
  struct Download {
    WebDownloadConfig config;
  };
  struct Upload {};
  std::variant<Off, Download, Upload> value;
};

struct WebShareConfig {
  WebShareModeConfig mode{WebShareModeConfig::Off{}};
  WebI18n i18n = default_web_i18n();
  std::optional<std::string> download_page;
  std::optional<std::string> upload_page;
  std::optional<std::string> forbidden_page_html;

  static WebShareConfig default_config() { return WebShareConfig{}; }
};

// One browser download session (see the download routes).
struct WebDownloadSession {
  PeerAddress client;
  bool accepted = false;
};

// The state of the download mode (its sessions, its PIN attempts), kept by
// the server.
struct WebDownloadState;

struct WebShareMode {
  struct Off {};
  struct Download {
    std::shared_ptr<WebDownloadState> state;
  };
  struct Upload {};
  std::variant<Off, Download, Upload> value;

  bool is_off() const { return std::holds_alternative<Off>(value); }
  bool is_upload() const { return std::holds_alternative<Upload>(value); }
};

// The running form, built once per server start and read without a lock.
struct WebShareState {
  WebShareMode mode;
  WebI18n i18n;
  std::optional<std::string> download_page;
  std::optional<std::string> upload_page;
  std::optional<std::string> forbidden_page_html;
};

[[nodiscard]] WebShareState build_web_share_state(WebShareConfig config);

// The download state when the mode is Download; nullptr otherwise.
[[nodiscard]] std::shared_ptr<WebDownloadState> download_state(const WebShareMode& mode);

}  // namespace quillvane::http::server
