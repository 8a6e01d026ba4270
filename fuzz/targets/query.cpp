// The query and form decoders: any query decodes to a map; a name and value
// form-encoded by the client decode back to themselves.
#include "http/client/address.hpp"
#include "http/server/common/request.hpp"

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace server = quillvane::http::server;
  namespace client = quillvane::http::client;
  const auto text = fuzz::text_of(data, size);
  (void)server::decode_query(text);
  (void)client::parse_scoped_host_parts(text);

  const auto split = text.find('\n');
  const std::string name(text.substr(0, split));
  const std::string value(split == std::string_view::npos ? std::string_view() : text.substr(split + 1));
  if (name.empty()) return 0;
  const std::string query = client::form_urlencode(name) + "=" + client::form_urlencode(value);
  const auto decoded = server::decode_query(query);
  fuzz::require(decoded.size() == 1 && decoded.begin()->first == name && decoded.begin()->second == value,
                "an encoded pair decodes to itself");
  if (auto scoped = client::scoped_host_name(name)) (void)client::parse_scoped_host_parts(*scoped);
  return 0;
}
