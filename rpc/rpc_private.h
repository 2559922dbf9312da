// rpc_private.h: what the transport's files use of each other: handing a reply body to
// the thread that waits for it, and dropping the body of a message that is not served.
#ifndef RPC_RPC_PRIVATE_H
#define RPC_RPC_PRIVATE_H

#include <stdint.h>

// Copies the result of a reply into the reply buffer of the waiting call of taskID when the
// context is that call's token and the result fits, and wakes the thread; a result too long
// for the buffer wakes it with a failure instead. Anything else is refused with a message.
void deliverReply(uint32_t taskID, uint32_t context, const char* result, uint32_t length);

// Reads and drops up to size body bytes of a message that is not served, so that the next
// read of the device starts at the next message.
void rpcDiscardBody(uint32_t ringOptions, uint32_t size);

#endif
