/*
 * Builds the server's TLS context: protocol floor, options and suites first, then the certificate
 * chain and its key. A failure in the suites or the identity throws, so no half-configured context
 * is returned.
 */
#include "service/http/tls_context.h"

#include <openssl/ssl.h>

#include <stdexcept>

namespace ocrdesk {

namespace ssl = boost::asio::ssl;

namespace {

// These names govern TLS 1.2 alone; OpenSSL keeps the TLS 1.3 suites in a separate list.
constexpr const char* kTls12Suites = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

void LoadIdentity(ssl::context& context, const std::string& certFile, const std::string& keyFile) {
  boost::system::error_code error;
  context.use_certificate_chain_file(certFile, error);
  // Loading the key would overwrite error, so it is tried only after the chain has loaded.
  if (!error) context.use_private_key_file(keyFile, ssl::context::pem, error);
  if (error || SSL_CTX_check_private_key(context.native_handle()) != 1)
    throw std::runtime_error("Cannot load the certificate " + certFile + " or the key " + keyFile);
}

} // namespace

ssl::context MakeServerTlsContext(const std::string& certFile, const std::string& keyFile) {
  ssl::context context(ssl::context::tls_server);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native,
                      SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // OpenSSL skips names it does not know and fails only when no suite is left.
  if (SSL_CTX_set_cipher_list(native, kTls12Suites) != 1)
    throw std::runtime_error("The TLS library offers none of the service's TLS 1.2 suites");
  LoadIdentity(context, certFile, keyFile);
  return context;
}

} // namespace ocrdesk
