/*
 * Checks that a server is accepted by the SHA-256 digest of its certificate and by nothing else.
 * The early tests read pins from PEM text and compare them with digests computed here directly
 * through OpenSSL. The later ones make real handshakes with local servers, either through the
 * built-in configuration or through a client pinned to a certificate made on the spot. A server's
 * replies are queued before the request that takes them.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "certs.hpp"
#include "https_server.hpp"
#include "net/client.hpp"
#include "net/host_health.hpp"
#include "net/tls.hpp"

namespace cv::net {
namespace {

using testkit::CertPair;
using testkit::CertSpec;
using testkit::HttpsServer;
using testkit::make_cert;

// Hashes the DER form of the first certificate in the text, so the PEM line layout and any words
// around the section do not affect the pin.
Pin digest_of(const std::string& pem) {
  // The BIO reads from the string's own memory without copying it, so pem must stay alive until
  // the BIO is freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  Pin pin{};
  unsigned int length = 0;
  X509_digest(cert, EVP_sha256(), pin.data(), &length);
  X509_free(cert);
  BIO_free(bio);
  return pin;
}

// Builds a client that accepts just the certificates in cert_pem; with the default alpn it offers
// no protocol. It uses EXPECT because ASSERT can return only from a void function.
Client pinned_client(const std::string& cert_pem, std::vector<std::string> alpn = {}) {
  auto pins = pins_from_pem(cert_pem);
  EXPECT_TRUE(pins) << pins.error().render();
  auto made = Client::make({.tls = {std::make_shared<const Pinned>(*pins), std::move(alpn)}});
  EXPECT_TRUE(made);
  return *made;
}

Result<Reply> get(const Client& c, const std::string& url) { return c.send({.url = url}, 1 << 20); }

TEST(PinsFromPem, ReadsCertificateSectionsInOrder) {
  const CertPair a = make_cert(), b = make_cert();
  // The private key comes first, so its section has to be passed over and not taken for a
  // certificate or an error.
  auto one = pins_from_pem(a.key_pem + a.cert_pem);
  ASSERT_TRUE(one) << one.error().render();
  EXPECT_EQ(*one, std::vector<Pin>{digest_of(a.cert_pem)});

  auto two = pins_from_pem("some words before\n" + a.cert_pem + b.cert_pem);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<Pin>{digest_of(a.cert_pem), digest_of(b.cert_pem)}));
}

TEST(PinsFromPem, Errors) {
  // Text without any certificate section, even if it holds a key, differs from a section that is
  // begun but broken. The latter is a parse error, whether its base64 is bad or its end line is
  // absent. Only the start of that message is fixed here.
  const CertPair a = make_cert();
  struct Case {
    std::string text;
    std::string error_start;
  } cases[] = {
      {"", "no certificate in the pin file"},
      {a.key_pem, "no certificate in the pin file"},
      {"-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n", "parse pinned certificate: "},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n", "parse pinned certificate: "},
  };
  for (const auto& c : cases) {
    auto pins = pins_from_pem(c.text);
    ASSERT_FALSE(pins) << c.text;
    EXPECT_TRUE(pins.error().render().starts_with(c.error_start)) << pins.error().render();
  }
}

TEST(TlsConfig, PinsTheBuiltInDevelopmentCertificate) {
  auto config = tls_config();
  ASSERT_TRUE(config);
  // Exactly one pin is expected, so the development certificate and the built-in pin have to be
  // replaced together.
  EXPECT_EQ(config->verifier->pins(), std::vector<Pin>{digest_of(testkit::dev_cert().cert_pem)});
  EXPECT_TRUE(config->alpn.empty());
}

TEST(Pinned, ComparesTheWholeCertificateDigest) {
  const CertPair a = make_cert(), b = make_cert();
  // The certificate tried first below is the second pin here, so a verifier that looked at the
  // first pin alone would fail.
  const Pinned pinned(*pins_from_pem(b.cert_pem + a.cert_pem));
  // Gives the DER bytes that the verifier takes. Since bytes starts as null, i2d_X509 allocates
  // the buffer itself, and it must go back through OPENSSL_free once copied.
  auto der = [](const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(cert, &bytes);
    std::vector<unsigned char> out(bytes, bytes + length);
    OPENSSL_free(bytes);
    X509_free(cert);
    BIO_free(bio);
    return out;
  };
  EXPECT_TRUE(pinned.verify_server_cert(der(a.cert_pem)));
  // Made from the same default spec as the pinned ones, so its name and validity period give no
  // ground for refusal; the digest does.
  const auto other = make_cert();
  auto refused = pinned.verify_server_cert(der(other.cert_pem));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "certificate pin mismatch");
}

// The second address is not among the certificate's names, so a client that checked names would
// fail there.
TEST(PinnedHandshake, BuiltInPinAcceptsTheDevelopmentServerUnderAnyName) {
  auto general = client();
  ASSERT_TRUE(general);
  // The development certificate names localhost and 127.0.0.1 only.
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    HttpsServer server({.address = address});
    server.push({.body = "hello"});
    auto reply = get(*general, server.url("/doc"));
    ASSERT_TRUE(reply) << address << ": " << reply.error().render();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "hello");
  }
}

TEST(PinnedHandshake, PinnedCertificateAcceptedWhateverItsNameOrValidity) {
  // In turn: a name that does not fit the server, a certificate that expired 24 hours ago, and one
  // that becomes valid in 24 hours.
  const CertSpec specs[] = {
      {.common_name = "elsewhere.invalid", .alt_names = {"DNS:elsewhere.invalid"}},
      {.not_before = -std::chrono::hours(48), .not_after = -std::chrono::hours(24)},
      {.not_before = std::chrono::hours(24), .not_after = std::chrono::hours(48)},
  };
  for (const CertSpec& spec : specs) {
    const CertPair cert = make_cert(spec);
    HttpsServer server({.cert = cert});
    server.push({.body = "ok"});
    auto reply = get(pinned_client(cert.cert_pem), server.url());
    ASSERT_TRUE(reply) << spec.common_name << ": " << reply.error().render();
    EXPECT_EQ(reply->body, "ok");
  }
}

TEST(PinnedHandshake, AnyOtherCertificateIsRefusedAsUnreachable) {
  const CertPair authority = make_cert({.common_name = "Test Authority", .alt_names = {}, .is_authority = true});
  // One stands alone and one is signed by an authority. A signature does not make up for a missing
  // pin.
  const CertPair certs[] = {make_cert(), testkit::make_cert_signed_by(authority)};
  auto general = client();
  ASSERT_TRUE(general);
  // Two versions by two certificates make four handshakes, each of which must fail in the same
  // way.
  for (const auto versions : {testkit::TlsVersions::tls12_only, testkit::TlsVersions::tls13_only}) {
    for (const CertPair& cert : certs) {
      HttpsServer server({.cert = cert, .versions = versions});
      server.push({.body = "never"});
      auto reply = get(*general, server.url());
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().has_kind(ErrorKind::connect));
      EXPECT_NE(reply.error().render().find("certificate pin mismatch"), std::string::npos) << reply.error().render();
      // A wrong certificate counts against the host just as a failed connection does.
      EXPECT_TRUE(is_host_unreachable_error(reply.error()));
      // The handshake fails before any HTTP is sent, so the queued reply is never asked for.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST(PinnedHandshake, SpeaksTls12AndTls13) {
  auto general = client();
  ASSERT_TRUE(general);
  const std::pair<testkit::TlsVersions, std::string> cases[] = {{testkit::TlsVersions::tls12_only, "TLSv1.2"},
                                                                {testkit::TlsVersions::tls13_only, "TLSv1.3"}};
  // Each server speaks a single version, so a reply proves that the client can negotiate it.
  for (const auto& [versions, name] : cases) {
    HttpsServer server({.versions = versions});
    server.push({.body = "x"});
    ASSERT_TRUE(get(*general, server.url()));
    EXPECT_EQ(server.requests().at(0).tls_version, name);
  }
}

TEST(Alpn, GeneralClientOffersNoneDownloadClientOnlyHttp11) {
  auto general = client();
  auto download = download_client();
  ASSERT_TRUE(general && download);
  HttpsServer server({.alpn = {"h2", "http/1.1"}});  // would take HTTP/2 if offered
  // Replies go out in the order queued: "a" to the general client and "b" to the download client,
  // whose body is checked below.
  server.push({.body = "a"});
  server.push({.body = "b"});
  ASSERT_TRUE(get(*general, server.url()));
  auto chunk = get(*download, server.url());
  ASSERT_TRUE(chunk) << chunk.error().render();
  EXPECT_EQ(chunk->body, "b");
  const auto seen = server.requests();
  EXPECT_TRUE(seen.at(0).alpn_offered.empty());
  EXPECT_EQ(seen.at(1).alpn_offered, std::vector<std::string>{"http/1.1"});
}

TEST(Clients, SendTheUserAgent) {
  auto general = client();
  HttpsServer server;
  server.push({});
  ASSERT_TRUE(get(*general, server.url()));
  // header gives a pointer, asserted here before the next line follows it.
  ASSERT_NE(server.requests().at(0).header("User-Agent"), nullptr);
  // The full string is compared, version number included, so a change of version must be made here
  // too.
  EXPECT_EQ(*server.requests().at(0).header("User-Agent"), "moltrix-launcher/1.3.2");
}

}  // namespace
}  // namespace cv::net
