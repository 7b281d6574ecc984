/*
 * Wraps CZMQ for the link server and its client stream: a one-time CZMQ start, numbered inproc
 * DEALER pairs, actor threads behind a pipe, a poll over at most eight sockets, and a non-blocking
 * send retried while the peer's queue is full. Every helper that makes sockets calls aZeroMQ_Init
 * first, so CZMQ is started without its signal handlers before any socket exists. An actor's life
 * is Start, which makes the pipe, starts the thread and waits for the procedure's readiness
 * signal, then Stop, which sends the end request on the pipe and joins the thread. A procedure
 * must therefore read its pipe and return on that request.
 */
#include "aZeroMQ.h"

#include <errno.h>
#include <zmq.h>

#include <atomic>
#include <mutex>
#include <new>

#include "aThread.h"
#include "aTime.h"

namespace {

const char kEndRequest[] = "$TERM";

}  // namespace

void aZeroMQ_Init(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The handler is cleared before zsys_init, so CZMQ never catches SIGINT and SIGTERM for
        // itself.
        zsys_handler_set(NULL);
        zsys_init();
    });
}

aErr aZeroMQPair_Create(aZeroMQPair* pair)
{
    aZeroMQ_Init();
    pair->bound = zsock_new(ZMQ_DEALER);
    pair->connected = zsock_new(ZMQ_DEALER);
    // A port of -1 marks an empty pair, the same state Destroy leaves behind.
    pair->port = -1;
    aErr err = pair->bound && pair->connected ? aErrNone : aErrMemory;
    if (err == aErrNone) {
        static std::atomic<int> pairs{0};
        pair->port = pairs.fetch_add(1);
        if (zsock_bind(pair->bound, aZEROMQ_PAIR_ENDPOINT, pair->port) != 0
            || zsock_connect(pair->connected, aZEROMQ_PAIR_ENDPOINT, pair->port) != 0)
            err = aErrConnection;
    }
    // On any failure the pair is torn down, so the caller never holds a half-made pair.
    if (err != aErrNone)
        aZeroMQPair_Destroy(pair);
    return err;
}

void aZeroMQPair_Destroy(aZeroMQPair* pair)
{
    zsock_destroy(&pair->bound);
    zsock_destroy(&pair->connected);
    pair->port = -1;
}

struct aZeroMQActor {
    zsock_t* pipe;        // the starter's end
    zsock_t* actorPipe;   // the actor's end
    aZeroMQActorProc procedure;
    void* argument;
    aThreadRef thread;
};

static void* sActorThread(void* argument)
{
    aZeroMQActor* actor = static_cast<aZeroMQActor*>(argument);
    actor->procedure(actor->actorPipe, actor->argument);
    return NULL;
}

aZeroMQActor* aZeroMQActor_Start(aZeroMQActorProc procedure, void* argument)
{
    aZeroMQ_Init();
    // The trailing () zero-initialises the struct, so thread is null when the pipe could not be
    // made, and the check below catches that case too.
    aZeroMQActor* actor = new (std::nothrow) aZeroMQActor();
    if (!actor)
        return NULL;
    actor->procedure = procedure;
    actor->argument = argument;
    actor->pipe = zsys_create_pipe(&actor->actorPipe);
    if (actor->pipe)
        actor->thread = aThread_Create(sActorThread, actor);
    if (!actor->thread) {
        zsock_destroy(&actor->pipe);
        zsock_destroy(&actor->actorPipe);
        delete actor;
        return NULL;
    }
    // A procedure that could not get ready signals so and ends by itself.
    if (zsock_wait(actor->pipe) != 0) {
        aThread_Destroy(&actor->thread);
        zsock_destroy(&actor->pipe);
        zsock_destroy(&actor->actorPipe);
        delete actor;
        return NULL;
    }
    return actor;
}

void aZeroMQActor_Stop(aZeroMQActor** holder)
{
    if (!holder || !*holder)
        return;
    aZeroMQActor* actor = *holder;
    *holder = NULL;
    // The procedure must return on this request; otherwise the join below waits for it.
    zstr_send(actor->pipe, kEndRequest);
    aThread_Destroy(&actor->thread);
    // Both pipe ends are destroyed only after the thread has ended, so the procedure never touches
    // a socket that is already gone.
    zsock_destroy(&actor->pipe);
    zsock_destroy(&actor->actorPipe);
    delete actor;
}

zsock_t* aZeroMQActor_Pipe(aZeroMQActor* actor)
{
    return actor ? actor->pipe : NULL;
}

int aZeroMQ_PollIn(void* const* sockets, size_t count, long timeoutMs)
{
    zmq_pollitem_t items[8];
    if (count > sizeof items / sizeof items[0])
        return aZEROMQ_POLL_FAILED;
    for (size_t i = 0; i < count; i++)
        items[i] = zmq_pollitem_t{zsock_resolve(sockets[i]), 0, ZMQ_POLLIN, 0};
    for (;;) {
        int ready = zmq_poll(items, static_cast<int>(count), timeoutMs);
        // After a signal the poll restarts with the full timeout, so the total wait can exceed
        // timeoutMs.
        if (ready < 0 && zmq_errno() == EINTR)
            continue;
        if (ready < 0)
            return aZEROMQ_POLL_FAILED;
        // When several sockets are ready, the lowest index wins: if sockets 0 and 2 are both
        // readable, the result is 0.
        for (size_t i = 0; i < count; i++)
            if (items[i].revents & ZMQ_POLLIN)
                return static_cast<int>(i);
        return aZEROMQ_POLL_TIMEOUT;
    }
}

bool aZeroMQ_SendBytes(zsock_t* socket, const void* data, size_t size, int attempts)
{
    for (int attempt = 0; attempt < attempts; attempt++) {
        if (attempt > 0)
            aTime_MSSleep(1);
        if (zmq_send(zsock_resolve(socket), data, size, ZMQ_DONTWAIT) >= 0)
            return true;
        // Any error other than a full queue ends the loop at once. With attempts at 0 or below,
        // nothing is sent and the result is false.
        if (zmq_errno() != EAGAIN)
            return false;
    }
    return false;
}
