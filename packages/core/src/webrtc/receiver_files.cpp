// The receiving peer's receive loop: a header starts a file, binary messages
// are its bytes, the next text message (a header or the end marker) ends it
// and is answered with the application's outcome.
#include <algorithm>

#include <fmt/format.h>

#include <quillvane/json/json.hpp>
#include <quillvane/log/log.hpp>
#include <quillvane/webrtc/messages.hpp>
#include "webrtc/session_support.hpp"

namespace quillvane::webrtc::detail {

namespace asio = boost::asio;

namespace {

// The loop's state: the accepted files and the one being received.
class FileReceiver {
 public:
  FileReceiver(std::shared_ptr<DataChannel> channel, InboundQueue& queue, std::vector<model::FileDto> offered_files,
               FileTokens file_tokens, async::Sender<IncomingFile> incoming_file_tx,
               async::Receiver<FileResult> file_result_rx, async::Sender<FileEvent> file_event_tx,
               SessionLimits limits)
      : channel_(std::move(channel)),
        queue_(queue),
        offered_files_(std::move(offered_files)),
        file_tokens_(std::move(file_tokens)),
        incoming_file_tx_(std::move(incoming_file_tx)),
        file_result_rx_(std::move(file_result_rx)),
        file_event_tx_(std::move(file_event_tx)),
        limits_(limits) {}

  asio::awaitable<Result<void>> run() {
    for (;;) {
      auto message = co_await queue_.receive();
      if (!message) co_return co_await cut_short();
      if (!message->is_text) {
        if (auto taken = co_await take_bytes(std::move(message->bytes)); !taken) co_return taken;
        continue;
      }
      auto answered = co_await end_active_file();
      if (!answered) co_return fail(answered.error());
      if (is_end_marker(*message)) co_return co_await finish(*answered);
      if (auto started = co_await start_file(message->text()); !started) co_return started;
    }
  }

 private:
  struct ActiveFile {
    std::string id;
    async::Sender<std::vector<std::uint8_t>> blocks;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
  };

  // Without the end marker the transfer is cut short, whatever has come.
  asio::awaitable<Result<void>> cut_short() {
    if (active_) {
      const std::string id = active_->id;
      active_.reset();
      co_await send_file_event(file_event_tx_, id, "The connection closed before the file was complete");
    }
    co_return fail("The connection closed before the sending peer ended the transfer");
  }

  asio::awaitable<Result<void>> take_bytes(std::vector<std::uint8_t> bytes) {
    if (!active_) {
      co_await send_file_event(file_event_tx_, "unknown", "Received binary data without a header");
      co_return Result<void>{};
    }
    active_->received += bytes.size();
    if (active_->received > active_->expected) {
      const std::string text = fmt::format("Received more bytes than expected (expected {}, got {})",
                                           active_->expected, active_->received);
      const std::string id = active_->id;
      active_.reset();  // dropped without a result to the peer
      co_await send_file_event(file_event_tx_, id, text);
      // The application reports on every stream it saw end, this one too:
      // its outcome is taken here, so that each later one is matched to
      // its own file. (Left for later, outcomes of dropped files could
      // fill the application's outcome channel while it has the next
      // file's blocks to read.)
      (void)co_await file_result_rx_.receive();
      co_return Result<void>{};
    }
    if (!co_await active_->blocks.send(std::move(bytes))) co_return fail("channel closed");
    co_return Result<void>{};
  }

  // A text message ends the active file; its chunk channel closes first,
  // which tells the application that the bytes are complete. Gives whether
  // a file was ended and answered.
  asio::awaitable<Result<bool>> end_active_file() {
    if (!active_) co_return false;
    const std::string id = active_->id;
    std::optional<std::string> shortfall;
    if (active_->received < active_->expected) {
      shortfall = fmt::format("Received fewer bytes than expected (expected {}, got {})", active_->expected,
                              active_->received);
    }
    active_.reset();
    if (shortfall) co_await send_file_event(file_event_tx_, id, *shortfall);
    std::optional<std::string> error;
    if (auto outcome = co_await file_result_rx_.receive()) {  // matched by order
      if (!outcome->success) error = outcome->error.value_or("Unknown error");
    } else {
      error = "Failed to receive file result";
    }
    // The response says whether the file arrived whole: a short one never
    // did, even when the application, which saw a stream that looked
    // complete, reports success.
    if (shortfall && !error) error = shortfall;
    const RTCSendFileResponse response{id, !error, error};
    if (auto sent = send_text_record(*channel_, response); !sent) co_return fail(sent.error());
    co_return true;
  }

  // After the end marker.
  asio::awaitable<Result<void>> finish(bool answered) {
    if (answered) {
      // The result just sent is the last message: the peer closes.
      co_await linger(channel_, queue_, limits_.drain, limits_.peer_close);
    } else {
      (void)co_await drain_buffer(*channel_, limits_.drain);
    }
    co_return Result<void>{};
  }

  // A header starts its file when it names an accepted one with its token.
  asio::awaitable<Result<void>> start_file(std::string_view text) {
    auto header = json::parse_record<RTCSendFileHeaderRequest>(text);
    if (!header) co_return fail(header.error());
    const auto token = file_tokens_.find(header->id);
    if (token == file_tokens_.end()) {  // not among the accepted files
      co_await send_file_event(file_event_tx_, header->id, "File not found");
      co_return Result<void>{};
    }
    if (!same_token(header->token, token->second)) {
      co_await send_file_event(file_event_tx_, header->id, "Invalid token");
      co_return Result<void>{};
    }
    const auto offered = std::find_if(offered_files_.begin(), offered_files_.end(),
                                      [&](const model::FileDto& file) { return file.id == header->id; });
    if (offered == offered_files_.end()) {
      co_await send_file_event(file_event_tx_, header->id, "Expected size to be available");
      co_return Result<void>{};
    }
    auto [blocks_tx, blocks_rx] = async::channel<std::vector<std::uint8_t>>(kFileChunkCapacity);
    active_ = ActiveFile{header->id, std::move(blocks_tx), offered->size, 0};
    IncomingFile incoming{header->id, std::move(blocks_rx)};
    (void)co_await incoming_file_tx_.send(std::move(incoming));  // no reader: its first block fails the loop
    co_return Result<void>{};
  }

  std::shared_ptr<DataChannel> channel_;
  InboundQueue& queue_;
  std::vector<model::FileDto> offered_files_;
  FileTokens file_tokens_;
  async::Sender<IncomingFile> incoming_file_tx_;
  async::Receiver<FileResult> file_result_rx_;
  async::Sender<FileEvent> file_event_tx_;
  SessionLimits limits_;
  std::optional<ActiveFile> active_;
};

}  // namespace

asio::awaitable<Result<void>> receive_accepted_files(std::shared_ptr<DataChannel> channel, InboundQueue& queue,
                                                     std::vector<model::FileDto> offered_files,
                                                     FileTokens file_tokens,
                                                     async::Sender<IncomingFile> incoming_file_tx,
                                                     async::Receiver<FileResult> file_result_rx,
                                                     async::Sender<FileEvent> file_event_tx, SessionLimits limits) {
  FileReceiver receiver(std::move(channel), queue, std::move(offered_files), std::move(file_tokens),
                        std::move(incoming_file_tx), std::move(file_result_rx), std::move(file_event_tx), limits);
  co_return co_await receiver.run();
}

}  // namespace quillvane::webrtc::detail
