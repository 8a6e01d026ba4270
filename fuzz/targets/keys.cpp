// The key decoder: any bytes from the terminal, fed in any split, decode to
// the same key events as fed at once; nothing is left once flushed.
#include "app/keys.hpp"

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace app = tallowmere_cli::app;
  if (size == 0) return 0;
  const auto bytes = fuzz::text_of(data + 1, size - 1);
  app::KeyDecoder whole;
  auto all = whole.feed(bytes);
  // Split where the first byte says; pieces that end inside a sequence wait.
  app::KeyDecoder split;
  const std::size_t at = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  auto first = split.feed(bytes.substr(0, at));
  auto second = split.feed(bytes.substr(at));
  first.insert(first.end(), second.begin(), second.end());
  fuzz::require(first == all, "a split feed decodes like a whole one");
  (void)whole.flush();
  fuzz::require(!whole.pending(), "nothing is pending after a flush");
  bool chord = false;
  for (const auto& key : all) (void)app::map_key(chord, key, false);
  return 0;
}
