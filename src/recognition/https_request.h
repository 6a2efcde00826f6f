#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ocrdesk {

// How one exchange trusts and waits. There is deliberately no way to turn
// certificate or host name verification off: a test trusts its own authority
// by handing its PEM text in.
struct HttpsOptions {
  // PEM text of the only certificates trusted; empty: the compiled-in
  // RECOGNITION_CA_FILE if that was set, else the system's trust store.
  std::string caPem;
  // Give up when no byte has moved for this long; without it a server that
  // accepts and never answers would block the only thread forever. Values
  // below one second count as one second, so the guard cannot be switched off.
  std::chrono::seconds stallTimeout{60};
  // Limit for setting up TCP and TLS; also at least one second.
  std::chrono::seconds connectTimeout{30};
  // Limit for the whole exchange, set-up included. A server that trickles a
  // byte now and then never trips the stall guard; this ends it anyway. Also
  // at least one second.
  std::chrono::seconds overallTimeout{120};
};

// One HTTPS exchange: POST of the body as a form when it is non-empty,
// otherwise GET; HTTP/1.1; the reply body whatever the status, decoded from
// UTF-8 into narrow text (the raw bytes when that decoding gives nothing).
// Never throws and reports no status: every failure is the empty text, and
// so is an exchange cut off by the overall limit, whatever had arrived.
std::string HttpsRequest(const std::string& host, const std::string& path, const std::string& body,
                         std::uint16_t port);
std::string HttpsRequest(const std::string& host, const std::string& path, const std::string& body,
                         std::uint16_t port, const HttpsOptions& options);

} // namespace ocrdesk
