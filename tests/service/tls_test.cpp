// Which TLS offers the service takes: TLS 1.3, and TLS 1.2 with forward-secret AEAD suites only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;

// One row of a table: what the client offers and whether the handshake should complete.
struct Offer {
  const char* name;
  // An upper limit, not the exact version: the lower limit is always TLS 1.0, so a TLS 1.2 row
  // also offers 1.1 and 1.0.
  int maxVersion;
  // The list does not govern TLS 1.3 suites. Rows that name a suite therefore stop at TLS 1.2, or
  // the handshake could succeed over 1.3 without using it.
  const char* tls12Suites; // nullptr: the library's own list
  bool accepted;
};

// Offers only what the row names (with every old version and suite the library knows allowed
// on the client's side) and says whether the handshake completed.
bool Handshake(int port, const std::filesystem::path& caFile, const Offer& offer) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  // At higher levels OpenSSL itself holds back old versions and weak suites; a failed handshake
  // would then say nothing about the service.
  SSL_CTX_set_security_level(context, 0);
  SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(context, offer.maxVersion);
  // A suite the library cannot offer would leave its defaults in place and prove nothing.
  if (offer.tls12Suites && SSL_CTX_set_cipher_list(context, offer.tls12Suites) != 1)
    ADD_FAILURE() << offer.name << ": the client cannot offer it";
  // The certificate is verified, so caFile must vouch for the one the service presents. With the
  // wrong file every row would fail, whatever was offered.
  SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Five seconds without data makes a read fail, so a service that never answers counts as a
  // refusal instead of hanging the test.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool done = false;
  // A failed connection also returns false, just like a refused offer. The rows expected to
  // succeed show that the service is listening at all.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    // The line above sends the name to the service; this one has the client check it against the
    // certificate.
    SSL_set1_host(ssl, "localhost");
    done = SSL_connect(ssl) == 1;
    SSL_free(ssl);
  }
  // SSL_free does not close a descriptor given through SSL_set_fd, so it is closed here on both
  // paths.
  close(fd);
  SSL_CTX_free(context);
  return done;
}

void ExpectOffers(int port, const std::filesystem::path& caFile, const std::vector<Offer>& offers) {
  for (const auto& offer : offers)
    EXPECT_EQ(Handshake(port, caFile, offer), offer.accepted) << offer.name;
}

// The CBC rows are forward secret and fit the ECDSA key, so the missing AEAD is what sets them
// apart from the accepted ones. Keep the accepted rows beside them as the counterpart.
TEST(ServiceTls, EcdsaCertificateTakesForwardSecretAeadSuitesAlone) {
  const TestCertificates certs;
  ServiceProcess service(certs, {"--workers", "1"});
  ExpectOffers(service.port(), certs.CaFile(),
               {
                   {"TLS 1.3", TLS1_3_VERSION, nullptr, true},
                   {"TLS 1.2, library defaults", TLS1_2_VERSION, nullptr, true},
                   {"ECDHE-ECDSA-AES128-GCM-SHA256", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
                   {"ECDHE-ECDSA-AES256-GCM-SHA384", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
                   {"ECDHE-ECDSA-CHACHA20-POLY1305", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
                   {"ECDHE-ECDSA-AES128-SHA (CBC)", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
                   {"ECDHE-ECDSA-AES256-SHA384 (CBC)", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false},
                   {"TLS 1.1", TLS1_1_VERSION, nullptr, false},
                   {"TLS 1.0", TLS1_VERSION, nullptr, false},
               });
}

// The plain-RSA suites need an RSA key, so only a service with one can show that it refuses them.
TEST(ServiceTls, RsaCertificateRefusesPlainRsaAndCbcSuites) {
  const TestCertificates certs;
  TlsIdentity rsa;
  rsa.certFile = certs.Directory() / "rsa-cert.pem";
  rsa.keyFile = certs.Directory() / "rsa-key.pem";
  // Self-signed, so the certificate is also the file the client trusts. The key is left
  // unencrypted (-nodes) so that it can be loaded without a passphrase, and the alternative names
  // include localhost, which Handshake checks.
  ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                        rsa.keyFile.string(), "-out", rsa.certFile.string()}),
            0);
  // certs lends its folder to the RSA files, while the identity passed here replaces its own and
  // rsa.certFile takes the place of the authority.
  ServiceProcess service(certs, {"--workers", "1"}, rsa, rsa.certFile);
  ExpectOffers(service.port(), rsa.certFile,
               {
                   {"TLS 1.3", TLS1_3_VERSION, nullptr, true},
                   {"ECDHE-RSA-AES128-GCM-SHA256", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
                   {"ECDHE-RSA-CHACHA20-POLY1305", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
                   {"AES128-SHA", TLS1_2_VERSION, "AES128-SHA", false},
                   {"AES256-SHA256", TLS1_2_VERSION, "AES256-SHA256", false},
                   {"AES128-GCM-SHA256 (no forward secrecy)", TLS1_2_VERSION, "AES128-GCM-SHA256", false},
                   {"ECDHE-RSA-AES128-SHA (CBC)", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},
               });
}

} // namespace
} // namespace ocrdesk
