/*
 * Builds streamed request bodies out of one shared block, so a body of great length costs the
 * memory of a single block. A body's stream calls next_of for one item at a time, and the position
 * lives in a Repeat that the stream's callable and the running coroutine share.
 */
#include "support/client_support.hpp"

#include <random>

#include <quillvane/crypto/hash.hpp>
#include "support/client_test_server.hpp"

namespace quillvane::testing::client {

namespace asio = boost::asio;
using http::client::BodyChunk;
using http::client::BodyStream;

std::shared_ptr<const std::vector<std::uint8_t>> noise_block(std::size_t size, std::uint32_t seed) {
  // The standard fixes this engine's output, so a seed gives the same bytes on every platform.
  std::mt19937 engine(seed);
  auto block = std::make_shared<std::vector<std::uint8_t>>(size);
  for (auto& b : *block) b = static_cast<std::uint8_t>(engine());
  return block;
}

std::string repeated_sha256(const std::vector<std::uint8_t>& block, std::size_t count) {
  crypto::Sha256Hasher hasher;
  for (std::size_t i = 0; i < count; ++i) hasher.update(block);
  auto digest = hasher.finish();
  return crypto::write_lower_hex(digest);
}

namespace {
struct Repeat {
  std::shared_ptr<const std::vector<std::uint8_t>> block;
  std::size_t count;
  std::function<void(std::size_t)> before_chunk;
  std::size_t given = 0;
  std::size_t fail_after = SIZE_MAX;
};

asio::awaitable<BodyStream::Item> next_of(std::shared_ptr<Repeat> r) {
  // Tested before the end check; `given` stays put, so a further call fails again.
  if (r->given == r->fail_after) co_return Result<BodyChunk>(fail("disk went away"));
  if (r->given == r->count) co_return std::nullopt;
  if (r->before_chunk) r->before_chunk(r->given);
  ++r->given;
  // The chunk carries the block's owner beside the span, which keeps the bytes alive without a
  // copy.
  co_return Result<BodyChunk>(BodyChunk{r->block, std::span<const std::uint8_t>(*r->block)});
}
}  // namespace

BodyStream repeated_body(std::shared_ptr<const std::vector<std::uint8_t>> block, std::size_t count,
                         std::function<void(std::size_t)> before_chunk) {
  auto r = std::make_shared<Repeat>(Repeat{std::move(block), count, std::move(before_chunk)});
  return BodyStream([r] { return next_of(r); });
}

BodyStream failing_body(std::shared_ptr<const std::vector<std::uint8_t>> block, std::size_t good_chunks) {
  // The endless count leaves `fail_after` to end the stream: with 2, chunks 0 and 1 are given and
  // the third call fails.
  auto r = std::make_shared<Repeat>(Repeat{std::move(block), SIZE_MAX, {}});
  r->fail_after = good_chunks;
  return BodyStream([r] { return next_of(r); });
}

std::string client_key_pem() { return client_identity().private_key_pem; }
std::string client_cert_pem() { return client_identity().cert_pem; }

http::RegisterDtoV2 own_register() {
  return http::RegisterDtoV2{"Sender", "2.2", "CLI", model::DeviceType::Headless, client_identity().fingerprint,
                             53317,    model::ProtocolType::Https, false};
}

}  // namespace quillvane::testing::client
