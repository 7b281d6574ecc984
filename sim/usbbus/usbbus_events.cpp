// Event handling as libusb does it, for the stand-in: asynchronous IN
// transfers on a device's byte pipe, hotplug callbacks fed by the bus
// directory (a device file renamed into place arrives, a removed one
// leaves), and the calls that wake or wait for the thread handling events.
//
// One thread handles events at a time. It polls the byte pipes of the
// pending transfers, the bus directory and a wake-up descriptor, completes
// what is due and runs the callbacks; a thread that calls in meanwhile waits
// until that round ends (or its completion flag is set), as in libusb.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <libusb.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "usbbus_control.h"
#include "usbbus_device.h"
#include "usbbus_handle.h"

namespace {

// libusb's default wait for the calls without a time-out.
const int kDefaultEventWaitMs = 60000;

int64_t NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Rounded up to whole milliseconds, as libusb does: a wait for a fraction
// of one must not turn into a poll that returns at once, again and again.
int64_t DeadlineOf(const struct timeval* tv)
{
    int64_t ms = tv ? static_cast<int64_t>(tv->tv_sec) * 1000 + (tv->tv_usec + 999) / 1000 : kDefaultEventWaitMs;
    return NowMs() + ms;
}

struct TransferState {
    bool pending = false;
    bool cancelled = false;
    int fault = LIBUSB_SUCCESS;   // an error the transfer ends with at once
    int64_t deadline = -1;        // -1: no time-out
};

struct HotplugCallback {
    libusb_hotplug_callback_handle id;
    libusb_context* context;
    int events;
    int vendor;
    int product;
    libusb_hotplug_callback_fn callback;
    void* user;
};

struct Completion {
    libusb_transfer* transfer;
    enum libusb_transfer_status status;
    int actual;
};

struct DeviceEvent {
    std::string name;
    libusb_hotplug_event event;
};

// The process's event state: one libusb context is as good as another here.
struct Events {
    std::mutex lock;
    std::condition_variable roundEnded;
    bool handling = false;
    uint64_t rounds = 0;
    int wake = -1;                  // eventfd: interrupts the poll of the round under way
    std::map<libusb_transfer*, TransferState> transfers;
    std::vector<HotplugCallback> callbacks;
    libusb_hotplug_callback_handle nextCallback = 1;
    int inotify = -1;               // watches the bus directory while callbacks exist
    std::string watched;
    std::set<std::string> present;  // device names attached, as last seen
};

Events& E()
{
    static Events events;
    return events;
}

// Lock held.
void WakeHandler(Events& e)
{
    if (e.wake < 0)
        e.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    uint64_t one = 1;
    (void)!write(e.wake, &one, sizeof one);
}

// Lock held. Watches the current bus directory (the variable may change
// between tests of one process).
void WatchBus(Events& e)
{
    std::string dir = usbbus::BusDir();
    if (e.inotify >= 0 && e.watched == dir)
        return;
    if (e.inotify >= 0)
        close(e.inotify);
    e.inotify = -1;
    e.watched = dir;
    e.present.clear();
    if (dir.empty())
        return;
    e.inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (e.inotify >= 0 && inotify_add_watch(e.inotify, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
        close(e.inotify);
        e.inotify = -1;
    }
    for (const std::string& name : usbbus::DeviceNames(dir))
        e.present.insert(name);
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Lock held. What changed on the bus since the last look.
void ReadBusChanges(Events& e, std::vector<DeviceEvent>* changes)
{
    alignas(struct inotify_event) char buffer[4096];
    bool overflow = false;
    for (;;) {
        ssize_t n = read(e.inotify, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof *event + event->len);
            overflow = overflow || (event->mask & IN_Q_OVERFLOW);
            std::string file = event->len ? event->name : "";
            if (!EndsWith(file, usbbus::kDeviceSuffix))
                continue;
            std::string name = file.substr(0, file.size() - strlen(usbbus::kDeviceSuffix));
            bool arrived = event->mask & (IN_CREATE | IN_MOVED_TO);
            if (arrived && e.present.insert(name).second)
                changes->push_back({name, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
            else if (!arrived && e.present.erase(name))
                changes->push_back({name, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT});
        }
    }
    if (!overflow)
        return;
    std::set<std::string> now;
    for (const std::string& name : usbbus::DeviceNames(e.watched))
        now.insert(name);
    for (const std::string& name : now)
        if (!e.present.count(name))
            changes->push_back({name, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
    for (const std::string& name : e.present)
        if (!now.count(name))
            changes->push_back({name, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT});
    e.present = now;
}

enum libusb_transfer_status StatusOf(int error)
{
    switch (error) {
    case LIBUSB_SUCCESS: return LIBUSB_TRANSFER_COMPLETED;
    case LIBUSB_ERROR_TIMEOUT: return LIBUSB_TRANSFER_TIMED_OUT;
    case LIBUSB_ERROR_PIPE: return LIBUSB_TRANSFER_STALL;
    case LIBUSB_ERROR_NO_DEVICE: return LIBUSB_TRANSFER_NO_DEVICE;
    case LIBUSB_ERROR_OVERFLOW: return LIBUSB_TRANSFER_OVERFLOW;
    default: return LIBUSB_TRANSFER_ERROR;
    }
}

// Lock held. Reads what the pipe holds into the transfer: false when it
// turned out to hold nothing yet.
bool ReadInto(libusb_transfer* transfer, Completion* done)
{
    int pipe = transfer->dev_handle->pipe;
    ssize_t n = pipe < 0 ? -1 : read(pipe, transfer->buffer, static_cast<size_t>(transfer->length));
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    done->transfer = transfer;
    done->actual = n > 0 ? static_cast<int>(n) : 0;
    if (n == 0)
        done->status = LIBUSB_TRANSFER_NO_DEVICE;   // the device's program went away: unplugged
    else if (n < 0)
        done->status = LIBUSB_TRANSFER_ERROR;
    else
        done->status = LIBUSB_TRANSFER_COMPLETED;
    return true;
}

// Runs the callbacks that match each change; with only, just that one.
void RunDeviceCallbacks(const std::vector<DeviceEvent>& changes, const std::string& dir,
                        libusb_hotplug_callback_handle only = 0)
{
    Events& e = E();
    for (const DeviceEvent& change : changes) {
        libusb_device* device = usbbus::NewDevice(dir, change.name);
        if (!device) {
            // Gone already (or never readable): it looks as it was last seen.
            usbbus::DeviceConfig config;
            if (!usbbus::CurrentConfig(dir, change.name, &config))
                continue;
            device = new libusb_device();
            device->config = config;
        }
        std::vector<HotplugCallback> callbacks;
        {
            std::lock_guard<std::mutex> guard(e.lock);
            callbacks = e.callbacks;
        }
        for (const HotplugCallback& c : callbacks) {
            bool vendor = c.vendor == LIBUSB_HOTPLUG_MATCH_ANY || c.vendor == device->config.vendor;
            bool product = c.product == LIBUSB_HOTPLUG_MATCH_ANY || c.product == device->config.product;
            if (!(c.events & change.event) || !vendor || !product || (only && c.id != only))
                continue;
            if (c.callback(c.context, device, change.event, c.user) == 1)
                libusb_hotplug_deregister_callback(c.context, c.id);
        }
        libusb_unref_device(device);
    }
}

void RunTransferCallbacks(const std::vector<Completion>& completions)
{
    for (const Completion& c : completions) {
        libusb_transfer* t = c.transfer;
        t->status = c.status;
        t->actual_length = c.actual;
        const char* outcome = usbbus::TransferStatusName(c.status);
        usbbus::LogCall(t->dev_handle->device->config.dir, t->dev_handle->device->config.name, "in 0x%02x %d %s %d",
                        t->endpoint, t->length, outcome, c.actual);
        if (t->callback)
            t->callback(t);
    }
}

// One round of event handling by the thread that took the role.
void HandleRound(int64_t deadline)
{
    Events& e = E();
    std::unique_lock<std::mutex> hold(e.lock);
    if (e.wake < 0)
        e.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::vector<struct pollfd> fds = {{e.wake, POLLIN, 0}};
    bool watchingBus = e.inotify >= 0 && !e.callbacks.empty();
    if (watchingBus)
        fds.push_back({e.inotify, POLLIN, 0});
    std::vector<libusb_transfer*> polled;
    int64_t until = deadline;
    for (auto& [transfer, state] : e.transfers) {
        if (!state.pending)
            continue;
        if (state.cancelled || state.fault != LIBUSB_SUCCESS) {
            until = 0;
            continue;
        }
        fds.push_back({transfer->dev_handle->pipe, POLLIN, 0});
        polled.push_back(transfer);
        if (state.deadline >= 0)
            until = std::min(until, state.deadline);
    }
    hold.unlock();
    int64_t left = until - NowMs();
    int ready = poll(fds.data(), fds.size(), left > 0 ? static_cast<int>(left) : 0);
    hold.lock();

    if (ready > 0 && fds[0].revents) {
        uint64_t count;
        (void)!read(e.wake, &count, sizeof count);
    }
    std::vector<DeviceEvent> changes;
    if (ready > 0 && watchingBus && fds[1].fd == e.inotify && fds[1].revents)
        ReadBusChanges(e, &changes);
    std::string dir = e.watched;
    std::vector<Completion> completions;
    int64_t now = NowMs();
    size_t first = fds.size() - polled.size();
    for (auto& [transfer, state] : e.transfers) {
        if (!state.pending)
            continue;
        Completion done = {transfer, LIBUSB_TRANSFER_COMPLETED, 0};
        auto at = std::find(polled.begin(), polled.end(), transfer);
        bool readable = at != polled.end() && fds[first + static_cast<size_t>(at - polled.begin())].revents;
        if (state.cancelled)
            done.status = LIBUSB_TRANSFER_CANCELLED;
        else if (state.fault != LIBUSB_SUCCESS)
            done.status = StatusOf(state.fault);
        else if (readable && ReadInto(transfer, &done)) {
            const usbbus::DeviceConfig& config = transfer->dev_handle->device->config;
            if (done.status == LIBUSB_TRANSFER_COMPLETED
                && usbbus::TakeFault(config.dir, config.name, usbbus::Counted::InTimeoutData))
                done.status = LIBUSB_TRANSFER_TIMED_OUT;   // a time-out with data
        } else if (state.deadline >= 0 && now >= state.deadline)
            done.status = LIBUSB_TRANSFER_TIMED_OUT;
        else
            continue;
        state.pending = false;
        completions.push_back(done);
    }
    hold.unlock();
    // Outside the lock: callbacks may submit transfers or (de)register.
    RunDeviceCallbacks(changes, dir);
    RunTransferCallbacks(completions);
}

}  // namespace

namespace usbbus {

const char* TransferStatusName(enum libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return "ok";
    case LIBUSB_TRANSFER_TIMED_OUT: return "timeout";
    case LIBUSB_TRANSFER_STALL: return "pipe";
    case LIBUSB_TRANSFER_NO_DEVICE: return "no_device";
    case LIBUSB_TRANSFER_OVERFLOW: return "overflow";
    case LIBUSB_TRANSFER_CANCELLED: return "cancelled";
    default: return "io";
    }
}

}  // namespace usbbus

extern "C" {

int LIBUSB_CALL libusb_has_capability(uint32_t capability)
{
    return capability == LIBUSB_CAP_HAS_CAPABILITY || capability == LIBUSB_CAP_HAS_HOTPLUG;
}

struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int isoPackets)
{
    if (isoPackets < 0)
        return nullptr;
    size_t size = sizeof(libusb_transfer) + static_cast<size_t>(isoPackets) * sizeof(libusb_iso_packet_descriptor);
    libusb_transfer* transfer = static_cast<libusb_transfer*>(calloc(1, size));
    if (!transfer)
        return nullptr;
    transfer->num_iso_packets = isoPackets;
    std::lock_guard<std::mutex> guard(E().lock);
    E().transfers[transfer] = TransferState();
    return transfer;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* transfer)
{
    if (!transfer)
        return;
    {
        std::lock_guard<std::mutex> guard(E().lock);
        E().transfers.erase(transfer);
    }
    if (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER)
        free(transfer->buffer);
    free(transfer);
}

// Bulk IN transfers only: the transport reads asynchronously and writes
// with libusb_bulk_transfer.
int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* transfer)
{
    if (!transfer || !transfer->dev_handle || transfer->length < 0 || (!transfer->buffer && transfer->length > 0))
        return LIBUSB_ERROR_INVALID_PARAM;
    if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK || !(transfer->endpoint & LIBUSB_ENDPOINT_IN))
        return LIBUSB_ERROR_NOT_SUPPORTED;
    libusb_device_handle* handle = transfer->dev_handle;
    usbbus::DeviceConfig config = usbbus::Config(handle->device);
    if (transfer->endpoint != config.inEndpoint || handle->pipe < 0)
        return LIBUSB_ERROR_NOT_FOUND;   // no such endpoint, or the interface is not claimed
    int fault = usbbus::InTransferFault(handle, config);
    Events& e = E();
    std::lock_guard<std::mutex> guard(e.lock);
    auto found = e.transfers.find(transfer);
    if (found == e.transfers.end())
        return LIBUSB_ERROR_INVALID_PARAM;
    if (found->second.pending)
        return LIBUSB_ERROR_BUSY;
    found->second.pending = true;
    found->second.cancelled = false;
    found->second.fault = fault;
    found->second.deadline = transfer->timeout ? NowMs() + transfer->timeout : -1;
    // A round under way polls without this transfer: it must look again.
    if (e.handling)
        WakeHandler(e);
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* transfer)
{
    Events& e = E();
    std::lock_guard<std::mutex> guard(e.lock);
    auto found = e.transfers.find(transfer);
    if (found == e.transfers.end() || !found->second.pending)
        return LIBUSB_ERROR_NOT_FOUND;
    found->second.cancelled = true;
    WakeHandler(e);
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context*)
{
    std::lock_guard<std::mutex> guard(E().lock);
    WakeHandler(E());
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, struct timeval* tv, int* completed)
{
    Events& e = E();
    int64_t deadline = DeadlineOf(tv);
    {
        std::unique_lock<std::mutex> hold(e.lock);
        if (completed && *completed)
            return LIBUSB_SUCCESS;
        if (e.handling) {
            // Another thread handles events: wait for its round to end.
            uint64_t round = e.rounds;
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, deadline - NowMs()));
            e.roundEnded.wait_until(hold, until, [&] { return e.rounds != round || (completed && *completed); });
            return LIBUSB_SUCCESS;
        }
        e.handling = true;
    }
    HandleRound(deadline);
    {
        std::lock_guard<std::mutex> guard(e.lock);
        e.handling = false;
        e.rounds++;
    }
    e.roundEnded.notify_all();
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* context, struct timeval* tv)
{
    return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* context, int* completed)
{
    return libusb_handle_events_timeout_completed(context, nullptr, completed);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* context)
{
    return libusb_handle_events_timeout_completed(context, nullptr, nullptr);
}

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context* context, int events, int flags, int vendor,
                                                 int product, int deviceClass, libusb_hotplug_callback_fn callback,
                                                 void* user, libusb_hotplug_callback_handle* handle)
{
    (void)deviceClass;   // the bus's devices all have class 0 (per interface)
    if (!callback || !(events & (LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)))
        return LIBUSB_ERROR_INVALID_PARAM;
    Events& e = E();
    HotplugCallback registered;
    std::vector<std::string> present;
    std::string dir;
    {
        std::lock_guard<std::mutex> guard(e.lock);
        WatchBus(e);
        registered = {e.nextCallback++, context, events, vendor, product, callback, user};
        e.callbacks.push_back(registered);
        present.assign(e.present.begin(), e.present.end());
        dir = e.watched;
        if (e.handling)
            WakeHandler(e);   // the round under way does not watch the bus yet
    }
    if (handle)
        *handle = registered.id;
    if ((flags & LIBUSB_HOTPLUG_ENUMERATE) && (events & LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)) {
        std::vector<DeviceEvent> arrivals;
        for (const std::string& name : present)
            arrivals.push_back({name, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
        RunDeviceCallbacks(arrivals, dir, registered.id);
    }
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context*, libusb_hotplug_callback_handle handle)
{
    Events& e = E();
    std::lock_guard<std::mutex> guard(e.lock);
    e.callbacks.erase(std::remove_if(e.callbacks.begin(), e.callbacks.end(),
                                     [handle](const HotplugCallback& c) { return c.id == handle; }),
                      e.callbacks.end());
}

}  // extern "C"
