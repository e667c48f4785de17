// Input and output on a relayed connection's socket beyond plain recv(2) and send(2): receives
// that also tell how much the socket still holds (TCP_INQ, which the connection options of
// loop/socket_options.h turn on), so that a reader can wait without a read that would only say
// "would block"; and what the peer has acknowledged of what was sent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// recv(2): leftEmpty is set when the read left the socket empty, its end of stream not yet
// reported included (false on a socket without TCP_INQ). Returns what recvmsg returns, errno as
// it left it.
ssize_t ReceiveReportingEmpty(int fd, char* data, size_t size, bool& leftEmpty);

// recvmsg(2) with flags (MSG_PEEK, say); left is what the socket still holds after it (with
// MSG_PEEK: all it holds), -1 when it does not tell.
ssize_t ReceiveReportingLeft(int fd, char* data, size_t size, int flags, int& left);

// Bytes sent that the peer has not acknowledged yet, or not yet sent; 0 when that cannot be
// told, or when the connection is gone.
int UnacknowledgedBytes(int fd);

// Bytes of the connection's life that the peer has acknowledged: what it has taken in. 0 when
// that cannot be told.
uint64_t AcknowledgedBytes(int fd);
