#pragma once
// How long a transfer waits on a peer that has gone silent: the receive
// session no upload runs in, an upload's body that brings no byte, an
// upload the receiver takes no byte of or does not answer. The defaults are
// the core's; the program's tests shorten them through the environment
// (milliseconds in TALLOWMERE_IDLE_TIMEOUT_MS, TALLOWMERE_STALL_TIMEOUT_MS,
// TALLOWMERE_ANSWER_TIMEOUT_MS), so that a test need not wait a minute.
#include <chrono>

#include <quillvane/async/channel.hpp>
#include <quillvane/http/client/v2.hpp>
#include <quillvane/http/server/receive.hpp>

namespace tallowmere_cli::app {

struct TransferLimits {
  std::chrono::milliseconds idle_session = quillvane::http::server::kIdleSessionTimeout;
  std::chrono::milliseconds stall = quillvane::http::server::kUploadStallTimeout;
  std::chrono::milliseconds answer = quillvane::http::client::UploadLimits{}.answer;
};

// The defaults, each replaced by its variable when that holds a whole
// number of milliseconds from 1 to 86400000.
[[nodiscard]] TransferLimits transfer_limits();

// What this program gives the server: no PIN, checksums verified, the
// receive limits above.
[[nodiscard]] quillvane::http::server::ReceiveSettings receive_settings(
    quillvane::async::Sender<quillvane::http::server::ServerEvent> events);

// The limits of one upload this program sends.
[[nodiscard]] quillvane::http::client::UploadLimits upload_limits();

}  // namespace tallowmere_cli::app
