#pragma once
// The error value of the core: a text and an optional chain of causes.
// Operations return `Result<T>`; callers add context with `Error::context`.
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillvane {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& text() const { return text_; }
  // The next error in the chain, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // This error as the cause of a new one whose own text is `outer`.
  [[nodiscard]] Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  [[nodiscard]] Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

  // The texts of the chain, this error first.
  std::vector<std::string> chain() const;

  friend bool operator==(const Error& a, const Error& b);

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;  // shared: errors are copied freely
};

template <class T>
using Result = std::expected<T, Error>;

// A failed Result carrying `text`.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// One line: the error's own text, then ": " and each cause's text in turn.
std::string error_chain_text(const Error& error);

}  // namespace quillvane
