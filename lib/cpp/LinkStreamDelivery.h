#ifndef _Lumastrix_LinkStreamDelivery_H_
#define _Lumastrix_LinkStreamDelivery_H_

// How stream callbacks reach user code: the link's reader (the in-pipe, or a
// caller reading in its place) queues each callback with a copy of its packet
// on a lock-free queue, and the Link's own callback thread runs them in
// order. A slow callback therefore never holds up reception: when callbacks
// fall behind by a full queue, the newest are dropped and counted.
//
// The callback thread sleeps while the queue is empty and is woken by the
// push that finds it asleep, so an idle subscription costs no CPU. A push
// that finds the queue full yields the processor once, so that a callback
// thread that only waits for one catches up. Not for users of the library:
// part of a Link's private record.

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Link.h"
#include "LocklessQueue.h"
#include "aPacket.h"

namespace Veltrane {
namespace Lumastrix {

// One queued callback: a copy of the entry's callable, its reference and a
// copy of the stream packet, owned by the item until the callback has run.
// The packet is a small fixed record, so it travels inside the item: no
// allocation per stream packet, none freed on another thread.
struct asyncPacket {
    StreamCallback callback;
    void* reference = nullptr;
    aPacket packet = {};
};

class StreamDelivery {
public:
    StreamDelivery() = default;
    ~StreamDelivery();   // stops the thread; must not run on it
    StreamDelivery(const StreamDelivery&) = delete;
    StreamDelivery& operator=(const StreamDelivery&) = delete;

    // Producer side (one thread at a time, ordered by the link's filter lock).
    // Queues callback(copy of packet, reference) unless the callback is empty;
    // false when it was dropped (full queue, or no memory for the callable).
    bool queue(const StreamCallback& callback, void* reference, const aPacket* packet);

    // Starts the callback thread unless it runs. Called from a callback that
    // stopped it, it takes the stop back and the thread goes on.
    bool start();
    // Tells the thread to end after the callback it runs, if any; waiting
    // callbacks are discarded. Joins it, unless called from a callback, when
    // the thread ends once that callback returns (joined by the next start or
    // the destructor).
    void stop();
    bool onCallbackThread() const;

    // A stream packet the link filter caught (for the counts).
    void countPacket() { m_packets.fetch_add(1, std::memory_order_relaxed); }
    StreamCounts counts() const;

private:
    void run();
    void discardWaiting();

    LocklessQueue_SPSC<asyncPacket> m_queue{aLINK_STREAM_QUEUE_CAPACITY};
    std::thread m_thread;
    // m_stop changes under m_wakeLock so that the sleeping thread cannot miss
    // it; m_asleep tells the producer that a push must wake the thread.
    std::mutex m_wakeLock;
    std::condition_variable m_wakeUp;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_asleep{false};
    std::atomic<uint64_t> m_packets{0};
    std::atomic<uint64_t> m_queued{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_run{0};
};

}  // namespace Lumastrix
}  // namespace Veltrane

#endif
