#pragma once
// The error value of the core: a text, an optional chain of causes and, for
// a failure of the system, its error code.
// Operations return `Result<T>`; callers add context with `Error::context`
// and may test the code the chain carries:
//
//   if (!bound && bound.error().code() == std::errc::address_in_use) ...
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace boost::system {
class error_code;
}

namespace quillvane {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  // A failure of the system whose code callers may test; the text is shown.
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& text() const { return text_; }
  // The next error in the chain, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The code of this error or else of the first cause that carries one, so a
  // code survives `context`; empty when no error of the chain has one.
  std::error_code code() const;

  // This error as the cause of a new one whose own text is `outer`.
  [[nodiscard]] Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  [[nodiscard]] Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

  // The texts of the chain, this error first.
  std::vector<std::string> chain() const;

  // Equal chains of texts; the codes are not compared.
  friend bool operator==(const Error& a, const Error& b);

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;  // shared: errors are copied freely
};

template <class T>
using Result = std::expected<T, Error>;

// A failed Result carrying `text`.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// One line: the error's own text, then ": " and each cause's text in turn.
std::string error_chain_text(const Error& error);

// A failed system call: "{message} (os error {N})", e.g. "Address already in
// use (os error 98)", keeping the code (system category).
Error os_error(int errno_value);
// The same for an error number of the system or generic category; a code of
// another category gives its bare message. The code is kept either way.
Error os_error(std::error_code code);
Error os_error(const boost::system::error_code& code);

}  // namespace quillvane
