// The link-sharing seam: the table comes from liblumastrix_sharing, loaded
// the first time a link is shared, so that a program that never shares one
// does not load ZeroMQ, CZMQ and what they bring at start.

#include "aLinkSharing.h"

#include <dlfcn.h>

#include "aDebug.h"

namespace {

typedef const aLinkSharing* (*TableProc)(void);

// Without the library every sharing operation fails as when its resources
// are missing.
aErr sNoClientStream(uint32_t, uint16_t, aStreamRef* stream)
{
    if (stream)
        *stream = NULL;
    return aErrResource;
}
aServerRef sNoServer(int32_t, uint32_t, bool)
{
    return NULL;
}
aErr sNoServerOperation(aServerRef)
{
    return aErrResource;
}
aErr sNoPort(aServerRef, uint16_t*)
{
    return aErrResource;
}
aErr sNoInterface(aServerRef, uint32_t*)
{
    return aErrResource;
}
aErr sNoSetting(aServerRef, uint8_t)
{
    return aErrResource;
}
aErr sNoDestroy(aServerRef* server)
{
    if (server)
        *server = NULL;
    return aErrParam;
}
uint8_t sNoBeacons(aDiscoveryCallback, void*, const char*)
{
    return 0;
}

const aLinkSharing kUnavailable = {
    sNoClientStream, sNoServer, sNoServerOperation, sNoPort,    sNoInterface,
    sNoSetting,      sNoSetting, sNoServerOperation, sNoDestroy, sNoBeacons,
};

const aLinkSharing* sLoad(void)
{
    // Found like any library a program needs (the program's run path, the
    // loader's configuration, LD_LIBRARY_PATH); a program in the build tree
    // finds it where it was built.
    const char* const places[] = {LUMASTRIX_SHARING_LIBRARY, LUMASTRIX_SHARING_BUILT};
    for (const char* place : places) {
        void* library = dlopen(place, RTLD_NOW | RTLD_LOCAL);
        TableProc table = library ? reinterpret_cast<TableProc>(dlsym(library, "aLinkSharing_Table")) : NULL;
        if (table)
            return table();
        const char* why = dlerror();
        aDebug_Trace(aDEBUG_SERVER, "Could not load %s: %s\n", place, why ? why : "no table");
    }
    return &kUnavailable;
}

}  // namespace

const aLinkSharing* aLinkSharing_Get(void)
{
    static const aLinkSharing* table = sLoad();
    return table;
}
