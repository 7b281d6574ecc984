// Links through a link server: a client link to a server that some process
// runs, and a USB link with a server in front of it, reached through a
// client link of its own. The server and the client stream are reached
// through the link-sharing seam (aLinkSharing.h).

#include <atomic>

#include "aDebug.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aLinkSharing.h"
#include "aTime.h"
#include "aUEIEncoding.h"

namespace {

// The system entity's command and its model option, asked of the module
// through the new server so that discovery answers can name the model.
const uint8_t kSystemCommand = 3;
const uint8_t kModelOption = 8;
const uint8_t kModelReplyLength = 4;

// Each client link gets its own (identifier, port, client index) triple.
std::atomic<int32_t> gClientCounter{0};

void sReleaseServer(void** server)
{
    aServerRef held = static_cast<aServerRef>(*server);
    aLinkSharing_Get()->destroyServer(&held);
    *server = NULL;
}

// The next inbound packet of the link, or an error for none.
aErr sExchange(int32_t id, uint8_t address, uint8_t length, const uint8_t* data, aPacket** reply)
{
    aPacket* request = aPacket_CreateWithData(address, length, data);
    if (!request)
        return aErrMemory;
    aErr err = aLink_PutPacket(id, request);
    aPacket_Destroy(&request);
    if (err != aErrNone)
        return err;
    *reply = aLink_AwaitPacket(id, aLINK_SERVER_QUERY_WAIT_MS);
    return *reply ? aErrNone : aErrTimeout;
}

// Asks the module for its address and model through the client link and
// hands both to the server.
aErr _getDeviceInfo(int32_t clientId, aServerRef server)
{
    const aLinkSharing* sharing = aLinkSharing_Get();
    static const uint8_t none[1] = {0};
    aPacket* reply = NULL;
    aErr err = sExchange(clientId, aPACKET_ADDR_SYNC, 0, none, &reply);
    if (err != aErrNone)
        return err;
    uint8_t module = reply->address;
    bool addressReply = reply->length == 0 && module != 0;
    aPacket_Destroy(&reply);
    if (!addressReply)
        return aErrIO;
    aDebug_Trace(aDEBUG_LINK, "_getDeviceInfo: moduleAddress:%d\n", module);
    sharing->setModuleAddress(server, module);

    const uint8_t getModel[aUEI_HEADER] = {kSystemCommand, kModelOption | aUEI_GET, aUEI_INDEX_REQUEST};
    err = sExchange(clientId, module, sizeof getModel, getModel, &reply);
    if (err != aErrNone)
        return err;
    bool modelReply = reply->length == kModelReplyLength && reply->address == module && reply->data[0] == kSystemCommand;
    uint8_t model = reply->data[3];
    aPacket_Destroy(&reply);
    if (!modelReply)
        return aErrIO;
    aDebug_Trace(aDEBUG_LINK, "_getDeviceInfo: model:%d\n", model);
    sharing->setModel(server, model);
    return aErrNone;
}

// Ends a failed aLink_CreateServer: what was made goes again. Destroying the
// client link releases the USB link under it, whose destruction destroys the
// server.
int32_t sServerFailed(const char* failure, int32_t usbId, int32_t clientId)
{
    aDebug_Trace(aDEBUG_LINK, "%s\n", failure);
    if (clientId)
        aLink_Destroy(&clientId);
    else if (usbId)
        aLink_Destroy(&usbId);
    aDebug_Trace(aDEBUG_SERVER, "Failed to create server");
    return 0;
}

}  // namespace

int32_t aLink_CreateClient(uint32_t address, uint16_t port, int32_t existingId)
{
    aDebug_Trace(aDEBUG_LINK, "aLink_CreateClient(%08X, %08X, %d)\n", address, port, existingId);
    if (existingId) {
        if (aLinkManager_ShareByID(existingId)) {
            aDebug_Trace(aDEBUG_LINK, "Using existing link - ConnectThroughLinkModule");
            return existingId;
        }
        aDebug_Trace(aDEBUG_LINK, "The provided ref is invalid.");
        return 0;
    }
    int32_t id = aLinkManager_Create(address, port, static_cast<uint32_t>(gClientCounter.fetch_add(1)), AWEAVE);
    if (!id)
        return 0;
    aDebug_Trace(aDEBUG_LINK, "Client sCreate2(%08X)==>%d\n", address, id);
    aStreamRef stream = NULL;
    if (aLinkSharing_Get()->createClientStream(address, port, &stream) != aErrNone
        || aLink_Init(id, stream) != id || aLink_Start(id) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

int32_t aLink_CreateServer(uint32_t serial, uint16_t* port, uint32_t* interfaceAddress, bool loopbackOnly)
{
    if (!port || !interfaceAddress)
        return sServerFailed("FAIL: aLink_CreateServer: no place for the port or the interface", 0, 0);
    const aLinkSharing* sharing = aLinkSharing_Get();
    int32_t usbId = aLink_CreateUSBLink(serial, true);
    if (!usbId)
        return sServerFailed("FAIL: aLink_CreateUSB:", 0, 0);
    aDebug_Trace(aDEBUG_LINK, "sLookupEntryByID:\n");
    aLinkEntryRef usbEntry = aLinkManager_LookupByID(usbId);
    if (!usbEntry)
        return sServerFailed("FAIL: sLookupEntryByID:", usbId, 0);
    aDebug_Trace(aDEBUG_LINK, "aServer_Create:\n");
    aServerRef server = sharing->createServer(usbId, *interfaceAddress, loopbackOnly);
    if (!server)
        return sServerFailed("FAIL: aServer_Create:", usbId, 0);
    aLinkManager_AttachServer(usbEntry, server, sReleaseServer);
    aDebug_Trace(aDEBUG_LINK, "aServer_Start:\n");
    if (sharing->startServer(server) != aErrNone)
        return sServerFailed("FAIL: aServer_Start:", usbId, 0);
    uint16_t serverPort = 0;
    uint32_t serverInterface = 0;
    aDebug_Trace(aDEBUG_LINK, "aServer_GetPort:\n");
    if (sharing->getPort(server, &serverPort) != aErrNone)
        return sServerFailed("FAIL: aServer_GetPort:", usbId, 0);
    aDebug_Trace(aDEBUG_LINK, "aServer_GetInterface:\n");
    if (sharing->getInterface(server, &serverInterface) != aErrNone)
        return sServerFailed("FAIL: aServer_GetInterface:", usbId, 0);
    aDebug_Trace(aDEBUG_LINK, "aLink_CreateClient:\n");
    int32_t clientId = aLink_CreateClient(serverInterface, serverPort, 0);
    if (!clientId)
        return sServerFailed("FAIL: aLink_CreateClient:", usbId, 0);
    aLinkEntryRef clientEntry = aLinkManager_LookupByID(clientId);
    if (!clientEntry) {
        aLink_Destroy(&usbId);
        return sServerFailed("FAIL: NULL != clientItem:", 0, clientId);
    }
    // From here on the client link holds the USB link.
    clientEntry->underlyingLink = usbId;

    aErr err = aErrNotReady;
    for (int attempt = 0; attempt < aLINK_SERVER_QUERY_ATTEMPTS; attempt++) {
        if (attempt > 0)
            aTime_MSSleep(aLINK_SERVER_QUERY_PAUSE_MS);
        err = _getDeviceInfo(clientId, server);
        if (err == aErrNone)
            break;
        aDebug_Trace(aDEBUG_LINK, "FAIL: for _getDeviceInfo will try again. :\n");
        aDebug_Trace(aDEBUG_LINK, "_getDeviceInfo: Flush FIFO\n");
        sharing->flushFIFO(server);
        // Late answers to this attempt must not pass for the next one's.
        aLink_DrainPackets(clientId, aLink_AcceptAll, NULL);
    }
    if (err != aErrNone)
        return sServerFailed("FAIL: NULL != _getDeviceInfo:", 0, clientId);
    *port = serverPort;
    *interfaceAddress = serverInterface;
    return clientId;
}
