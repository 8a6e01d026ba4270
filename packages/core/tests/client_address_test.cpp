// Request URLs, scoped host names and the texts of ClientError.
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include <cerrno>
#include <ostream>

#include "http/client/address.hpp"
#include "http/client/connection.hpp"
#include <quillvane/http/client/client_error.hpp>

namespace quillvane::http::client {
namespace {

struct UrlCase {
  const char* name;
  const char* scheme;
  const char* host;
  std::uint16_t port;
  ApiVersion version;
  const char* path;
  QueryPairs query;
  const char* expected;
};
std::ostream& operator<<(std::ostream& os, const UrlCase& c) { return os << c.name; }

class BuildApiUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(BuildApiUrl, FormsTheUrl) {
  const auto& c = GetParam();
  EXPECT_EQ(build_api_url(c.scheme, c.host, c.port, c.version, c.path, c.query), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildApiUrl,
    ::testing::Values(
        UrlCase{"ipv4", "http", "192.168.1.20", 53317, ApiVersion::V2, "/register", {},
                "http://192.168.1.20:53317/api/quillvane/v2/register"},
        UrlCase{"ipv6_loopback", "https", "::1", 1, ApiVersion::V2, "/cancel", {},
                "https://[::1]:1/api/quillvane/v2/cancel"},
        UrlCase{"link_local_zone", "https", "fe80::1%5", 53317, ApiVersion::V2, "/register", {},
                "https://fe80--1s5.scoped.quillvane.internal:53317/api/quillvane/v2/register"},
        UrlCase{"link_local_long_zone", "https", "FE80:0:0:0:AbCd::7%4294967295", 9, ApiVersion::V3, "/nonce", {},
                "https://fe80--abcd-0-0-7s4294967295.scoped.quillvane.internal:9/api/quillvane/v3/nonce"},
        UrlCase{"zone_not_numeric", "https", "fe80::1%eth0", 53317, ApiVersion::V2, "/register", {},
                "https://[fe80::1%eth0]:53317/api/quillvane/v2/register"},
        UrlCase{"zone_too_large", "http", "fe80::1%4294967296", 80, ApiVersion::V2, "/x", {},
                "http://[fe80::1%4294967296]:80/api/quillvane/v2/x"},
        UrlCase{"mapped_ipv4_with_zone", "http", "::ffff:10.0.0.1%3", 80, ApiVersion::V2, "/x", {},
                "http://[::ffff:10.0.0.1%3]:80/api/quillvane/v2/x"},
        UrlCase{"ipv4_with_percent", "http", "10.0.0.1%3", 80, ApiVersion::V2, "/x", {},
                "http://10.0.0.1%3:80/api/quillvane/v2/x"},
        UrlCase{"dns_name", "http", "peer.local", 8080, ApiVersion::V2, "/info", {},
                "http://peer.local:8080/api/quillvane/v2/info"},
        UrlCase{"query_encoded", "https", "10.0.0.2", 53317, ApiVersion::V2, "/cancel", {{"sessionId", "a b&c"}},
                "https://10.0.0.2:53317/api/quillvane/v2/cancel?sessionId=a+b%26c"},
        UrlCase{"query_escaped_first_and_empty", "https", "10.0.0.2", 53317, ApiVersion::V2, "/cancel",
                {{"pin", "&x"}, {"e", ""}, {" ", "%"}},
                "https://10.0.0.2:53317/api/quillvane/v2/cancel?pin=%26x&e=&+=%25"},
        UrlCase{"query_in_order",
                "https",
                "10.0.0.2",
                53317,
                ApiVersion::V2,
                "/upload",
                {{"sessionId", "s"}, {"fileId", "f/1"}, {"token", "*-._~+=ü"}},
                "https://10.0.0.2:53317/api/quillvane/v2/upload?sessionId=s&fileId=f%2F1&token=*-._%7E%2B%3D%C3%BC"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ScopedCase {
  const char* input;
  std::optional<ScopedHost> expected;
};
std::ostream& operator<<(std::ostream& os, const ScopedCase& c) { return os << c.input; }

class ParseScopedHost : public ::testing::TestWithParam<ScopedCase> {};

TEST_P(ParseScopedHost, ReadsAddressAndZone) {
  EXPECT_EQ(parse_scoped_host_parts(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseScopedHost,
    ::testing::Values(ScopedCase{"fe80--1s5.scoped.quillvane.internal", ScopedHost{"fe80::1", 5}},
                      ScopedCase{"FE80--1s5.scoped.quillvane.internal", ScopedHost{"fe80::1", 5}},
                      ScopedCase{"fe80--abcd-0-0-7s4294967295.scoped.quillvane.internal",
                                 ScopedHost{"fe80::abcd:0:0:7", 4294967295u}},
                      ScopedCase{"fe80--1s5.SCOPED.quillvane.internal", std::nullopt},
                      ScopedCase{"fe80--1s5.scoped.quillvane.internal.", std::nullopt},
                      ScopedCase{"fe80--1.scoped.quillvane.internal", std::nullopt},
                      ScopedCase{"fe80--1sx.scoped.quillvane.internal", std::nullopt},
                      ScopedCase{"fe80--1s.scoped.quillvane.internal", std::nullopt},
                      ScopedCase{"fe80-1s5.scoped.quillvane.internal", std::nullopt},
                      ScopedCase{"fe80--1s4294967296.scoped.quillvane.internal", std::nullopt},
                      ScopedCase{"peer.local", std::nullopt}));

// What error texts show of a request URL: the address as the user knows it,
// and no upload token.
struct DisplayCase {
  const char* name;
  const char* url;
  const char* shown;
};
std::ostream& operator<<(std::ostream& os, const DisplayCase& c) { return os << c.name; }

class DisplayUrl : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayUrl, ShowsTheAddressAndHidesTheToken) { EXPECT_EQ(display_url(GetParam().url), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayUrl,
    ::testing::Values(
        DisplayCase{"scoped_host", "https://fe80--9cec-1s5.scoped.quillvane.internal:53317/api/quillvane/v2/register",
                    "https://[fe80::9cec:1%5]:53317/api/quillvane/v2/register"},
        DisplayCase{"token_left_out",
                    "https://10.0.0.2:53317/api/quillvane/v2/upload?sessionId=s&fileId=f&token=t-1",
                    "https://10.0.0.2:53317/api/quillvane/v2/upload?sessionId=s&fileId=f"},
        DisplayCase{"token_first", "http://10.0.0.2:80/x?token=t&fileId=f", "http://10.0.0.2:80/x?fileId=f"},
        DisplayCase{"only_a_token", "http://10.0.0.2:80/x?token=t", "http://10.0.0.2:80/x"},
        DisplayCase{"scoped_upload",
                    "https://fe80--1s12.scoped.quillvane.internal:53317/api/quillvane/v2/upload?sessionId=s&token=t",
                    "https://[fe80::1%12]:53317/api/quillvane/v2/upload?sessionId=s"},
        DisplayCase{"bracketed_ipv6", "https://[::1]:1/api/quillvane/v2/cancel?sessionId=a+b%26c",
                    "https://[::1]:1/api/quillvane/v2/cancel?sessionId=a+b%26c"},
        DisplayCase{"a_name_like_token", "http://h:1/x?tokens=a&token2=b", "http://h:1/x?tokens=a&token2=b"},
        DisplayCase{"not_scoped", "https://fe80--1sx.scoped.quillvane.internal:1/x",
                    "https://fe80--1sx.scoped.quillvane.internal:1/x"}));

TEST(ScopedHostName, RoundTripsThroughParse) {
  for (const char* host : {"fe80::1%5", "fe80::a:b:c:d%1", "fd00::1%2", "::1%7", "fe80::%3"}) {
    auto name = scoped_host_name(host);
    ASSERT_TRUE(name) << host;
    auto back = parse_scoped_host_parts(*name);
    ASSERT_TRUE(back) << *name;
    EXPECT_EQ(fmt::format("{}%{}", back->address, back->scope_id), host);
  }
  for (const char* host : {"fe80::1", "10.0.0.1%5", "fe80::1%", "fe80::1%-1", "fe80::1%eth0", "fe80::1%5%6"})
    EXPECT_EQ(scoped_host_name(host), std::nullopt) << host;
}

struct ErrorCase {
  const char* name;
  ClientError error;
  const char* text;
  const char* alternate;
  const char* debug;
  bool transport_failure;
};
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.name; }

class ClientErrorTexts : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ClientErrorTexts, DisplayDebugAndKind) {
  const auto& c = GetParam();
  EXPECT_EQ(c.error.text(), c.text);
  EXPECT_EQ(fmt::format("{}", c.error), c.text);
  EXPECT_EQ(fmt::format("{:#}", c.error), c.alternate);
  EXPECT_EQ(c.error.debug_text(), c.debug);
  EXPECT_EQ(error_chain_text(c.error.to_error()), c.alternate);
  EXPECT_EQ(is_transport_failure(c.error), c.transport_failure);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientErrorTexts,
    ::testing::Values(
        ErrorCase{"status_with_message", ClientError::status_code({403, "Rejected"}), "403;Some(\"Rejected\")",
                  "403;Some(\"Rejected\")",
                  "StatusCode(StatusCodeError { status: 403, message: Some(\"Rejected\") })", false},
        ErrorCase{"status_without_message", ClientError::status_code({404, std::nullopt}), "404;None", "404;None",
                  "StatusCode(StatusCodeError { status: 404, message: None })", false},
        ErrorCase{"status_message_quoted", ClientError::status_code({500, "a\"b\\c\nd\x01"}),
                  "500;Some(\"a\\\"b\\\\c\\nd\\u{1}\")", "500;Some(\"a\\\"b\\\\c\\nd\\u{1}\")",
                  "StatusCode(StatusCodeError { status: 500, message: Some(\"a\\\"b\\\\c\\nd\\u{1}\") })", false},
        ErrorCase{"transport_connect",
                  ClientError::transport(TransportKind::Connect, Error("error sending request", Error("refused"))),
                  "error sending request", "error sending request: refused",
                  "Transport(TransportError { kind: Connect, text: \"error sending request\", source: Some(Error { "
                  "text: \"refused\", source: None }) })",
                  true},
        ErrorCase{"transport_timeout", ClientError::transport(TransportKind::Timeout, Error("timed out")),
                  "timed out", "timed out",
                  "Transport(TransportError { kind: Timeout, text: \"timed out\", source: None })", true},
        ErrorCase{"transport_body", ClientError::transport(TransportKind::Body, Error("body")), "body", "body",
                  "Transport(TransportError { kind: Body, text: \"body\", source: None })", false},
        ErrorCase{"transport_decode", ClientError::transport(TransportKind::Decode, Error("decode")), "decode",
                  "decode", "Transport(TransportError { kind: Decode, text: \"decode\", source: None })", false},
        ErrorCase{"json", ClientError::json(Error("bad json")), "bad json", "bad json",
                  "Json(Error { text: \"bad json\", source: None })", false},
        ErrorCase{"io", ClientError::io(Error("disk")), "disk", "disk", "Io(Error { text: \"disk\", source: None })",
                  false},
        ErrorCase{"other_with_causes", ClientError::other(Error("outer", Error("inner"))), "outer", "outer: inner",
                  "Other(Error { text: \"outer\", source: Some(Error { text: \"inner\", source: None }) })", false},
        ErrorCase{"cancelled", ClientError::cancelled(), "Upload cancelled", "Upload cancelled", "Cancelled",
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientErrorSource, IsThePayloadsOwnSource) {
  EXPECT_EQ(ClientError::status_code({404, {}}).source(), nullptr);
  EXPECT_EQ(ClientError::cancelled().source(), nullptr);
  auto other = ClientError::other(Error("outer", Error("inner")));
  ASSERT_NE(other.source(), nullptr);
  EXPECT_EQ(other.source()->text(), "inner");
  EXPECT_EQ(other.kind(), ClientError::Kind::Other);
}

TEST(ClientErrorPayload, IoKeepsTheSystemCodeAndEachErrorVariantIsItsOwn) {
  const auto io = ClientError::io(os_error(EIO).context("Failed to read the file"));
  EXPECT_EQ(io.kind(), ClientError::Kind::Io);
  ASSERT_NE(io.as_io(), nullptr);
  EXPECT_EQ(io.as_io()->code(), std::errc::io_error);
  EXPECT_EQ(io.to_error().code(), std::errc::io_error);
  EXPECT_EQ(io.as_json(), nullptr);
  EXPECT_EQ(io.as_other(), nullptr);

  const auto json = ClientError::json(Error("bad json"));
  EXPECT_NE(json.as_json(), nullptr);
  EXPECT_EQ(json.as_io(), nullptr);
  EXPECT_EQ(json.as_other(), nullptr);
  const auto other = ClientError::other(Error("other"));
  EXPECT_NE(other.as_other(), nullptr);
  EXPECT_EQ(other.as_json(), nullptr);
  EXPECT_EQ(other.as_io(), nullptr);
}

// Read in this order on one thread: each URL after the first shares an
// origin, or the start of one, with the URL before it.
TEST(ParseTarget, UrlsOfOneOriginInARowReadAsAFreshParseWould) {
  struct Row {
    const char* url;
    const char* path_and_query;  // nullptr: refused
    std::uint16_t port = 53317;
    const char* host = "10.0.0.2";
  };
  const Row rows[] = {
      {"https://10.0.0.2:53317/api/quillvane/v2/upload?sessionId=s&fileId=a&token=t", "/api/quillvane/v2/upload?sessionId=s&fileId=a&token=t"},
      {"https://10.0.0.2:53317/api/quillvane/v2/upload?fileId=f%2F1&token=%7E*", "/api/quillvane/v2/upload?fileId=f%2F1&token=%7E*"},
      {"https://10.0.0.2:53317?a=b", "/?a=b"},
      {"https://10.0.0.2:53317", "/"},
      {"https://10.0.0.2:53317/x#part", nullptr},
      {"https://10.0.0.2:53317/x%zz", nullptr},
      {"https://10.0.0.2:53317/a b", nullptr},
      {"https://10.0.0.2:5331/x", "/x", 5331},
      {"https://10.0.0.2:53317/y", "/y"},
      {"https://10.0.0.2:533170/y", nullptr},
      {"https://10.0.0.2:53317@10.0.0.3:80/z", "/z", 80, "10.0.0.3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const auto target = detail::parse_target(row.url);
    if (row.path_and_query == nullptr) {
      EXPECT_FALSE(target);
      continue;
    }
    ASSERT_TRUE(target) << target.error().text();
    EXPECT_TRUE(target->tls);
    EXPECT_EQ(target->host, row.host);
    EXPECT_EQ(target->port, row.port);
    EXPECT_EQ(target->host_header, std::string(row.host) + ":" + std::to_string(row.port));
    EXPECT_EQ(target->path_and_query, row.path_and_query);
    EXPECT_EQ(target->pool_key, "https://" + std::string(row.host) + ":" + std::to_string(row.port));
  }
}

// The head of an upload, written without Beast's fields, is the one Beast
// writes for the same request.
TEST(StreamedHead, IsTheHeadBeastWrites) {
  namespace bhttp = boost::beast::http;
  for (const char* url : {"https://10.0.0.2:53317/api/quillvane/v2/upload?sessionId=s&fileId=f&token=t",
                          "http://[fe80::1]:8080/", "https://peer.local/x?y"}) {
    SCOPED_TRACE(url);
    const auto target = detail::parse_target(url);
    ASSERT_TRUE(target);
    HttpRequest request;
    request.url = url;
    bhttp::request<bhttp::empty_body> head;
    head.method_string(request.method);
    head.target(target->path_and_query);
    head.version(11);
    head.set(bhttp::field::host, target->host_header);
    head.set(bhttp::field::accept, "*/*");
    head.chunked(true);
    bhttp::request_serializer<bhttp::empty_body> serializer(head);
    serializer.split(true);
    std::string beast;
    boost::system::error_code ec;
    while (!ec && !serializer.is_header_done()) {
      serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        beast += boost::beast::buffers_to_string(buffers);
        serializer.consume(boost::asio::buffer_size(buffers));
      });
    }
    EXPECT_EQ(detail::streamed_head_text(request, *target), beast);
  }
}

}  // namespace
}  // namespace quillvane::http::client
