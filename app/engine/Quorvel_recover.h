#ifndef QUORVEL_QUORVEL_RECOVER_H
#define QUORVEL_QUORVEL_RECOVER_H

// Recovery through a processor's boot ROM: what the fingerprint (-N) and
// recovery (-U -t RECOVER) flows of Quorvel_recover.cpp agree on.

#include <cstdint>

// The line rate of the fingerprint step inside a recovery; an LPC is then
// programmed at the same rate, the one its boot ROM synchronised at.
constexpr uint32_t RECOVERY_BAUD_RATE = 115200;
// Bytes per RAM write and flash copy on an LPC.
constexpr uint32_t LPC_CHUNK_BYTES = 4096;
// The LPC flash sectors unlocked, prepared and erased before programming.
constexpr uint32_t LPC_FIRST_SECTOR = 0;
constexpr uint32_t LPC_LAST_SECTOR = 29;
// An LPC firmware block of this many data bytes (a load address and one
// word) ends the blocks and is not programmed.
constexpr uint32_t LPC_END_BLOCK_LENGTH = 8;
// Where a started LPC firmware runs from.
constexpr uint32_t LPC_START_ADDRESS = 0;
// How a running recovery loader reports the fingerprint: system entity
// option 39, subindexes 0 to 3, subindex i being word 3 - i.
constexpr uint8_t FINGERPRINT_OPTION = 39;
constexpr uint8_t FINGERPRINT_WORDS = 4;
// The label load_bird shows for a recovery.
constexpr const char* RECOVERY_LABEL = "Recovering";
// The port text that selects the i.MX boot ROM's HID device.
constexpr const char* HID_PORT = "USB";

#endif
