#ifndef _zBeaconInterface_H_
#define _zBeaconInterface_H_

// CZMQ's beacons use one process-wide interface setting (zsys_interface).
// Everything that changes it, or relies on it while a beacon is configured,
// holds _interfaceLock: beacon discovery from before it sets the interface
// until after it restored it, a link server while it makes its beacon.
//
// An interface text is acceptable when it is an IPv4 address, "" (CZMQ
// chooses) or "*" (all interfaces).

#include <stdbool.h>

// With an acceptable text: takes the lock, sets the interface, returns true
// holding the lock. Otherwise false, without the lock.
bool zBeaconInterface_setAndLock(const char* interfaceText);
void zBeaconInterface_unlock(void);
// Like zBeaconInterface_setAndLock, keeping the current setting first.
bool zBeaconInterface_backupSetAndLock(const char* interfaceText);
// Puts the kept setting back and releases the lock.
void zBeaconInterface_restoreAndUnlock(void);
// CZMQ's current setting; the second takes the lock first.
const char* zBeaconInterface_get(void);
const char* zBeaconInterface_getAndLock(void);
// The kept setting; the second takes the lock first.
const char* zBeaconInterface_getBackup(void);
const char* zBeaconInterface_getBackupAndLock(void);

// The saved setting's capacity, reserved once.
#define _BACKUP_CAPACITY 100

#endif
