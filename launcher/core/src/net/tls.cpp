/*
 * Decides by certificate digest whether a server is accepted. tls_config hashes the built-in PEM
 * text into pins held by a shared Pinned, and apply_tls installs verify_pinned on the OpenSSL
 * context with a PinCheck as its argument. During the handshake that callback passes the server's
 * certificate to the verifier and notes a refusal in the PinCheck, so that the caller can tell it
 * from other TLS failures. The context keeps a bare pointer to the PinCheck, which must therefore
 * outlive the handshake.
 */
#include "net/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include "digest.hpp"
#include "pinned_cert.hpp"

namespace cv::net {
namespace {

// The copy relies on sha256_digest returning the 32 raw bytes; a hex form of 64 characters would
// run past the end of the Pin.
Pin sha256(std::span<const unsigned char> bytes) {
  const std::string digest = sha256_digest({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  Pin pin{};
  std::copy(digest.begin(), digest.end(), pin.begin());
  return pin;
}

std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = ERR_reason_error_string(code);
  ERR_clear_error();
  return reason ? reason : "unknown PEM error";
}

// Called by OpenSSL in place of its chain verification.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  auto& check = *static_cast<PinCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it is freed below whatever the
  // verdict.
  unsigned char* der = nullptr;
  const int length = leaf ? i2d_X509(leaf, &der) : -1;
  const bool accepted =
      length > 0 && check.config->verifier->verify_server_cert({der, static_cast<std::size_t>(length)}).has_value();
  OPENSSL_free(der);
  if (accepted) return 1;
  check.refused = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

Result<std::vector<Pin>> pins_from_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail("parse pinned certificate: out of memory");
  std::vector<Pin> pins;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // PEM_read_bio reports the plain end of the text as an error too; that one reason ends the
      // loop, any other fails the whole parse.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) break;  // end of text
      return fail(Error(openssl_reason()).context("parse pinned certificate"));
    }
    // The PEM reader has already decoded the base64, so these are the same DER bytes that
    // verify_pinned hashes later.
    if (std::string_view(name) == "CERTIFICATE") pins.push_back(sha256({data, static_cast<std::size_t>(length)}));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The end of the text left its entry in this thread's error queue, where a later SSL_get_error
  // could take it for a failure of its own.
  ERR_clear_error();
  if (pins.empty()) return fail("no certificate in the pin file");
  return pins;
}

Status Pinned::verify_server_cert(std::span<const unsigned char> der) const {
  const Pin digest = sha256(der);
  if (std::find(pins_.begin(), pins_.end(), digest) != pins_.end()) return {};
  return fail(Error(std::string(kPinMismatch)));
}

// Transfers wrap the mismatch in a context naming the URL, so the whole chain is searched, not
// just the outermost link.
bool is_pin_mismatch(const Error& error) {
  return std::ranges::any_of(error.chain(), [](const ErrorLink& link) {
    return link.kind == ErrorKind::connect && link.message == kPinMismatch;
  });
}

Result<TlsConfig> tls_config() {
  auto pins = CV_TRY(pins_from_pem(kPinnedCertPem));
  return TlsConfig{std::make_shared<const Pinned>(std::move(pins)), {}};
}

Status apply_tls(void* ssl_ctx, PinCheck& check) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) || !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION))
    return fail("TLS 1.2 and 1.3 are not supported");
  if (!check.config->alpn.empty()) {
    std::string wire;
    for (const std::string& protocol : check.config->alpn) {
      // ALPN's wire form puts a length byte before each name: "h2" becomes the bytes 2, 'h', '2'.
      wire.push_back(static_cast<char>(protocol.size()));
      wire += protocol;
    }
    // Returns 0 on success, unlike most of OpenSSL.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      return fail("cannot set ALPN");
  }
  check.refused = false;
  // libcurl has set VERIFY_NONE by now; without VERIFY_PEER OpenSSL would ignore the callback's verdict.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_pinned, &check);
  return {};
}

}  // namespace cv::net
