#ifndef _aServerInternal_H_
#define _aServerInternal_H_

// The link server's record and the functions its files share
// (aServer_ZeroMQ.cpp: lifecycle; aServerBroker.cpp: the broker;
// aServerSyncWorker.cpp: the sync worker; aServerPacketPool.cpp: multi-packet
// writes; aServerStreamFilter.cpp: stream batches; aServerDiscovery.cpp:
// discovery answers). Not for users of the library.

#include <stdint.h>

#include <atomic>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "aDefs.h"
#include "aPacket.h"
#include "aServer_ZeroMQ.h"
#include "aZeroMQ.h"

// A client as the frontend ROUTER names it.
typedef std::string aServerIdentity;

// One client's multi-packet UEI write being collected.
typedef struct aServerPacketPool {
    aServerIdentity identity;
    std::vector<aPacket> packets;   // the write so far, in order
    uint8_t lastSequence = 0;
    int32_t timeToLive = aSERVER_POOL_TTL;
} aServerPacketPool;

struct aServer {
    int32_t linkId = 0;                 // the shared link
    uint32_t serial = 0;                // its serial number, published
    std::atomic<uint8_t> model{0};      // 0: discovery answers nothing
    std::atomic<uint8_t> moduleAddress{0};
    bool localOnly = true;
    uint32_t interfaceAddress = 0;      // network order
    uint32_t ownAddress = 0;            // published address, network order
    uint16_t frontendPort = 0;

    // Discovery: a CZMQ beacon actor (beacon mode, talked to by the broker
    // once started) or the multicast responder.
    bool beaconMode = false;
    zactor_t* beacon = NULL;
    aZeroMQActor* multicast = NULL;
    bool beaconPublishing = false;      // broker only
    uint64_t lastPublication = 0;       // broker only, aTime_GetMSTicks

    zsock_t* frontend = NULL;           // ROUTER; broker only
    aZeroMQPair sync = {};              // bound: broker; connected: sync worker
    aZeroMQPair streaming = {};         // bound: broker; connected: stream filter
    aZeroMQActor* broker = NULL;
    aZeroMQActor* syncWorker = NULL;

    // Stream batch; the stream filter (the link's in-pipe) only.
    uint8_t batch[aSERVER_STREAM_BATCH_SIZE];
    uint16_t batchLength = 0;

    // The broker's own.
    std::deque<aServerIdentity> responseQueue;   // clients awaiting replies, oldest first
    std::vector<aServerIdentity> subscribers;    // clients that enabled streaming
    std::list<aServerPacketPool>* pools = NULL;  // pending multi-packet writes
    int32_t pendingResponses = 0;
};

// Packet frames: address, length, data; 2 to aPACKET_MAX_FRAME bytes.
// False (with the debug line) for bytes that are no packet frame.
bool _zFrame_To_aPacket(const uint8_t* bytes, size_t size, aPacket* packet);
// The packet's frame bytes; returns their count.
size_t aServer_PacketFrame(const aPacket* packet, uint8_t* frame);

// A reply is expected for every packet but route control (address 0xAF);
// with byteTransfers, also not for a full continuing part of a multi-packet
// byte transfer.
bool _isResponseRequired(const aPacket* packet, bool byteTransfers);
// A UEI packet that is full and says more follow.
bool _doesPacketContinue(const aPacket* packet);

// The broker and the sync worker (actor procedures; the argument is the server).
void _serverWorker_broker(zsock_t* pipe, void* server);
void _serverWorker_syncCommands(zsock_t* pipe, void* server);
// What they do with one frame once it has been received, each on its own
// thread: the broker with a frame a client sent and with a frame from the
// sync worker; the sync worker with a request from the broker, which goes to
// the shared link, and its reply (or the news that none came) back.
void aServer_TakeClientFrame(aServer* server, const aServerIdentity& identity, const uint8_t* frame, size_t size);
void aServer_TakeSyncFrame(aServer* server, const uint8_t* frame, size_t size);
void aServer_TakeRequest(aServer* server, const uint8_t* frame, size_t size);
// The broker's frame to the sync worker; false when it could not go.
bool aServer_SendToSync(aServer* server, const aPacket* packet);

// Multi-packet UEI writes: true when the packet was taken (broker).
bool _handleSetUEIBytes(aServer* server, const aServerIdentity& identity, const aPacket* packet);

// The stream packet filter, installed on the shared link.
bool _streamingPacketFilter(const aPacket* packet, void* server);

// Discovery answers (aServerDiscovery.cpp).
void _createNetworkSpec(const aServer* server, linkSpec* spec);
bool _isDiscoveryConfigured(const aServer* server);
// Chooses the mode: beacons when the server serves a network and this
// computer has one (replacing a loopback interface by the first listed),
// else multicast on loopback.
bool _chooseDiscoveryMode(aServer* server);
// Starts the discovery actor of the mode (the frontend bound already);
// false on failure.
bool _configureInterface(aServer* server);
void aServer_StopDiscovery(aServer* server);
// The broker's part in beacon mode: a beacon heard, and the silencing check
// after every wake-up. aServer_BeaconWaitMs is how long the broker may sleep
// before that check is due (-1: no end).
void _serverWorker_broker_beacon(aServer* server);
void aServer_CheckBeaconSilence(aServer* server);
long aServer_BeaconWaitMs(const aServer* server);

#endif
