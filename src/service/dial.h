// The TCP part of dialing a backend endpoint: the name resolved by the system's resolver (off
// the loop, service/lookups.h) and every address it yields tried in turn, on the loop. The
// time limit is the caller's: it abandons the dial (by destroying it) when its limit passes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "loop/event_loop.h"
#include "loop/socket.h"
#include "service/lookups.h"

// "dial tcp <endpoint>: <cause>".
Error DialError(const std::string& endpoint, const std::string& cause);

class TcpDial final : public IoHandler {
 public:
  // A connected socket with the connection options, registered with the loop (its handler
  // is for the new owner to set), or the error.
  using Done = std::function<void(Error, Fd, Registration)>;

  explicit TcpDial(EventLoop& loop);
  TcpDial(const TcpDial&) = delete;
  TcpDial& operator=(const TcpDial&) = delete;

  // Starts dialing; `done` is called on the loop, never from inside Start, unless the dial is
  // destroyed first.
  void Start(const std::string& endpoint, Done done);
  void OnEvents(uint32_t events) override;

 private:
  void resolved(LookupAnswer answer);
  void tryNext();
  void finish(Error err);
  static void onDeferred(void* self);

  EventLoop& loop_;
  std::string endpoint_;
  Done done_;
  Lookup lookup_;
  std::vector<SocketAddress> candidates_;
  size_t next_ = 0;
  Fd socket_;
  Registration registration_;
  Deferred later_;  // a result found inside Start is handed over from the loop
  Error result_;
  bool finished_ = false;
};
