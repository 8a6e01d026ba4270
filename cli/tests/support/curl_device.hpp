/*
 * Plays the sending side of the upload protocol by running curl through a test host's shell. An
 * offer is serialized to JSON and posted to prepare-upload on another thread. The answer is parsed
 * into a session, whose id and per-file tokens then go into the upload commands. Certificate, key,
 * request bodies and answers share the device's one folder, so a pending answer must be collected
 * before the device is destroyed.
 */
#pragma once
// A peer that behaves as a test needs: curl on a test host with a device
// certificate of its own, speaking the upload API by hand.
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <quillvane/http/dto_v2.hpp>
#include <quillvane/json/json.hpp>

#include "storage/identity.hpp"
#include "support/netns.hpp"
#include "support/temp_folder.hpp"

namespace tallowmere_cli::testing {

class CurlDevice {
 public:
  // On test host `host`, sending to the receiver at `receiver_ip` (port 53317).
  CurlDevice(const quillvane::testing::NetnsHosts& hosts, int host, std::string receiver_ip, std::string alias)
      : hosts_(hosts), host_(host), receiver_ip_(std::move(receiver_ip)), alias_(std::move(alias)) {
    // One identity supplies both the fingerprint put into offers and the certificate curl
    // presents, so the two belong together.
    auto made = storage::generate_device_identity(alias_, 53317);
    if (!made) throw std::runtime_error(made.error().text());
    fingerprint_ = made->fingerprint;
    write_file(folder_.path() / "cert.pem", made->cert_pem);
    write_file(folder_.path() / "key.pem", made->key_pem);
  }

  // The JSON of a prepare-upload request offering `files` under `alias`.
  std::string offer(const std::vector<quillvane::model::FileDto>& files, const std::string& alias) const {
    quillvane::http::PrepareUploadRequestDtoV2 request{
        .info = quillvane::http::RegisterDtoV2{.alias = alias,
                                               .version = "2.2",
                                               .device_model = std::string("curl"),
                                               .device_type = quillvane::model::DeviceType::Headless,
                                               .fingerprint = fingerprint_,
                                               .port = 53317,
                                               .protocol = quillvane::model::ProtocolType::Https,
                                               .download = false},
        .files = {}};
    // Keyed by file id, the same id that upload_command later uses to look up the token.
    for (const auto& file : files) request.files.emplace(file.id, file);
    return quillvane::json::write_record(request);
  }
  std::string offer(const std::vector<quillvane::model::FileDto>& files) const { return offer(files, alias_); }

  // The status is curl's three-digit code as text, "000" when no HTTP response arrived.
  struct Answer {
    std::string status;
    std::string body;
  };
  // POSTs the body to prepare-upload; waits for the receiver's answer.
  std::future<Answer> prepare(const std::string& body) {
    // Numbered on the calling thread, before the task starts, so overlapping requests keep apart:
    // offer-0.json with offer-0.json.answer, then offer-1.json.
    const std::filesystem::path path = folder_.path() / fmt::format("offer-{}.json", offers_++);
    write_file(path, body);
    // The body goes to a file, leaving only the status on standard output. Doubled braces are
    // fmt's escape: curl receives %{http_code}.
    const std::string command =
        fmt::format("{} -o {}.answer -w '%{{http_code}}' -X POST --data-binary @{} "
                    "'https://{}:53317/api/quillvane/v2/prepare-upload'",
                    curl(), path.string(), path.string(), receiver_ip_);
    // Runs on its own thread so the test can act on the request while curl waits. Keep the future:
    // destroying it blocks until curl has ended.
    return std::async(std::launch::async, [this, command, path] {
      Answer answer;
      (void)hosts_.exec(host_, command, &answer.status);
      answer.body = read_file(path.string() + ".answer");
      return answer;
    });
  }
  // Uploads `bytes` as the file; the HTTP status.
  std::string upload(const quillvane::http::PrepareUploadResponseDtoV2& session, const std::string& file_id,
                     const std::string& bytes, const std::string& limit = "") const {
    // Named by file id alone, so simultaneous uploads need different ids, and an id must be usable
    // in a file name.
    const std::filesystem::path path = folder_.path() / ("upload-" + file_id);
    write_file(path, bytes);
    std::string status;
    (void)hosts_.exec(host_, upload_command(session, file_id, path, limit), &status);
    return status;
  }
  std::string upload_command(const quillvane::http::PrepareUploadResponseDtoV2& session, const std::string& file_id,
                             const std::filesystem::path& path, const std::string& limit) const {
    // A limit of "10k" becomes "--limit-rate 10k"; an empty one adds nothing. The session must
    // hold a token for the id. The quotes stop the shell from splitting the URL at each "&".
    return fmt::format(
        "{} {} -o /dev/null -w '%{{http_code}}' -X POST --data-binary @{} "
        "'https://{}:53317/api/quillvane/v2/upload?sessionId={}&fileId={}&token={}'",
        curl(), limit.empty() ? std::string() : "--limit-rate " + limit, path.string(), receiver_ip_,
        session.session_id, file_id, session.files.at(file_id));
  }
  // Takes a bare id, so a test can also name a session that doesn't exist.
  std::string cancel(const std::string& session_id) const {
    std::string status;
    (void)hosts_.exec(host_,
                      fmt::format("{} -o /dev/null -w '%{{http_code}}' -X POST "
                                  "'https://{}:53317/api/quillvane/v2/cancel?sessionId={}'",
                                  curl(), receiver_ip_, session_id),
                      &status);
    return status;
  }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  // -k accepts the receiver's certificate unverified. The 60 seconds cover the whole request,
  // including the wait for an answer: at a limit of 10k, about 600k gets through.
  std::string curl() const {
    return fmt::format("curl -sk --max-time 60 --cert {} --key {}", (folder_.path() / "cert.pem").string(),
                       (folder_.path() / "key.pem").string());
  }
  // Held by reference, so the hosts must outlive the device.
  const quillvane::testing::NetnsHosts& hosts_;
  int host_;
  std::string receiver_ip_;
  std::string alias_;
  TempFolder folder_;
  std::string fingerprint_;
  int offers_ = 0;
};

// The session of a prepare-upload answer that accepted files.
inline std::optional<quillvane::http::PrepareUploadResponseDtoV2> accepted_session(const CurlDevice::Answer& answer) {
  // Judged by the body alone, not the status: anything that isn't JSON, or doesn't fit the record,
  // gives nullopt.
  auto parsed = quillvane::json::parse(answer.body);
  if (!parsed) return std::nullopt;
  auto record = quillvane::json::read_record<quillvane::http::PrepareUploadResponseDtoV2>(*parsed);
  if (!record) return std::nullopt;
  return *record;
}

// An offered file of no particular type.
inline quillvane::model::FileDto offered(std::string id, std::string name, std::uint64_t size,
                                         std::optional<std::string> sha256 = std::nullopt) {
  // The size is only what the offer claims; nothing here ties it to the bytes uploaded later.
  return quillvane::model::FileDto{
      .id = id, .file_name = name, .size = size, .file_type = "application/octet-stream", .sha256 = sha256};
}

}  // namespace tallowmere_cli::testing
