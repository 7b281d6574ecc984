// quorvel-test: threaded
// The link server in front of a module on the virtual USB bus: clients
// reach the module through it, each gets its own replies, multi-packet
// writes stay whole, stream batches go to those that asked, route control
// stays with the server, and discovery finds it by multicast on loopback
// (this program runs in a private network namespace of its own).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <stdexcept>
#include <vector>

#include <zmq.h>

#include "BackgroundProcess.h"
#include "NetnsRun.h"
#include "Module.h"
#include "ScriptedModule.h"
#include "SystemClass.h"
#include "UsbBus.h"
#include "VModuleProcess.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aMulticast.h"
#include "aServer_ZeroMQ.h"
#include "discover.h"
#include "testsupport.h"
#include "usbbus_control.h"

using testsupport::FrameBytes;
using testsupport::ModuleFrame;
using testsupport::ScriptedModule;
using testsupport::TempDir;
using Veltrane::Lumastrix::Module;
using Veltrane::Lumastrix::SystemClass;
using Veltrane::Lumastrix::aWeaveConfig;

namespace {

typedef std::chrono::steady_clock Clock;

const uint32_t kSerial = 0x40F5849A;
const uint8_t kAddress = 6;
const uint8_t kModel = 13;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const uint8_t kEcho = 23;

// A module's answers: its model and echoes.
ScriptedModule::Handler Answerer(uint8_t address, uint8_t model)
{
    return [address, model](const FrameBytes& request) -> std::vector<FrameBytes> {
        if (request.size() < 3)
            return {};
        uint8_t command = request[2];
        if (command == 3 && request.size() == 5 && request[3] == 0x48)
            return {ModuleFrame(address, {3, 8, 0, model})};
        if (command == kEcho)
            return {request};
        return {};
    };
}

std::vector<FrameBytes> Answer(const FrameBytes& request)
{
    return Answerer(kAddress, kModel)(request);
}

aPacket* Packet(const FrameBytes& frame)
{
    return aPacket_CreateWithData(frame[0], frame[1], frame.data() + 2);
}

bool Put(int32_t id, const FrameBytes& frame)
{
    aPacket* packet = Packet(frame);
    aErr err = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    return err == aErrNone;
}

FrameBytes Bytes(const aPacket* packet)
{
    return ModuleFrame(packet->address, std::vector<uint8_t>(packet->data, packet->data + packet->length));
}

// A client speaking the wire protocol itself: a ZeroMQ DEALER sending and
// receiving packet frames, one frame each.
class RawClient {
public:
    explicit RawClient(uint16_t port)
    {
        context_ = zmq_ctx_new();
        socket_ = zmq_socket(context_, ZMQ_DEALER);
        int linger = 0;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
        std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        if (zmq_connect(socket_, endpoint.c_str()) != 0)
            throw std::runtime_error("raw client: cannot connect");
    }
    ~RawClient()
    {
        zmq_close(socket_);
        zmq_ctx_term(context_);
    }
    void Send(const FrameBytes& frame) { zmq_send(socket_, frame.data(), frame.size(), 0); }
    // The next frame, empty when none came within the time.
    FrameBytes Receive(int timeoutMs = 2000)
    {
        zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
        uint8_t bytes[4096];
        int size = zmq_recv(socket_, bytes, sizeof bytes, 0);
        return size < 0 ? FrameBytes() : FrameBytes(bytes, bytes + std::min<int>(size, sizeof bytes));
    }

private:
    void* context_ = nullptr;
    void* socket_ = nullptr;
};

bool IsEcho(const aPacket* packet, void*)
{
    return packet->length > 0 && packet->data[0] == kEcho;
}

// An echo through the link: the reply's bytes, empty when none came.
FrameBytes Echo(int32_t id, const std::vector<uint8_t>& payload, uint32_t waitMs = 2000)
{
    // Sized up front (GCC 12 warns falsely about inserting into a one-byte vector).
    std::vector<uint8_t> data(payload.size() + 1, kEcho);
    std::copy(payload.begin(), payload.end(), data.begin() + 1);
    if (!Put(id, ModuleFrame(kAddress, data)))
        return {};
    aPacket* reply = aLink_AwaitFirst(id, IsEcho, nullptr, waitMs);
    FrameBytes bytes = reply ? Bytes(reply) : FrameBytes();
    aPacket_Destroy(&reply);
    return bytes;
}

struct Found {
    std::vector<linkSpec> specs;
};

bool Collect(const linkSpec* spec, bool* success, void* reference)
{
    static_cast<Found*>(reference)->specs.push_back(*spec);
    *success = true;
    return true;
}

std::vector<linkSpec> DiscoverServers()
{
    Found found;
    aDiscovery_EnumerateModules(AWEAVE, Collect, &found, kLoopback);
    return found.specs;
}

// A scripted module on the virtual USB bus, served by a link server of this
// process; clientId_ is the server's own client link.
class LinkServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::UsbBusLoaded());
        setenv(usbbus::kDirEnv, bus_.path().c_str(), 1);
        module_.reset(new ScriptedModule(kAddress, {bus_.path(), kSerial, kModel}));
        module_->OnRequest(Answer);
        clientId_ = aLink_CreateServer(kSerial, &port_, &interface_, true);
        ASSERT_NE(clientId_, 0);
    }
    void TearDown() override
    {
        if (clientId_)
            aLink_Destroy(&clientId_);
        module_.reset();
        unsetenv(usbbus::kDirEnv);
    }

    TempDir bus_;
    std::unique_ptr<ScriptedModule> module_;
    int32_t clientId_ = 0;
    uint16_t port_ = 0;
    uint32_t interface_ = 0;
};

TEST_F(LinkServer, IsFoundByMulticastServesClientsAndIsTheModulesOnlyLinkInThisProcess)
{
    EXPECT_NE(port_, 0);
    EXPECT_EQ(interface_, kLoopback);
    std::vector<linkSpec> found = DiscoverServers();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, AWEAVE);
    EXPECT_EQ(found[0].serial_num, kSerial);
    EXPECT_EQ(found[0].model, kModel);
    EXPECT_EQ(found[0].ip_address, kLoopback);
    EXPECT_EQ(found[0].port, port_);
    EXPECT_EQ(Echo(clientId_, {1, 2, 3}), ModuleFrame(kAddress, {kEcho, 1, 2, 3}));


    // The module has its server: no second server, no plain link beside it.
    uint16_t port = 0;
    uint32_t interfaceAddress = 0;
    EXPECT_EQ(aLink_CreateServer(kSerial, &port, &interfaceAddress, true), 0);
    EXPECT_EQ(aLink_CreateUSB(kSerial), 0);
    // A TCP link to a module on 127.0.0.1 is no client link to this server.
    ScriptedModule tcpModule(8);
    int32_t tcp = aLink_CreateTCPIP(kLoopback, static_cast<uint16_t>(tcpModule.port()));
    EXPECT_NE(tcp, 0);
    EXPECT_NE(tcp, clientId_);
    EXPECT_EQ(aLinkManager_LookupByID(tcp)->type, TCPIP);
    aLink_Destroy(&tcp);

    // Client links: shared by id, new with 0.
    EXPECT_EQ(aLink_CreateClient(kLoopback, port_, clientId_), clientId_);
    EXPECT_EQ(aLinkManager_GetUseCount(clientId_), 2);
    int32_t shared = clientId_;
    EXPECT_EQ(aLink_Destroy(&shared), aErrNone);
    int32_t second = aLink_CreateClient(kLoopback, port_, 0);
    ASSERT_NE(second, 0);
    EXPECT_NE(second, clientId_);
    EXPECT_NE(aLinkManager_LookupByID(second)->clientIndex, aLinkManager_LookupByID(clientId_)->clientIndex);
    EXPECT_EQ(Echo(second, {4}), ModuleFrame(kAddress, {kEcho, 4}));
    int32_t gone = second;
    EXPECT_EQ(aLink_Destroy(&gone), aErrNone);
    EXPECT_EQ(aLink_CreateClient(kLoopback, port_, second), 0) << "a stale id";

    // Destroying the server's client link takes the USB link and the server with it.
    EXPECT_EQ(aLink_Destroy(&clientId_), aErrNone);
    EXPECT_EQ(aLinkManager_LookupByIdentifier(kSerial), nullptr);
    EXPECT_TRUE(DiscoverServers().empty());
    int32_t direct = aLink_CreateUSB(kSerial);
    EXPECT_NE(direct, 0) << "the module is free again";
    aLink_Destroy(&direct);
}


// Three clients asking at once: each reply reaches the client that asked,
// and none is lost.
TEST_F(LinkServer, InterleavedRequestsOfThreeClientsEachGetTheirOwnReplies)
{
    int32_t clients[3] = {clientId_, aLink_CreateClient(kLoopback, port_, 0), aLink_CreateClient(kLoopback, port_, 0)};
    ASSERT_NE(clients[1], 0);
    ASSERT_NE(clients[2], 0);
    const int kRounds = 100;
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (uint8_t c = 0; c < 3; c++) {
        threads.emplace_back([&, c] {
            for (uint8_t round = 0; round < kRounds; round++) {
                FrameBytes reply = Echo(clients[c], {c, round});
                if (reply == ModuleFrame(kAddress, {kEcho, c, round}))
                    answered++;
                else
                    wrong++;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(answered.load(), 3 * kRounds);
    EXPECT_EQ(wrong.load(), 0);
    // The requests really took turns at the module.
    int turns = 0;
    std::vector<FrameBytes> requests = module_->Requests();
    for (size_t i = 1; i < requests.size(); i++)
        turns += requests[i].size() > 3 && requests[i - 1].size() > 3 && requests[i][3] != requests[i - 1][3];
    EXPECT_GT(turns, 10);
    aLink_Destroy(&clients[1]);
    aLink_Destroy(&clients[2]);
}

// A byte string set: frames of 28 bytes, sequence number last (0x80 while
// more follow); the module answers the last frame.
const uint8_t kSetName[3] = {3, 0x80 | 32, 0x20};

FrameBytes NameFrame(uint8_t sequence, bool more, size_t chunk)
{
    std::vector<uint8_t> data(kSetName, kSetName + 3);
    data.resize(3 + chunk, static_cast<uint8_t>('a' + sequence));
    data.push_back(static_cast<uint8_t>(sequence | (more ? 0x80 : 0)));
    return ModuleFrame(kAddress, data);
}

bool IsNameReply(const aPacket* packet, void*)
{
    return packet->length >= 2 && packet->data[0] == 3 && packet->data[1] == (0xC0 | 32);
}

std::vector<FrameBytes> AnswerNameSets(const FrameBytes& request)
{
    if (request.size() > 4 && request[2] == kSetName[0] && request[3] == kSetName[1])
        return (request.back() & 0x80) ? std::vector<FrameBytes>() : std::vector<FrameBytes>{ModuleFrame(kAddress, {3, 0xC0 | 32, 0})};
    return Answer(request);
}

TEST_F(LinkServer, AMultiPacketWriteReachesTheModuleWholeWhileAnotherClientSends)
{
    module_->OnRequest(AnswerNameSets);
    int32_t other = aLink_CreateClient(kLoopback, port_, 0);
    ASSERT_NE(other, 0);
    std::atomic<bool> writing{true};
    std::atomic<int> echoes{0};
    std::thread chatter([&] {
        for (uint8_t round = 0; writing; round++)
            echoes += Echo(other, {0xEE, round}) == ModuleFrame(kAddress, {kEcho, 0xEE, round});
    });
    const uint8_t kFrames = 5;
    for (int write = 0; write < 3; write++) {
        for (uint8_t sequence = 0; sequence < kFrames; sequence++) {
            bool more = sequence + 1 < kFrames;
            ASSERT_TRUE(Put(clientId_, NameFrame(sequence, more, more ? 24 : 7)));
            // Time for the other client's requests to come in between.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        aPacket* reply = aLink_AwaitFirst(clientId_, IsNameReply, nullptr, 2000);
        EXPECT_NE(reply, nullptr) << "one reply, to the last frame";
        aPacket_Destroy(&reply);
    }
    writing = false;
    chatter.join();
    EXPECT_GT(echoes.load(), 0);

    std::vector<FrameBytes> requests = module_->Requests();
    int written = 0;
    for (size_t i = 0; i < requests.size(); i++) {
        if (requests[i] != NameFrame(0, true, 24))
            continue;
        written++;
        ASSERT_LE(i + kFrames, requests.size());
        for (uint8_t sequence = 1; sequence < kFrames; sequence++)
            EXPECT_EQ(requests[i + sequence], NameFrame(sequence, sequence + 1 < kFrames, sequence + 1 < kFrames ? 24 : 7))
                << "write " << written << " broken at frame " << int(sequence);
    }
    EXPECT_EQ(written, 3);
    aLink_Destroy(&other);
}

// A full continuing frame that starts no write (27 bytes) gets no reply from
// the module; the clients asking after it still get their own replies.
TEST_F(LinkServer, AByteTransferFrameThatIsNoWriteShiftsNoReplies)
{
    // The module takes its time with one echo, so that later requests wait
    // at the server behind it.
    module_->OnRequest([](const FrameBytes& request) {
        if (request.size() > 3 && request[2] == kEcho && request[3] == 0x51)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return Answer(request);
    });
    int32_t other = aLink_CreateClient(kLoopback, port_, 0);
    ASSERT_NE(other, 0);
    // A client of its own making, speaking the frames of the wire protocol.
    RawClient raw(port_);
    raw.Send(ModuleFrame(kAddress, {kEcho, 9}));
    EXPECT_EQ(raw.Receive(), ModuleFrame(kAddress, {kEcho, 9}));
    module_->ClearRequests();
    FrameBytes odd = NameFrame(0, true, 23);
    ASSERT_EQ(odd.size(), 2u + 27u);
    ASSERT_TRUE(Put(clientId_, odd));
    EXPECT_EQ(Echo(clientId_, {1}), ModuleFrame(kAddress, {kEcho, 1}));
    EXPECT_EQ(Echo(other, {2}), ModuleFrame(kAddress, {kEcho, 2}));
    EXPECT_EQ(module_->Requests().front(), odd);

    // The same frame where it cannot even go out (address 0 is no module's;
    // only a client of its own making sends it), queued with a request
    // behind a slow one.
    FrameBytes slow;
    std::thread first([&] { slow = Echo(clientId_, {0x51}); });
    module_->Requests(4);
    FrameBytes nowhere = odd;
    nowhere[0] = 0;
    raw.Send(nowhere);
    raw.Send(ModuleFrame(kAddress, {kEcho, 4}));
    EXPECT_EQ(raw.Receive(), ModuleFrame(kAddress, {kEcho, 4}));
    first.join();
    EXPECT_EQ(slow, ModuleFrame(kAddress, {kEcho, 0x51}));
    aLink_Destroy(&other);
}

// A request the module leaves unanswered costs its client the reply, and
// only that one: the next client's reply is not handed to it.
TEST_F(LinkServer, AnUnansweredRequestMisroutesNoLaterReply)
{
    module_->OnRequest([](const FrameBytes& request) {
        return request.size() > 3 && request[2] == kEcho && request[3] == 0xDD ? std::vector<FrameBytes>()
                                                                              : Answer(request);
    });
    int32_t other = aLink_CreateClient(kLoopback, port_, 0);
    ASSERT_NE(other, 0);
    EXPECT_EQ(Echo(clientId_, {0xDD}, 500), FrameBytes());
    EXPECT_EQ(Echo(other, {2}, 4000), ModuleFrame(kAddress, {kEcho, 2}));
    EXPECT_EQ(Echo(clientId_, {3}), ModuleFrame(kAddress, {kEcho, 3}));
    EXPECT_EQ(Echo(clientId_, {0xDD}, 200), FrameBytes());
    aLink_Destroy(&other);   // gone before its reply would come: nobody gets it
    EXPECT_EQ(Echo(clientId_, {4}, 4000), ModuleFrame(kAddress, {kEcho, 4}));
}

bool IsStreamPacket(const aPacket* packet, void*)
{
    return packet->length == 5 && packet->data[0] == 3 && packet->data[2] == 0x40;
}

bool IsStreamEnableReply(const aPacket* packet, void*)
{
    return packet->length > 0 && packet->data[0] == 93;
}

TEST_F(LinkServer, StreamPacketsReachOnlyTheClientsThatEnabledStreaming)
{
    module_->OnRequest([](const FrameBytes& request) {
        if (request.size() > 2 && request[2] == 93)
            return std::vector<FrameBytes>{ModuleFrame(kAddress, {93, 0x81, 0})};
        return Answer(request);
    });
    int32_t quiet = aLink_CreateClient(kLoopback, port_, 0);
    int32_t listener = aLink_CreateClient(kLoopback, port_, 0);
    ASSERT_NE(quiet, 0);
    ASSERT_NE(listener, 0);
    const FrameBytes enable = ModuleFrame(kAddress, {93, 0x81, 3, 5, 0, 0, 1});
    // The listener asks twice, and is served once.
    for (int32_t id : {clientId_, listener, listener}) {
        ASSERT_TRUE(Put(id, enable));
        aPacket* ack = aLink_AwaitFirst(id, IsStreamEnableReply, nullptr, 2000);
        EXPECT_NE(ack, nullptr);
        aPacket_Destroy(&ack);
    }
    for (uint8_t sample = 0; sample < 3; sample++)
        module_->Send(ModuleFrame(kAddress, {3, 5, 0x40, 0, sample}));
    // The batch goes out with the next heartbeat.
    module_->Send(ModuleFrame(kAddress, {0, 0}));
    for (int32_t id : {clientId_, listener}) {
        for (uint8_t sample = 0; sample < 3; sample++) {
            aPacket* packet = aLink_AwaitFirst(id, IsStreamPacket, nullptr, 2000);
            ASSERT_NE(packet, nullptr) << "client " << id << " sample " << int(sample);
            EXPECT_EQ(packet->data[4], sample);
            aPacket_Destroy(&packet);
        }
    }
    for (int32_t id : {quiet, listener})
        EXPECT_EQ(aLink_AwaitFirst(id, IsStreamPacket, nullptr, 300), nullptr) << "client " << id;
    aLink_Destroy(&quiet);
    aLink_Destroy(&listener);
}

TEST_F(LinkServer, RouteControlFromClientsNeverReachesTheModule)
{
    size_t routeFrames = module_->RouteFrames().size();
    EXPECT_GT(routeFrames, 0u) << "the server's own link turned routing on";
    int32_t other = aLink_CreateClient(kLoopback, port_, 0);
    ASSERT_NE(other, 0);
    EXPECT_TRUE(Put(clientId_, {0xAF, 1, 0}));
    EXPECT_TRUE(Put(other, {0xAF, 1, 1}));
    EXPECT_EQ(aLink_ForceRoute(clientId_, false), aErrNone);
    aLink_Destroy(&other);   // its stop turns routing off, for itself
    EXPECT_EQ(Echo(clientId_, {9}), ModuleFrame(kAddress, {kEcho, 9}));
    EXPECT_EQ(module_->RouteFrames().size(), routeFrames);
}

// A client's frame to the route-control address as the last frame of a
// multi-packet write: as force-route it never reaches the module, and as any
// other frame it gets no reply, so no other client's reply is handed to the
// client that sent it.
TEST_F(LinkServer, AWriteEndingAtTheRouteControlAddressNeitherRoutesNorShiftsReplies)
{
    int32_t other = aLink_CreateClient(kLoopback, port_, 0);
    ASSERT_NE(other, 0);
    RawClient raw(port_);
    const FrameBytes forceRoute = {0xAF, 1, 0x81};
    struct {
        const char* what;
        FrameBytes last;   // sequence 1, no more to follow
    } cases[] = {
        {"force-route", forceRoute},
        {"longer frame", {0xAF, 3, kSetName[0], kSetName[1], 0x01}},
    };
    for (const auto& c : cases) {
        raw.Send(NameFrame(0, true, 24));
        raw.Send(c.last);
        EXPECT_EQ(Echo(other, {2}), ModuleFrame(kAddress, {kEcho, 2})) << c.what;
        raw.Send(ModuleFrame(kAddress, {kEcho, 7}));
        EXPECT_EQ(raw.Receive(), ModuleFrame(kAddress, {kEcho, 7})) << c.what;
    }
    std::vector<FrameBytes> route = module_->RouteFrames();
    EXPECT_EQ(std::count(route.begin(), route.end(), forceRoute), 0);
    aLink_Destroy(&other);
}

// A module reached directly, and a server put in front of that link by hand.
TEST(LinkServerDiscovery, AServerAnswersOnlyOnceItKnowsTheModelAndEachServerHasItsOwnPort)
{
    ASSERT_TRUE(testsupport::UsbBusLoaded());
    TempDir bus;
    setenv(usbbus::kDirEnv, bus.path().c_str(), 1);
    ScriptedModule module(kAddress, {bus.path(), kSerial, kModel});
    ScriptedModule second(4, {bus.path(), 0x1234, 5});
    second.OnRequest(Answerer(4, 5));
    int32_t link = aLink_CreateUSB(kSerial);
    ASSERT_NE(link, 0);
    uint16_t port = 0;
    uint32_t interfaceAddress = 0;
    EXPECT_EQ(aLink_CreateServer(kSerial, &port, &interfaceAddress, true), 0)
        << "no server in front of a link this process uses directly";
    aServerRef server = aServer_Create(link, 0, true);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    EXPECT_TRUE(DiscoverServers().empty()) << "model still 0";
    EXPECT_EQ(aServer_SetModel(server, kModel), aErrNone);
    std::vector<linkSpec> found = DiscoverServers();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].serial_num, kSerial);

    // Another request than the magic value gets no answer.
    aMulticast* reply = aMulticast_Create(0, aMulticast_Group(), aMULTICAST_REPLY_PORT, false);
    aMulticast* request = aMulticast_Create(0, aMulticast_Group(), aMULTICAST_REQUEST_PORT, true);
    ASSERT_NE(reply, nullptr);
    ASSERT_NE(request, nullptr);
    const uint8_t other[aMULTICAST_REQUEST_SIZE] = {0xBA, 0xDC, 0xCD, 0xAC};
    EXPECT_EQ(aMulticast_Send(request, other, sizeof other), 4);
    linkSpec answer;
    EXPECT_EQ(aMulticast_Receive(reply, &answer, sizeof answer), -1);
    aMulticast_Destroy(&reply);
    aMulticast_Destroy(&request);

    // A second server on this computer takes the next port; both are found, once each.
    int32_t served = aLink_CreateServer(0x1234, &port, &interfaceAddress, true);
    ASSERT_NE(served, 0);
    found = DiscoverServers();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].serial_num, kSerial) << "offset 0";
    EXPECT_EQ(found[1].serial_num, 0x1234u) << "offset 1";
    EXPECT_EQ(found[1].model, 5u);
    EXPECT_EQ(found[1].port, port);

    aLink_Destroy(&served);
    EXPECT_EQ(aServer_Destroy(&server), aErrNone);
    EXPECT_EQ(server, nullptr);
    aLink_Destroy(&link);
    unsetenv(usbbus::kDirEnv);
}

// A router served with the default settings: a module behind it is reached
// through the router's server, sharing the router's client link.
TEST(LinkServerRouter, AModuleBehindAServedRouterSharesTheRoutersClientLink)
{
    ASSERT_TRUE(testsupport::UsbBusLoaded());
    TempDir bus;
    setenv(usbbus::kDirEnv, bus.path().c_str(), 1);
    testsupport::VModuleProcess program({"--usb-bus", bus.path(), "--serial", "100", "--address", "2", "--heartbeat",
                                         "0", "--tcp", "off", "--usb", "on", "--module", "--serial", "200", "--parent",
                                         "100", "--address", "4", "--heartbeat", "0"});
    Module router(0, 0);
    ASSERT_EQ(router.connect(USB, 0x100), aErrNone);
    aWeaveConfig config;
    ASSERT_EQ(router.getConfig(&config), aErrNone);
    ASSERT_NE(config.serverPort, 0);

    Module child(4, 0);
    ASSERT_EQ(child.connectThroughLinkModule(&router), aErrNone);
    EXPECT_EQ(child.getLink()->getLinkId(), router.getLink()->getLinkId());
    EXPECT_EQ(aLinkManager_GetUseCount(router.getLink()->getLinkId()), 2);
    linkSpec spec;
    ASSERT_EQ(child.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, AWEAVE);
    EXPECT_EQ(spec.ip_address, config.interfaceAddress);
    EXPECT_EQ(spec.port, config.serverPort);
    EXPECT_EQ(child.getModuleAddress(), 4);

    SystemClass routerSystem, childSystem;
    routerSystem.init(&router, 0);
    childSystem.init(&child, 0);
    ASSERT_EQ(routerSystem.routeToMe(1), aErrNone);
    uint32_t serial = 0;
    EXPECT_EQ(childSystem.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x200u);
    EXPECT_EQ(child.disconnect(), aErrNone);
    EXPECT_TRUE(router.isConnected());
    unsetenv(usbbus::kDirEnv);
}

// A server slow to answer holds a discovery on its reply port; another
// discovery at the same moment waits for the port instead of missing it.
TEST(LinkServerDiscovery, TwoDiscoveriesAtOnceBothFindASlowServer)
{
    aMulticast* requests = aMulticast_Create(0, aMulticast_Group(), aMULTICAST_REQUEST_PORT, false);
    aMulticast* replies = aMulticast_Create(0, aMulticast_Group(), aMULTICAST_REPLY_PORT, true);
    ASSERT_NE(requests, nullptr);
    ASSERT_NE(replies, nullptr);
    std::atomic<bool> done{false};
    std::thread slowServer([&] {
        linkSpec spec = {};
        spec.type = AWEAVE;
        spec.serial_num = kSerial;
        spec.ip_address = kLoopback;
        spec.port = 4000;
        uint8_t request[aMULTICAST_REQUEST_SIZE];
        while (!done) {
            // Each receive waits at most a second, then looks at done.
            if (aMulticast_Receive(requests, request, sizeof request) != aMULTICAST_REQUEST_SIZE)
                continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            aMulticast_Send(replies, &spec, sizeof spec);
        }
    });
    std::vector<linkSpec> mine, theirs;
    std::thread other([&theirs] { theirs = DiscoverServers(); });
    mine = DiscoverServers();
    other.join();
    done = true;
    slowServer.join();
    EXPECT_EQ(mine.size(), 1u);
    EXPECT_EQ(theirs.size(), 1u);
    aMulticast_Destroy(&requests);
    aMulticast_Destroy(&replies);
}

const char kServeMode[] = "--serve-module";

// Another process serving the scripted module: prints its port, then waits
// to be killed.
int ServeModule(const char* serialText)
{
    uint16_t port = 0;
    uint32_t interfaceAddress = 0;
    int32_t id = aLink_CreateServer(static_cast<uint32_t>(strtoul(serialText, nullptr, 16)), &port, &interfaceAddress,
                                    true);
    if (!id)
        return 1;
    printf("serving %u\n", port);
    fflush(stdout);
    char line[16];
    while (fgets(line, sizeof line, stdin)) {
    }
    aLink_Destroy(&id);
    return 0;
}

TEST(LinkServerLoss, AClientOfAKilledServerFailsAtOnceAndNothingHangs)
{
    ASSERT_TRUE(testsupport::UsbBusLoaded());
    TempDir bus;
    setenv(usbbus::kDirEnv, bus.path().c_str(), 1);
    ScriptedModule module(kAddress, {bus.path(), kSerial, kModel});
    module.OnRequest(Answer);
    TempDir logs;
    auto server = std::make_unique<testsupport::BackgroundProcess>(
        std::vector<std::string>{testsupport::SelfPath(), kServeMode, "40F5849A"}, logs.path() + "/server.err");
    std::string line = server->ReadLine();
    ASSERT_EQ(line.rfind("serving ", 0), 0u) << line;
    uint16_t port = static_cast<uint16_t>(atoi(line.c_str() + 8));
    int32_t client = aLink_CreateClient(kLoopback, port, 0);
    ASSERT_NE(client, 0);
    EXPECT_EQ(Echo(client, {1}), ModuleFrame(kAddress, {kEcho, 1}));

    server->Kill();
    // The lost connection takes the link out of kLinkRunning: the next
    // request fails at once instead of waiting for a reply.
    auto killed = Clock::now();
    while (aLink_GetStatus(client) == kLinkRunning && Clock::now() - killed < std::chrono::seconds(5))
        aLink_AwaitConnectionLoss(client, 0, 100);
    EXPECT_NE(aLink_GetStatus(client), kLinkRunning);
    auto before = Clock::now();
    EXPECT_EQ(Echo(client, {2}), FrameBytes());
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500));
    before = Clock::now();
    EXPECT_EQ(aLink_Destroy(&client), aErrNone);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(3));
    unsetenv(usbbus::kDirEnv);
}

const char kBeaconMode[] = "--beacon-server";

double ProcessCpuSeconds()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Inside run-in-netns (this side 10.77.0.1 on a veth pair): a server for a
// network finds its interface, answers beacon discovery only once it knows
// the model, and a client reaches the module through the address it found.
int BeaconServer(const char* busDir)
{
    setenv(usbbus::kDirEnv, busDir, 1);
    ScriptedModule module(kAddress, {busDir, kSerial, kModel});
    module.OnRequest(Answer);
    int32_t link = aLink_CreateUSB(kSerial);
    aServerRef server = link ? aServer_Create(link, 0, false) : nullptr;
    if (!server || aServer_Start(server) != aErrNone)
        return 1;
    uint32_t interfaceAddress = 0;
    aServer_GetInterface(server, &interfaceAddress);
    char text[aDISCOVERY_IPV4_TEXT_SIZE];
    aDiscovery_ConvertIPv4Interface(interfaceAddress, text, sizeof text);
    printf("interface %s\n", text);
    Found before;
    double cpu = ProcessCpuSeconds();
    aDiscovery_EnumerateModules(AWEAVE, Collect, &before, interfaceAddress);
    // The unanswered beacons are taken all the same: the broker sleeps.
    printf("found %zu without a model, %s\n", before.specs.size(),
           ProcessCpuSeconds() - cpu < 1.0 ? "the server idle" : "the server busy");
    aServer_SetModel(server, kModel);
    Found after;
    aDiscovery_EnumerateModules(AWEAVE, Collect, &after, interfaceAddress);
    uint16_t port = 0;
    aServer_GetPort(server, &port);
    for (const linkSpec& spec : after.specs) {
        aDiscovery_ConvertIPv4Interface(spec.ip_address, text, sizeof text);
        printf("found %08X model %u at %s, %s port\n", spec.serial_num, spec.model, text,
               spec.port == port ? "its" : "another");
    }
    if (!after.specs.empty()) {
        int32_t client = aLink_CreateClient(after.specs[0].ip_address, static_cast<uint16_t>(after.specs[0].port), 0);
        printf("echo %s\n", Echo(client, {7}) == ModuleFrame(kAddress, {kEcho, 7}) ? "answered" : "lost");
        aLink_Destroy(&client);
    }
    aServer_Destroy(&server);
    aLink_Destroy(&link);
    return 0;
}

TEST(LinkServerBeacons, AServerForANetworkIsFoundByBeaconsOnceItKnowsTheModel)
{
    TempDir bus;
    testsupport::ProcResult r = testsupport::RunInNamespace(
        "echo ready; exec sleep 600", {testsupport::SelfPath(), kBeaconMode, bus.path()});
    if (r.status == testsupport::kNamespacesUnavailable)
        GTEST_SKIP() << testsupport::SplitLines(r.err).front();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::SplitLines(r.out), (std::vector<std::string>{
                                                  "interface 10.77.0.1",
                                                  "found 0 without a model, the server idle",
                                                  "found 40F5849A model 13 at 10.77.0.1, its port",
                                                  "echo answered",
                                              }));
}

}  // namespace

int main(int argc, char** argv)
{
    testsupport::ReexecWithUsbBus(argv);
    if (argc > 2 && strcmp(argv[1], kServeMode) == 0)
        return ServeModule(argv[2]);
    if (argc > 2 && strcmp(argv[1], kBeaconMode) == 0)
        return BeaconServer(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
