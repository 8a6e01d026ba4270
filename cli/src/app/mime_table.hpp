#pragma once
// The extension-to-media-type table of the MIME guess: Debian's published
// table (`/etc/mime.types` of the media-types package), compiled in at build
// time.
#include <cstddef>
#include <string_view>

namespace tallowmere_cli::app {

struct MimeExtension {
  std::string_view extension;  // lower case, without the dot
  std::string_view type;
};

// In the order of the table; an extension listed under several types appears
// once per type, the first one being the one to use.
extern const MimeExtension kMimeExtensions[];
extern const std::size_t kMimeExtensionCount;

// The first type listed for a lower-case extension, or nullptr.
const std::string_view* find_mime_type(std::string_view extension);

}  // namespace tallowmere_cli::app
