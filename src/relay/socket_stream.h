// A relayed connection's socket on its worker's loop, and the plain TCP stream over it. Every
// stream the relay copies over offers:
//   bool ReadReady(), WriteReady()        - whether a read, or a write, may make progress now,
//                                           from the stream's own readiness state
//   SocketNeeds ReadNeeds(), WriteNeeds() - what a read or write that is not ready waits for
//   Io ReadSome(char*, size_t, size_t& n) - never blocks: kBlocked when nothing is there yet,
//                                           kEnd at a clean end of stream, kFailed for a
//                                           failed stream
//   Io TryWrite(const char*, size_t, size_t& n) - never blocks: writes what it can (n bytes);
//                                           kBlocked when the rest must wait
//   Io TryShutdownWrite()                 - passes a clean end on (the peer reads an end of
//                                           stream while this side may go on reading)
//   void Close()                          - a clean close
//   void Abort()                          - a close that the peer sees as a failure
// A TLS stream (relay/tls_stream.h) offers the same over its SSL object.
#pragma once

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>

#include "loop/event_loop.h"
#include "loop/socket.h"
#include "loop/socket_io.h"

enum class Io { kDone, kBlocked, kEnd, kFailed };

// What a stream's socket must become before a read or write that is not ready can go on.
enum class SocketNeeds { kReadable, kWritable };

// Told of every event of the streams it owns, after the stream has noted it.
class StreamOwner {
 public:
  virtual void OnStreamEvents(int side, uint32_t events) = 0;

 protected:
  ~StreamOwner() = default;
};

// A socket's readiness as its stream knows it. Sticky: set by the loop's events and cleared
// only by a call that found the socket empty (or full), or that was told it left the socket
// empty; an error or hang-up, once reported, stays. New streams start ready: the peer may
// have spoken already, and an edge that came before the stream is not repeated.
struct SocketReadiness {
  bool readable = true;
  bool writable = true;
  bool broken = false;     // an error or hang-up: from then on every read and write is tried
  bool urgent = false;     // urgent data came and may not have been read past yet
  bool peerEnded = false;  // the peer's end of stream has come (behind what is queued)
};

// Urgent data, or a peer's end, make the socket readable too.
inline constexpr uint32_t kReadableEvents = EPOLLIN | EPOLLRDHUP | EPOLLPRI;
inline constexpr uint32_t kBrokenEvents = EPOLLERR | EPOLLHUP;

class SocketStream : public IoHandler {
 public:
  // Registers a connected socket with the loop; a socket the loop refuses is closed, and every
  // call then fails.
  SocketStream(EventLoop& loop, Fd fd);
  // Takes over a socket registered already (by its dial).
  SocketStream(Fd fd, Registration registration);
  ~SocketStream() { Close(); }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  void SetOwner(StreamOwner* owner, int side) {
    owner_ = owner;
    side_ = side;
  }
  void OnEvents(uint32_t events) override;

  int Descriptor() const { return fd_.Get(); }
  bool IsOpen() const { return static_cast<bool>(fd_); }
  const SocketReadiness& Readiness() const { return ready_; }
  // A call that used the descriptor itself (splice) found it empty, or full.
  void Blocked(SocketNeeds needs) {
    (needs == SocketNeeds::kWritable ? ready_.writable : ready_.readable) = false;
  }
  void Close();
  // A reset (no linger): the peer's next read fails, so a cut-off stream is never taken for a
  // whole one.
  void Abort();
  // Bytes sent that the peer has not acknowledged yet, or not yet sent; 0 when that cannot be
  // told, or when the connection is gone.
  int Unacknowledged() const { return UnacknowledgedBytes(fd_.Get()); }
  // Bytes the peer has taken in over the connection's life (the limits of relay/endings.h
  // count them as progress); 0 when that cannot be told.
  uint64_t Acknowledged() const { return AcknowledgedBytes(fd_.Get()); }

 protected:
  Fd fd_;
  Registration registration_;
  SocketReadiness ready_;
  StreamOwner* owner_ = nullptr;
  int side_ = 0;
};

class PlainStream final : public SocketStream {
 public:
  using SocketStream::SocketStream;

  bool ReadReady() const { return ready_.readable || ready_.broken; }
  bool WriteReady() const { return ready_.writable || ready_.broken; }
  static constexpr SocketNeeds ReadNeeds() { return SocketNeeds::kReadable; }
  static constexpr SocketNeeds WriteNeeds() { return SocketNeeds::kWritable; }

  // A read that the socket's TCP_INQ count reports as having left it empty clears readiness at
  // once, so that the next read is a wait rather than a system call that would only say "would
  // block". A queued end of stream counts as a byte; a queued error does not, and the event
  // then reports it.
  Io ReadSome(char* data, size_t size, size_t& n);
  Io TryWrite(const char* data, size_t size, size_t& n);
  Io TryShutdownWrite();
};
