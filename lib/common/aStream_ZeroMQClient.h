#ifndef _aStream_ZeroMQClient_H_
#define _aStream_ZeroMQClient_H_

// The link client stream: the byte stream through which a link of type
// AWEAVE talks to a link server (aServer_ZeroMQ.h). To the link layer it is a
// transport like any other. Each write becomes one ZeroMQ frame to the
// server (the link layer writes one packet frame per call); each frame from
// the server (one reply packet, or a batch of stream packets) is handed out
// byte by byte, in place.
//
// The socket towards the server (a DEALER) is used only by a broker thread
// of the stream's own; the reading side and the writing side each have a
// private socket joined to the broker over loopback, so no ZeroMQ socket is
// used by two threads and no lock is needed: one thread may read while
// another writes, as for every stream.
//
// ZeroMQ connects in the background and reconnects by itself. A stream to an
// address where no server listens is made all the same: its reads answer
// aErrNotReady every second, and what it writes waits for the server. Once
// a server it was connected to goes away (its process ended, say), the next
// read answers aErrIO, once, so the link reading it leaves kLinkRunning and
// its callers fail at once instead of waiting for replies that cannot come.

#include <stdint.h>

#include "aError.h"
#include "aStream.h"

// A read waits this long for a frame before it answers aErrNotReady.
#define aCLIENTSTREAM_READ_WAIT_MS 1000
// Sends that find the peer's queue full are tried this often, 1 ms apart.
#define aCLIENTSTREAM_SEND_ATTEMPTS 100

// Builds the stream to the server at address (IPv4, network byte order) and
// port. aErrParam for a null out pointer; aErrMemory when memory or a socket
// cannot be had, aErrConnection when the sockets cannot be joined,
// aErrResource when the stream cannot be made; *stream is null on failure.
//
// The stream's operations: a read of one byte (aErrNotReady after
// aCLIENTSTREAM_READ_WAIT_MS without a frame, aErrIO once after losing the
// server); a write sends the bytes as one frame without waiting for the
// server (aErrNone); single-byte puts answer aErrUnimplemented; destroying
// it stops the broker thread before its sockets go.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream);

#endif
