#pragma once
// Reading a request body into the memory of the chunk that carries it on.
//
// Beast's parser reads into a buffer of the connection and copies the body's
// bytes out of it. Here the buffer Beast reads into is the chunk itself
// (`ChunkInput`): a read lands right after the body bytes the chunk already
// holds, so the parser finds most body bytes where they are to stay, and the
// body (`InPlaceBody`) only records them. Bytes that arrived behind framing
// (a chunk-size line of a chunked body) are moved down over it, at most one
// read's worth per framing line. Beast still parses and checks every byte of
// the framing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>

namespace quillvane::http::server::detail {

// A dynamic buffer (Asio's first form) over caller-owned memory: the body
// bytes taken so far, then the input read and not yet parsed, then room.
class ChunkInput {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  void attach(std::uint8_t* base, std::size_t capacity) {
    base_ = base;
    capacity_ = capacity;
    body_ = begin_ = end_ = 0;
  }

  // Body bytes at the start of the memory.
  std::size_t body_size() const { return body_; }
  std::size_t room() const { return capacity_ - end_; }

  // Takes a piece of body that the parser found in `data()`.
  bool take_body(boost::asio::const_buffer piece) {
    const auto* from = static_cast<const std::uint8_t*>(piece.data());
    if (from < base_ + body_ || from + piece.size() > base_ + capacity_) return false;
    if (from != base_ + body_) std::memmove(base_ + body_, from, piece.size());
    body_ += piece.size();
    return true;
  }

  // Moves the unparsed input down to the body's end, making room behind it.
  void compact() {
    if (begin_ == body_) return;
    std::memmove(base_ + body_, base_ + begin_, size());
    end_ = body_ + size();
    begin_ = body_;
  }

  // Drops the body bytes taken so far (the input stays).
  void drop_body() {
    body_ = 0;
    compact();
  }

  // Moves what `from` holds in, as far as there is room.
  void take_input(boost::beast::flat_buffer& from) {
    const std::size_t n = std::min(from.size(), room());
    if (n == 0) return;
    std::memcpy(base_ + end_, from.data().data(), n);
    end_ += n;
    from.consume(n);
  }

  // Hands the unparsed input back to `to` and lets go of the memory.
  void give_input(boost::beast::flat_buffer& to) {
    if (size() > 0) {
      auto space = to.prepare(size());
      std::memcpy(space.data(), base_ + begin_, size());
      to.commit(size());
    }
    attach(nullptr, 0);
  }

  // The dynamic buffer.
  std::size_t size() const { return end_ - begin_; }
  std::size_t max_size() const { return capacity_ - begin_; }
  std::size_t capacity() const { return capacity_ - begin_; }
  const_buffers_type data() const { return {base_ + begin_, size()}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > room()) throw std::length_error("request body chunk is full");
    return {base_ + end_, n};
  }
  void commit(std::size_t n) { end_ += std::min(n, room()); }
  void consume(std::size_t n) {
    begin_ += std::min(n, size());
    // All parsed: the next read lands right after the body.
    if (begin_ == end_) begin_ = end_ = body_;
  }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t body_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A body that stays in the `ChunkInput` it was parsed from.
struct InPlaceBody {
  struct value_type {
    ChunkInput* input = nullptr;  // none: no body may arrive now
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        const boost::asio::const_buffer piece(*it);
        if (piece.size() == 0) continue;
        if (body_.input == nullptr) {
          ec = boost::beast::http::error::need_buffer;
          break;
        }
        if (!body_.input->take_body(piece)) {
          ec = boost::beast::http::error::buffer_overflow;
          break;
        }
        taken += piece.size();
      }
      return taken;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace quillvane::http::server::detail
