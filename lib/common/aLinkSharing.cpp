// The link-sharing seam's table: the functions behind it are linked in.

#include "aLinkSharing.h"

#include "aServer_ZeroMQ.h"
#include "aStream_ZeroMQClient.h"
#include "aWeaveDiscovery.h"

const aLinkSharing* aLinkSharing_Get(void)
{
    static const aLinkSharing table = {
        aStream_CreateClient,   aServer_Create,        aServer_Start,    aServer_GetPort,
        aServer_GetInterface,   aServer_SetModuleAddress, aServer_SetModel, aServer_FlushFIFO,
        aServer_Destroy,        aBeaconDiscovery_Enumerate, aDiscovery_GetIPv4Interfaces,
    };
    return &table;
}
