#pragma once
// Owning handles for OpenSSL objects, and the turning of OpenSSL's error queue
// into our error values. Every OpenSSL object the core creates lives in one of
// these, so no early return can leak it.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include <quillvane/util/error.hpp>

namespace quillvane::crypto {

namespace detail {
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
}  // namespace detail

using BioPtr = std::unique_ptr<BIO, detail::Deleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, detail::Deleter<BN_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, detail::Deleter<ASN1_INTEGER_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, detail::Deleter<ASN1_TIME_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, detail::Deleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, detail::Deleter<EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, detail::Deleter<EVP_MD_CTX_free>>;
using Pkcs8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, detail::Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using X509Ptr = std::unique_ptr<X509, detail::Deleter<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, detail::Deleter<X509_NAME_free>>;
using X509NameEntryPtr = std::unique_ptr<X509_NAME_ENTRY, detail::Deleter<X509_NAME_ENTRY_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, detail::Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, detail::Deleter<SSL_free>>;

// An error with text `what`, whose causes are the entries of this thread's
// OpenSSL error queue (oldest first). Empties the queue.
[[nodiscard]] Error openssl_error(std::string what);

// Drops whatever OpenSSL left in this thread's error queue.
void clear_openssl_errors();

}  // namespace quillvane::crypto
