#include "webrtc/gst/ice_urls.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace quillvane::webrtc::gst {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Userinfo as a URI carries it: unreserved, percent-encoded or sub-delims,
// with one ':' between user and password.
bool is_userinfo(std::string_view text) {
  if (std::ranges::count(text, ':') != 1) return false;
  return std::ranges::all_of(text, [](unsigned char c) {
    return is_unreserved(c) || c == '%' || c == ':' || std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) !=
                                                           std::string_view::npos;
  });
}

bool is_host_name(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

bool is_ipv6_literal(std::string_view inner) {
  return !inner.empty() && inner.find(':') != std::string_view::npos &&
         std::ranges::all_of(inner, [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}

}  // namespace

Result<WebrtcbinIceUrl> webrtcbin_ice_url(std::string_view url, std::string_view username,
                                          std::string_view credential) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return fail(fmt::format("Not an ICE server URL: {}", url));
  const std::string scheme = lower(url.substr(0, colon));
  const bool stun = scheme == "stun" || scheme == "stuns";
  const bool turn = scheme == "turn" || scheme == "turns";
  if (!stun && !turn) return fail(fmt::format("Unsupported ICE server URL scheme: {}", url.substr(0, colon)));
  if (scheme == "stuns") return fail(fmt::format("STUN over TLS is not supported by the WebRTC stack: {}", url));
  const bool tls = scheme == "turns";

  std::string_view rest = url.substr(colon + 1);
  const bool uri_form = rest.starts_with("//");  // webrtcbin's own form
  if (uri_form) rest.remove_prefix(2);

  std::string query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const std::string value = lower(rest.substr(q + 1));
    rest = rest.substr(0, q);
    if (stun) return fail(fmt::format("A STUN URL takes no query: {}", url));
    if (value != "transport=udp" && value != "transport=tcp") {
      return fail(fmt::format("Unsupported query in ICE server URL: {}", url));
    }
    query = "?" + value;
  }

  std::string userinfo;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view given = rest.substr(0, at);
    if (!uri_form || stun || !is_userinfo(given)) {
      return fail(fmt::format("Credentials belong in the ICE server entry, not in its URL: {}", url));
    }
    userinfo = std::string(given);
    rest = rest.substr(at + 1);
  } else if (turn) {
    userinfo = percent_encode(username) + ":" + percent_encode(credential);
  }

  std::string_view host = rest;
  std::string_view port_text;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || !is_ipv6_literal(rest.substr(1, close - 1))) {
      return fail(fmt::format("Invalid host in ICE server URL: {}", url));
    }
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(fmt::format("Invalid host in ICE server URL: {}", url));
      port_text = after.substr(1);
      if (port_text.empty()) return fail(fmt::format("Invalid port in ICE server URL: {}", url));
    }
  } else {
    if (const auto c = rest.find(':'); c != std::string_view::npos) {
      host = rest.substr(0, c);
      port_text = rest.substr(c + 1);
      if (port_text.empty()) return fail(fmt::format("Invalid port in ICE server URL: {}", url));
    }
    if (host.empty()) return fail(fmt::format("Missing host in ICE server URL: {}", url));
    if (!is_host_name(host)) return fail(fmt::format("Invalid host in ICE server URL: {}", url));
  }

  unsigned port = tls ? 5349 : 3478;
  if (!port_text.empty()) {
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return fail(fmt::format("Invalid port in ICE server URL: {}", url));
    }
  }

  if (stun) return WebrtcbinIceUrl{IceUrlKind::Stun, fmt::format("stun://{}:{}", host, port)};
  return WebrtcbinIceUrl{IceUrlKind::Turn, fmt::format("{}://{}@{}:{}{}", scheme, userinfo, host, port, query)};
}

WebrtcbinIceServers webrtcbin_ice_servers(const std::vector<IceServer>& servers) {
  WebrtcbinIceServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto converted = webrtcbin_ice_url(url, server.username, server.credential);
      if (!converted) {
        out.ignored.push_back(converted.error().text());
      } else if (converted->kind == IceUrlKind::Turn) {
        out.turn_servers.push_back(std::move(converted->uri));
      } else if (!out.stun_server) {
        out.stun_server = std::move(converted->uri);
      } else {
        out.ignored.push_back(fmt::format("The WebRTC stack takes one STUN server; not used: {}", url));
      }
    }
  }
  return out;
}

}  // namespace quillvane::webrtc::gst
