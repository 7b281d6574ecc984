#ifndef _aZeroMQ_H_
#define _aZeroMQ_H_

// The ZeroMQ helpers the link server and its client stream share: CZMQ
// started without its signal handlers, socket pairs between two threads of
// one process, actors whose threads are joined, and polling.
//
// Only files behind the link-sharing seam (aLinkSharing.h) include this.

#include <czmq.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"

// Starts CZMQ once per process. CZMQ would otherwise catch SIGINT and SIGTERM
// for itself, and a program that shares a link would no longer stop on them.
void aZeroMQ_Init(void);

// Two DEALER sockets of one process joined in memory (ZeroMQ's inproc
// transport: a frame passes from one thread to the other without the
// kernel and without ZeroMQ's I/O thread, which halves what each hop
// between the server's threads costs against loopback TCP). Each side is
// used by one thread.
#define aZEROMQ_PAIR_ENDPOINT "inproc://lumastrix-pair-%d"
typedef struct aZeroMQPair {
    zsock_t* bound;
    zsock_t* connected;
    int port;   // the pair's number in its endpoint name
} aZeroMQPair;

// aErrMemory when a socket cannot be made, aErrConnection when the bind or
// the connect fails; the pair is then empty.
aErr aZeroMQPair_Create(aZeroMQPair* pair);
void aZeroMQPair_Destroy(aZeroMQPair* pair);

// A thread with a pipe (a PAIR socket at each end) to the thread that
// started it, like a CZMQ actor, but joined when it is stopped, so that the
// stopping thread knows the actor has let go of everything it used.
typedef void (*aZeroMQActorProc)(zsock_t* pipe, void* argument);
typedef struct aZeroMQActor aZeroMQActor;

// Starts the procedure and waits until it signals readiness on its pipe
// (zsock_signal(pipe, 0)); a procedure that cannot get ready signals another
// status and returns. Null on failure.
aZeroMQActor* aZeroMQActor_Start(aZeroMQActorProc procedure, void* argument);
// Sends the end request ("$TERM") and joins the thread; nulls the holder.
void aZeroMQActor_Stop(aZeroMQActor** actor);
// The starting side of the pipe, for other requests to the actor.
zsock_t* aZeroMQActor_Pipe(aZeroMQActor* actor);

// Waits for the first of count sockets (or actors) to be readable, at most timeoutMs
// (negative: without end), restarting after signals. Its index, or one of:
#define aZEROMQ_POLL_TIMEOUT (-1)
#define aZEROMQ_POLL_FAILED (-2)   // the context is ending, or a socket is unusable
int aZeroMQ_PollIn(void* const* sockets, size_t count, long timeoutMs);

// Sends a copy of the bytes as one frame without waiting, trying again
// after 1 ms up to attempts times while the peer's queue is full. True when
// it went out.
bool aZeroMQ_SendBytes(zsock_t* socket, const void* data, size_t size, int attempts);

#endif
