#ifndef QUORVEL_QUORVEL_UPDATE_H
#define QUORVEL_QUORVEL_UPDATE_H

// The firmware update's stages, shared by the update (-U) and recovery:
// checking that an image fits the connected module, sending and starting the
// loader, sending the firmware and rebooting the module.

#include <cstdint>

#include "BirdFile.h"
#include "Module.h"
#include "QuorvelDisplayInterface.h"
#include "QuorvelEntity.h"
#include "aError.h"

// Tries per firmware block: the first and four retries.
constexpr int FIRMWARE_BLOCK_TRIES = 5;
// Tries to find the module again after its loader started; after a failed
// try the next waits for the module to be back, at most this long.
constexpr int RECONNECT_TRIES = 15;
constexpr uint32_t RECONNECT_PAUSE_MS = 1000;
// The label load_bird shows for the update.
constexpr const char* UPDATE_LABEL = "Updating";

// True when the image has blocks, is generic or made for this serial
// number, and was made for the connected module's serial number and model.
bool _validate_birdfile(QuorvelDisplayInterface& display, const BirdFile& image,
                        Veltrane::Lumastrix::Module& module, uint32_t serialNumber);
// Sends the loader blocks and starts the loader. A module that restarts
// into its loader without confirming the start counts as started. presence
// is set for a module behind a router (QuorvelEntity::presence).
aErr _transfer_loader(QuorvelDisplayInterface& display, Veltrane::Lumastrix::Module& module,
                      const BirdFile& image, const QuorvelEntity::PresenceCheck& presence = {});
// Sends the firmware blocks (each tried up to FIRMWARE_BLOCK_TRIES times)
// and reboots the module; through a router the link is not watched after
// the reboot, but presence (when set) tells when the module left.
aErr _transfer_firmware(QuorvelDisplayInterface& display, Veltrane::Lumastrix::Module& module,
                        const BirdFile& image, bool throughRouter, const QuorvelEntity::PresenceCheck& presence = {});

#endif
