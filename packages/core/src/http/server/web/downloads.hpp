#pragma once
// The browser download share: opening a download session
// (POST "/api/quillvane/v2/prepare-download") and fetching one offered file
// (GET "/api/quillvane/v2/download"). The application decides through
// `WebShareEvent` messages whether a browser may download and hands over
// each file's content, which is streamed as the response body.
//
// A session is named by the client's address text (`peer_text`); what
// protects it is that only the same client address, and only once the
// application accepted, may use it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/server/app_state.hpp"
#include "http/server/web_state.hpp"
#include "http/server/common/client_info.hpp"
#include "http/server/common/request.hpp"
#include "http/server/common/response.hpp"
#include <quillvane/model/file_source.hpp>

namespace quillvane::http::server::web {

// The download state of the `Download` mode, or 403 "Web download not initialized.".
[[nodiscard]] std::expected<std::shared_ptr<WebDownloadState>, ServerError> require_download_state(
    const AppState& state);

boost::asio::awaitable<HandlerResult> handle_prepare_download(Request& request, const AppState& state,
                                                              const RequestClientInfo& client);

boost::asio::awaitable<HandlerResult> handle_download(Request& request, const AppState& state,
                                                      const RequestClientInfo& client);

// Removes the session when it is still pending (not accepted).
void remove_pending_download(WebDownloadState& state, const std::string& session_id);

// Held by an opening request while it waits for the application; destroyed
// while armed (the request was abandoned or failed), it starts a task of
// `owner` that removes the pending session. Destroying it never waits.
class WebDownloadGuard {
 public:
  WebDownloadGuard(CleanupOwner owner, std::shared_ptr<WebDownloadState> state, std::string session_id);
  WebDownloadGuard(const WebDownloadGuard&) = delete;
  WebDownloadGuard& operator=(const WebDownloadGuard&) = delete;
  ~WebDownloadGuard();

  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  CleanupOwner owner_;
  std::shared_ptr<WebDownloadState> state_;
  std::string session_id_;
  bool armed_ = true;
};

// The file name as the Content-Disposition header carries it: "/" becomes
// "-", then every byte outside letters, digits and ! ' ( ) * - . _ ~ is
// percent-encoded with upper-case digits.
[[nodiscard]] std::string encode_content_disposition_name(std::string_view file_name);

// The User-Agent when it holds only visible ASCII characters, blanks and tabs.
[[nodiscard]] std::optional<std::string> readable_user_agent(const Request& request);

// The content of `source` as a response body of exactly `size` bytes: a
// source that delivers more is cut at `size`; one that ends early or fails
// ends the body with an error, so the response is aborted instead of leaving
// the connection out of step with its Content-Length.
[[nodiscard]] std::shared_ptr<ChunkStream> body_from_source(model::FileContentSource source, std::uint64_t size,
                                                            const boost::asio::any_io_executor& executor);

}  // namespace quillvane::http::server::web
