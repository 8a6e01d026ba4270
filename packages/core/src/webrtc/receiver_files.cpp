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

struct ActiveFile {
  std::string id;
  async::Sender<std::vector<std::uint8_t>> blocks;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
};

asio::awaitable<void> send_event(async::Sender<FileEvent>& events, std::string id, std::string text) {
  FileEvent event{std::move(id), std::move(text)};
  (void)co_await events.send(std::move(event));  // an application that stopped reading misses it
}

}  // namespace

asio::awaitable<Result<void>> receive_accepted_files(std::shared_ptr<DataChannel> channel, InboundQueue& queue,
                                                     std::vector<model::FileDto> offered_files,
                                                     FileTokens file_tokens,
                                                     async::Sender<IncomingFile> incoming_file_tx,
                                                     async::Receiver<FileResult> file_result_rx,
                                                     async::Sender<FileEvent> file_event_tx, SessionLimits limits) {
  std::optional<ActiveFile> active;
  for (;;) {
    auto message = co_await queue.receive();
    if (!message) {
      // Without the end marker the transfer is cut short, whatever has come.
      if (active) {
        const std::string id = active->id;
        active.reset();
        co_await send_event(file_event_tx, id, "The connection closed before the file was complete");
      }
      co_return fail("The connection closed before the sending peer ended the transfer");
    }

    if (!message->is_text) {
      if (!active) {
        co_await send_event(file_event_tx, "unknown", "Received binary data without a header");
        continue;
      }
      active->received += message->bytes.size();
      if (active->received > active->expected) {
        const std::string text = fmt::format("Received more bytes than expected (expected {}, got {})",
                                             active->expected, active->received);
        const std::string id = active->id;
        active.reset();  // dropped without a result to the peer
        co_await send_event(file_event_tx, id, text);
        // The application reports on every stream it saw end, this one too:
        // its outcome is taken here, so that each later one is matched to
        // its own file. (Left for later, outcomes of dropped files could
        // fill the application's outcome channel while it has the next
        // file's blocks to read.)
        (void)co_await file_result_rx.receive();
        continue;
      }
      if (!co_await active->blocks.send(std::move(message->bytes))) co_return fail("channel closed");
      continue;
    }

    // A text message ends the active file; its chunk channel closes first,
    // which tells the application that the bytes are complete.
    bool answered = false;
    if (active) {
      const std::string id = active->id;
      std::optional<std::string> shortfall;
      if (active->received < active->expected) {
        shortfall = fmt::format("Received fewer bytes than expected (expected {}, got {})", active->expected,
                                active->received);
      }
      active.reset();
      if (shortfall) co_await send_event(file_event_tx, id, *shortfall);
      std::optional<std::string> error;
      if (auto outcome = co_await file_result_rx.receive()) {  // matched by order
        if (!outcome->success) error = outcome->error.value_or("Unknown error");
      } else {
        error = "Failed to receive file result";
      }
      // The response says whether the file arrived whole: a short one never
      // did, even when the application, which saw a stream that looked
      // complete, reports success.
      if (shortfall && !error) error = shortfall;
      const RTCSendFileResponse response{id, !error, error};
      if (auto sent = send_text_record(*channel, response); !sent) co_return fail(sent.error());
      answered = true;
    }
    if (is_end_marker(*message)) {
      if (answered) {
        // The result just sent is the last message: the peer closes.
        co_await linger(channel, queue, limits.drain, limits.peer_close);
      } else {
        (void)co_await drain_buffer(*channel, limits.drain);
      }
      co_return Result<void>{};
    }

    auto header = json::parse_record<RTCSendFileHeaderRequest>(message->text());
    if (!header) co_return fail(header.error());
    const auto token = file_tokens.find(header->id);
    if (token == file_tokens.end()) {  // not among the accepted files
      co_await send_event(file_event_tx, header->id, "File not found");
      continue;
    }
    if (!same_token(header->token, token->second)) {
      co_await send_event(file_event_tx, header->id, "Invalid token");
      continue;
    }
    const auto offered = std::find_if(offered_files.begin(), offered_files.end(),
                                      [&](const model::FileDto& file) { return file.id == header->id; });
    if (offered == offered_files.end()) {
      co_await send_event(file_event_tx, header->id, "Expected size to be available");
      continue;
    }
    auto [blocks_tx, blocks_rx] = async::channel<std::vector<std::uint8_t>>(kFileChunkCapacity);
    active = ActiveFile{header->id, std::move(blocks_tx), offered->size, 0};
    IncomingFile incoming{header->id, std::move(blocks_rx)};
    (void)co_await incoming_file_tx.send(std::move(incoming));  // no reader: its first block fails the loop
  }
}

}  // namespace quillvane::webrtc::detail
