#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>

namespace ocrdesk {

// Cuts every TLS connection off after a fixed life. The HTTP library's time-outs apply to each
// read alone, so a client that sends one byte just before each time-out would otherwise hold a
// connection thread for as long as it likes. The watchdog learns each connection's socket when
// its handshake starts and forgets it when the library frees the connection (before it closes
// the socket), so it never touches a socket number that has been reused.
class ConnectionWatchdog {
public:
  explicit ConnectionWatchdog(std::chrono::milliseconds life);
  ~ConnectionWatchdog();
  ConnectionWatchdog(const ConnectionWatchdog&) = delete;
  ConnectionWatchdog& operator=(const ConnectionWatchdog&) = delete;

  // The context must not outlive the watchdog's connections: stop the server first.
  void Watch(SSL_CTX* context);

  // Cuts the connection that the calling thread is serving after the grace time: for a reply
  // sent without reading the request's body, whose bytes would otherwise be read as the next
  // request. The HTTP library keeps a connection open whatever the reply's headers say.
  void CloseCurrentSoon(std::chrono::milliseconds grace);

  struct Ticket;

private:
  // Indices are process-wide in OpenSSL; the connection's one carries the free callback.
  static int ContextIndex();
  static int ConnectionIndex();
  static void OnInfo(const SSL* ssl, int where, int ret);
  static void OnFree(void* parent, void* ptr, CRYPTO_EX_DATA* data, int index, long argl, void* argp);
  void Run();

  std::chrono::milliseconds life_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, Ticket*> tickets_;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace ocrdesk
