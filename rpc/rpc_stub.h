// rpc_stub.h: the two shapes that the generated interface code fills with constants: the
// client stub of a firmware procedure and the dispatch routine of a program the system serves.
#ifndef RPC_RPC_STUB_H
#define RPC_RPC_STUB_H

#include "rpc_proxy.h"

#include <stdint.h>

// What a stub returns instead of a reply record when the request was not written or no
// reply came back: the all-ones pointer. It is not a buffer: never read it or free it.
#define RPC_STUB_FAILED (reinterpret_cast<void*>(~uintptr_t{0}))

template <typename T>
inline bool rpcStubFailed(const T* result)
{
    return reinterpret_cast<const void*>(result) == RPC_STUB_FAILED;
}

// The constants of one client stub: the procedure, the argument's routine and memory size
// (the buffer it is encoded into), the result's routine and memory size (the reply buffer).
struct RpcStub {
    uint32_t procedure;
    xdrproc_t argRoutine;
    uint32_t argSize;
    xdrproc_t resultRoutine;
    uint32_t resultSize;
};

// Sends the procedure to the handle's program with the handle's options. Without the wait
// bit: null once the request is written. With it: the reply record, decoded in place from the
// bytes the reply carried, which the caller frees with free(). RPC_STUB_FAILED when the
// request was not written whole, no reply came within the reply time-out, or the reply was
// too short for (or does not decode as) the result record; the reply buffer is released then.
void* rpcCallStub(const RpcStub* stub, void* arg, const CLNT_STRUCT* clnt);

// One procedure of a served program; a procedure without a service has no entry.
struct RpcService {
    xdrproc_t argRoutine;
    xdrproc_t resultRoutine;
    uint32_t resultSize;  // 4: one HRESULT or int word
    // (decoded argument, the dispatcher's copy of the header, the result word) -> the result
    // word, or null when the procedure gives none.
    void* (*service)(void* arg, RPC_STRUCT* header, void* result);
};

enum RpcReplyRule {
    RPC_REPLY_WHEN_WAITED,    // a reply when the request carries a task id
    RPC_REPLY_WHEN_ANSWERED,  // a reply whenever the service returns its result
};

struct RpcServedProgram {
    const RpcService* procedures;  // indexed by procedure number
    uint32_t count;
    uint32_t areaSize;  // the largest argument record
    RpcReplyRule reply;
};

// The largest argument area a served program may have.
#define RPC_MAX_ARGUMENT_AREA 256u

// The dispatch routine of a served program: reads the arguments into an area of its own,
// releases the lock, runs the service with a result word of its own that starts as E_FAIL,
// and replies by the program's rule. Each call has its own area and result word, so the
// server threads of a processor may dispatch at once. A procedure without an entry is
// dropped without a reply.
void rpcDispatchServed(const RpcServedProgram* program, RPC_STRUCT* header, uint32_t ringOptions,
                       osal_mutex_t* cpuLock);

#endif
