// Loaded with LD_PRELOAD into the program under test: while the file named by
// PORT_GATE_FILE exists, binding a TCP socket to the port PORT_GATE_PORT fails
// with EADDRINUSE, as when another program took the port. Datagram sockets
// (multicast on the same port) and other ports bind as usual.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

using BindFunction = int (*)(int, const sockaddr*, socklen_t);

int gated_port() {
  const char* text = std::getenv("PORT_GATE_PORT");
  return text == nullptr ? -1 : std::atoi(text);
}

bool gate_closed() {
  const char* path = std::getenv("PORT_GATE_FILE");
  return path != nullptr && ::access(path, F_OK) == 0;
}

int port_of(const sockaddr* address) {
  if (address == nullptr) return -1;
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return -1;
}

bool is_stream(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

}  // namespace

extern "C" int bind(int fd, const sockaddr* address, socklen_t length) {
  static const auto next = reinterpret_cast<BindFunction>(::dlsym(RTLD_NEXT, "bind"));
  const int port = port_of(address);
  if (port > 0 && port == gated_port() && is_stream(fd) && gate_closed()) {
    errno = EADDRINUSE;
    return -1;
  }
  return next(fd, address, length);
}
