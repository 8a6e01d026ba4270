/*
 * Turns the application's web-share configuration into the state the request handlers work on, and
 * supplies the page texts. The mode decides whether a download state exists: only download mode
 * creates one, and it is held by shared pointer so that handlers and cleanup tasks work on the
 * same sessions. Other code reaches it through the lookup at the end, which gives null for the
 * remaining modes.
 */
#include "http/server/web_state.hpp"

namespace quillvane::http::server {

// These keys are a contract with the page script, which looks texts up by name and shows an empty
// string for a missing one. The built-in download page reads waiting, enterPin, invalidPin,
// tooManyAttempts, rejected and files, so renaming one of these here blanks that message there.
nlohmann::ordered_json to_json(const WebI18n& texts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["waiting"] = texts.waiting;
  out["enterPin"] = texts.enter_pin;
  out["invalidPin"] = texts.invalid_pin;
  out["tooManyAttempts"] = texts.too_many_attempts;
  out["rejected"] = texts.rejected;
  out["uploadRejected"] = texts.upload_rejected;
  out["busy"] = texts.busy;
  out["files"] = texts.files;
  out["fileName"] = texts.file_name;
  out["size"] = texts.size;
  out["dropHint"] = texts.drop_hint;
  return out;
}

// Designated initialisers must follow the declaration order of the struct, so a new text goes at
// the same position in both.
WebI18n default_web_i18n() {
  return WebI18n{
      .waiting = "Waiting for response\u2026",
      .enter_pin = "Enter PIN",
      .invalid_pin = "Invalid PIN",
      .too_many_attempts = "Too many attempts",
      .rejected = "Rejected",
      .upload_rejected = "The recipient has rejected the request.",
      .busy = "The recipient is busy with another request.",
      .files = "Files",
      .file_name = "File name",
      .size = "Size",
      .drop_hint = "Place items to share.",
  };
}

// Only the PIN, the files and the event channel come from the configuration; sessions and PIN
// attempts keep their default-constructed state, so building a new state forgets earlier
// acceptances.
std::shared_ptr<WebDownloadState> new_web_download_state(WebDownloadConfig config) {
  auto state = std::make_shared<WebDownloadState>();
  state->pin = std::move(config.pin);
  state->files = std::move(config.files);
  state->web_events = std::move(config.web_events);
  return state;
}

WebShareState build_web_share_state(WebShareConfig config) {
  WebShareState state;
  // The configuration was taken by value, so the pointer into its variant allows the download part
  // to be moved out. The modes exclude each other, and whatever is neither download nor upload
  // becomes off.
  if (auto* download = std::get_if<WebShareModeConfig::Download>(&config.mode.value)) {
    state.mode.value = WebShareMode::Download{new_web_download_state(std::move(download->config))};
  } else if (std::holds_alternative<WebShareModeConfig::Upload>(config.mode.value)) {
    state.mode.value = WebShareMode::Upload{};
  } else {
    state.mode.value = WebShareMode::Off{};
  }
  state.i18n = std::move(config.i18n);
  state.download_page = std::move(config.download_page);
  state.upload_page = std::move(config.upload_page);
  state.forbidden_page_html = std::move(config.forbidden_page_html);
  return state;
}

std::shared_ptr<WebDownloadState> download_state(const WebShareMode& mode) {
  // Returns another share of the same state, not a copy of it, so a request that holds it keeps
  // the state alive even if the mode is replaced meanwhile.
  if (const auto* download = std::get_if<WebShareMode::Download>(&mode.value)) return download->state;
  return nullptr;
}

}  // namespace quillvane::http::server
