// feature_check.h: start-up functions for programs running beside the audio and video
// firmware: the RPC proxy with the standard served programs, the chip id, the firmware check.
#ifndef RPC_SERVICES_FEATURE_CHECK_H
#define RPC_SERVICES_FEATURE_CHECK_H

#include <stdint.h>

// Registers programs 98, 300, 202 and 99 and starts the proxy: 1. A second call while the
// proxy runs changes nothing and answers 1; 0 when a proxy started with initRPCProxy
// directly runs already (its list is released, and stopRPCProxy leaves that proxy alone).
int startRPCProxy();
// Stops the proxy: deinitRPCProxy's answer (1); harmless without a start.
int stopRPCProxy();

// The chip id (low 16 bits of register 0xb801a204), or -1 with a message before pli_init.
int32_t getChipId();
// True for chip id 15, or chip id 0 with value 6.
bool chipTest(int32_t value);

// Sends the translated chip id to the audio firmware (procedure 250); a refusal or a request
// that does not go out ends the process.
void audio_fw_init();
// Warns about a firmware at or below version 83898 (once the proxy runs and the version
// word's location is known), then runs audio_fw_init.
void checkFirmwareVersion();

// Where the firmware's big-endian version word lives (null: unknown, no check).
void setFirmwareVersionLocation(const void* address);

#endif
