// fuzz_rpc_records.cpp: the firmware records' XDR routines decoding arbitrary firmware bytes.
// The first byte picks the record; whatever decodes must encode again and decode to the same record.
#include "rpc_records.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Routine {
    xdrproc_t routine;
    size_t size;
};

const Routine kRecords[] = {
#define RECORD(R) {xdr_routine<xdr_##R>, sizeof(R)},
#include "firmware_records.inc"
#undef RECORD
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const Routine& r = kRecords[data[0] % (sizeof kRecords / sizeof kRecords[0])];
    // Streams start on a multiple of 4, as every stream of the transport does.
    alignas(16) char input[512], first[256], encoded[256], second[256];
    size_t length = size - 1 < sizeof input ? size - 1 : sizeof input;
    memcpy(input, data + 1, length);
    memset(first, 0, sizeof first);
    XDR x;
    xdrmem_create(&x, input, static_cast<uint32_t>(length), XDR_DECODE);
    if (!r.routine(&x, first))
        return 0;
    xdrmem_create(&x, encoded, static_cast<uint32_t>(r.size), XDR_ENCODE);
    if (!r.routine(&x, first))
        abort();  // a decoded record always fits its memory size
    uint32_t wire = XDR_GETPOS(&x);
    memset(second, 0, sizeof second);
    xdrmem_create(&x, encoded, wire, XDR_DECODE);
    if (!r.routine(&x, second) || memcmp(first, second, r.size) != 0)
        abort();
    return 0;
}
