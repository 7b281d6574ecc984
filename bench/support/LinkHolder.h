#ifndef QUORVEL_BENCH_LINKHOLDER_H
#define QUORVEL_BENCH_LINKHOLDER_H

// The exchange the link benchmarks time: the system entity's serial-number
// request (get option 9, index 0) to a module at address 2 and its 9-byte
// reply, through a link the holder releases on scope exit.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "aLink.h"

const uint8_t kModuleAddress = 2;
const uint8_t kRequest[] = {kModuleAddress, 3, 3, 0x40 | 9, 0x20};
const size_t kReplySize = 9;   // address, length, command, option, index, 4 value bytes

inline bool IsSerialReply(const aPacket* packet, void*)
{
    return packet->address == kModuleAddress && packet->length + 2u == kReplySize && packet->data[0] == 3 &&
           packet->data[1] == 9;
}

class LinkHolder {
public:
    explicit LinkHolder(int32_t id) : id_(id)
    {
        if (!id_)
            throw std::runtime_error("cannot create the link");
    }
    ~LinkHolder() { aLink_Destroy(&id_); }
    LinkHolder(const LinkHolder&) = delete;
    LinkHolder& operator=(const LinkHolder&) = delete;
    int32_t id() const { return id_; }

    void Exchange() const
    {
        aPacket* request = aPacket_CreateWithData(kRequest[0], kRequest[1], kRequest + 2);
        aErr err = aLink_PutPacket(id_, request);
        aPacket_Destroy(&request);
        aPacket* reply = err == aErrNone ? aLink_AwaitFirst(id_, IsSerialReply, nullptr, 2000) : nullptr;
        if (!reply)
            throw std::runtime_error("no reply through the link");
        aPacket_Destroy(&reply);
    }

private:
    int32_t id_;
};

#endif
