#pragma once
// The device identity kept in `identity.pem`: the certificate whose
// fingerprint peers know this device by, and its private key. Generated on
// the first run, read back unchanged on every later one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <quillvane/http/dto_v2.hpp>
#include <quillvane/http/server/v2/client_info.hpp>
#include <quillvane/util/error.hpp>

namespace tallowmere_cli::storage {

// The version and model this program announces about itself.
inline constexpr std::string_view kProtocolVersion = "2.2";
inline constexpr std::string_view kDeviceModel = "CLI";

struct DeviceIdentity {
  std::string alias;        // the run's alias
  std::string cert_pem;     // one "CERTIFICATE" block
  std::string key_pem;      // one "PRIVATE KEY" block (PKCS#8)
  std::string fingerprint;  // of the certificate, 64 upper-case hex digits
  std::uint16_t port = 0;   // the run's server port
};

// Reads `identity.pem` of `folder`, or generates and saves a new identity
// when the file is missing. The alias and port always come from the caller.
// A file that group or others may read is still loaded, and left as it is,
// with `identity_mode_warning` on standard error.
[[nodiscard]] quillvane::Result<DeviceIdentity> load_or_create_identity(const std::filesystem::path& folder,
                                                                        std::string alias, std::uint16_t port);

[[nodiscard]] quillvane::Result<DeviceIdentity> generate_device_identity(std::string alias, std::uint16_t port);

// The warning for an identity file of permission bits `mode` (a line,
// naming the file and the command that mends it), or none when neither
// group nor others may read it.
[[nodiscard]] std::optional<std::string> identity_mode_warning(const std::filesystem::path& path, unsigned mode);

// The certificate block directly followed by the key block. The file holds
// the private key in the clear, so it is written owner-only (0600) through a
// flushed temporary file renamed into place; an existing file is never
// truncated in place.
[[nodiscard]] quillvane::Result<void> write_identity_pem(const DeviceIdentity& identity,
                                                         const std::filesystem::path& path);

// The first "CERTIFICATE" and the first "PRIVATE KEY" block of `text`, in
// either order; other blocks are ignored.
[[nodiscard]] quillvane::Result<DeviceIdentity> parse_identity_pem(std::string_view text, std::string alias,
                                                                   std::uint16_t port);

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};
TlsIdentity tls_identity(const DeviceIdentity& identity);

// This device as the server describes itself.
quillvane::http::server::v2::ClientInfo server_client_info(const DeviceIdentity& identity);
// This device's register body, announcement and prepare-upload `info`.
quillvane::http::RegisterDtoV2 register_info(const DeviceIdentity& identity);

}  // namespace tallowmere_cli::storage
