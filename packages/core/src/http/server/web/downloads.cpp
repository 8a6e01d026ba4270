/*
 * Supplies the parts shared by the two browser download handlers: finding the download state,
 * dropping unanswered sessions, encoding file names and streaming content at an exact length. The
 * guard covers a request abandoned while the application decides; its destructor hands the removal
 * to a spawned task. The stream wrapper sits between a file source and the response, so a body
 * either delivers the announced number of bytes or ends in an error.
 */
#include "http/server/web/downloads.hpp"

#include <algorithm>

#include <fmt/format.h>


namespace quillvane::http::server::web {

namespace asio = boost::asio;

std::expected<std::shared_ptr<WebDownloadState>, ServerError> require_download_state(const AppState& state) {
  // A missing web state and a mode other than download both end as null, so callers see one 403
  // for either.
  auto download = state.web ? download_state(state.web->mode) : nullptr;
  if (!download) return std::unexpected(ServerError::message(403, "Web download not initialized."));
  return download;
}

void remove_pending_download(WebDownloadState& state, const std::string& session_id) {
  std::lock_guard lock(state.sessions_mutex);
  auto it = state.sessions.find(session_id);
  // The accepted test keeps a late cleanup from taking away a session that was granted in the
  // meantime. A missing id is no error, so calling this twice is harmless.
  if (it != state.sessions.end() && !it->second.accepted) state.sessions.erase(it);
}

namespace {

// Both parameters are taken by value and live in the coroutine frame, since the guard that started
// the task is gone by the time it runs.
asio::awaitable<void> download_cleanup_task(std::shared_ptr<WebDownloadState> state, std::string session_id) {
  remove_pending_download(*state, session_id);
  co_return;
}

// The bytes that stay as they are in an encoded file name.
bool keeps_byte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '-':
    case '.':
    case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

// Cuts the content at the announced size and refuses to end before it.
class SourceBody final : public ChunkStream {
 public:
  SourceBody(model::FileContentStream content, std::uint64_t size) : content_(std::move(content)), remaining_(size) {}

  asio::awaitable<Result<std::optional<Bytes>>> next() override {
    for (;;) {
      // Tested before reading, so a size of 0 ends at once without asking the source, and surplus
      // content is never fetched after the last needed byte. For size 10 and pieces of 6 and 6,
      // the body gives 6, then 4, then the end.
      if (remaining_ == 0) {
        content_.reset();  // stops the reading task
        co_return std::optional<Bytes>();
      }
      // Reached when next is called again after an early end or a read error: the stream was
      // dropped but bytes are still owed, so the failure repeats instead of looking like a normal
      // end.
      if (!content_) co_return fail("File content already ended");
      auto item = co_await content_->next();
      // The outer optional tells whether the source had another item, the inner result whether
      // reading it worked. An end here is always too early, because bytes are still owed.
      if (!item) {
        content_.reset();
        co_return fail(fmt::format("File content ended {} bytes before its announced size", remaining_));
      }
      if (!*item) {
        Error error = std::move(item->error());
        content_.reset();
        co_return fail(std::move(error));
      }
      const auto bytes = item->value().bytes();
      // An empty piece makes no progress, so it is skipped rather than passed on as an empty
      // chunk.
      if (bytes.empty()) continue;
      // The minimum is taken in 64 bits, so a remaining size above the range of size_t is not
      // truncated first. The result never exceeds the piece, so the narrowing cast loses nothing.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), remaining_));
      remaining_ -= take;
      Bytes out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      co_return std::optional<Bytes>(std::move(out));
    }
  }

 private:
  std::optional<model::FileContentStream> content_;
  std::uint64_t remaining_;
};

}  // namespace

WebDownloadGuard::WebDownloadGuard(CleanupOwner owner, std::shared_ptr<WebDownloadState> state, std::string session_id)
    : owner_(std::move(owner)), state_(std::move(state)), session_id_(std::move(session_id)) {}

WebDownloadGuard::~WebDownloadGuard() {
  // A disarmed guard does nothing, because by then the request has its answer and settles the
  // session itself.
  if (!armed_ || !state_) return;
  // Started from a destructor, which cannot wait, as a task of the server
  // run: it only removes the pending session under its lock, never waits,
  // and keeps its own share of the state.
  owner_.tasks.spawn(owner_.executor, download_cleanup_task(std::move(state_), std::move(session_id_)));
}

std::string encode_content_disposition_name(std::string_view file_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(file_name.size());
  for (char raw : file_name) {
    // The slash is replaced before the keep test, so it comes out as a plain dash: "a/b c.txt"
    // becomes "a-b%20c.txt". A quote becomes %22 and cannot close the quoted header value.
    const auto c = static_cast<unsigned char>(raw == '/' ? '-' : raw);
    if (keeps_byte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first, then low half: 0xC3 gives "C3". The value must be unsigned, as a negative
      // char would index outside the digit table.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> readable_user_agent(const Request& request) {
  const std::string* agent = request.header("User-Agent");
  if (agent == nullptr) return std::nullopt;
  for (char raw : *agent) {
    const auto c = static_cast<unsigned char>(raw);
    // One unsuitable byte discards the whole value instead of trimming it, so the application gets
    // either the exact header or none.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return *agent;
}

std::shared_ptr<ChunkStream> body_from_source(model::FileContentSource source, std::uint64_t size,
                                              const asio::any_io_executor& executor) {
  // The body owns the opened stream, so it can release the stream itself at the announced size or
  // on a failure.
  return std::make_shared<SourceBody>(model::open_file_content(std::move(source), executor), size);
}

}  // namespace quillvane::http::server::web
