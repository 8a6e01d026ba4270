/*
 * Builds request values and takes their targets, headers and queries apart. In-memory bodies all
 * end up in one queue-backed body, a text as a single chunk. Path and query are views into the
 * target, so they must not outlive it or a change to it. Both query readers share one splitter,
 * which cuts at "&" and "=" before anything is decoded, so an escaped separator stays part of its
 * name or value.
 */
#include "http/server/common/request.hpp"

#include <algorithm>
#include <deque>

namespace quillvane::http::server {

namespace {

class MemoryBody final : public RequestBody {
 public:
  MemoryBody(std::vector<Bytes> chunks, std::optional<boost::system::error_code> error)
      : error_(error) {
    std::uint64_t length = 0;
    for (auto& chunk : chunks) {
      length += chunk.size();
      // Empty chunks are dropped because a reader is promised that no chunk is empty.
      if (!chunk.empty()) chunks_.push_back(std::move(chunk));
    }
    // A body that ends in an error announces no length, since it breaks off before its end.
    if (!error_) length_ = length;
  }

  boost::asio::awaitable<Read> next_chunk() override { co_return take(); }
  // The outer optional is always set: memory never has to wait, so even the end comes as a `Read`.
  std::optional<Read> next_chunk_now() override { return take(); }

  std::optional<std::uint64_t> announced_length() const override { return length_; }

 private:
  Read take() {
    if (!chunks_.empty()) {
      Bytes chunk = std::move(chunks_.front());
      chunks_.pop_front();
      return std::optional<Bytes>(std::move(chunk));
    }
    // The error is kept, so every further read reports it again.
    if (error_) return std::unexpected(*error_);
    return std::optional<Bytes>();
  }

  std::deque<Bytes> chunks_;
  std::optional<boost::system::error_code> error_;
  std::optional<std::uint64_t> length_;
};

// Folds ASCII letters alone, whatever the locale; names of different length are never equal.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a space and %XX decoded; a "%" not followed by two hex digits stays.
std::string form_decode(std::string_view text) {
  // Ids and tokens have nothing to decode.
  if (std::none_of(text.begin(), text.end(), [](char c) { return c == '+' || c == '%'; })) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // "%41" gives 4 * 16 + 1 = 65, an "A"; in "%4" the bounds test fails and the text stays as
      // it is. Skipping two here and one in the loop passes the whole escape.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<RequestBody> body_from_chunks(std::vector<Bytes> chunks, std::optional<boost::system::error_code> error) {
  return std::make_unique<MemoryBody>(std::move(chunks), error);
}

std::unique_ptr<RequestBody> body_from_text(std::string_view text) {
  std::vector<Bytes> chunks;
  chunks.emplace_back(text.begin(), text.end());
  return body_from_chunks(std::move(chunks));
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a "?" `find` gives npos, and the substring is then the whole target.
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  auto mark = t.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  // A target that ends in "?" has an empty query, not none.
  return t.substr(mark + 1);
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (same_name(h.name, name)) return &h.value;
  return nullptr;
}

Request make_request(std::string method, std::string target, std::vector<Header> headers,
                     std::unique_ptr<RequestBody> body) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers = std::move(headers);
  // A missing body becomes an empty one, so handlers can read it without a null test.
  request.body = body ? std::move(body) : body_from_chunks({});
  return request;
}

namespace {

// Calls `on_pair(name, value)` with the raw (still encoded) text of each
// name and value of `query`, in order; a pair without "=" has no value.
template <class OnPair>
void for_each_query_pair(std::optional<std::string_view> query, OnPair on_pair) {
  if (!query) return;
  std::string_view rest = *query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Skips the gaps of doubled or trailing "&": "a=1&&b" gives "a" with "1", then "b" without a
    // value.
    if (pair.empty()) continue;
    // Only the first "=" separates: "a=b=c" is the name "a" with the value "b=c".
    auto eq = pair.find('=');
    on_pair(pair.substr(0, eq), eq == std::string_view::npos ? std::optional<std::string_view>()
                                                              : std::optional<std::string_view>(pair.substr(eq + 1)));
  }
}

std::string form_decode_value(std::optional<std::string_view> raw) { return raw ? form_decode(*raw) : std::string(); }

}  // namespace

std::map<std::string, std::string> decode_query(std::optional<std::string_view> query) {
  std::map<std::string, std::string> params;
  for_each_query_pair(query, [&](std::string_view name, std::optional<std::string_view> value) {
    params.insert_or_assign(form_decode(name), form_decode_value(value));
  });
  return params;
}

void query_values(std::optional<std::string_view> query, std::span<const std::string_view> names,
                  std::span<std::optional<std::string>> values) {
  // Clears what the caller's span held before, so a name that is absent ends up as none.
  for (auto& value : values) value.reset();
  for_each_query_pair(query, [&](std::string_view raw_name, std::optional<std::string_view> value) {
    // Declared outside the branch because `name` may point into it until the comparisons are done.
    std::string decoded;
    std::string_view name = raw_name;
    if (raw_name.find_first_of("+%") != std::string_view::npos) {
      decoded = form_decode(raw_name);
      name = decoded;
    }
    // Values are decoded just for names asked for. A later repeat overwrites an earlier one, and a
    // name without "=" gives an empty string rather than none.
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
      if (names[i] == name) values[i] = form_decode_value(value);
  });
}

}  // namespace quillvane::http::server
