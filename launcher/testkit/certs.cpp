/*
 * Builds EC keys and X.509 certificates in memory with OpenSSL and returns them as PEM text. Both
 * makers go through issue: without an issuer the new key signs its own certificate, and with one
 * the authority's PEM is parsed back and its key signs. The authority's PEM is appended to the
 * leaf's, so one string holds the chain in the order a server loads it. Owning pointers hold the
 * OpenSSL objects, so a throw from require still frees them.
 */
#include "certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "testkit.hpp"

namespace cv::testkit {
namespace {

// The deleter is the type of a captureless lambda, so it needs no value at construction, and
// unique_ptr does not call it for null.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate kit: ") + what);
}

std::string to_pem(auto write) {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  require(write(bio.get()) == 1, "PEM write");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(length));
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext is still freed here; -1 appends it after the extensions
  // already present.
  require(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// Signs a new certificate for `spec` with `signer` (itself when issuer is null).
CertPair issue(const CertSpec& spec, EVP_PKEY* signer, X509* issuer, const std::string& chain_pem) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key");
  Owned<X509, X509_free> cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^127, so its DER form needs no leading zero byte
  // and fits in 16 bytes.
  serial[0] &= 0x7f;
  Owned<BIGNUM, BN_free> number(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get()));
  // Both times are offsets in seconds from now; the default start of -3600 backdates the
  // certificate by an hour.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(spec.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(spec.not_after.count()));
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.common_name.c_str()),
                             -1, -1, 0);
  // A self-signed certificate takes its own subject as issuer, so the subject must be filled in
  // before this.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* authority = issuer ? issuer : cert.get();
  if (spec.is_authority) add_extension(cert.get(), authority, NID_basic_constraints, "critical,CA:TRUE");
  if (!spec.alt_names.empty()) {
    std::string names;
    for (const auto& n : spec.alt_names) names += (names.empty() ? "" : ",") + n;
    add_extension(cert.get(), authority, NID_subject_alt_name, names);
  }
  // Signing comes last because the signature covers the fields and extensions set above; X509_sign
  // returns the signature's size, or 0 on failure.
  require(X509_sign(cert.get(), signer ? signer : key.get(), EVP_sha256()) > 0, "sign");
  CertPair pair;
  pair.cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }) + chain_pem;
  pair.key_pem =
      to_pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return pair;
}

}  // namespace

CertPair make_cert(const CertSpec& spec) { return issue(spec, nullptr, nullptr, ""); }

CertPair make_cert_signed_by(const CertPair& authority, const CertSpec& spec) {
  Owned<BIO, BIO_free_all> cert_bio(
      BIO_new_mem_buf(authority.cert_pem.data(), static_cast<int>(authority.cert_pem.size())));
  // Reads only the first certificate, which is the authority's own even when its PEM carries a
  // chain after it.
  Owned<X509, X509_free> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  Owned<BIO, BIO_free_all> key_bio(
      BIO_new_mem_buf(authority.key_pem.data(), static_cast<int>(authority.key_pem.size())));
  Owned<EVP_PKEY, EVP_PKEY_free> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  require(cert && key, "authority");
  return issue(spec, key.get(), cert.get(), authority.cert_pem);
}

CertPair dev_cert() { return {read_text(dev_cert_pem()), read_text(dev_key_pem())}; }

}  // namespace cv::testkit
