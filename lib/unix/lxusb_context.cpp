#include "lxusb_context.h"

#include <atomic>
#include <mutex>

static std::atomic<libusb_context*> sContext{nullptr};
static std::mutex sContextLock;

libusb_context* Lumastrix_libusb_context(void)
{
    return sContext.load();
}

void Lumastrix_libusb_init(void)
{
    std::lock_guard<std::mutex> guard(sContextLock);
    if (sContext.load())
        return;
    libusb_context* context = nullptr;
    if (libusb_init(&context) == LIBUSB_SUCCESS)
        sContext.store(context);
}

void Lumastrix_libusb_exit(void)
{
    std::lock_guard<std::mutex> guard(sContextLock);
    libusb_context* context = sContext.exchange(nullptr);
    if (context)
        libusb_exit(context);
}

bool Lumastrix_libusb_await(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline)
{
    libusb_context* context = sContext.load();
    for (;;) {
        if (done())
            return true;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (!context || left.count() <= 0)
            return false;
        // Whole milliseconds, rounded up: waits are polls in milliseconds, and
        // a fraction of one must not end the wait at once over and over.
        int64_t ms = (left.count() + 999) / 1000;
        struct timeval tv = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
        // No completion flag: callbacks set atomics of their own, which a
        // plain int that libusb reads would race with.
        libusb_handle_events_timeout_completed(context, &tv, nullptr);
    }
}
