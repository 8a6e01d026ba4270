#pragma once
// A receiving device for the send tests: the core's HTTPS server with the
// core's receive test application (accepts all or some files and writes
// them into a folder of its own), on this namespace or on a test host. It
// can also hold an upload open after part of its body, send the receiver's
// cancel to the sender, and vanish mid-transfer.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <quillvane/async/runtime.hpp>
#include <quillvane/crypto/cert.hpp>
#include <quillvane/http/server/server.hpp>

#include "support/netns.hpp"
#include "support/receive_support.hpp"

namespace tallowmere_cli::testing {

class TestReceiver {
 public:
  struct Options {
    std::string alias = "Receiver";
    std::uint16_t port = 0;  // 0: a free one
    std::optional<std::string> pin{};
    // The device's identity, when it is not to be a new one.
    std::optional<quillvane::crypto::GeneratedIdentity> identity{};
    // A device that pretends to be another: plain HTTP, and this
    // fingerprint in its answers in place of its own.
    bool plain_http = false;
    std::optional<std::string> claimed_fingerprint{};
  };

  // On this thread's network namespace.
  explicit TestReceiver(Options options);
  // On test host `host`: the runtime's threads, and so every socket, live there.
  TestReceiver(const quillvane::testing::NetnsHosts& hosts, int host, Options options);
  ~TestReceiver();
  TestReceiver(const TestReceiver&) = delete;
  TestReceiver& operator=(const TestReceiver&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  const std::string& alias() const { return options_.alias; }
  const quillvane::crypto::GeneratedIdentity& identity() const { return identity_; }
  quillvane::receive_testing::ReceiveApp& app() { return *app_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  quillvane::async::Runtime& runtime() { return *runtime_; }

  // From now on an upload reads `bytes` of its body and then no more, so
  // that the sender is held in the middle of the file; shorter files are
  // received (not written anywhere).
  void stall_uploads_after(std::uint64_t bytes);
  // The session id of the first upload that stalled, once it has.
  std::optional<std::string> wait_stalled(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // What the receiving program does when its user cancels: drops the session
  // here, then asks the sender at `host`:`port` to cancel it. True when the
  // sender answered.
  bool cancel_to(const std::string& host, std::uint16_t port, const std::string& session_id);

  // Stops the server now: connections close in the middle of their
  // requests, as when the receiving program ends.
  void vanish();

  // When the server's events arrived (for benchmarks): the first
  // prepare-upload request, the first and the last upload started, and the
  // end of the last session.
  struct Timeline {
    using Instant = std::chrono::steady_clock::time_point;
    std::optional<Instant> first_prepare, first_upload, last_upload, session_ended;
  };
  Timeline timeline() const;
  void reset_timeline();

  struct Shared;

 private:
  void start();

  Options options_;
  std::string error_;
  quillvane::crypto::GeneratedIdentity identity_;
  quillvane::receive_testing::TempDir dir_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<quillvane::async::Runtime> runtime_;
  std::unique_ptr<quillvane::receive_testing::ReceiveApp> app_;
  std::optional<quillvane::http::server::StopSender> stop_;
  std::optional<quillvane::http::server::ServerHandle> handle_;
  std::uint16_t port_ = 0;
};

}  // namespace tallowmere_cli::testing
