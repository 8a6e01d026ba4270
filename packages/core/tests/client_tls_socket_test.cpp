// The client's TLS socket: what it does once its socket is closed.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/client/tls_socket.hpp"

namespace quillvane::http::client::detail {
namespace {

namespace asio = boost::asio;

// A socket pair that took the descriptor number a closed socket had.
struct Reuser {
  int ours = -1;
  int other = -1;
  ~Reuser() {
    if (ours >= 0) ::close(ours);
    if (other >= 0) ::close(other);
  }
  bool received_anything() const {
    char byte;
    return ::recv(ours, &byte, 1, MSG_DONTWAIT) >= 0 || errno != EAGAIN;
  }
};

TEST(ClientTlsSocket, AClosedSessionNeverWritesToTheDescriptorThatReplacedIt) {
  asio::io_context io;
  asio::ssl::context ssl(asio::ssl::context::tls_client);
  TlsSocket tls(io.get_executor(), ssl.native_handle());
  tls.socket().open(asio::ip::tcp::v4());
  const int number = tls.socket().native_handle();
  tls.socket().close();

  Reuser reuser;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  reuser.ours = pair[0];
  reuser.other = pair[1];
  if (pair[1] != number) std::swap(reuser.ours, reuser.other);
  ASSERT_EQ(reuser.other, number) << "the descriptor number was not reused";

  // Writing starts the handshake, whose first message would go to the
  // descriptor; the same for a read.
  std::optional<boost::system::error_code> wrote, read;
  static const char text[] = "hello";
  tls.async_write_some(asio::buffer(text), [&](boost::system::error_code ec, std::size_t) { wrote = ec; });
  char buffer[16];
  tls.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t) { read = ec; });
  io.run();

  ASSERT_TRUE(wrote && read);
  EXPECT_TRUE(*wrote);
  EXPECT_TRUE(*read);
  EXPECT_FALSE(reuser.received_anything());
}

}  // namespace
}  // namespace quillvane::http::client::detail
