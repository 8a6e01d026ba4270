#pragma once
// Helpers for the HTTP client's tests: bodies made of one repeated block,
// and running a coroutine to its end on a runtime.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/runtime.hpp>
#include <quillvane/http/client/client.hpp>
#include <quillvane/http/dto_v2.hpp>

namespace quillvane::testing::client {

// `size` bytes of deterministic noise.
std::shared_ptr<const std::vector<std::uint8_t>> noise_block(std::size_t size, std::uint32_t seed = 1);

// The lower-case SHA-256 of `block` repeated `count` times.
std::string repeated_sha256(const std::vector<std::uint8_t>& block, std::size_t count);

// A streamed body of `block` repeated `count` times; `before_chunk(i)` runs
// before chunk i is handed over (and may, say, fire a cancellation token).
// `count` = SIZE_MAX: endless.
http::client::BodyStream repeated_body(std::shared_ptr<const std::vector<std::uint8_t>> block, std::size_t count,
                                       std::function<void(std::size_t)> before_chunk = {});

// A streamed body that gives `good_chunks` blocks and then an error.
http::client::BodyStream failing_body(std::shared_ptr<const std::vector<std::uint8_t>> block,
                                      std::size_t good_chunks);

// A peer's answer to a register call.
inline constexpr const char* kPeerRegisterAnswer =
    R"({"alias":"Peer","version":"2.2","deviceModel":"CLI","deviceType":"headless","fingerprint":"ABC","download":false})";

// This device's register record, with the client identity's fingerprint.
http::RegisterDtoV2 own_register();

// The client identity's PEM texts.
std::string client_key_pem();
std::string client_cert_pem();

}  // namespace quillvane::testing::client
