/*
 * Sets options on a native socket descriptor, each as an int. Every setter goes through one helper
 * that adds the option's name to the error, so a failure tells which setting was refused.
 */
#include "platform/socket_options.hpp"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quillvane::platform {

namespace {

Result<void> set_int_option(NativeSocket socket, int level, int name, int value, const char* what) {
  if (::setsockopt(socket, level, name, &value, sizeof value) != 0) {
    // Building the error can run code that changes errno, so the value is copied first.
    const int code = errno;
    return fail(os_error(code).context(what));
  }
  return {};
}

}  // namespace

// The three options are set in turn and the first failure ends the call without undoing the
// earlier ones: if TCP_KEEPIDLE is refused, keep-alive stays on with the system's timing.
Result<void> set_tcp_keepalive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds interval) {
  if (auto r = set_int_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !r) return r;
  if (auto r = set_int_option(socket, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count()), "TCP_KEEPIDLE"); !r)
    return r;
  return set_int_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count()), "TCP_KEEPINTVL");
}

Result<void> set_tcp_nodelay(NativeSocket socket, bool on) {
  return set_int_option(socket, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "TCP_NODELAY");
}

Result<void> set_reuse_address(NativeSocket socket, bool on) {
  return set_int_option(socket, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0, "SO_REUSEADDR");
}

Result<void> set_receive_low_water(NativeSocket socket, int bytes) {
  return set_int_option(socket, SOL_SOCKET, SO_RCVLOWAT, bytes, "SO_RCVLOWAT");
}

Result<void> set_ipv6_only(NativeSocket socket, bool on) {
  return set_int_option(socket, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0, "IPV6_V6ONLY");
}

}  // namespace quillvane::platform
