/*
 * Wraps one IPv4 UDP socket that is either a group receiver or a group sender. aMulticast_Create
 * turns the numeric addresses and port into text. sOpen then resolves three addrinfo records
 * (group, bind, interface) into the record, makes the socket and binds it for receivers.
 * sConfigure applies the option table in order. Send and Receive refuse a socket of the other
 * kind. aMulticast_Destroy frees whatever sOpen managed to fill, so a partly opened record is
 * released the same way as a whole one.
 */
#include "aMulticast.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "aDebug.h"
#include "discover.h"

namespace {

// Resolves host (null: any address) and port for a UDP datagram socket.
struct addrinfo* sResolve(const char* host, const char* port)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // With no host, AI_PASSIVE makes getaddrinfo return the wildcard address, which is what a
    // receiver binds to.
    hints.ai_flags = host ? 0 : AI_PASSIVE;
    struct addrinfo* result = NULL;
    int rc = getaddrinfo(host, port, &hints, &result);
    if (rc != 0) {
        aDebug_Trace(aDEBUG_MULTICAST, "Invalid address %s, getaddrinfo failed: %d\n", host ? host : "(any)", rc);
        return NULL;
    }
    return result;
}

// The cast holds only for an AF_INET result; sResolve asks for AF_INET, so its records qualify.
struct in_addr sIPv4(const struct addrinfo* address)
{
    return reinterpret_cast<const struct sockaddr_in*>(address->ai_addr)->sin_addr;
}

// The options every multicast socket gets, in order, with what a failure says.
struct Option {
    int level;
    int name;
    const char* failure;       // with the error code
    // Traced without an error code when the interface address is not IPv4.
    const char* wrongFamily;
};

// The values array in sConfigure must follow this order entry for entry; its static_assert checks
// only that the counts match.
const Option kOptions[] = {
    {IPPROTO_IP, IP_ADD_MEMBERSHIP, "JoinMulticastGroup: setsockopt failed with error code %d\n",
     "Attempting to join multicast group for invalid address family!"},
    {IPPROTO_IP, IP_MULTICAST_IF, "Failed to set send interface. error code %d\n",
     "Attempting to set sent interface for invalid address family!"},
    {IPPROTO_IP, IP_MULTICAST_TTL, "SetMulticastTtl: setsockopt() failed with error code %d\n",
     "Attempting to set TTL for invalid address family!"},
    {SOL_SOCKET, SO_RCVTIMEO, "SetReceivTimeout: setsockopt() failed with error code %d\n",
     "Attempting to set Timeout for invalid address family!"},
    {IPPROTO_IP, IP_MULTICAST_LOOP, "SetMulticastLoopBack: setsockopt() failed with error code %d\n",
     "Attempting to set multicast loopback for invalid address family!"},
};

// Builds each option's value, then sets the options in kOptions order and stops at the first
// failure, leaving the later ones unset; the caller then destroys the record.
bool sConfigure(aMulticast* m)
{
    struct ip_mreq membership = {};
    membership.imr_multiaddr = sIPv4(m->groupAddress);
    membership.imr_interface = sIPv4(m->interfaceAddress);
    struct in_addr sendingInterface = sIPv4(m->interfaceAddress);
    int ttl = aMULTICAST_TTL;
    // Splits the milliseconds into seconds and microseconds: 1000 ms gives {1, 0}, and 1500 ms
    // would give {1, 500000}.
    struct timeval timeout = {aMULTICAST_RECEIVE_TIMEOUT_MS / 1000, (aMULTICAST_RECEIVE_TIMEOUT_MS % 1000) * 1000};
    int loop = 1;
    const struct {
        const void* value;
        socklen_t size;
    } values[] = {{&membership, sizeof membership}, {&sendingInterface, sizeof sendingInterface},
                  {&ttl, sizeof ttl}, {&timeout, sizeof timeout}, {&loop, sizeof loop}};
    static_assert(sizeof values / sizeof values[0] == sizeof kOptions / sizeof kOptions[0], "a value per option");
    for (size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; i++) {
        // The check depends only on the interface address, so a non-IPv4 interface fails at the
        // first option and reports the join message.
        if (m->interfaceAddress->ai_family != AF_INET) {
            aDebug_Trace(aDEBUG_MULTICAST, "%s", kOptions[i].wrongFamily);
            return false;
        }
        if (setsockopt(m->socket, kOptions[i].level, kOptions[i].name, values[i].value, values[i].size) != 0) {
            // The table's message serves as the format string, so errno fills its %d.
            aDebug_Trace(aDEBUG_MULTICAST, kOptions[i].failure, errno);
            return false;
        }
    }
    return true;
}

// Every failure returns false and leaves what was already resolved in the record, for
// aMulticast_Destroy to free.
bool sOpen(aMulticast* m, const char* groupText, const char* interfaceText, const char* portText)
{
    m->groupAddress = sResolve(groupText, portText);
    if (!m->groupAddress) {
        aDebug_Trace(aDEBUG_MULTICAST, "Unable to convert multicast address '%s - port: %s': Error %d\n", groupText,
                     portText, errno);
        return false;
    }
    // A sender resolves its interface with port 0 and never binds. A receiver resolves the
    // wildcard address with the given port, so it hears the group's datagrams on that port from
    // any interface.
    m->bindAddress = m->sender ? sResolve(interfaceText, "0") : sResolve(NULL, portText);
    if (!m->bindAddress) {
        aDebug_Trace(aDEBUG_MULTICAST, "Unable to convert bind address '%s': Error %d\n",
                     m->sender ? interfaceText : "(any)", errno);
        return false;
    }
    m->interfaceAddress = sResolve(interfaceText, "0");
    if (!m->interfaceAddress) {
        aDebug_Trace(aDEBUG_MULTICAST, "Unable to convert interface address '%s': Error %d\n", interfaceText, errno);
        return false;
    }
    // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
    m->socket = socket(m->bindAddress->ai_family, m->bindAddress->ai_socktype | SOCK_CLOEXEC,
                       m->bindAddress->ai_protocol);
    if (m->socket < 0) {
        aDebug_Trace(aDEBUG_MULTICAST, "socket() failed with with error code %d\n", errno);
        return false;
    }
    // No address reuse: a second receiver on the port fails to bind, which
    // is how a port held by a server is recognised.
    int reuse = 0;
    if (setsockopt(m->socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        aDebug_Trace(aDEBUG_MULTICAST, "Failed to set reuse %d\n", errno);
        return false;
    }
    // Only receivers bind; a sender's socket gets an ephemeral port on its first sendto.
    if (!m->sender && bind(m->socket, m->bindAddress->ai_addr, m->bindAddress->ai_addrlen) != 0) {
        aDebug_Trace(aDEBUG_MULTICAST, "bind() failed with error code %d\n", errno);
        return false;
    }
    return sConfigure(m);
}

}  // namespace

// inet_pton's result goes unchecked; the text is the fixed group constant from the header.
uint32_t aMulticast_Group(void)
{
    struct in_addr group;
    inet_pton(AF_INET, aMULTICAST_GROUP, &group);
    return group.s_addr;
}

aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, bool sender)
{
    if (interfaceAddress == 0)
        interfaceAddress = htonl(INADDR_LOOPBACK);
    char groupText[aDISCOVERY_IPV4_TEXT_SIZE];
    char interfaceText[aDISCOVERY_IPV4_TEXT_SIZE];
    char portText[8];
    // A zero return from either conversion counts as failure, and it comes before any memory is
    // taken.
    if (aDiscovery_ConvertIPv4Interface(groupAddress, groupText, sizeof groupText) == 0
        || aDiscovery_ConvertIPv4Interface(interfaceAddress, interfaceText, sizeof interfaceText) == 0)
        return NULL;
    // A uint16_t port has at most five digits, so eight bytes hold it with its terminator.
    snprintf(portText, sizeof portText, "%u", port);
    aMulticast* m = static_cast<aMulticast*>(calloc(1, sizeof(aMulticast)));
    if (!m)
        return NULL;
    // calloc left the socket at 0, a valid descriptor. -1 stops Destroy from closing descriptor 0
    // when sOpen fails before socket().
    m->socket = -1;
    m->sender = sender;
    if (!sOpen(m, groupText, interfaceText, portText))
        aMulticast_Destroy(&m);
    return m;
}

int aMulticast_Send(aMulticast* m, const void* data, size_t length)
{
    if (!m)
        return -2;
    if (!m->sender)
        return -3;
    ssize_t sent = sendto(m->socket, data, length, 0, m->groupAddress->ai_addr, m->groupAddress->ai_addrlen);
    if (sent < 0)
        aDebug_Trace(aDEBUG_MULTICAST, "sendto() failed with error code %d\n", errno);
    return static_cast<int>(sent);
}

int aMulticast_Receive(aMulticast* m, void* buffer, size_t size)
{
    if (!m)
        return -2;
    if (m->sender)
        return -3;
    ssize_t received;
    // Retries when a signal interrupts the wait. A time-out (EAGAIN or EWOULDBLOCK after
    // SO_RCVTIMEO expires) returns -1 without a trace.
    do {
        received = recvfrom(m->socket, buffer, size, 0, NULL, NULL);
    } while (received < 0 && errno == EINTR);
    if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        aDebug_Trace(aDEBUG_MULTICAST, "recvfrom() failed with error code %d\n", errno);
    return received < 0 ? -1 : static_cast<int>(received);
}

int aMulticast_Destroy(aMulticast** holder)
{
    if (!holder || !*holder)
        return -2;
    aMulticast* m = *holder;
    // Each record is checked on its own, because sOpen may stop after any of the three.
    if (m->groupAddress)
        freeaddrinfo(m->groupAddress);
    if (m->bindAddress)
        freeaddrinfo(m->bindAddress);
    if (m->interfaceAddress)
        freeaddrinfo(m->interfaceAddress);
    if (m->socket >= 0)
        close(m->socket);
    free(m);
    *holder = NULL;
    return 0;
}
