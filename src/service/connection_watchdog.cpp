/*
 * Keeps one deadline per TLS connection in a time-ordered map and shuts down the socket of each
 * one that falls due. OpenSSL callbacks drive it: the start of a handshake adds a ticket, and
 * freeing the SSL object removes and deletes it. One background thread sleeps until the earliest
 * deadline. The map and the tickets' positions in it are shared between that thread and the
 * serving threads, so both change only under the mutex.
 */
#include "service/connection_watchdog.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

namespace ocrdesk {

struct ConnectionWatchdog::Ticket {
  ConnectionWatchdog* owner;
  int fd;
  // Equals the map's end() once the socket has been cut; a multimap's end() stays valid through
  // inserts and erases.
  std::multimap<std::chrono::steady_clock::time_point, Ticket*>::iterator position;
};

namespace {

// The HTTP library serves a connection, handshake and requests alike, on one thread of its pool.
thread_local ConnectionWatchdog::Ticket* tCurrentTicket = nullptr;

} // namespace

int ConnectionWatchdog::ContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int ConnectionWatchdog::ConnectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &ConnectionWatchdog::OnFree);
  return index;
}

// The thread starts in the initializer list, which works because thread_ is declared last: the
// mutex, map and flag it uses already exist.
ConnectionWatchdog::ConnectionWatchdog(std::chrono::milliseconds life)
    : life_(life), thread_([this] { Run(); }) {}

ConnectionWatchdog::~ConnectionWatchdog() {
  {
    // Setting the flag under the mutex keeps Run from missing the wake-up between its test of the
    // flag and its wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ConnectionWatchdog::Watch(SSL_CTX* context) {
  ConnectionIndex();
  SSL_CTX_set_ex_data(context, ContextIndex(), this);
  SSL_CTX_set_info_callback(context, &ConnectionWatchdog::OnInfo);
}

void ConnectionWatchdog::OnInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  SSL* connection = const_cast<SSL*>(ssl);
  if (SSL_get_ex_data(connection, ConnectionIndex()) != nullptr) return; // a renegotiation
  auto* owner = static_cast<ConnectionWatchdog*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
  const int fd = SSL_get_fd(ssl);
  if (!owner || fd < 0) return;
  auto* ticket = new Ticket{owner, fd, {}};
  {
    std::lock_guard lock(owner->mutex_);
    ticket->position = owner->tickets_.emplace(std::chrono::steady_clock::now() + owner->life_, ticket);
  }
  owner->wake_.notify_all();
  SSL_set_ex_data(connection, ConnectionIndex(), ticket);
  tCurrentTicket = ticket;
}

void ConnectionWatchdog::OnFree(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  auto* ticket = static_cast<Ticket*>(ptr);
  if (!ticket) return;
  // Otherwise a later CloseCurrentSoon on this thread would follow a dangling pointer.
  if (tCurrentTicket == ticket) tCurrentTicket = nullptr;
  {
    std::lock_guard lock(ticket->owner->mutex_);
    if (ticket->position != ticket->owner->tickets_.end()) ticket->owner->tickets_.erase(ticket->position);
  }
  delete ticket;
}

void ConnectionWatchdog::CloseCurrentSoon(std::chrono::milliseconds grace) {
  Ticket* ticket = tCurrentTicket;
  if (!ticket || ticket->owner != this) return;
  {
    std::lock_guard lock(mutex_);
    if (ticket->position == tickets_.end()) return; // already cut
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // A deadline is only ever brought forward: with a grace of 5 s, a ticket due in 2 s stays, one
    // due in 30 s moves to 5 s.
    if (ticket->position->first <= deadline) return;
    tickets_.erase(ticket->position);
    ticket->position = tickets_.emplace(deadline, ticket);
  }
  wake_.notify_all();
}

void ConnectionWatchdog::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    while (!tickets_.empty() && tickets_.begin()->first <= now) {
      Ticket* ticket = tickets_.begin()->second;
      // Shutting down (not closing) wakes the connection's thread, which then frees and closes
      // it itself; the ticket leaves the map so the socket is cut only once.
      ::shutdown(ticket->fd, SHUT_RDWR);
      tickets_.erase(tickets_.begin());
      ticket->position = tickets_.end();
    }
    if (tickets_.empty()) {
      wake_.wait(lock);
    } else {
      // A copy: the ticket may be freed while the lock is released for the wait.
      const auto next = tickets_.begin()->first;
      wake_.wait_until(lock, next);
    }
  }
}

} // namespace ocrdesk
