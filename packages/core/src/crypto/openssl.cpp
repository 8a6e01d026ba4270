/*
 * Turns OpenSSL's per-thread error queue into an Error chain and empties it. Call it right after
 * the failing OpenSSL call, on the same thread.
 */
#include <quillvane/crypto/openssl.hpp>

#include <openssl/err.h>

#include <vector>

namespace quillvane::crypto {

Error openssl_error(std::string what) {
  std::vector<std::string> reasons;
  while (unsigned long code = ERR_get_error()) {
    if (const char* reason = ERR_reason_error_string(code)) {
      reasons.emplace_back(reason);
    } else {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      reasons.emplace_back(buffer);
    }
  }
  if (reasons.empty()) return Error(std::move(what));
  // Built from the inside out: queued errors A then B become what, caused by A, caused by B.
  Error chain(std::move(reasons.back()));
  for (auto it = reasons.rbegin() + 1; it != reasons.rend(); ++it) chain = Error(std::move(*it), std::move(chain));
  return Error(std::move(what), std::move(chain));
}

void clear_openssl_errors() { ERR_clear_error(); }

}  // namespace quillvane::crypto
