/*
 * Implements the connection pool, URL parsing, certificate checks during and after the TLS
 * handshake, and the construction of HTTP clients. A request URL becomes a Target, whose pool_key
 * names the origin that pooled connections are grouped by. During the handshake an OpenSSL
 * callback judges the server certificate and leaves the reason for a refusal on the SSL object,
 * where take_rejection collects it. After an answer, check_server_certificate judges the
 * certificate again from the response, with a process-wide cache of recent successes. The pool and
 * that cache have their own mutexes, and the last parsed origin is kept per thread.
 */
#include <poll.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/tls.hpp>
#include "http/client/address.hpp"
#include "http/client/connection.hpp"
#include "http/client/server_cert_verifier.hpp"
#include <quillvane/http/dto.hpp>
#include <quillvane/json/json.hpp>

namespace quillvane::http::client {

namespace detail {

// Bytes left over from an earlier answer would be taken for the start of the next one. They have
// already left the socket, so the poll in drop_unusable would not notice them.
bool Connection::idle_shape_usable() {
  return socket().is_open() && buffer.size() == 0 && !stream_.has_pending();
}

// The caller must hold mutex_. Connections are handed over in `dropped` instead of being destroyed
// here, so that the caller decides when they close.
void Pool::drop_unusable(std::chrono::steady_clock::time_point now,
                         std::vector<std::shared_ptr<Connection>>& dropped) {
  // One poll for every idle connection: readable means its peer closed it
  // (or sent something unasked), and a socket kept then would sit in
  // CLOSE-WAIT until its key is asked for again.
  std::vector<pollfd>& fds = poll_fds_;
  fds.clear();
  for (auto& [key, list] : idle_) {
    for (const std::shared_ptr<Connection>& connection : list) {
      if (connection->idle_shape_usable())
        fds.push_back(pollfd{.fd = connection->socket().native_handle(), .events = POLLIN, .revents = 0});
    }
  }
  // A timeout of 0 makes poll return at once. If poll fails, no connection counts as readable, and
  // shape and age alone decide.
  const bool any_readable = !fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0;
  std::size_t polled = 0;  // the same walk as above, under the same lock
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    for (auto c = list.begin(); c != list.end();) {
      const bool shape_usable = (*c)->idle_shape_usable();
      // `polled` must advance for exactly the connections that got a slot above, or later ones
      // would be judged by another socket's result. Any nonzero revents counts, because poll
      // reports hang-ups and errors even when only POLLIN was asked for.
      const bool readable = shape_usable && any_readable && fds[polled].revents != 0;
      if (shape_usable) ++polled;
      if (!shape_usable || readable || now - (*c)->idle_since >= kIdleTimeout) {
        dropped.push_back(std::move(*c));
        c = list.erase(c);
      } else {
        ++c;
      }
    }
    // Lists left empty by take() or by this sweep disappear here.
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

// Sweeps the connections of every key, not just the one asked for. A null result means that
// nothing idle is left for this key and a new connection is needed.
std::shared_ptr<Connection> Pool::take(const std::string& key) {
  // Declared before the lock guard: locals are destroyed in reverse order, so the mutex is
  // released before these connections close.
  std::vector<std::shared_ptr<Connection>> stale;  // closed outside the lock
  std::lock_guard lock(mutex_);
  drop_unusable(std::chrono::steady_clock::now(), stale);
  auto it = idle_.find(key);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  auto& list = it->second;
  std::shared_ptr<Connection> found = std::move(list.back());  // the most recently used first
  list.pop_back();
  // An emptied list stays until the connection comes back (or the next
  // take's sweep), so that the usual take and put of one connection do not
  // make its entry anew each time.
  return found;
}

// Stamps the connection and appends it, which keeps each list oldest first; the eviction below and
// take() both rely on that order. Over the limit for the key, the oldest of that key goes; over
// the total limit, the oldest of all keys.
void Pool::put(const std::string& key, std::shared_ptr<Connection> connection) {
  connection->idle_since = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Connection>> dropped;  // closed outside the lock
  std::lock_guard lock(mutex_);
  auto& list = idle_[key];
  if (list.size() >= kMaxIdlePerKey) {
    dropped.push_back(std::move(list.front()));
    list.erase(list.begin());
  }
  list.push_back(std::move(connection));
  std::size_t total = 0;
  for (const auto& [k, l] : idle_) total += l.size();
  while (total > kMaxIdle) {
    // Each list is oldest first; the oldest of all is at the front of one.
    auto oldest = idle_.end();
    // Comparing the fronts is enough to find the oldest. Empty lists left by take() are skipped,
    // and since the total is above zero at least one list has a front.
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (!it->second.empty() &&
          (oldest == idle_.end() || it->second.front()->idle_since < oldest->second.front()->idle_since))
        oldest = it;
    dropped.push_back(std::move(oldest->second.front()));
    oldest->second.erase(oldest->second.begin());
    if (oldest->second.empty()) idle_.erase(oldest);
    --total;
  }
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}

std::string send_error_text(const std::string& url) {
  return fmt::format("error sending request for url ({})", display_url(url));
}

namespace {

// Whether `rest` (what follows a URL's authority) is a path and query of
// plain characters only: no fragment, every percent escape complete. The
// parser would take such a rest as it is.
// The bytes a path and query may hold as they are (RFC 3986 `pchar`, '/'
// and '?'), '%' aside.
constexpr std::array<bool, 256> kPlainUrlBytes = alphanumeric_and("-._~!$&'()*+,;=:@/?");

// False is not an error; it sends the URL to the full parser. "/a%20b" passes, while "/a%2" lacks
// a digit and "/a#b" holds a byte outside the table.
bool plain_path_and_query(std::string_view rest) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (kPlainUrlBytes[static_cast<unsigned char>(c)]) continue;
    if (c != '%' || i + 2 >= rest.size() || !hex(rest[i + 1]) || !hex(rest[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The target of the last URL read on this thread, and the URL's scheme and
// authority it came from: a client sends to few origins, each many times,
// and the full parse of each URL cost a small upload more than its query.
struct KnownOrigin {
  std::string prefix;
  // Stored with an empty path_and_query, which the short path in parse_target fills in.
  Target target;
};

}  // namespace

// Tries the origin remembered on this thread first and parses in full otherwise. A failed parse
// leaves the remembered origin as it was.
ClientResult<Target> parse_target(const std::string& url) {
  thread_local std::optional<KnownOrigin> known;
  if (known && url.starts_with(known->prefix)) {
    const std::string_view rest = std::string_view(url).substr(known->prefix.size());
    if ((rest.empty() || rest.front() == '/' || rest.front() == '?') && plain_path_and_query(rest)) {
      Target t = known->target;
      // Gives the same form as the full parse below: "" becomes "/" and "?a=1" becomes "/?a=1".
      t.path_and_query = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
      return t;
    }
  }
  auto builder_error = [&](std::string why) {
    return std::unexpected(ClientError::transport(
        TransportKind::Builder,
        Error(fmt::format("builder error for url ({})", display_url(url)), Error(std::move(why)))));
  };
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return builder_error(fmt::format("invalid URL: {}", parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  Target t;
  if (u.scheme() == "https")
    t.tls = true;
  else if (u.scheme() != "http")
    return builder_error("URL scheme is not allowed");
  switch (u.host_type()) {
    case boost::urls::host_type::name:
      t.host = u.host_address();
      break;
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    default:
      return builder_error("invalid URL: unsupported host");
  }
  if (t.host.empty()) return builder_error("invalid URL: empty host");
  std::uint16_t default_port = t.tls ? 443 : 80;
  if (u.has_port()) {
    auto text = u.port();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), t.port, 10);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
      return builder_error("invalid URL: invalid port number");
  } else {
    t.port = default_port;
  }
  // Unlike t.host, this text keeps the brackets of an IPv6 address, which the Host header and the
  // pool key need: "[::1]:8443" against "::1".
  std::string host_text(u.encoded_host());
  t.host_header = t.port == default_port ? host_text : fmt::format("{}:{}", host_text, t.port);
  t.path_and_query = std::string(u.encoded_path());
  if (t.path_and_query.empty()) t.path_and_query = "/";
  if (u.has_query()) {
    t.path_and_query += '?';
    t.path_and_query += std::string(u.encoded_query());
  }
  t.pool_key = fmt::format("{}://{}:{}", t.tls ? "https" : "http", host_text, t.port);
  // The scheme and authority as written, up to where the path begins.
  const std::size_t path_at = static_cast<std::size_t>(u.encoded_path().data() - url.data());
  if (path_at <= url.size()) {
    known.emplace(KnownOrigin{url.substr(0, path_at), t});
    known->target.path_and_query.clear();
  }
  return t;
}

namespace {

// Owned by the SSL_CTX it is attached to and deleted by free_recorder, so the callback may use it
// as long as the context lives.
struct Recorder {
  std::optional<std::string> expected_fingerprint;
};

void free_recorder(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Recorder*>(ptr); }
void free_text(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

// Each call to OpenSSL would reserve another slot; the static local reserves one on first use,
// also when several threads arrive together.
int recorder_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_recorder);
  return index;
}
int rejection_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_text);
  return index;
}
int pin_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_text);
  return index;
}

void record_rejection(X509_STORE_CTX* store, std::string text) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return;
  // Setting ex data does not free the former value, so an earlier text is deleted by hand.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, rejection_index()));
  SSL_set_ex_data(ssl, rejection_index(), new std::string(std::move(text)));
}

// The pinned verifier's check, keeping its rejection text on the SSL object.
int recording_verify_callback(X509_STORE_CTX* store, void* arg) {
  // OpenSSL calls this in place of its own chain check, so the verdict rests on
  // verify_server_cert. A pin on the connection takes precedence over the fingerprint stored for
  // the context. If no certificate is presented, the handshake is refused without a recorded text.
  const auto* recorder = static_cast<const Recorder*>(arg);
  std::optional<std::string> expected = recorder->expected_fingerprint;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr)
    if (const auto* pin = static_cast<const std::string*>(SSL_get_ex_data(ssl, pin_index()))) expected = *pin;
  bool accepted = false;
  if (X509* cert = X509_STORE_CTX_get0_cert(store)) {
    if (auto der = crypto::cert_der(*cert)) {
      auto verdict = verify_server_cert(*der, expected);
      accepted = verdict.has_value();
      if (!accepted) record_rejection(store, verdict.error().text());
    } else {
      record_rejection(store, reject_server_certificate(
                                  fmt::format("server certificate is not valid: {}", der.error().text()))
                                  .text());
    }
  }
  // Leftover entries in the thread's error queue could make a later SSL_get_error report a failure
  // that belongs to this check.
  crypto::clear_openssl_errors();
  X509_STORE_CTX_set_error(store, accepted ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
  return accepted ? 1 : 0;
}

}  // namespace

// Replaces the verify callback that was set on the context before, so it has to run after other
// TLS set-up that installs one. A second call frees the former recorder and uses the new
// fingerprint.
void install_rejection_recorder(SSL_CTX* ctx, std::optional<std::string> expected_fingerprint) {
  auto* recorder = new Recorder{std::move(expected_fingerprint)};
  delete static_cast<Recorder*>(SSL_CTX_get_ex_data(ctx, recorder_index()));
  SSL_CTX_set_ex_data(ctx, recorder_index(), recorder);
  SSL_CTX_set_cert_verify_callback(ctx, recording_verify_callback, recorder);
}

// Has to come before the handshake, because the verify callback reads the pin while that runs. A
// later pin replaces the earlier one.
void pin_connection(SSL* ssl, std::string fingerprint) {
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, pin_index()));
  SSL_set_ex_data(ssl, pin_index(), new std::string(std::move(fingerprint)));
}

std::optional<std::string> take_rejection(SSL* ssl) {
  auto* text = static_cast<std::string*>(SSL_get_ex_data(ssl, rejection_index()));
  if (text == nullptr) return std::nullopt;
  std::string out = std::move(*text);
  delete text;
  // Without this, free_text would delete the string a second time when the SSL object is freed. It
  // also makes a second call return nothing.
  SSL_set_ex_data(ssl, rejection_index(), nullptr);
  return out;
}

}  // namespace detail

namespace {
boost::asio::awaitable<BodyStream::Item> next_content_chunk(std::shared_ptr<model::FileContentStream> content) {
  // Three outcomes: no item ends the body, an error is passed on as the stream's item, and a chunk
  // goes on together with its owner. The shared pointer is taken by value and so lives in the
  // coroutine frame across the suspension.
  auto item = co_await content->next();
  if (!item) co_return std::nullopt;
  if (!*item) co_return Result<BodyChunk>(fail(std::move(item->error())));
  co_return Result<BodyChunk>(BodyChunk{(*item)->owner(), (*item)->bytes()});
}
}  // namespace

BodyStream file_content_body(model::FileContentStream content) {
  // Shared ownership lets the stream's function and a read still in progress hold the same
  // content; the coroutine gets its own pointer and does not depend on the lambda's capture.
  auto shared = std::make_shared<model::FileContentStream>(std::move(content));
  return BodyStream([shared] { return next_content_chunk(shared); });
}

std::size_t HttpClient::idle_connections() const { return core_->pool.idle_count(); }

// Construction failures are returned as values: an exception from ClientCore becomes a Builder
// error, and a refused key or certificate comes back through configure_client_tls.
ClientResult<HttpClient> build_pinned_client(std::string_view private_key_pem, std::string_view cert_pem,
                                             std::optional<std::string> expected_fingerprint,
                                             std::optional<Duration> timeout, std::optional<Duration> connect_timeout) {
  std::shared_ptr<detail::ClientCore> core;
  try {
    core = std::make_shared<detail::ClientCore>();
  } catch (const std::exception& e) {
    return std::unexpected(ClientError::transport(TransportKind::Builder,
                                                  Error("error building the HTTP client", Error(e.what()))));
  }
  SSL_CTX* ctx = core->ssl.native_handle();
  if (auto r = configure_client_tls(ctx, private_key_pem, cert_pem, expected_fingerprint); !r)
    return std::unexpected(ClientError::other(std::move(r.error())));
  // Follows configure_client_tls so that the recording callback is the one in force. The
  // fingerprint is moved only here, after its last other use.
  detail::install_rejection_recorder(ctx, std::move(expected_fingerprint));
  core->connect_timeout = connect_timeout;
  core->timeout = timeout;
  return HttpClient(std::move(core));
}

// Expects no fingerprint and sets no connect timeout; the reach limit is written into the finished
// core instead.
ClientResult<HttpClient> create_probe_client(std::string_view private_key_pem, std::string_view cert_pem,
                                             Duration reach, Duration timeout) {
  ClientResult<HttpClient> built = build_pinned_client(private_key_pem, cert_pem, std::nullopt, timeout, std::nullopt);
  if (built) built->core_->reach_timeout = reach;
  return built;
}

ClientResult<HttpClient> client_with_timeouts(std::string_view private_key_pem, std::string_view cert_pem,
                                              std::optional<std::string> expected_fingerprint,
                                              std::optional<Duration> timeout) {
  std::optional<Duration> connect_timeout;
  // A separate limit on connecting applies only when a fingerprint is expected; otherwise just the
  // overall timeout is passed on.
  if (expected_fingerprint) connect_timeout = kPinnedConnectTimeout;
  return build_pinned_client(private_key_pem, cert_pem, std::move(expected_fingerprint), timeout, connect_timeout);
}

ClientResult<HttpClient> create_client_v2(std::string_view private_key_pem, std::string_view cert_pem,
                                          std::optional<std::string> expected_fingerprint,
                                          std::optional<Duration> timeout) {
  return client_with_timeouts(private_key_pem, cert_pem, std::move(expected_fingerprint), timeout);
}

// Prefers the message of a JSON error body and falls back to the raw text: a body of "busy" gives
// "busy". A missing body or an empty message leaves just the status code.
ClientError error_from_response(const HttpResponse& response) {
  std::string text = response.body ? *response.body : std::string();
  std::optional<std::string> message;
  if (auto parsed = json::parse_record<ErrorResponse>(text))
    message = std::move(parsed->message);
  else
    message = std::move(text);
  if (message->empty()) message.reset();
  return ClientError::status_code(StatusCodeError{response.status, std::move(message)});
}

namespace {
// The pointer leads into the response, which must outlive its use.
Result<const std::vector<std::uint8_t>*> peer_certificate(const HttpResponse& response) {
  if (!response.tls_info) return fail("TLS info not found");
  if (!response.tls_info->peer_certificate) return fail("Certificate not found");
  return &*response.tls_info->peer_certificate;
}

// Every answer on a kept-alive connection carries the same certificate, and
// with OpenSSL 3 parsing one costs more than sending a small file. The
// certificates that passed the check lately are remembered with their key
// and validity period: a repeated one only has its period checked again.
class CheckedCertificates {
 public:
  // The expected key is part of the match: a certificate accepted with no key expected does not
  // answer for a call that expects one. Outside the validity period the entry is passed over, so
  // the full check produces the error.
  std::optional<std::string> find(const std::vector<std::uint8_t>& der, std::optional<std::string_view> expected,
                                  std::int64_t now) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->der != der || it->expected != expected) continue;
      if (now < it->not_before || now > it->not_after) return std::nullopt;  // checked in full again
      // Moves the hit to the front and shifts the ones before it back: A B C with a hit on C
      // becomes C A B. After that `it` refers to another entry, hence front().
      std::rotate(entries_.begin(), it, it + 1);
      return entries_.front().public_key;
    }
    return std::nullopt;
  }

  void remember(const std::vector<std::uint8_t>& der, std::optional<std::string_view> expected, const X509& cert,
                const std::string& public_key) {
    std::tm not_before{}, not_after{};
    // A date that cannot be read means the certificate is not remembered, which costs a full check
    // next time and nothing else.
    if (ASN1_TIME_to_tm(X509_get0_notBefore(&cert), &not_before) != 1 ||
        ASN1_TIME_to_tm(X509_get0_notAfter(&cert), &not_after) != 1)
      return;
    // The certificate's times are UTC, so timegm is used; mktime would shift them by the local
    // zone and they would no longer compare with `now`.
    Entry entry{der, expected ? std::optional<std::string>(*expected) : std::nullopt, public_key,
                static_cast<std::int64_t>(::timegm(&not_before)), static_cast<std::int64_t>(::timegm(&not_after))};
    std::lock_guard lock(mutex_);
    entries_.insert(entries_.begin(), std::move(entry));
    // The last entry is the one unused for longest. Two threads may store the same certificate
    // twice, which merely takes up a place.
    if (entries_.size() > kCapacity) entries_.pop_back();
  }

 private:
  static constexpr std::size_t kCapacity = 16;
  struct Entry {
    std::vector<std::uint8_t> der;
    std::optional<std::string> expected;
    std::string public_key;
    std::int64_t not_before;
    std::int64_t not_after;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // the most recently used first
};

CheckedCertificates& checked_certificates() {
  static CheckedCertificates checked;
  return checked;
}

}  // namespace

// Returns the server's public key once the certificate has passed. A hit in the cache skips
// parsing and verification; otherwise the certificate is parsed, verified against the expected key
// and the current time, and remembered. Failures are not cached, so a refused certificate is
// checked in full each time.
Result<std::string> check_server_certificate(const HttpResponse& response,
                                             std::optional<std::string_view> expected_public_key_pem) {
  auto der = peer_certificate(response);
  if (!der) return fail(std::move(der.error()));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (auto known = checked_certificates().find(**der, expected_public_key_pem, now)) return std::move(*known);
  auto cert = crypto::parse_cert_der(**der);
  if (!cert) return fail(std::move(cert.error()));
  if (auto ok = crypto::verify_cert_at(**cert, expected_public_key_pem, now); !ok) return fail(std::move(ok.error()));
  // After a passed check against an expected key that key is the answer; without one it is read
  // from the certificate.
  Result<std::string> key = expected_public_key_pem ? Result<std::string>(std::string(*expected_public_key_pem))
                                                    : crypto::public_key_pem_from_cert(**cert);
  if (key) checked_certificates().remember(**der, expected_public_key_pem, **cert, *key);
  return key;
}

// Works from the certificate bytes alone and checks neither the validity period nor a key.
Result<std::string> server_fingerprint(const HttpResponse& response) {
  auto der = peer_certificate(response);
  if (!der) return fail(std::move(der.error()));
  return crypto::cert_fingerprint(**der);
}

}  // namespace quillvane::http::client
