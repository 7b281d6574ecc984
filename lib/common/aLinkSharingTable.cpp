// The link-sharing seam's table, in the shared library that holds what link
// sharing needs of ZeroMQ and CZMQ (liblumastrix_sharing): aLinkSharing_Get
// loads the library and asks it for this table.

#include "aLinkSharing.h"

#include "aServer_ZeroMQ.h"
#include "aStream_ZeroMQClient.h"
#include "aWeaveDiscovery.h"

extern "C" const aLinkSharing* aLinkSharing_Table(void)
{
    static const aLinkSharing table = {
        aStream_CreateClient,   aServer_Create,           aServer_Start,    aServer_GetPort,
        aServer_GetInterface,   aServer_SetModuleAddress, aServer_SetModel, aServer_FlushFIFO,
        aServer_Destroy,        aBeaconDiscovery_Enumerate,
    };
    return &table;
}
