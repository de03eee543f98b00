// Engine connections kept open between their users: a TConnection attached to
// a pool takes an idle engine connection of the same kind and parameters when
// it opens (else opens a new one) and hands it back, with its prepared
// statements, when it closes. Between users a connection is reset (an open
// transaction rolled back, every statement reset); one that failed is closed
// instead of kept. At most MaxIdle connections wait idle; one idle for longer
// than IdleTimeout is closed. Any kind of the access layer can be pooled.
// Thread-safe; each connection is used by one user at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace ordex::db {

namespace detail {
class IConnection;
class TStatementCache;
}  // namespace detail

struct TPoolSettings {
  std::size_t MaxIdle = 16;                      // idle connections kept; 0: none (no pooling)
  std::chrono::milliseconds IdleTimeout{60000};  // an idle connection is closed after this
  // A connection idle for this long is checked (a round trip to a server,
  // which may have dropped it) before it is handed out again.
  std::chrono::milliseconds CheckAfter{5000};
};

class TConnectionPool {
 public:
  explicit TConnectionPool(TPoolSettings Settings = {});
  // Closes every idle connection.
  ~TConnectionPool();
  TConnectionPool(const TConnectionPool&) = delete;
  TConnectionPool& operator=(const TConnectionPool&) = delete;

  // New limits; idle connections beyond them are closed at once.
  void SetSettings(TPoolSettings Settings);
  TPoolSettings Settings() const;
  // Idle connections now kept.
  std::size_t IdleCount() const;
  // Closes every idle connection.
  void Clear();

  // One idle engine connection with its statements.
  struct TIdle {
    std::unique_ptr<detail::IConnection> Engine;
    std::shared_ptr<detail::TStatementCache> Cache;
  };
  // An idle connection opened with Key (kind and parameters), or an empty one.
  TIdle Take(const std::string& Key);
  // Keeps a connection for the next user of Key (reset by the caller), or
  // closes it when the pool is full or pooling is off.
  void Give(const std::string& Key, TIdle Connection) noexcept;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace ordex::db
