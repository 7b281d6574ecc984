// quorvel-test: threaded
// The link client stream against a bare ROUTER standing for a link server,
// the multicast sockets' argument checks and the beacon interface guard.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "aMulticast.h"
#include "aStream.h"
#include "aStream_ZeroMQClient.h"
#include "zBeaconInterface.h"

namespace {

typedef std::chrono::steady_clock Clock;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A ROUTER on 127.0.0.1 that the test drives frame by frame.
class BareServer {
public:
    BareServer()
    {
        context_ = zmq_ctx_new();
        router_ = zmq_socket(context_, ZMQ_ROUTER);
        // A linger of 0 lets Close return without waiting on unsent frames. The 5000 ms receive
        // timeout keeps Receive from blocking for ever.
        int linger = 0;
        int wait = 5000;
        zmq_setsockopt(router_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(router_, ZMQ_RCVTIMEO, &wait, sizeof wait);
        char endpoint[64];
        size_t size = sizeof endpoint;
        if (zmq_bind(router_, "tcp://127.0.0.1:*") == 0 &&
            zmq_getsockopt(router_, ZMQ_LAST_ENDPOINT, endpoint, &size) == 0)
            port_ = static_cast<uint16_t>(std::stoi(std::string(endpoint).substr(std::string(endpoint).rfind(':') + 1)));
    }
    ~BareServer() { Close(); }
    uint16_t port() const { return port_; }

    // The next client frame; its sender becomes the one Send answers.
    std::string Receive()
    {
        char identity[256];
        char frame[256];
        // A ROUTER hands each message over as the sender's identity frame and then the payload
        // frame.
        int idSize = zmq_recv(router_, identity, sizeof identity, 0);
        // When no identity arrives within 5 s, the payload is not read. "(nothing)" then makes the
        // caller's comparison fail with a readable value.
        int size = idSize < 0 ? -1 : zmq_recv(router_, frame, sizeof frame, 0);
        if (size < 0)
            return "(nothing)";
        // Send addresses the peer kept here, so it must follow at least one Receive.
        identity_.assign(identity, static_cast<size_t>(idSize));
        return std::string(frame, static_cast<size_t>(size));
    }
    void Send(const std::string& frame)
    {
        // The ROUTER routes by the first frame. ZMQ_SNDMORE joins the payload to it as one
        // message.
        zmq_send(router_, identity_.data(), identity_.size(), ZMQ_SNDMORE);
        zmq_send(router_, frame.data(), frame.size(), 0);
    }
    void Close()
    {
        if (router_)
            zmq_close(router_);
        if (context_)
            zmq_ctx_term(context_);
        // Nulling both handles lets the destructor run after an explicit Close without closing
        // them twice.
        router_ = context_ = nullptr;
    }

private:
    void* context_ = nullptr;
    void* router_ = nullptr;
    uint16_t port_ = 0;
    std::string identity_;
};

TEST(ClientStream, WritesFramesWholeAndHandsOutEachFrameByteByByte)
{
    BareServer server;
    ASSERT_NE(server.port(), 0);
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateClient(kLoopback, server.port(), &stream), aErrNone);
    ASSERT_NE(stream, nullptr);
    const uint8_t request[2] = {0xAD, 0x00};
    EXPECT_EQ(aStream_Write(stream, request, sizeof request), aErrNone);
    EXPECT_EQ(server.Receive(), std::string("\xAD\x00", 2)) << "one frame of the two bytes";
    // Writes go out only as whole frames of two or more bytes, so a one-byte write is refused.
    EXPECT_EQ(aStream_Write(stream, request, 1), aErrUnimplemented) << "a single byte cannot be sent";

    // An empty frame carries nothing: it is no news of a lost server.
    server.Send(std::string());
    // The six bytes arrive as one frame, and Read hands them out one per call across the loop
    // below.
    server.Send(std::string("\x06\x04\x17\x01\x02\x03", 6));
    std::string read;
    for (int i = 0; i < 6; i++) {
        uint8_t byte = 0;
        ASSERT_EQ(aStream_Read(stream, &byte, 1), aErrNone) << i;
        read += static_cast<char>(byte);
    }
    EXPECT_EQ(read, std::string("\x06\x04\x17\x01\x02\x03", 6));
    uint8_t byte = 0;
    // With nothing buffered, a read blocks for about aCLIENTSTREAM_READ_WAIT_MS before giving
    // aErrNotReady. The bound allows 100 ms of slack.
    auto before = Clock::now();
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady) << "the seventh waits for the next frame";
    EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(aCLIENTSTREAM_READ_WAIT_MS - 100));

    // The server goes: the next read says so once; later reads wait again.
    server.Close();
    // Losing the server is not noticed at once. Reads repeat for up to 5 s, each waiting its full
    // read time while it returns aErrNotReady.
    before = Clock::now();
    aErr lost = aErrNotReady;
    while (lost == aErrNotReady && Clock::now() - before < std::chrono::seconds(5))
        lost = aStream_Read(stream, &byte, 1);
    EXPECT_EQ(lost, aErrIO);
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    // Destroy also clears the caller's reference.
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    EXPECT_EQ(stream, nullptr);
}

TEST(ClientStream, ToWhereNoServerListensItIsMadeAndReadsFindNothing)
{
    // The probe binds and then closes, leaving a port on which nothing listens.
    BareServer probe;
    uint16_t port = probe.port();
    probe.Close();
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateClient(kLoopback, port, &stream), aErrNone);
    const uint8_t request[2] = {0xAD, 0x00};
    EXPECT_EQ(aStream_Write(stream, request, sizeof request), aErrNone);
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    // A null place for the new stream is rejected with aErrParam.
    EXPECT_EQ(aStream_CreateClient(kLoopback, port, nullptr), aErrParam);
}

TEST(Multicast, SocketsRefuseTheWrongUseAndHoldTheirPortAlone)
{
    // A null socket gives -2.
    EXPECT_EQ(aMulticast_Send(nullptr, "x", 1), -2);
    EXPECT_EQ(aMulticast_Receive(nullptr, nullptr, 0), -2);
    aMulticast* none = nullptr;
    EXPECT_EQ(aMulticast_Destroy(&none), -2);
    // The last argument picks the direction: false makes a receiver and true a sender. Each is
    // then refused the other direction's call with -3.
    aMulticast* receiver = aMulticast_Create(0, aMulticast_Group(), aMULTICAST_REQUEST_PORT + 49, false);
    aMulticast* sender = aMulticast_Create(0, aMulticast_Group(), aMULTICAST_REQUEST_PORT + 49, true);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    char buffer[8];
    EXPECT_EQ(aMulticast_Send(receiver, "x", 1), -3);
    EXPECT_EQ(aMulticast_Receive(sender, buffer, sizeof buffer), -3);
    // The port belongs to the first receiver alone, so a second one cannot be made.
    EXPECT_EQ(aMulticast_Create(0, aMulticast_Group(), aMULTICAST_REQUEST_PORT + 49, false), nullptr)
        << "a second receiver on the port";
    // Both return the byte count. The sender's datagram reaches the receiver in this same process.
    EXPECT_EQ(aMulticast_Send(sender, "ping", 4), 4);
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), 4);
    EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
    EXPECT_EQ(receiver, nullptr);
    EXPECT_EQ(aMulticast_Destroy(&sender), 0);
}

// True when another thread takes the guard's lock within the time (and then
// gives it back).
bool OtherThreadTakesTheLock(std::chrono::milliseconds within)
{
    // launch::async runs the lambda on a new thread. The lock counts as free only if that thread
    // finishes within the time.
    auto taken = std::async(std::launch::async, [] {
        zBeaconInterface_getAndLock();
        zBeaconInterface_unlock();
    });
    return taken.wait_for(within) == std::future_status::ready;
}

TEST(BeaconInterface, OnlyAnAddressOrCZMQsOwnSettingsTakeTheLock)
{
    const struct {
        const char* text;
        bool taken;
    } cases[] = {{"eth0", false}, {"10.77.0", false}, {nullptr, false}, {"10.77.0.1", true}, {"*", true}, {"", true}};
    // The current setting is copied so it can be put back at the end.
    std::string before = zBeaconInterface_get();
    for (const auto& c : cases) {
        const char* what = c.text ? c.text : "(null)";
        ASSERT_EQ(zBeaconInterface_setAndLock(c.text), c.taken) << what;
        if (!c.taken) {
            // A refused setting must leave the lock free.
            EXPECT_TRUE(OtherThreadTakesTheLock(std::chrono::seconds(5))) << what;
            continue;
        }
        EXPECT_STREQ(zBeaconInterface_get(), c.text);
        std::atomic<bool> got{false};
        std::thread other([&got] {
            zBeaconInterface_getAndLock();
            got = true;
            zBeaconInterface_unlock();
        });
        // Held: the other thread waits (looked at after a while, so a lock
        // that was not held would have been taken by then).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(got.load()) << what;
        // Unlocking lets the waiting thread through, so after the join got is true.
        zBeaconInterface_unlock();
        other.join();
        EXPECT_TRUE(got.load()) << what;
    }
    // Discovery keeps the setting and puts it back.
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("127.0.0.1"));
    EXPECT_STREQ(zBeaconInterface_getBackup(), "");
    EXPECT_STREQ(zBeaconInterface_get(), "127.0.0.1");
    // The "" that was saved returns, and the lock is released.
    zBeaconInterface_restoreAndUnlock();
    EXPECT_STREQ(zBeaconInterface_get(), "");
    // The setting from before the test is restored.
    ASSERT_TRUE(zBeaconInterface_setAndLock(before.c_str()));
    zBeaconInterface_unlock();
}

}  // namespace
