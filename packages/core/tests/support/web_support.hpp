#pragma once
// Helpers for the web-share tests: a stand-in application that answers the
// download page's events on a runtime.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/runtime.hpp>
#include <quillvane/http/server/web.hpp>

namespace quillvane::web_testing {

// What the stand-in application saw.
struct SeenEvent {
  enum class Kind { PrepareDownload, DownloadFile } kind;
  std::string session_id;
  std::optional<std::string> user_agent;  // PrepareDownload
  std::string file_id;                    // DownloadFile
};

// Answers PrepareDownload with `accept` and DownloadFile with the content of
// `paths[file_id]` (a missing id drops the reply), until the channel closes.
class WebShareApp {
 public:
  struct Options {
    bool accept = true;
    std::map<std::string, std::filesystem::path> paths;
    // Called for each event before it is answered (e.g. to print it).
    std::function<void(const SeenEvent&)> on_event;
  };

  // Starts answering `events` on `runtime`; returns the sender to hand to
  // the download configuration.
  WebShareApp(async::Runtime& runtime, Options options);
  async::Sender<http::server::WebShareEvent> sender() const { return sender_; }
  std::vector<SeenEvent> seen() const;
  std::size_t count(SeenEvent::Kind kind) const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<SeenEvent> seen;
  };
  std::shared_ptr<Shared> shared_;
  async::Sender<http::server::WebShareEvent> sender_;
};

}  // namespace quillvane::web_testing
