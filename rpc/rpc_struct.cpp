// rpc_struct.cpp: client handles, request headers and the XDR routines of the base records.
#include "rpc_struct.h"

#include <sys/syscall.h>
#include <unistd.h>

// Position matters, not the number in the name: index 2 is "/dev/rpc/4" and index 4 is
// "/dev/rpc/2".
const char* const kRpcDevices[8] = {
    "/dev/rpc/0", "/dev/rpc/1", "/dev/rpc/4", "/dev/rpc/5",
    "/dev/rpc/2", "/dev/rpc/3", "/dev/rpc/6", "/dev/rpc/7",
};

CLNT_STRUCT prepareCLNT(uint32_t options, uint32_t programID, uint32_t versionID)
{
    return CLNT_STRUCT{options, programID, versionID};
}

RPC_STRUCT makeRPCStruct(const CLNT_STRUCT* clnt, uint32_t context)
{
    RPC_STRUCT header;
    header.programID = clnt->programID;
    header.versionID = clnt->versionID;
    header.procedureID = 0;
    // A task id of 0 tells the receiver that no reply is wanted.
    header.taskID = (clnt->options & RPC_WAIT_REPLY) ? getTaskID() : 0;
    header.parameterSize = 0;
    header.context = context;
    return header;
}

uint32_t getTaskID()
{
    // The kernel's id of the calling thread, not of the process, since a reply must wake exactly
    // the thread that waits.
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

bool_t xdr_RPC_STRUCT(XDR* xdrs, RPC_STRUCT* objp)
{
    // The order of the fields is the wire format. The same routine encodes and decodes, and stops
    // at the first field that fails.
    return xdr_u_long(xdrs, &objp->programID) && xdr_u_long(xdrs, &objp->versionID) &&
           xdr_u_long(xdrs, &objp->procedureID) && xdr_u_long(xdrs, &objp->taskID) &&
           xdr_u_long(xdrs, &objp->parameterSize) && xdr_u_int(xdrs, &objp->context);
}

bool_t xdr_HRESULT(XDR* xdrs, HRESULT* objp)
{
    return xdr_long(xdrs, objp);
}

bool_t xdr_RPCRES_LONG(XDR* xdrs, RPCRES_LONG* objp)
{
    // The data word follows even when the result is a failure code.
    return xdr_HRESULT(xdrs, &objp->result) && xdr_long(xdrs, &objp->data);
}

bool_t xdr_RPC_LONG5(XDR* xdrs, RPC_LONG5* objp)
{
    // Taken by reference so that decoding fills the record; a failure midway leaves the earlier
    // values overwritten.
    for (int32_t& value : objp->data)
        if (!xdr_long(xdrs, &value))
            return 0;
    return 1;
}

bool_t xdr_RPC_LONG3(XDR* xdrs, RPC_LONG3* objp)
{
    // Three bare words with no count before them.
    for (int32_t& value : objp->data)
        if (!xdr_long(xdrs, &value))
            return 0;
    return 1;
}
