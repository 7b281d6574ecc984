#ifndef _Lumastrix_LocklessQueue_H_
#define _Lumastrix_LocklessQueue_H_

// A bounded queue between exactly one producer thread and one consumer
// thread, without locks: a ring of capacity slots and two indices. The write
// index names the slot filled last, the read index the slot taken last; they
// are equal when the queue is empty. One slot always stays free, so at most
// capacity - 1 items wait, and the producer never writes the slot the
// consumer is taking from (its index is the read index, which the producer
// treats as full).
//
// Capacity policy: a push into a full queue fails and leaves both the queue
// and the item as they were; the producer decides what to do with it (the
// stream delivery drops and counts it). Nothing ever waits.
//
// Threads: push only from the producer, pop only from the consumer (several
// threads may take turns as either, as long as a lock or a join orders the
// turns). empty() may be asked from either.

#include <stdint.h>

#include <atomic>
#include <utility>
#include <vector>

namespace Veltrane {
namespace Lumastrix {

template <typename T>
class LocklessQueue_SPSC {
public:
    // capacity slots, 2 to 65535; capacity - 1 items fit.
    explicit LocklessQueue_SPSC(uint16_t capacity) : m_slots(capacity < 2 ? 2 : capacity) {}
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    // Producer: moves the item in; false (item untouched) when full.
    bool push(T& item)
    {
        uint16_t write = m_write.load(std::memory_order_relaxed);
        uint16_t next = _increment(write);
        if (next == m_read.load(std::memory_order_acquire))
            return false;
        m_slots[next] = std::move(item);
        // Sequentially consistent, not just a release: a consumer that
        // announces it sleeps and then asks empty() either sees the item or
        // the producer sees the announcement (StreamDelivery).
        m_write.store(next, std::memory_order_seq_cst);
        return true;
    }

    // Consumer: moves the oldest item out; false when empty.
    bool pop(T* item)
    {
        uint16_t read = m_read.load(std::memory_order_relaxed);
        if (read == m_write.load(std::memory_order_acquire))
            return false;
        read = _increment(read);
        // Published first: the producer keeps off this slot while read names it.
        m_read.store(read, std::memory_order_release);
        *item = std::move(m_slots[read]);
        return true;
    }

    bool empty() const
    {
        return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_seq_cst);
    }

    uint16_t capacity() const { return static_cast<uint16_t>(m_slots.size()); }

private:
    uint16_t _increment(uint16_t index) const
    {
        uint16_t next = static_cast<uint16_t>(index + 1);
        return next == m_slots.size() ? 0 : next;
    }

    std::vector<T> m_slots;
    std::atomic<uint16_t> m_write{0};
    std::atomic<uint16_t> m_read{0};
};

}  // namespace Lumastrix
}  // namespace Veltrane

#endif
