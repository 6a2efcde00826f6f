#pragma once

// Certificates made while a test runs, never checked in.
//
//   ocrdesk::test::TestCertificates pki;     // throws std::runtime_error on failure
//   pki.CaPem()            PEM text of the test authority (hand it to HttpsOptions::caPem)
//   pki.CaFile()           the same as a file in pki.Directory()
//   pki.OtherCaPem()       an unrelated authority, which signed none of the identities
//   pki.Server()           signed by the authority for 127.0.0.1, ::1 and localhost, valid now
//   pki.SelfSigned()       the same names, signed by its own key
//   pki.Expired()          signed by the authority for the same names, expired a day ago
//   pki.WrongHost()        signed by the authority, valid now, for wrong-host.invalid only
//
// Each identity holds the certificate and its private key as PEM text and as
// files (certFile, keyFile). Keys are P-256 so that making them takes
// milliseconds. The temporary directory and its files go with the object.

#include <filesystem>
#include <string>

#include "support/files.h"

namespace ocrdesk::test {

struct TlsIdentity {
  std::string certPem;
  std::string keyPem;
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

class TestCertificates {
public:
  TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::filesystem::path& Directory() const { return directory_.path(); }
  const std::string& CaPem() const { return ca_.certPem; }
  const std::filesystem::path& CaFile() const { return ca_.certFile; }
  const std::string& OtherCaPem() const { return otherCa_.certPem; }
  const TlsIdentity& Server() const { return server_; }
  const TlsIdentity& SelfSigned() const { return selfSigned_; }
  const TlsIdentity& Expired() const { return expired_; }
  const TlsIdentity& WrongHost() const { return wrongHost_; }

private:
  TempDir directory_;
  TlsIdentity ca_, otherCa_, server_, selfSigned_, expired_, wrongHost_;
};

} // namespace ocrdesk::test
