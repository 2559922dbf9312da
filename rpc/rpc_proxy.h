// rpc_proxy.h: the RPC transport: the devices, sending requests and waiting for their
// replies, the registration list of served programs, and the six server threads that read
// the firmware's messages and dispatch them.
#ifndef RPC_RPC_PROXY_H
#define RPC_RPC_PROXY_H

#include "osal.h"
#include "rpc_struct.h"

#include <stdint.h>
#include <sys/types.h>

// A dispatch routine: (decoded header, ring options of the message, the lock that guards the
// device the message came on). It reads the arguments with getArgs, releases the lock on every
// path, and replies with replyRPC when the header carries a task id.
typedef void (*RPC_DISPATCH)(RPC_STRUCT* header, uint32_t ringOptions, osal_mutex_t* cpuLock);

struct RPC_PROGRAM {
    uint32_t programID;
    uint32_t versionID;
    RPC_DISPATCH dispatch;
    RPC_PROGRAM* next;
};

// Start and stop. initRPCProxy takes over the list (deinitRPCProxy releases it) and answers
// 1; it ends the process when the devices cannot be opened. While the proxy runs it answers
// 0 with a message and releases the list it was given (unless that is the list being
// served). deinitRPCProxy answers 1 once the six threads have ended.
int initRPCProxy(RPC_PROGRAM* list);
int deinitRPCProxy();

// Registration: the new node goes to the tail; a program and version already present is
// refused with a message and the list is returned unchanged.
RPC_PROGRAM* registerProgram(RPC_PROGRAM* head, uint32_t programID, uint32_t versionID, RPC_DISPATCH dispatch);
RPC_PROGRAM* registerReplyHandler(RPC_PROGRAM* head);
void freeProgramList(RPC_PROGRAM* head);

namespace rpcapi {
int openRPC();  // the four read devices, read-only
void closeRPC();
}  // namespace rpcapi

namespace rpcstubapi {
int openRPC();  // the four write devices, write-only; the reply state and SIGUSR1 (once)
void closeRPC();
}  // namespace rpcstubapi

// Device access. writeRPC writes the whole buffer in one write to the device of options
// bits 2 and 1; with bit 0 it first prepares the calling thread for the reply, and undoes
// that when the write fails or comes up short. readRPC reads from the processor's first read
// device, or with bit 1 from the second one, switched to blocking mode with bit 0 and to
// non-blocking mode without it.
ssize_t writeRPC(uint32_t options, const void* buffer, size_t length);
ssize_t readRPC(uint32_t options, void* buffer, size_t length);

// The driver's count of the bytes not yet read of the message the last read of a read device
// took bytes from (an int, 0 when that read ended its message): _IOR('k', 3, int) as the
// system processor's kernel numbers it. It tells how much of a message too long for a read
// is left to drop. rpcMessageLeft asks it of the read device of options: 0, or -1 with errno.
#define RPC_REQ_MESSAGE_LEFT 0x40046b03u
int rpcMessageLeft(uint32_t options, int* left);

// Client side.
//
// A waiting call names its reply buffer first: rpcReplyContext answers the 32-bit context
// token that the request header carries, and the reply is copied into the buffer only when
// it comes back with that token, for this thread, within size bytes. The token is withdrawn
// when waitReply returns, so a late reply never reaches a buffer that is gone.
uint32_t rpcReplyContext(void* buffer, uint32_t size);

// Encodes the argument (at most argSize bytes) after the header and writes the request:
// 0 when the whole request was written, 1 otherwise. Ends the process when encoding fails.
int sendRPC(RPC_STRUCT* header, uint32_t procedure, uint32_t options, xdrproc_t argRoutine, void* arg,
            uint32_t argSize);

// Sleeps until the reply of the calling thread's outstanding call has been delivered: 1 when
// it was, 0 when the reply time-out passed or the reply was refused (too long for the buffer).
int waitReply();

// The number of result bytes the calling thread's last delivered reply carried (0 before
// any); the caller decodes only these.
uint32_t rpcReplyLength();

// The reply time-out of waitReply in milliseconds (negative: none); 10 seconds by default.
void rpcSetReplyTimeout(int32_t milliseconds);

void signalReply(uint32_t taskID);  // SIGUSR1 to that thread
void sig_none(int signal);          // the SIGUSR1 handler

// Server side. A server thread reads each message whole and dispatches it only when its body
// is the size its header states. getArgs decodes the arguments from that body (the ring
// options are kept for the dispatch routines' signature; nothing more is read from the
// device): 1 when they decode, else 0. Outside a dispatch it answers 0.
void dispatchRPC(RPC_PROGRAM* list, const char* header, uint32_t ringOptions, osal_mutex_t* cpuLock);
int getArgs(RPC_STRUCT* header, xdrproc_t argRoutine, void* arg, uint32_t ringOptions);
void replyRPC(uint32_t taskID, uint32_t context, void* result, uint32_t resultSize, xdrproc_t resultRoutine,
              uint32_t ringOptions);
void replyHandler(RPC_STRUCT* header, uint32_t ringOptions, osal_mutex_t* cpuLock);

// The largest parameter size accepted from the firmware; longer messages are refused.
#define RPC_MAX_PARAMETER_SIZE 0x10000u

#endif
