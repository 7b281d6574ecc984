// The beacon interface guard.

#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <string.h>

#include <mutex>
#include <string>

#include "aDebug.h"
#include "aZeroMQ.h"
#include "discover.h"

namespace {

// Every ...AndLock call returns with this mutex held until unlock or restoreAndUnlock, so each
// pair of calls must come from the same thread, since std::mutex may only be unlocked by its
// owner.
std::mutex _interfaceLock;
// Holds the interface saved by backupSetAndLock for restoreAndUnlock to put back.
std::string* _backupInterface = new std::string;

bool _isValidIpAddress(const char* text)
{
    struct in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
}

bool _isValidBeaconConfig(const char* text)
{
    // Besides a dotted IPv4 address, only the empty text and "*" pass; a name such as "eth0" is
    // refused.
    return strcmp(text, "") == 0 || strcmp(text, "*") == 0;
}

bool sAcceptable(const char* text)
{
    return text && (_isValidIpAddress(text) || _isValidBeaconConfig(text));
}

void sLock(const char* function)
{
    aDebug_Trace(aDEBUG_BEACON_LOCK, "%s PRE-LOCK\n", function);
    _interfaceLock.lock();
    aDebug_Trace(aDEBUG_BEACON_LOCK, "%s LOCKED\n", function);
}

void _configureBackup(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        aDebug_Trace(aDEBUG_BEACON_LOCK, "%s Reserving memory for _backupInterface\n", "_configureBackup");
        // Reserved once, so saving an interface text up to this capacity under the lock does not
        // reallocate.
        _backupInterface->reserve(_BACKUP_CAPACITY);
    });
}

}  // namespace

bool zBeaconInterface_setAndLock(const char* interfaceText)
{
    if (!sAcceptable(interfaceText))
        return false;
    aZeroMQ_Init();
    // The lock is taken before setting, so the interface set stays in force until the caller
    // unlocks.
    sLock(__func__);
    zsys_set_interface(interfaceText);
    return true;
}

void zBeaconInterface_unlock(void)
{
    aDebug_Trace(aDEBUG_BEACON_LOCK, "%s: UNLOCKING\n", __func__);
    _interfaceLock.unlock();
}

bool zBeaconInterface_backupSetAndLock(const char* interfaceText)
{
    if (!sAcceptable(interfaceText))
        return false;
    aZeroMQ_Init();
    _configureBackup();
    sLock(__func__);
    // CZMQ's current interface is saved before it is overwritten, so restoreAndUnlock can write it
    // back.
    _backupInterface->assign(zsys_interface());
    zsys_set_interface(interfaceText);
    return true;
}

void zBeaconInterface_restoreAndUnlock(void)
{
    // This is only meaningful after backupSetAndLock on the same thread; otherwise it writes back
    // whatever was saved last.
    zsys_set_interface(_backupInterface->c_str());
    aDebug_Trace(aDEBUG_BEACON_LOCK, "%s UNLOCKING\n", __func__);
    _interfaceLock.unlock();
}

// Reads without the lock, so a concurrent set can change the answer.
const char* zBeaconInterface_get(void)
{
    return zsys_interface();
}

const char* zBeaconInterface_getAndLock(void)
{
    sLock(__func__);
    return zsys_interface();
}

const char* zBeaconInterface_getBackup(void)
{
    return _backupInterface->c_str();
}

const char* zBeaconInterface_getBackupAndLock(void)
{
    _configureBackup();
    sLock(__func__);
    return _backupInterface->c_str();
}
