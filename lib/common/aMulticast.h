#ifndef _aMulticast_H_
#define _aMulticast_H_

// UDP multicast sockets for finding link servers on this computer: a client
// sends a 4-byte request to the group on a server's request port and hears
// the server's linkSpec on the matching reply port. Each server on the
// computer holds one request port; since receivers bind without address
// reuse, a port that cannot be bound is one a server holds.

#include <netdb.h>
#include <stddef.h>
#include <stdint.h>

#define aMULTICAST_GROUP "224.0.0.7"
#define aMULTICAST_REQUEST_PORT 9850
#define aMULTICAST_REPLY_PORT 9950
#define aMULTICAST_OFFSETS 50          // request and reply ports base + 0 .. base + 49
#define aMULTICAST_MAGIC 0xABCDDCBAu   // the request, little-endian on the wire
#define aMULTICAST_REQUEST_SIZE 4
#define aMULTICAST_RECEIVE_TIMEOUT_MS 1000
#define aMULTICAST_TTL 1

typedef struct aMulticast {
    struct addrinfo* groupAddress;       // group and port: where sends go
    struct addrinfo* bindAddress;        // receivers: any address and the port; senders: the interface, port 0
    struct addrinfo* interfaceAddress;   // membership and sending
    int32_t socket;
    bool sender;
} aMulticast;

// A socket on the interface (IPv4, network byte order; 0 means 127.0.0.1)
// for the group (network byte order) and port: a receiver bound to the port
// without address reuse, or a sender. Joined to the group, sending on the
// interface with TTL 1 and loopback on; receives wait at most
// aMULTICAST_RECEIVE_TIMEOUT_MS. Null on any failure.
aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, bool sender);
// sendto() towards the group: bytes sent, -1 on failure, -2 for a null
// socket, -3 for a receiving socket.
int aMulticast_Send(aMulticast* socket, const void* data, size_t length);
// One recvfrom(): bytes received, -1 on failure or time-out, -2 for a null
// socket, -3 for a sending socket.
int aMulticast_Receive(aMulticast* socket, void* buffer, size_t size);
// Closes and frees the socket and nulls the holder: 0, or -2 for null.
int aMulticast_Destroy(aMulticast** socket);

// The group address in network byte order.
uint32_t aMulticast_Group(void);
// The request's bytes: the magic value, little-endian.
inline void aMulticast_Request(uint8_t bytes[aMULTICAST_REQUEST_SIZE])
{
    for (int i = 0; i < aMULTICAST_REQUEST_SIZE; i++)
        bytes[i] = static_cast<uint8_t>(aMULTICAST_MAGIC >> (8 * i));
}

#endif
