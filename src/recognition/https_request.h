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
                         std::uint16_t port, const HttpsOptions& options);

// Why an exchange gave the text it gave. Inside the exchange and in tests
// only: HttpsRequest's callers see the text alone.
enum class ExchangeFault {
  None,              // a reply with a 2xx status
  HttpStatus,        // a reply with another status; its body is still the text
  NotSent,           // host, path or set-up refused here, before any connection
  HostNotFound,      // the host name does not resolve
  ConnectionRefused, // nothing listens at the port
  BadCertificate,    // the server's certificate is not trusted, has expired or names another host
  TlsFailed,         // the TLS handshake failed for another reason
  TimedOut,          // the connect limit or the stall guard ended it
  OverallLimit,      // the whole exchange ran past its limit
  ReplyTooLarge,     // the reply passed the cap
  ConnectionLost,    // the connection ended before the reply was whole
  Other,             // anything else, memory running out included
};

struct HttpsOutcome {
  std::string text; // what HttpsRequest gives
  ExchangeFault fault = ExchangeFault::None;
  long status = 0; // the reply's HTTP status; 0 when none came
};

// The one mapping from libcurl's result (a CURLcode), the reply's HTTP status
// and the exchange's own two cut-offs to a fault.
ExchangeFault FaultOf(int curlCode, long httpStatus, bool tooLarge, bool outOfTime);

// HttpsRequest with its outcome told.
HttpsOutcome HttpsExchange(const std::string& host, const std::string& path, const std::string& body,
                           std::uint16_t port, const HttpsOptions& options);

} // namespace ocrdesk
