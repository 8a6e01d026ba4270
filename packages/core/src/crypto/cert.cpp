/*
 * Makes self-signed RSA certificates together with their key pairs, and checks certificates given
 * as objects, DER or PEM. Generation puts the public key into the certificate first, because the
 * serial number is derived from it, and signs last, because the signature covers the other fields.
 * The PEM and DER entry points for checking each decode their input and pass it on, until
 * verify_cert_at compares dates, then the expected key if there is one, then the signature.
 * Failures return as a Result, with the text of OpenSSL's error queue attached where OpenSSL was
 * the one to fail.
 */
#include <quillvane/crypto/cert.hpp>

#include <fmt/format.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <array>
#include <chrono>
#include <ctime>

#include <quillvane/crypto/hash.hpp>
#include <quillvane/crypto/pem.hpp>

namespace quillvane::crypto {
namespace {

constexpr std::string_view kCommonName = "Quillvane User";
// Both times are written with a four-digit year. set_validity converts them, so 1975 is stored as
// UTCTime while 4096 stays GeneralizedTime.
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";

// The encoder allocates the buffer itself because out starts as null, and this function must free
// it. The key stays with the caller, and so does the duty to wipe the returned vector, which holds
// the unencrypted private key.
Result<std::vector<std::uint8_t>> private_key_pkcs8_der(EVP_PKEY* key) {
  Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key));
  if (!info) return fail(openssl_error("Could not encode the private key as PKCS#8"));
  unsigned char* out = nullptr;
  int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (size <= 0) return fail(openssl_error("Could not encode the private key as PKCS#8"));
  std::vector<std::uint8_t> der(out, out + size);
  // The buffer holds the private key in the clear, so it is overwritten before it goes back to the
  // allocator.
  OPENSSL_clear_free(out, static_cast<std::size_t>(size));
  return der;
}

// Encodes the whole SubjectPublicKeyInfo, algorithm identifier included. The serial number, in
// contrast, hashes only the key bits inside it.
Result<std::vector<std::uint8_t>> public_key_der(const X509_PUBKEY* key) {
  unsigned char* out = nullptr;
  int size = i2d_X509_PUBKEY(key, &out);
  if (size <= 0) return fail(openssl_error("Could not encode the public key"));
  std::vector<std::uint8_t> der(out, out + size);
  OPENSSL_free(out);
  return der;
}

// The serial number: the first 20 bytes of SHA-256 over the subject public
// key bits, top bit cleared so that the INTEGER is positive.
Result<void> set_serial_from_public_key(X509* cert) {
  // The pointer refers to memory inside the certificate, so it is not freed and is valid only
  // while the certificate keeps this key.
  const unsigned char* key_bits = nullptr;
  int key_bits_size = 0;
  if (X509_PUBKEY_get0_param(nullptr, &key_bits, &key_bits_size, nullptr, X509_get_X509_PUBKEY(cert)) != 1) {
    return fail(openssl_error("Could not read the certificate's public key"));
  }
  Sha256Digest digest = sha256_digest(std::span(key_bits, static_cast<std::size_t>(key_bits_size)));
  // A set top bit would mark a DER INTEGER as negative. A first byte of 0x9c becomes 0x1c, for
  // example, and one of 0x1c stays as it is.
  digest[0] &= 0x7f;
  // Twenty bytes is the longest serial number that the Internet X.509 profile allows. The same key
  // gives the same serial each time.
  BignumPtr number(BN_bin2bn(digest.data(), 20, nullptr));
  if (!number) return fail(openssl_error("Could not make the serial number"));
  Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  if (!serial || X509_set_serialNumber(cert, serial.get()) != 1) {
    return fail(openssl_error("Could not set the serial number"));
  }
  return {};
}

// The set1 calls copy the times, so the local objects can be freed on return, whether or not a
// step failed.
Result<void> set_validity(X509* cert) {
  // The X509 form picks UTCTime for 1950-2049 and GeneralizedTime otherwise.
  Asn1TimePtr not_before(ASN1_TIME_new());
  Asn1TimePtr not_after(ASN1_TIME_new());
  if (!not_before || !not_after || ASN1_TIME_set_string_X509(not_before.get(), kNotBefore) != 1 ||
      ASN1_TIME_set_string_X509(not_after.get(), kNotAfter) != 1 || X509_set1_notBefore(cert, not_before.get()) != 1 ||
      X509_set1_notAfter(cert, not_after.get()) != 1) {
    return fail(openssl_error("Could not set the validity period"));
  }
  return {};
}

Result<void> set_names(X509* cert) {
  X509NamePtr name(X509_NAME_new());
  // Given as UTF8String outright, so no string mask can choose another type.
  X509NameEntryPtr entry(X509_NAME_ENTRY_create_by_NID(nullptr, NID_commonName, V_ASN1_UTF8STRING,
                                                       reinterpret_cast<const unsigned char*>(kCommonName.data()),
                                                       static_cast<int>(kCommonName.size())));
  // Position -1 appends the entry and 0 starts a new name component for it. The same name is set
  // as subject and issuer, as a self-signed certificate requires; both setters copy it.
  if (!name || !entry || X509_NAME_add_entry(name.get(), entry.get(), -1, 0) != 1 ||
      X509_set_subject_name(cert, name.get()) != 1 || X509_set_issuer_name(cert, name.get()) != 1) {
    return fail(openssl_error("Could not set the certificate's name"));
  }
  return {};
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the very
  // end of the shifted year.
  y -= m <= 2;
  // An era is 400 years, after which the calendar repeats. Subtracting 399 from a negative year
  // makes the division round down instead of toward zero, so that yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the shifted year, counted from 0: 1 March gives (0 + 2) / 5 = 0, and 1 January, with
  // month index 10, gives 1532 / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 moves the origin to 1970. For 1970-01-01 the shifted year
  // is 1969, so era is 4, yoe 369 and doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Result<std::int64_t> unix_seconds(const ASN1_TIME* time) {
  std::tm tm{};
  // The null test comes first because ASN1_TIME_to_tm takes a null time to mean the current time,
  // which would make a missing date look valid.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1)
    return fail(openssl_error("Invalid certificate validity time"));
  // tm_year counts from 1900 and tm_mon from 0, while days_from_civil wants the full year and
  // months from 1.
  std::int64_t days = days_from_civil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                      static_cast<unsigned>(tm.tm_mday));
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Lists what check_self_signature lets through. An algorithm missing here is refused even if
// OpenSSL can verify it.
bool accepted_signature_algorithm(int nid) {
  switch (nid) {
    case NID_sha1WithRSAEncryption:
    // A second, older object identifier for SHA-1 with RSA, which OpenSSL numbers separately from
    // the one above.
    case NID_sha1WithRSA:
    case NID_sha256WithRSAEncryption:
    case NID_sha384WithRSAEncryption:
    case NID_sha512WithRSAEncryption:
    case NID_rsassaPss:
    case NID_ecdsa_with_SHA256:
    case NID_ecdsa_with_SHA384:
    case NID_ED25519: return true;
    default: return false;
  }
}

std::string signature_algorithm_text(const X509& cert) {
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(nullptr, &algorithm, &cert);
  const ASN1_OBJECT* oid = nullptr;
  if (algorithm != nullptr) X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  if (oid == nullptr) return "(none)";
  std::array<char, 128> text{};
  // The final 1 asks for the dotted number instead of a name, so algorithms that OpenSSL has no
  // name for can be reported too. Text beyond the buffer is cut off.
  OBJ_obj2txt(text.data(), static_cast<int>(text.size()), oid, 1);
  return text.data();
}

Result<EvpPkeyPtr> read_expected_public_key(std::string_view pem) {
  auto block = first_pem_block(pem);
  if (!block) return fail(block.error().context("Could not read the expected public key"));
  const unsigned char* p = block->der.data();
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(block->der.size())));
  if (!key) return fail(openssl_error("Could not decode the expected public key"));
  return key;
}

Result<void> check_validity(const X509& cert, std::int64_t now) {
  auto not_before = unix_seconds(X509_get0_notBefore(&cert));
  if (!not_before) return fail(std::move(not_before.error()));
  auto not_after = unix_seconds(X509_get0_notAfter(&cert));
  if (!not_after) return fail(std::move(not_after.error()));
  // Both ends belong to the period: a certificate is still valid in the very second of notAfter.
  if (now < *not_before || now > *not_after) return fail("Time validity error");
  return {};
}

Result<void> check_public_key(const X509& cert, std::string_view expected_pem) {
  // The certificate keeps ownership of this key, so it must not be wrapped in an EvpPkeyPtr.
  EVP_PKEY* actual = X509_get0_pubkey(&cert);
  if (actual == nullptr) return fail(openssl_error("Could not decode the certificate's public key"));
  auto expected = read_expected_public_key(expected_pem);
  if (!expected) return fail(std::move(expected.error()));
  // Compares the decoded keys rather than their PEM text, so line endings and line lengths do not
  // matter. Keys of different types give a negative result, which counts as a mismatch too.
  if (EVP_PKEY_eq(actual, expected->get()) != 1) {
    // Anything the comparison left in the error queue would otherwise turn up in the message of a
    // later, unrelated failure.
    clear_openssl_errors();
    return fail("Public key mismatch");
  }
  return {};
}

Result<void> check_self_signature(const X509& cert) {
  // Only the accepted algorithms reach OpenSSL, which would verify many more.
  if (!accepted_signature_algorithm(X509_get_signature_nid(&cert))) {
    return fail(fmt::format("Unsupported signature algorithm {}", signature_algorithm_text(cert)));
  }
  EVP_PKEY* key = X509_get0_pubkey(&cert);
  if (key == nullptr) return fail(openssl_error("Could not decode the certificate's public key"));
  // X509_verify takes a non-const certificate but only reads it.
  if (X509_verify(const_cast<X509*>(&cert), key) != 1) {
    return fail(openssl_error("Certificate signature verification failed"));
  }
  return {};
}

}  // namespace

Result<GeneratedIdentity> generate_identity() {
  EvpPkeyPtr key(EVP_RSA_gen(2048));  // public exponent 65537
  if (!key) return fail(openssl_error("Could not generate the RSA key"));

  auto pkcs8 = private_key_pkcs8_der(key.get());
  if (!pkcs8) return fail(std::move(pkcs8.error()));
  GeneratedIdentity identity;
  identity.private_key_pem = write_pem("PRIVATE KEY", *pkcs8, "\n");
  // Only the DER copy is wiped here; the PEM text in the identity still holds the private key and
  // belongs to the caller.
  OPENSSL_cleanse(pkcs8->data(), pkcs8->size());

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail(openssl_error("Could not start the certificate"));
  }
  auto spki = public_key_der(X509_get_X509_PUBKEY(cert.get()));
  if (!spki) return fail(std::move(spki.error()));
  identity.public_key_pem = write_pem("PUBLIC KEY", *spki, "\n");

  // Needs the public key set above, since the serial number is read from the certificate's own key
  // bits.
  if (auto r = set_serial_from_public_key(cert.get()); !r) return fail(std::move(r.error()));
  if (auto r = set_validity(cert.get()); !r) return fail(std::move(r.error()));
  if (auto r = set_names(cert.get()); !r) return fail(std::move(r.error()));
  // The return value is the signature's size, 256 bytes for this key, so success is any positive
  // number and not just 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail(openssl_error("Could not sign the certificate"));

  auto der = cert_der(*cert);
  if (!der) return fail(std::move(der.error()));
  // The certificate is written with CRLF line ends but the two keys with LF. The fingerprint is
  // taken from the DER, so it does not depend on that choice.
  identity.cert_pem = write_pem("CERTIFICATE", *der, "\r\n");
  identity.fingerprint = cert_fingerprint(*der);
  return identity;
}

std::string cert_fingerprint(std::span<const std::uint8_t> der) { return write_upper_hex(sha256_digest(der)); }

Result<X509Ptr> parse_cert_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail(openssl_error("Could not parse the certificate"));
  return cert;
}

Result<std::vector<std::uint8_t>> cert_der(const X509& cert) {
  unsigned char* out = nullptr;
  int size = i2d_X509(&cert, &out);
  if (size <= 0) return fail(openssl_error("Could not encode the certificate"));
  std::vector<std::uint8_t> der(out, out + size);
  OPENSSL_free(out);
  return der;
}

// Stops at the first failure, so an expired certificate with the wrong key is reported as a time
// error. Without an expected key, success says only that the certificate is in date and signed by
// its own key, not whose it is.
Result<void> verify_cert_at(const X509& cert, std::optional<std::string_view> expected_public_key_pem,
                            std::int64_t unix_now) {
  if (auto r = check_validity(cert, unix_now); !r) return r;
  if (expected_public_key_pem) {
    if (auto r = check_public_key(cert, *expected_public_key_pem); !r) return r;
  }
  return check_self_signature(cert);
}

Result<void> verify_cert(const X509& cert, std::optional<std::string_view> expected_public_key_pem) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return verify_cert_at(cert, expected_public_key_pem, now.count());
}

Result<void> verify_cert_der(std::span<const std::uint8_t> der,
                             std::optional<std::string_view> expected_public_key_pem) {
  auto cert = parse_cert_der(der);
  if (!cert) return fail(std::move(cert.error()));
  return verify_cert(**cert, expected_public_key_pem);
}

Result<void> verify_cert_pem(std::string_view pem, std::optional<std::string_view> expected_public_key_pem) {
  auto block = first_pem_block(pem);
  if (!block) return fail(std::move(block.error()));
  return verify_cert_der(block->der, expected_public_key_pem);
}

// Uses CRLF, unlike public_key_pem in generate_identity, so the two texts differ even for the same
// key.
Result<std::string> public_key_pem_from_cert(const X509& cert) {
  auto der = public_key_der(X509_get_X509_PUBKEY(&cert));
  if (!der) return fail(std::move(der.error()));
  return write_pem("PUBLIC KEY", *der, "\r\n");
}

Result<std::string> public_key_pem_from_cert(std::span<const std::uint8_t> der) {
  auto cert = parse_cert_der(der);
  if (!cert) return fail(std::move(cert.error()));
  return public_key_pem_from_cert(**cert);
}

}  // namespace quillvane::crypto
