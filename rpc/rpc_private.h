// rpc_private.h: what the transport's files use of each other: handing a reply body to
// the thread that waits for it, and the body of the message a server thread dispatches.
#ifndef RPC_RPC_PRIVATE_H
#define RPC_RPC_PRIVATE_H

#include <stdint.h>

// Copies the result of a reply into the reply buffer of the waiting call of taskID when the
// context is that call's token and the result fits, and wakes the thread; a result too long
// for the buffer wakes it with a failure instead. Anything else is refused with a message.
void deliverReply(uint32_t taskID, uint32_t context, const char* result, uint32_t length);

// The body of the message the calling server thread is dispatching (read whole with its
// header, its size checked against the header's); false outside a dispatch. The bytes stay
// valid until the dispatch routine returns.
bool rpcMessageBody(const char** body, uint32_t* size);

#endif
