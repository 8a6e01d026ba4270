#pragma once
// ICE server URLs in the browser form (RFC 7064 and 7065: "stun:host:port",
// "turn:host:port?transport=tcp") as webrtcbin takes them: one
// "stun://host:port" for its stun-server, and "turn://user:pass@host:port"
// for each add-turn-server, empty credentials written ":@".
//
// The host must be a DNS name, an IPv4 address or a bracketed IPv6 address,
// so that no URL can carry credentials or options of its own into the
// stack's URI; the credentials are percent-encoded.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quillvane/util/error.hpp>
#include <quillvane/webrtc/peer_connection.hpp>

namespace quillvane::webrtc::gst {

enum class IceUrlKind { Stun, Turn };

struct WebrtcbinIceUrl {
  IceUrlKind kind = IceUrlKind::Stun;
  std::string uri{};
  friend bool operator==(const WebrtcbinIceUrl&, const WebrtcbinIceUrl&) = default;
};

// One URL of an entry with the entry's credentials (used by TURN only).
// Errors name what is wrong, e.g. "Unsupported ICE server URL scheme: http".
// A URL already in webrtcbin's form ("stun://host:port") is accepted too.
[[nodiscard]] Result<WebrtcbinIceUrl> webrtcbin_ice_url(std::string_view url, std::string_view username,
                                                        std::string_view credential);

// What a configuration gives webrtcbin: the first STUN server (it takes one)
// and every TURN server; the URLs it cannot use, each with its reason, are
// listed in `ignored` (and logged by the caller).
struct WebrtcbinIceServers {
  std::optional<std::string> stun_server{};
  std::vector<std::string> turn_servers{};
  std::vector<std::string> ignored{};
};

[[nodiscard]] WebrtcbinIceServers webrtcbin_ice_servers(const std::vector<IceServer>& servers);

}  // namespace quillvane::webrtc::gst
