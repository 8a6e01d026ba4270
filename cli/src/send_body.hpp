#pragma once
// The upload body of one offered file, counting what it hands over.
#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include <quillvane/http/client/client.hpp>
#include <quillvane/model/file_source.hpp>

#include "app/sending.hpp"

namespace tallowmere_cli::app {

// The upload body of one file; every chunk handed over adds its length to
// this file's count and stores `already_sent` plus that count in `progress`.
// A text is one chunk.
[[nodiscard]] quillvane::http::client::BodyStream upload_body(OfferSource source,
                                                              std::shared_ptr<std::atomic<std::uint64_t>> progress,
                                                              std::uint64_t already_sent,
                                                              const boost::asio::any_io_executor& executor);

// The body of a file whose whole content has been read already.
[[nodiscard]] quillvane::http::client::BodyStream upload_body_of(quillvane::model::ByteChunk content,
                                                                 std::shared_ptr<std::atomic<std::uint64_t>> progress,
                                                                 std::uint64_t already_sent);

}  // namespace tallowmere_cli::app
