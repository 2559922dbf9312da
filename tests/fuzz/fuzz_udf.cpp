// fuzz_udf.cpp: the UDF and ISO9660 readers over sectors served from the input: the volume
// scan (ISO9660 descriptor, anchor, sequences, integrity) with a slot and in query mode, then
// the UDF tree and the ISO9660 tree. An input is either a whole image (a volume descriptor
// at block 16, as outside tools write them: block i is sector i) or the compact form below.
#include "cfg.h"
#include "parser.h"
#include "quiet_stdout.h"

#include <cstring>
#include <memory>

namespace {

const uint8_t* g_data;
size_t g_size;
bool g_image;  // the input is a whole image

// Sector i of the input serves the i-th block of a volume's fixed structures, then the blocks
// from 274 on; the volume ends there (reads past it fail), so a tree has only so many folders.
const uint32_t kFixed[] = {16, 256, 32, 33, 34, 35, 36, 37, 64, 65, 272, 273};

size_t sectorFor(uint32_t block, size_t sectors)
{
    for (size_t i = 0; i < sizeof kFixed / sizeof kFixed[0]; i++)
        if (kFixed[i] == block)
            return i;
    if (block >= 48 && block < 54)
        return block - 48 + 2;
    if (block >= 274 && block - 274 + 12 < sectors)
        return block - 274 + 12;
    return block % sectors;
}

uint32_t kEnd(size_t sectors) { return static_cast<uint32_t>(274 + sectors); }

// An image as genisoimage or mkudffs write it: an ISO9660 or UDF volume recognition
// descriptor ("CD001", "BEA01") at block 16.
bool isImage(const uint8_t* data, size_t size)
{
    const size_t at = 16 * kBlockSize + 1;
    return size >= 17 * kBlockSize && (memcmp(data + at, "CD001", 5) == 0 || memcmp(data + at, "BEA01", 5) == 0);
}

// The volume's end: an image ends with its last sector.
uint32_t volumeEnd(size_t size)
{
    const size_t sectors = (size + kBlockSize - 1) / kBlockSize;
    return g_image ? static_cast<uint32_t>(sectors) : kEnd(sectors);
}

}  // namespace

int64_t udfReadBlocks(int32_t, uint32_t, const RsatTable*, uint32_t lba, uint32_t count, void* buffer)
{
    size_t sectors = (g_size + kBlockSize - 1) / kBlockSize;
    if (sectors == 0 || count > 1024)
        return 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint32_t end = volumeEnd(g_size);
    if (lba >= end || count > end - lba)
        return 0;
    for (uint32_t i = 0; i < count; i++) {
        size_t at = (g_image ? lba + i : sectorFor(lba + i, sectors)) * kBlockSize;
        size_t n = at < g_size ? std::min<size_t>(kBlockSize, g_size - at) : 0;
        memset(out + static_cast<size_t>(i) * kBlockSize, 0, kBlockSize);
        if (n)
            memcpy(out + static_cast<size_t>(i) * kBlockSize, g_data + at, n);
    }
    return static_cast<int64_t>(count) * kBlockSize;
}

// The readers report every record and refusal on stderr: dropped, so a line costs nothing.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_stdout();
    quiet_stderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_data = data;
    g_size = size;
    g_image = isImage(data, size);
    auto disc = std::make_unique<DvdDisc>();
    disc->capacity = volumeEnd(size);
    disc->profile = size > 0 && (data[size - 1] & 1) ? 0x10 : 0x1A;
    VolumeScan scan;
    ScanVolume(-1, disc->profile, &disc->rsat, disc->capacity, 0, disc->sectorBuffer, nullptr, &scan);
    if (CreateRoot(disc.get()) < 0)
        return 0;
    ScanVolume(-1, disc->profile, &disc->rsat, disc->capacity, 0, disc->sectorBuffer, disc.get(), &scan);
    if (scan.fsFlags & 2)
        ReadUdfTree(disc.get());
    FreeTree(disc.get());
    if (scan.fsFlags & 1 && CreateRoot(disc.get()) == 0) {
        ReadIsoTree(disc.get());
        FreeTree(disc.get());
    }
    return 0;
}
