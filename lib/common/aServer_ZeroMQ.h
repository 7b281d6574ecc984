#ifndef _aServer_ZeroMQ_H_
#define _aServer_ZeroMQ_H_

// The link server: lets several clients (other processes, or other links of
// this one) share one running link to a USB module.
//
// Clients connect a DEALER to the server's frontend ROUTER (TCP) and send
// packet frames, each one ZeroMQ frame: address, length, data (2 to 30
// bytes), as on the module's byte stream. The server feeds them to the
// shared link one request at a time and routes each reply back to the client
// that asked, by order: replies are matched to requests only by the order in
// which they arrived. A multi-packet UEI write (frames of 28 bytes, sequence
// 0, 1, ... in their last byte, bit 7 while more follow) is collected first
// and reaches the module whole, without other clients' frames in between;
// its sender gets one reply, to its last frame. The module's stream packets
// are batched (packet frames back to back, at most 4095 bytes, sent at the
// next heartbeat or when the batch is full) and sent to every client that
// enabled streaming (a frame of length 7, command 93, option 0x81).
// Route-control frames (address 0xAF, length 1) from clients never reach the
// module. A client whose socket has gone is forgotten: replies still owed
// to it are discarded, and it no longer receives stream batches.
//
// The server answers discovery (aDiscovery_Enumerate_aWeaveModules) with an
// AWEAVE linkSpec naming its address and port once it knows the module's
// model (aServer_SetModel): by UDP multicast on 127.0.0.1 when it serves
// this computer only, by CZMQ beacons on port 8585 when it serves a network
// interface.
//
// Threads: a broker (the frontend and all routing), a sync worker (one
// request at a time on the shared link) and a discovery actor, plus the
// shared link's own pipes; the stream packet filter runs on the link's
// in-pipe. Every ZeroMQ socket belongs to one thread, and the broker alone
// keeps the response queue, the streaming subscribers and the packet pools.
// The calls below are made by the thread that owns the server.

#include <stdint.h>

#include "aError.h"
#include "aLinkSharing.h"

// The frontend of a server for this computer only.
#define aSERVER_LOCAL_ENDPOINT "tcp://127.0.0.1:*"
// The sync worker awaits each reply from the module this long.
#define aSERVER_REPLY_WAIT_MS 2000
// The stream batch: its buffer, and the fill that sends it before the next heartbeat.
#define aSERVER_STREAM_BATCH_SIZE 4096
#define aSERVER_STREAM_BATCH_FLUSH 4065
// A pending multi-packet write is dropped after this many UEI packets of any client.
#define aSERVER_POOL_TTL 2000
// Server-to-broker commands between the sync worker and the broker: exactly 3 bytes.
#define SERVER_CMD_SIZE 3
#define SERVER_CMD_DROPPED_PACKET 0
#define SERVER_CMD_INCOMING_PACKETS 1
// The broker's flush signal on its pipe: 8 bytes, the first one this.
#define aSERVER_FLUSH_SIGNAL 5
#define aSERVER_FLUSH_SIGNAL_SIZE 8
// Stream enable request: command, and the option that enables.
#define aSERVER_STREAM_COMMAND 93
#define aSERVER_STREAM_ENABLE 0x81
#define aSERVER_STREAM_ENABLE_LENGTH 7

// A server for the link id (which must be in the link table), serving the
// interface (IPv4, network byte order; 0 means 127.0.0.1), on loopback only
// when localOnly. Null when the link is unknown or memory runs out.
aServerRef aServer_Create(int32_t linkId, uint32_t interfaceAddress, bool localOnly);
// Chooses the discovery mode, binds the frontend, starts the threads and
// installs the stream packet filter on the link. aErrParam for null,
// aErrResource when any of it fails (then nothing of it is left running).
aErr aServer_Start(aServerRef server);
// Stops the threads, removes the filter, releases everything, nulls *server.
aErr aServer_Destroy(aServerRef* server);
// The frontend's TCP port; aErrParam for a null argument.
aErr aServer_GetPort(aServerRef server, uint16_t* port);
// The interface served (replaced by the first network interface in beacon
// mode when it was 0 or 127.0.0.1).
aErr aServer_GetInterface(aServerRef server, uint32_t* address);
aErr aServer_SetModuleAddress(aServerRef server, uint8_t address);
// A model other than 0 lets the server answer discovery.
aErr aServer_SetModel(aServerRef server, uint8_t model);
// Tells the broker to forget every client awaiting a reply: replies for
// requests made before are delivered to nobody.
aErr aServer_FlushFIFO(aServerRef server);

#endif
