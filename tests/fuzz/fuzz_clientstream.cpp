// libFuzzer target for what the link client stream takes from a link
// server: frames of any size and content, handed out byte by byte. A ROUTER
// on 127.0.0.1 plays the server; the input is the frames it sends (up to
// 256), each a length byte and that many bytes. Every byte must come out of
// the stream once, in order, and nothing else: no frame may look like a lost
// server. A last frame of the target's own follows each input: once it came
// out, every frame before it has passed the client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <zmq.h>

#include <cstdint>
#include <string>
#include <vector>

#include "aStream_ZeroMQClient.h"
#include "aZeroMQ.h"

namespace {

// Reads that find nothing for aCLIENTSTREAM_READ_WAIT_MS each before a byte
// sent counts as lost.
const int READ_TRIES = 10;
const size_t MAX_FRAMES = 256;
const uint8_t END_FRAME[] = {0x5A, 0xA5};

// The server's socket and a client stream connected to it, introduced by
// one frame from the client so that the server knows its identity.
class Connection {
public:
    Connection()
    {
        aZeroMQ_Init();
        router_ = zsock_new(ZMQ_ROUTER);
        // A ROUTER drops what does not fit its queue towards a peer: this
        // one may hold everything, so that every frame sent reaches the client.
        if (router_)
            zsock_set_sndhwm(router_, 0);
        int port = router_ ? zsock_bind(router_, "tcp://127.0.0.1:*") : -1;
        if (port <= 0 || aStream_CreateClient(htonl(INADDR_LOOPBACK), uint16_t(port), &stream_) != aErrNone)
            __builtin_trap();
        const uint8_t hello[2] = {2, 0};
        if (aStream_Write(stream_, hello, sizeof hello) != aErrNone)
            __builtin_trap();
        char identity[256];
        int size = zmq_recv(zsock_resolve(router_), identity, sizeof identity, 0);
        if (size <= 0 || size_t(size) > sizeof identity)
            __builtin_trap();
        identity_.assign(identity, size_t(size));
        char frame[sizeof hello];
        if (zmq_recv(zsock_resolve(router_), frame, sizeof frame, 0) != sizeof hello)
            __builtin_trap();
    }
    ~Connection()
    {
        aStream_Destroy(&stream_);
        zsock_destroy(&router_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Send(const uint8_t* frame, size_t size)
    {
        void* router = zsock_resolve(router_);
        if (zmq_send(router, identity_.data(), identity_.size(), ZMQ_SNDMORE) < 0 || zmq_send(router, frame, size, 0) < 0)
            __builtin_trap();
    }

    uint8_t Read()
    {
        uint8_t byte = 0;
        aErr err = aErrNotReady;
        for (int tries = 0; err == aErrNotReady && tries < READ_TRIES; ++tries)
            err = aStream_Read(stream_, &byte, 1);
        if (err != aErrNone)
            __builtin_trap();
        return byte;
    }

private:
    zsock_t* router_ = nullptr;
    aStreamRef stream_ = nullptr;
    std::string identity_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Connection connection;
    std::vector<uint8_t> sent;
    for (size_t at = 0, frames = 0; at < size && frames < MAX_FRAMES; ++frames) {
        size_t length = data[at++];
        if (length > size - at)
            length = size - at;
        connection.Send(data + at, length);
        sent.insert(sent.end(), data + at, data + at + length);
        at += length;
    }
    connection.Send(END_FRAME, sizeof END_FRAME);
    sent.insert(sent.end(), END_FRAME, END_FRAME + sizeof END_FRAME);
    for (uint8_t byte : sent)
        if (connection.Read() != byte)
            __builtin_trap();
    return 0;
}
