/*
 * Builds keys and X.509 certificates in memory through OpenSSL and turns them into DER and PEM. A
 * certificate is filled in, signed once in the normal way and, when a signature algorithm is
 * forced, signed a second time over its changed contents. Every step goes through a check that
 * aborts the program, so callers receive finished objects and have no errors to handle. An
 * identity ties the pieces together: the certificate's DER is made first, and its PEM text and
 * fingerprint are derived from those same bytes.
 */
#include "support/tls_certs.hpp"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/pem.hpp>

namespace quillvane::test {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test certificate support: %s\n", what);
  // Prints OpenSSL's queued errors, which tell why the step named in `what` failed.
  ERR_print_errors_fp(stderr);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) die(what);
}

// Signs again with the algorithm written as `nid`, which OpenSSL would never
// choose itself (for example the old OID of SHA-1 with RSA).
void resign_as(X509* cert, EVP_PKEY* signer, const EVP_MD* digest, int nid) {
  const X509_ALGOR* outer_const = nullptr;
  const ASN1_BIT_STRING* signature_const = nullptr;
  X509_get0_signature(&signature_const, &outer_const, cert);
  auto* inner = const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(cert));
  auto* outer = const_cast<X509_ALGOR*>(outer_const);
  auto* signature = const_cast<ASN1_BIT_STRING*>(signature_const);
  // A certificate states its algorithm twice, inside the signed part and beside the signature, and
  // verifiers expect both to agree. The inner one is covered by the signature, so it has to be set
  // before the bytes are encoded and signed.
  check(X509_ALGOR_set0(inner, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) == 1, "inner algorithm");
  check(X509_ALGOR_set0(outer, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) == 1, "outer algorithm");
  unsigned char* tbs = nullptr;
  // The `re` variant encodes the signed part afresh; a cached encoding would still carry the
  // previous algorithm.
  int tbs_size = i2d_re_X509_tbs(cert, &tbs);
  check(tbs_size > 0, "to-be-signed");
  crypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t size = 0;
  // With a null output buffer the call only reports the largest signature size; the second call
  // signs and sets `size` to the real length, which can be shorter for ECDSA.
  check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, digest, nullptr, signer) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &size, tbs, static_cast<std::size_t>(tbs_size)) == 1,
        "resign init");
  std::vector<unsigned char> bytes(size);
  check(EVP_DigestSign(ctx.get(), bytes.data(), &size, tbs, static_cast<std::size_t>(tbs_size)) == 1, "resign");
  OPENSSL_free(tbs);
  check(ASN1_BIT_STRING_set(signature, bytes.data(), static_cast<int>(size)) == 1, "signature bits");
  // The low three flag bits hold the number of unused bits in the last byte. Zero together with
  // BITS_LEFT makes the encoder keep every bit; without the flag it would work out the count from
  // trailing zero bits, and a signature ending in 0x80 would be written with seven unused bits.
  signature->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  signature->flags |= ASN1_STRING_FLAG_BITS_LEFT;
}

}  // namespace

std::int64_t test_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

crypto::EvpPkeyPtr make_test_key(TestKeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    // The bit count travels through variadic arguments and is read back as size_t, so the cast is
    // needed: a plain int would have the wrong type.
    case TestKeyType::Rsa2048: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)); break;
    // This key type is itself bound to PSS, unlike a plain RSA key that is merely used with the
    // `pss` option.
    case TestKeyType::RsaPss2048: {
      crypto::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
      check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) == 1 &&
                EVP_PKEY_generate(ctx.get(), &key) == 1,
            "RSA-PSS key generation");
      break;
    }
    case TestKeyType::EcP256: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case TestKeyType::EcP384: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    case TestKeyType::Ed25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    case TestKeyType::Ed448: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"); break;
  }
  check(key != nullptr, "key generation");
  return crypto::EvpPkeyPtr(key);
}

std::vector<std::uint8_t> make_test_cert_der(const TestCertOptions& options) {
  crypto::X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial");
  std::int64_t now = test_now();
  check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(options.not_before.value_or(now - 3600))) !=
            nullptr,
        "not before");
  check(ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(options.not_after.value_or(now + 3600))) !=
            nullptr,
        "not after");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0) == 1,
        "name");
  // The issuer is the subject's own name even when another key signs, so only the signature shows
  // who the signer was.
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), options.key) == 1, "public key");

  EVP_PKEY* signer = options.signer != nullptr ? options.signer : options.key;
  int type = EVP_PKEY_get_base_id(signer);
  // Ed25519 and Ed448 hash internally, and OpenSSL refuses a separate digest for them.
  const EVP_MD* digest = (type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448) ? nullptr : options.digest;
  crypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  check(ctx && EVP_DigestSignInit(ctx.get(), &pctx, digest, nullptr, signer) == 1, "sign init");
  // `pctx` belongs to `ctx` and is not freed here. Padding has to be set between init and signing;
  // the salt is as long as the digest, 32 bytes for SHA-256.
  if (options.pss) {
    check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0, "pss padding");
    check(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0, "pss salt");
  }
  check(X509_sign_ctx(cert.get(), ctx.get()) > 0, "sign");
  // Comes after the normal signing, which writes the algorithm fields itself and would overwrite
  // the forced one.
  if (options.signature_nid != 0) resign_as(cert.get(), signer, digest, options.signature_nid);
  auto der = crypto::cert_der(*cert);
  check(der.has_value(), "encode");
  if (options.signature_nid != 0) {
    // Reads the encoded form back, to prove that the forced algorithm is what a parser will see.
    auto parsed = crypto::parse_cert_der(*der);
    check(parsed && X509_get_signature_nid(parsed->get()) == options.signature_nid, "re-signed algorithm");
  }
  return *der;
}

std::string test_cert_pem(const std::vector<std::uint8_t>& der) {
  return crypto::write_pem("CERTIFICATE", der, "\r\n");
}

std::string test_private_key_pem(EVP_PKEY* key) {
  crypto::Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key));
  unsigned char* out = nullptr;
  // With `out` null, OpenSSL allocates the buffer, which is freed below once the PEM text is made.
  // A failed conversion leaves the size at 0 and aborts at the check.
  int size = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) : 0;
  check(size > 0, "PKCS#8");
  std::string pem = crypto::write_pem("PRIVATE KEY", std::span(out, static_cast<std::size_t>(size)), "\n");
  OPENSSL_free(out);
  return pem;
}

TestIdentity make_test_identity(TestCertOptions options, crypto::EvpPkeyPtr key) {
  // Replaces whatever key the caller put in its options; `signer` is kept, and its key must stay
  // alive during this call. `key` is moved into the result last, because the steps before still
  // use it.
  options.key = key.get();
  TestIdentity identity;
  identity.cert_der = make_test_cert_der(options);
  identity.cert_pem = test_cert_pem(identity.cert_der);
  identity.key_pem = test_private_key_pem(key.get());
  identity.fingerprint = crypto::cert_fingerprint(identity.cert_der);
  identity.key = std::move(key);
  return identity;
}

}  // namespace quillvane::test
