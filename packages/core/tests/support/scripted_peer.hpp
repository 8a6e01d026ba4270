#pragma once
// A receiving peer whose v2 answers a test scripts: prepare-upload answers a
// set status and body, uploads are answered 500 "Disk full" unread (or held
// until released), cancels are answered 200. It records what it was asked.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillvane::server_testing {

class ScriptedPeer {
 public:
  ScriptedPeer();  // an HTTPS server with the test identity, on a free port
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  bool ok() const;
  std::uint16_t port() const;

  // The prepare-upload answer; "{id}" in `body` stands for an offered file id.
  void answer(std::uint16_t status, std::string body);
  // Uploads wait until `release` instead of being answered at once.
  void hold_uploads();
  // Uploads are answered 200 once a cancel has come: the receiver had the
  // file whole when the sender cancelled.
  void take_uploads_at_cancel();
  void release();
  // "prepare", "upload {fileId}", "cancel {sessionId}", in the order asked.
  std::vector<std::string> seen() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillvane::server_testing
