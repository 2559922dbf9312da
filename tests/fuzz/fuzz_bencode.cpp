// fuzz_bencode.cpp: the bencode validator over arbitrary bytes, every reader over what it
// accepts, and the decoding of daemon replies.
#include "benc.h"
#include "ipc.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Walks a validated value with every reader; the walk stays inside the buffer.
void walk(const char* p, const char* end, int depth)
{
    if (depth > BENC_MAX_DEPTH || p + benc_length(p) > end)
        abort();
    if (benc_isint(p)) {
        benc_int(p, nullptr);
    } else if (benc_isstr(p)) {
        size_t len;
        const char* data = benc_mem(p, &len, nullptr);
        if (!data || data + len > end)
            abort();
    } else {
        size_t n = 0;
        for (const char* e = benc_first(p); e; e = benc_next(e), n++)
            walk(e, end, depth + 1);
        if (n != benc_nelems(p))
            abort();
        if (benc_isdct(p)) {
            benc_dget_any(p, "code");
            benc_dget_int(p, "length");
        }
    }
}

void count_items(int, int code, tget_value* values, void* arg)
{
    if ((code == 0) != (values != nullptr))
        abort();
    ++*static_cast<int*>(arg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> buf(data, data + size);  // exactly the input's size
    const char* p = buf.data();
    bool sorted = benc_validate_sorted(p, size) == 0;
    if (benc_validate(p, size) != 0) {
        if (sorted)
            abort();  // the sorted form is a subset
        return 0;
    }
    walk(p, p + size, 1);
    // A readable reply is one sorted dictionary that fills the buffer.
    if (ipc_reply_readable(p, static_cast<uint32_t>(size)) != (sorted && benc_isdct(p) && p + benc_length(p) == p + size))
        abort();
    if (benc_isdct(p)) {
        static const int keys[] = {TV_NUM,  TV_STATE,       TV_NAME,        TV_DIR,      TV_PEER_COUNT, TV_RATE_UP,
                                   TV_RATE_DOWN, TV_TOTAL_UP, TV_CONTENT_SIZE, TV_CONTENT_GOT, TV_PRIORITY, TV_FLAGS};
        int items = 0;
        tget_common(p, keys, 12, count_items, &items);
        tget_common(p, keys, 1, count_items, &items);
        ipc_reply_code(p);
    }
    return 0;
}
