#include "recognition/https_request.h"

#include "recognition/build_settings.h"
#include "recognition/text_codec.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

namespace ocrdesk {
namespace {

constexpr const char* kUserAgent = "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; SV1)";

// A reply this large is no recognition result; holding more would only let a
// hostile server exhaust the memory of the desktop.
constexpr std::size_t kMaxResponseBytes = std::size_t{64} << 20;

// Everything one exchange opens, released together on every path.
class CurlExchange {
public:
  CurlExchange() : easy_(curl_easy_init()), url_(curl_url()) {}
  ~CurlExchange() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
    curl_url_cleanup(url_);
  }
  CurlExchange(const CurlExchange&) = delete;
  CurlExchange& operator=(const CurlExchange&) = delete;

  bool Valid() const { return easy_ != nullptr && url_ != nullptr; }
  CURL* Easy() const { return easy_; }
  CURLU* Url() const { return url_; }

  bool AddHeader(const char* line) {
    curl_slist* grown = curl_slist_append(headers_, line);
    if (grown == nullptr) return false;
    headers_ = grown;
    return true;
  }
  curl_slist* Headers() const { return headers_; }

  std::string received;
  bool tooLarge = false;
  // The overall limit ended the transfer (not the stall guard).
  bool outOfTime = false;

private:
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  CURLU* url_;
};

// libcurl's global set-up is not safe to race with a first easy handle on
// older versions, so it runs exactly once.
bool CurlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

extern "C" size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<CurlExchange*>(user);
  const size_t n = size * count;
  if (n > kMaxResponseBytes - std::min(exchange->received.size(), kMaxResponseBytes)) {
    exchange->tooLarge = true;
    return 0;
  }
  try {
    exchange->received.append(data, n);
  } catch (const std::bad_alloc&) {
    exchange->tooLarge = true;
    return 0;
  }
  return n;
}

// A transfer cut off after some bytes arrived keeps them: they are shown as the
// reply, as when a read fails halfway. An oversized reply is dropped entirely,
// and so is one the overall limit cut off: a server that trickled it gets no
// say in the window.
std::string TextOf(CURLcode code, const CurlExchange& exchange) {
  if (exchange.tooLarge || exchange.outOfTime) return {};
  if (code != CURLE_OK && exchange.received.empty()) return {};
  return ResponseBytesToText(exchange.received);
}

template <typename T> bool Set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

long AtLeastOneSecond(std::chrono::seconds s) {
  return static_cast<long>(std::max<std::int64_t>(s.count(), 1));
}

// libcurl reports the stall guard and the overall limit alike; only the
// overall limit can have fired once that much time has gone. Its timer counts
// whole milliseconds and may fire a fraction of one early, hence the margin.
bool CutOffByOverallLimit(CURLcode code, std::chrono::steady_clock::duration elapsed,
                          const HttpsOptions& options) {
  constexpr auto kTimerMargin = std::chrono::milliseconds(20);
  return code == CURLE_OPERATION_TIMEDOUT &&
         elapsed + kTimerMargin >= std::chrono::seconds(AtLeastOneSecond(options.overallTimeout));
}

// The URL is assembled part by part so that a host can never change the
// scheme, the port or the server: curl checks the host as a host.
bool SetUrl(CURLU* url, const std::string& host, std::uint16_t port) {
  const std::string urlHost =
      host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  const std::string urlPort = std::to_string(port);
  return curl_url_set(url, CURLUPART_SCHEME, "https", 0) == CURLUE_OK &&
         curl_url_set(url, CURLUPART_HOST, urlHost.c_str(), 0) == CURLUE_OK &&
         curl_url_set(url, CURLUPART_PORT, urlPort.c_str(), 0) == CURLUE_OK &&
         curl_url_set(url, CURLUPART_PATH, "/", 0) == CURLUE_OK;
}

// The path goes into the request line byte for byte (curl would normalise
// dot segments and escapes of a URL path). Blanks and control bytes could
// split the request line or add headers, so such a path is refused.
bool PathIsSafe(const std::string& path) {
  return std::none_of(path.begin(), path.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

// No Accept header and no Expect: 100-continue, so the request carries only
// what the service expects: host, agent, and for a POST the form type and
// the length.
bool AddHeaders(CurlExchange& exchange, bool post) {
  if (!exchange.AddHeader("Accept:") || !exchange.AddHeader("Expect:")) return false;
  return !post || exchange.AddHeader("Content-Type: application/x-www-form-urlencoded");
}

// HTTPS only, HTTP/1.1, verification on, no redirects, the three time limits
// and the reply collected within its cap. Proxy settings are left to libcurl,
// which reads https_proxy, all_proxy and no_proxy from the environment as the
// curl tool does.
bool SetTransfer(CurlExchange& exchange, const std::string& target, const HttpsOptions& options) {
  CURL* easy = exchange.Easy();
  return Set(easy, CURLOPT_CURLU, exchange.Url()) && Set(easy, CURLOPT_PROTOCOLS_STR, "https") &&
         Set(easy, CURLOPT_REQUEST_TARGET, target.c_str()) && Set(easy, CURLOPT_NOSIGNAL, 1L) &&
         Set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
         Set(easy, CURLOPT_USERAGENT, kUserAgent) && Set(easy, CURLOPT_HTTPHEADER, exchange.Headers()) &&
         Set(easy, CURLOPT_SSL_VERIFYPEER, 1L) && Set(easy, CURLOPT_SSL_VERIFYHOST, 2L) &&
         Set(easy, CURLOPT_FOLLOWLOCATION, 0L) &&
         Set(easy, CURLOPT_CONNECTTIMEOUT, AtLeastOneSecond(options.connectTimeout)) &&
         Set(easy, CURLOPT_TIMEOUT, AtLeastOneSecond(options.overallTimeout)) &&
         Set(easy, CURLOPT_LOW_SPEED_LIMIT, 1L) &&
         Set(easy, CURLOPT_LOW_SPEED_TIME, AtLeastOneSecond(options.stallTimeout)) &&
         Set(easy, CURLOPT_WRITEFUNCTION, &CollectBody) && Set(easy, CURLOPT_WRITEDATA, &exchange);
}

bool SetBody(CURL* easy, const std::string& body) {
  if (body.empty()) return Set(easy, CURLOPT_HTTPGET, 1L);
  return Set(easy, CURLOPT_POST, 1L) && Set(easy, CURLOPT_POSTFIELDS, body.data()) &&
         Set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
}

// Exactly the given certificates, or the compiled-in ones: the built-in
// bundle and directory of the system are then switched off, verification
// itself never. Neither given: the system's trust store.
bool SetTrust(CURL* easy, const HttpsOptions& options) {
  const std::string_view caPem = options.caPem.empty() ? RecognitionCaPem : std::string_view(options.caPem);
  if (caPem.empty()) return true;
  curl_blob blob{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
  return Set(easy, CURLOPT_CAINFO_BLOB, &blob) && Set(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr)) &&
         Set(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
}

bool Configure(CurlExchange& exchange, const std::string& host, const std::string& path,
               const std::string& body, std::uint16_t port, const HttpsOptions& options) {
  if (!SetUrl(exchange.Url(), host, port) || !PathIsSafe(path)) return false;
  const std::string target = path.empty() ? "/" : path;
  return AddHeaders(exchange, !body.empty()) && SetTransfer(exchange, target, options) &&
         SetBody(exchange.Easy(), body) && SetTrust(exchange.Easy(), options);
}

} // namespace

std::string HttpsRequest(const std::string& host, const std::string& path, const std::string& body,
                         std::uint16_t port, const HttpsOptions& options) {
  return HttpsExchange(host, path, body, port, options).text;
}

namespace {

// libcurl's results that have a cause of their own; every other one is ExchangeFault::Other.
struct CurlFault {
  CURLcode code;
  ExchangeFault fault;
};
constexpr CurlFault kCurlFaults[] = {
    {CURLE_URL_MALFORMAT, ExchangeFault::NotSent},
    {CURLE_UNSUPPORTED_PROTOCOL, ExchangeFault::NotSent},
    {CURLE_COULDNT_RESOLVE_HOST, ExchangeFault::HostNotFound},
    {CURLE_COULDNT_RESOLVE_PROXY, ExchangeFault::HostNotFound},
    {CURLE_COULDNT_CONNECT, ExchangeFault::ConnectionRefused},
    {CURLE_PEER_FAILED_VERIFICATION, ExchangeFault::BadCertificate},
    {CURLE_SSL_CACERT_BADFILE, ExchangeFault::BadCertificate},
    {CURLE_SSL_ISSUER_ERROR, ExchangeFault::BadCertificate},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, ExchangeFault::BadCertificate},
    {CURLE_SSL_CONNECT_ERROR, ExchangeFault::TlsFailed},
    {CURLE_SSL_CERTPROBLEM, ExchangeFault::TlsFailed},
    {CURLE_SSL_CIPHER, ExchangeFault::TlsFailed},
    {CURLE_OPERATION_TIMEDOUT, ExchangeFault::TimedOut},
    {CURLE_GOT_NOTHING, ExchangeFault::ConnectionLost},
    {CURLE_RECV_ERROR, ExchangeFault::ConnectionLost},
    {CURLE_SEND_ERROR, ExchangeFault::ConnectionLost},
    {CURLE_PARTIAL_FILE, ExchangeFault::ConnectionLost},
};

} // namespace

ExchangeFault FaultOf(int curlCode, long httpStatus, bool tooLarge, bool outOfTime) {
  if (tooLarge) return ExchangeFault::ReplyTooLarge;
  if (outOfTime) return ExchangeFault::OverallLimit;
  if (curlCode == CURLE_OK)
    return httpStatus >= 200 && httpStatus < 300 ? ExchangeFault::None : ExchangeFault::HttpStatus;
  for (const CurlFault& known : kCurlFaults)
    if (known.code == curlCode) return known.fault;
  return ExchangeFault::Other;
}

HttpsOutcome HttpsExchange(const std::string& host, const std::string& path, const std::string& body,
                           std::uint16_t port, const HttpsOptions& options) {
  try {
    if (host.empty()) return {{}, ExchangeFault::NotSent, 0};
    if (!CurlReady()) return {{}, ExchangeFault::Other, 0};
    CurlExchange exchange;
    if (!exchange.Valid()) return {{}, ExchangeFault::Other, 0};
    if (!Configure(exchange, host, path, body, port, options)) return {{}, ExchangeFault::NotSent, 0};
    const auto started = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(exchange.Easy());
    exchange.outOfTime = CutOffByOverallLimit(code, std::chrono::steady_clock::now() - started, options);
    long status = 0;
    curl_easy_getinfo(exchange.Easy(), CURLINFO_RESPONSE_CODE, &status);
    return {TextOf(code, exchange), FaultOf(code, status, exchange.tooLarge, exchange.outOfTime), status};
  } catch (...) {
    // Only memory running out can land here; the caller is promised no error.
    return {{}, ExchangeFault::Other, 0};
  }
}

} // namespace ocrdesk
