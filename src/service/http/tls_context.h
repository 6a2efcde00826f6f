#pragma once

#include <boost/asio/ssl/context.hpp>

#include <string>

namespace ocrdesk {

// The service's TLS settings: TLS 1.3, and TLS 1.2 with forward-secret AEAD suites alone (ECDHE
// with AES-GCM or ChaCha20-Poly1305); no renegotiation, no compression. Throws std::runtime_error
// naming the files when the certificate chain or the key cannot be loaded or do not match.
boost::asio::ssl::context MakeServerTlsContext(const std::string& certFile, const std::string& keyFile);

} // namespace ocrdesk
