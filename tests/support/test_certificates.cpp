/*
 * Makes the keys and certificates the TLS tests need, new for each TestCertificates object.
 * MakeKey and MakeCert build them in memory, Store writes each pair as PEM into the object's
 * folder and keeps text and paths in a TlsIdentity. The main authority comes first because it
 * signs the server, expired and wrong-host certificates. A failure in key generation, signing or
 * PEM output throws, so a test does not start with half a set.
 */
#include "support/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace ocrdesk::test {
namespace {

// One deleter for the OpenSSL types held in unique_ptr, so they are freed even when Fail throws
// halfway.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string("test certificates: ") + what);
}

Key MakeKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation");
  return key;
}

// issuer is the certificate itself for a self-signed one. The context gives OpenSSL both
// certificates, because the key identifiers are computed from them and not from value alone.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) Fail("extension");
}

struct Validity {
  long fromSeconds; // relative to now
  long toSeconds;
};

// issuer == nullptr: self-signed by key.
Cert MakeCert(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
              const char* altNames, Validity validity) {
  Cert cert(X509_new());
  if (!cert) Fail("certificate");
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) Fail("serial");
  // Clears the sign bit, as a serial number must be positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Copies the number into the certificate, so bn is still ours to free.
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.toSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ocrdesk tests"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  // Decides the issuer name and the extension context; the signing key is chosen separately below,
  // so issuer and issuerKey must be given together or both left null.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // "hash" is taken from the public key, so the key must be set before this. The authority
  // identifier below is copied from the issuer's subject identifier, which each certificate made
  // here therefore has to carry.
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // An authority gets no alternative names, so altNames may be null for it; for a server
  // certificate it is needed.
  if (isCa) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
  }
  // Has to stay last: the signature covers all the fields and extensions set above. X509_sign
  // returns the signature size, hence 0 for failure.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) Fail("signing");
  return cert;
}

std::string ToPem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) Fail("PEM of certificate");
  char* data = nullptr;
  // data points into memory the BIO owns, so it is copied into the string before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string ToPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    Fail("PEM of key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

TlsIdentity Store(const std::filesystem::path& dir, const char* stem, X509* cert, EVP_PKEY* key) {
  TlsIdentity id{ToPem(cert), ToPem(key), dir / (std::string(stem) + ".crt"),
                 dir / (std::string(stem) + ".key")};
  WriteFileBytes(id.certFile, id.certPem);
  WriteFileBytes(id.keyFile, id.keyPem);
  // The private key is left readable and writable by its owner alone.
  std::filesystem::permissions(id.keyFile,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return id;
}

constexpr long kDay = 24 * 60 * 60;
constexpr const char* kLocalNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

} // namespace

TestCertificates::TestCertificates() {
  // Starting a day in the past keeps a certificate valid for a clock that runs somewhat behind.
  const Validity now{-kDay, 30 * kDay};
  Key caKey = MakeKey();
  Cert ca = MakeCert("ocrdesk test authority", caKey.get(), nullptr, nullptr, true, nullptr, now);
  ca_ = Store(directory_.path(), "ca", ca.get(), caKey.get());

  // Signs none of the certificates below, so a client that trusts just this authority has no path
  // to the server's certificate.
  Key otherKey = MakeKey();
  Cert other = MakeCert("ocrdesk other authority", otherKey.get(), nullptr, nullptr, true, nullptr, now);
  otherCa_ = Store(directory_.path(), "other-ca", other.get(), otherKey.get());

  Key serverKey = MakeKey();
  Cert server = MakeCert("localhost", serverKey.get(), ca.get(), caKey.get(), false, kLocalNames, now);
  server_ = Store(directory_.path(), "server", server.get(), serverKey.get());

  // Has the right names and dates but no authority behind it.
  Key selfKey = MakeKey();
  Cert self = MakeCert("localhost", selfKey.get(), nullptr, nullptr, false, kLocalNames, now);
  selfSigned_ = Store(directory_.path(), "self-signed", self.get(), selfKey.get());

  Key expiredKey = MakeKey();
  // Valid from 30 days ago until yesterday. Names and signer match the server certificate, so the
  // date is the one reason to refuse it.
  Cert expired = MakeCert("localhost", expiredKey.get(), ca.get(), caKey.get(), false, kLocalNames,
                          Validity{-30 * kDay, -kDay});
  expired_ = Store(directory_.path(), "expired", expired.get(), expiredKey.get());

  Key wrongKey = MakeKey();
  // Signed by the trusted authority and in date; the name is what fails for a client that asks for
  // localhost.
  Cert wrong = MakeCert("wrong-host.invalid", wrongKey.get(), ca.get(), caKey.get(), false,
                        "DNS:wrong-host.invalid", now);
  wrongHost_ = Store(directory_.path(), "wrong-host", wrong.get(), wrongKey.get());
}

} // namespace ocrdesk::test
