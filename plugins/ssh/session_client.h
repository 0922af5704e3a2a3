#pragma once
// What a session needs of each connected SSH client of its chain once connected.

namespace velnor::plugins {

// Thread safety: any thread; close() is idempotent and interrupts blocked work of the client.
class SessionClient {
 public:
  virtual ~SessionClient() = default;
  virtual bool isConnected() const = 0;
  // Errors are ignored by the session.
  virtual void close() = 0;
};

}  // namespace velnor::plugins
