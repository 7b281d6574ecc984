// The callback queue and the callback thread of a Link's stream subscriptions.

#include "LinkStreamDelivery.h"

#include <new>

namespace Veltrane {
namespace Lumastrix {

namespace {

// The delivery whose callback thread this is; null on every other thread.
thread_local const StreamDelivery* tDelivering = nullptr;

}  // namespace

StreamDelivery::~StreamDelivery()
{
    stop();
    if (m_thread.joinable())
        m_thread.join();
}

bool StreamDelivery::onCallbackThread() const
{
    return tDelivering == this;
}

bool StreamDelivery::queue(const StreamCallback& callback, void* reference, const aPacket* packet)
{
    if (!callback)
        return true;
    asyncPacket item;
    item.packet = *packet;
    try {
        item.callback = callback;
    } catch (const std::bad_alloc&) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    item.reference = reference;
    if (!m_queue.push(item)) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        // The callbacks fell behind. If their thread is only waiting for a
        // processor, let it have this one; a callback that waits for
        // something else is not waited for.
        std::this_thread::yield();
        return false;
    }
    m_queued.fetch_add(1, std::memory_order_relaxed);
    // The push and this exchange pair with run()'s announcement and look,
    // all sequentially consistent: either the thread sees this item before
    // it sleeps, or this sees it asleep and wakes it. Only the first push
    // after it fell asleep wakes it: the others would fight it for the lock.
    if (m_asleep.exchange(false, std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> hold(m_wakeLock);
        m_wakeUp.notify_one();
    }
    return true;
}

bool StreamDelivery::start()
{
    if (m_thread.joinable()) {
        if (onCallbackThread() || !m_stop.load()) {
            std::lock_guard<std::mutex> hold(m_wakeLock);
            m_stop = false;
            return true;
        }
        // Told to stop from its own callback: it ends by itself.
        m_thread.join();
    }
    {
        std::lock_guard<std::mutex> hold(m_wakeLock);
        m_stop = false;
    }
    try {
        m_thread = std::thread(&StreamDelivery::run, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void StreamDelivery::stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(m_wakeLock);
        m_stop = true;
    }
    m_wakeUp.notify_one();
    if (!onCallbackThread())
        m_thread.join();
}

void StreamDelivery::discardWaiting()
{
    asyncPacket item;
    while (m_queue.pop(&item)) {
    }
}

StreamCounts StreamDelivery::counts() const
{
    StreamCounts counts;
    counts.packets = m_packets.load();
    counts.callbacksQueued = m_queued.load();
    counts.callbacksDropped = m_dropped.load();
    counts.callbacksRun = m_run.load();
    return counts;
}

void StreamDelivery::run()
{
    tDelivering = this;
    asyncPacket item;
    for (;;) {
        while (!m_stop.load() && m_queue.pop(&item)) {
            item.callback(&item.packet, item.reference);
            item = asyncPacket();
            m_run.fetch_add(1, std::memory_order_relaxed);
        }
        std::unique_lock<std::mutex> hold(m_wakeLock);
        // Asleep is said anew before every sleep: a push that took the last
        // "asleep" may have found its item taken already, and its wake-up
        // found nothing to do.
        while (!m_stop.load()) {
            m_asleep.store(true, std::memory_order_seq_cst);
            if (!m_queue.empty())
                break;
            m_wakeUp.wait(hold);
        }
        m_asleep.store(false, std::memory_order_relaxed);
        if (m_stop.load())
            break;
    }
    // What still waits is never run: a later start begins afresh.
    discardWaiting();
    tDelivering = nullptr;
}

}  // namespace Lumastrix
}  // namespace Veltrane
