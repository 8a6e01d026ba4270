// The TLS socket of both ends: what it does once its socket is closed, an
// operation cancelled while it is between two waits, and a server's session
// that reads what has arrived without waiting and ends with close_notify.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/context.hpp>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/tls.hpp>
#include "http/tls_socket.hpp"

namespace quillvane::http::detail {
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

// A read woken by bytes that make no whole record (the first bytes of the
// peer's first record) waits again. Cancelled after that wake-up and before
// its next wait, it must end then, not wait on: a cancelled wait would never
// be cancelled again, and a caller that raced the read against something
// else (a connection's watcher against its handler) would never get its
// answer out. The cancellation here comes from a wait queued on the same
// socket before the read's own, so both are woken by the same bytes and the
// cancellation runs between the read's wake-up and its next step.
TEST(ClientTlsSocket, AReadCancelledBetweenTwoWaitsEnds) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ssl::context ssl(asio::ssl::context::tls_client);
  TlsSocket tls(io.get_executor(), ssl.native_handle());
  tls.socket().connect(acceptor.local_endpoint());
  tls.socket().non_blocking(true);
  asio::ip::tcp::socket peer = acceptor.accept();

  asio::cancellation_signal cancel;
  tls.socket().async_wait(asio::socket_base::wait_read,
                          [&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  std::optional<boost::system::error_code> read;
  char buffer[64];
  tls.async_read_some(asio::buffer(buffer), asio::bind_cancellation_slot(cancel.slot(), [&](boost::system::error_code ec,
                                                                                         std::size_t) { read = ec; }));
  io.poll();  // the read has sent the client hello and waits for the answer
  ASSERT_FALSE(read);

  static const unsigned char record_start[] = {0x16, 0x03, 0x03};  // a handshake record's first bytes
  asio::write(peer, asio::buffer(record_start));
  io.run_for(std::chrono::seconds(5));

  ASSERT_TRUE(read) << "the cancelled read still waits";
  EXPECT_EQ(*read, asio::error::operation_aborted);
}

// A server's session over an accepted socket: the handshake with a client's
// session, then a message of many records written at once. The reads that
// never wait take what has arrived and say `would_block` once nothing has
// (bytes held in the session's read-ahead buffer count as arrived); the
// waiting read gets the rest. Both ends then shut down with close_notify.
TEST(ServerTlsSocket, ReadsWhatArrivedWithoutWaitingAndShutsDownWithThePeer) {
  auto identity = crypto::generate_identity();
  ASSERT_TRUE(identity);
  asio::ssl::context server_ssl(asio::ssl::context::tls_server);
  ASSERT_TRUE(crypto::use_tls_identity(server_ssl.native_handle(), identity->cert_pem, identity->private_key_pem));
  asio::ssl::context client_ssl(asio::ssl::context::tls_client);

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  TlsSocket client(io.get_executor(), client_ssl.native_handle());
  client.socket().connect(acceptor.local_endpoint());
  TlsSocket server(acceptor.accept(), server_ssl.native_handle(), TlsSocket::Role::Server);

  std::optional<boost::system::error_code> client_shaken, server_shaken;
  client.async_handshake([&](boost::system::error_code ec, std::size_t) { client_shaken = ec; });
  server.async_handshake([&](boost::system::error_code ec, std::size_t) { server_shaken = ec; });
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(client_shaken && server_shaken);
  ASSERT_FALSE(*client_shaken) << client_shaken->message();
  ASSERT_FALSE(*server_shaken) << server_shaken->message();

  // Nothing sent yet: a read that never waits says so.
  char buffer[64 * 1024];
  boost::system::error_code ec;
  EXPECT_EQ(server.read_some(asio::buffer(buffer), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);

  std::string message(300 * 1024, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
  std::optional<boost::system::error_code> wrote;
  asio::async_write(client, asio::buffer(message), [&](boost::system::error_code e, std::size_t) { wrote = e; });
  io.restart();
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(wrote);
  ASSERT_FALSE(*wrote) << wrote->message();

  std::string received;
  std::size_t waits = 0;
  while (received.size() < message.size()) {
    const std::size_t n = server.read_some(asio::buffer(buffer), ec);
    if (!ec) {
      ASSERT_GT(n, 0u) << "a read that took nothing must say why";
      received.append(buffer, n);
      continue;
    }
    ASSERT_EQ(ec, asio::error::would_block) << ec.message();
    ++waits;
    ASSERT_LT(waits, 100u) << "the waiting read never gets the rest";
    std::optional<boost::system::error_code> read;
    server.async_read_some(asio::buffer(buffer), [&](boost::system::error_code e, std::size_t got) {
      read = e;
      if (!e) received.append(buffer, got);
    });
    io.restart();
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(read);
    ASSERT_FALSE(*read) << read->message();
  }
  EXPECT_EQ(received, message);

  std::optional<boost::system::error_code> server_closed, client_closed;
  server.async_shutdown([&](boost::system::error_code e, std::size_t) { server_closed = e; });
  client.async_shutdown([&](boost::system::error_code e, std::size_t) { client_closed = e; });
  io.restart();
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(server_closed && client_closed);
  EXPECT_FALSE(*server_closed) << server_closed->message();
  EXPECT_FALSE(*client_closed) << client_closed->message();
}

}  // namespace
}  // namespace quillvane::http::detail
