/*
 * Looks up media types through a hash map built from the table on the first call.
 */
#include "app/mime_table.hpp"

#include <unordered_map>

namespace tallowmere_cli::app {

const std::string_view* find_mime_type(std::string_view extension) {
  static const std::unordered_map<std::string_view, std::string_view> by_extension = [] {
    std::unordered_map<std::string_view, std::string_view> map;
    // try_emplace keeps the entry already there, so the first type listed for an extension wins.
    for (std::size_t i = 0; i < kMimeExtensionCount; ++i) map.try_emplace(kMimeExtensions[i].extension, kMimeExtensions[i].type);
    return map;
  }();
  const auto it = by_extension.find(extension);
  return it == by_extension.end() ? nullptr : &it->second;
}

}  // namespace tallowmere_cli::app
