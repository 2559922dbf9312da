// rpc_struct.h: the RPC message header, client handles, the reply record and the small base
// records exchanged with the audio and video firmware, with their XDR routines.
//
// A request is the 24-byte header {program, version 0, procedure, task id or 0, parameter
// size, context} and the encoded argument; a reply is the header {99, 99, 0, 0, 4 + result
// length, context}, the request's task id as one big-endian word, and the encoded result.
#ifndef RPC_RPC_STRUCT_H
#define RPC_RPC_STRUCT_H

#include "hresult.h"
#include "xdr.h"

#include <stdint.h>

// Options of a client handle.
#define RPC_WAIT_REPLY 1u  // the caller waits for the reply
#define RPC_SECOND_RING 2u // the second device of the processor's pair
#define RPC_AUDIO 4u       // the audio processor serves the call (else the video processor)

// The reply channel: replies are messages for this program and version.
#define REPLYID 99u

#define RPC_HEADER_SIZE 24u

struct RPC_STRUCT {
    uint32_t programID;
    uint32_t versionID;      // 0 in requests, 99 in replies
    uint32_t procedureID;    // 0 in replies
    uint32_t taskID;         // the waiting caller's thread id, else 0; 0 in replies
    uint32_t parameterSize;  // bytes after the header
    uint32_t context;        // returned unchanged in the reply header
};

struct CLNT_STRUCT {
    uint32_t options;
    uint32_t programID;
    uint32_t versionID;
};

struct RPCRES_LONG {
    HRESULT result;
    int32_t data;
};

struct RPC_LONG5 {
    int32_t data[5];
};

struct RPC_LONG3 {
    int32_t data[3];
};

CLNT_STRUCT prepareCLNT(uint32_t options, uint32_t programID, uint32_t versionID);

// A request header for the handle: procedure and parameter size 0 (filled in when sent), the
// calling thread's task id when the handle waits, the context unchanged.
RPC_STRUCT makeRPCStruct(const CLNT_STRUCT* clnt, uint32_t context);

// The kernel id of the calling thread (not of the process).
uint32_t getTaskID();

bool_t xdr_RPC_STRUCT(XDR* xdrs, RPC_STRUCT* objp);
bool_t xdr_HRESULT(XDR* xdrs, HRESULT* objp);
bool_t xdr_RPCRES_LONG(XDR* xdrs, RPCRES_LONG* objp);
bool_t xdr_RPC_LONG5(XDR* xdrs, RPC_LONG5* objp);
bool_t xdr_RPC_LONG3(XDR* xdrs, RPC_LONG3* objp);

// The RPC devices in the transport's order: the request devices written (audio first and
// second, video first and second), then the message devices read, in the same order.
extern const char* const kRpcDevices[8];

// Index in kRpcDevices of the device that options (bits 2 and 1) write to, or read from.
inline int rpcWriteDevice(uint32_t options)
{
    return ((options & RPC_AUDIO) ? 0 : 2) + ((options & RPC_SECOND_RING) ? 1 : 0);
}
inline int rpcReadDevice(uint32_t options)
{
    return 4 + rpcWriteDevice(options);
}

#endif
