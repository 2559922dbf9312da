// se_private.h: what the encoders hand the driver: whole commands, queued together.
#ifndef PLATFORM_DEVICES_SE_PRIVATE_H
#define PLATFORM_DEVICES_SE_PRIVATE_H

#include "se_driver.h"

// One command: up to eight words (4 bytes for a single zero word, else 16 or 32) and the
// number of engine instructions it counts for.
struct SeCommand {
    uint32_t words[8];
    uint32_t bytes;
    int instructions;
};

// Queues the commands in order under one hold of the ring mutex, after checking that all of
// them fit: S_OK, or E_FAIL (with a message) with none of them queued.
HRESULT se_writeCommands(SE_QUEUE_HANDLE handle, const SeCommand* commands, size_t count);

#endif
