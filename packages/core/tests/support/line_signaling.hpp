#pragma once
// Signaling over lines of text, for WebRTC peers in processes of their own:
// an offer or answer is the line "offer|answer {session id} {sender's id}
// {compact SDP}". A process runs its signaling connection over its standard
// input and output (`StdioSignaling`); whoever joins two such processes
// passes the lines on unchanged.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/runtime.hpp>
#include <quillvane/webrtc/signaling.hpp>

namespace quillvane::testing {

// The line of an offer or answer sent by `from`; nullopt for other messages.
std::optional<std::string> signaling_line(const webrtc::signaling::WsClientMessage& message,
                                          const webrtc::signaling::Uuid& from);
// The service's offer or answer that a line stands for, or nullopt.
std::optional<webrtc::signaling::WsServerMessage> parse_signaling_line(std::string_view line);

// Prints one line on standard output, whole, from any thread.
void print_line(const std::string& line);

// This process's signaling connection: its offers and answers are printed,
// those of the lines read from standard input are delivered; every other
// input line goes to `on_line` (on the reading thread). The reader ends at
// the end of standard input.
class StdioSignaling {
 public:
  StdioSignaling(async::Runtime& runtime, std::string alias, std::function<void(const std::string&)> on_line = {});
  ~StdioSignaling();
  StdioSignaling(const StdioSignaling&) = delete;
  StdioSignaling& operator=(const StdioSignaling&) = delete;

  webrtc::signaling::SignalingConnection& connection() { return connection_; }

 private:
  webrtc::signaling::SignalingConnection connection_;
  std::thread reader_;
  async::TaskTracker writer_;
};

// A signaling connection of the test itself, whose offers and answers the
// test passes to a peer process as lines, and whose service messages are
// the lines the test takes from it.
class LineSignaling {
 public:
  explicit LineSignaling(async::Runtime& runtime);

  webrtc::signaling::SignalingConnection& connection() { return connection_; }

  // The line of the next offer or answer this side sends (waits at most
  // 30 s); nullopt when none comes.
  std::optional<std::string> next_line();
  // Delivers the offer or answer of `line` as the service would.
  bool deliver(const std::string& line);

 private:
  async::Runtime& runtime_;
  async::Receiver<webrtc::signaling::WsClientMessage> outgoing_rx_;
  async::Sender<webrtc::signaling::WsServerMessage> incoming_tx_;
  webrtc::signaling::SignalingConnection connection_;
};

}  // namespace quillvane::testing
