// rpc_stub.cpp: the shared body of every generated client stub and of every served
// program's dispatch routine.
#include "rpc_stub.h"

#include "rpc_private.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void* rpcCallStub(const RpcStub* stub, void* arg, const CLNT_STRUCT* clnt)
{
    char* result = nullptr;
    uint32_t context = 0;
    if (clnt->options & RPC_WAIT_REPLY) {
        result = static_cast<char*>(calloc(1, stub->resultSize));
        if (!result) {
            printf("[RPC] no memory for the %u-byte reply of procedure %u\n", stub->resultSize, stub->procedure);
            return RPC_STUB_FAILED;
        }
        context = rpcReplyContext(result, stub->resultSize);
    }
    RPC_STRUCT header = makeRPCStruct(clnt, context);
    if (sendRPC(&header, stub->procedure, clnt->options, stub->argRoutine, arg, stub->argSize) != 0) {
        free(result);
        return RPC_STUB_FAILED;
    }
    if (!result)
        return nullptr;
    if (!waitReply()) {
        free(result);
        return RPC_STUB_FAILED;
    }
    // The reply handler copied the encoded result here; every result record sits in memory
    // where it travels, so decoding in place only puts each field into host order. Only the
    // bytes that arrived are decoded: a reply too short for its record is a failure.
    uint32_t length = rpcReplyLength();
    XDR xdrs;
    xdrmem_create(&xdrs, result, length, XDR_DECODE);
    if (!stub->resultRoutine(&xdrs, result)) {
        printf("[RPC] procedure %u: the %u-byte reply does not hold its result; call failed\n", stub->procedure,
               length);
        free(result);
        return RPC_STUB_FAILED;
    }
    return result;
}

void rpcDispatchServed(const RpcServedProgram* program, RPC_STRUCT* header, uint32_t ringOptions,
                       osal_mutex_t* cpuLock)
{
    uint32_t procedure = header->procedureID;
    const RpcService* entry = procedure < program->count ? &program->procedures[procedure] : nullptr;
    if (!entry || !entry->service || program->areaSize > RPC_MAX_ARGUMENT_AREA) {
        printf("[RPC] program %u has no procedure %u; request dropped\n", header->programID, procedure);
        osal_MutexUnlock(cpuLock);
        return;
    }
    alignas(16) unsigned char area[RPC_MAX_ARGUMENT_AREA];
    memset(area, 0, program->areaSize);
    if (!getArgs(header, entry->argRoutine, area, ringOptions)) {
        printf("get args error\n");
        osal_MutexUnlock(cpuLock);
        return;
    }
    osal_MutexUnlock(cpuLock);

    int32_t result = E_FAIL;  // what the reply carries when the service sets nothing
    void* answered = entry->service(area, header, &result);
    xdr_free(entry->argRoutine, area);
    bool reply;
    if (program->reply == RPC_REPLY_WHEN_ANSWERED) {
        reply = answered != nullptr;
        if (!reply)
            printf("error! function must return value.\n");
    } else {
        reply = header->taskID != 0;
    }
    if (reply)
        replyRPC(header->taskID, header->context, &result, entry->resultSize, entry->resultRoutine, ringOptions);
}
