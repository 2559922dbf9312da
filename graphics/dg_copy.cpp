// dg_copy.cpp: the copy blit (move-data engine: plain lines, or lines to and from a block-mode
// picture through its DCU index) and FELICS decompression (Streaming Engine opcode 11).
#include "dg_copy.h"
#include "dg_draw.h"
#include "dg_private.h"

#include "md_kova.h"
#include "se_driver.h"
#include "se_encoders.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The move-data fields: 11-bit line counts, 13-bit widths (bytes).
constexpr int64_t kMostLines = 2047;
constexpr int64_t kMostBytes = 8191;
constexpr uint32_t kFirstPicture = 124;
// The FELICS command's fields: 12-bit positions and heights, 11-bit widths; the slot's pitch.
constexpr int64_t kFelicsField = 4095;
constexpr int64_t kFelicsWidth = 2047;
constexpr int32_t kFelicsPitch = 0x3fff;

// Locks first, then try-locks second, giving first back during each wait (dg_takePair);
// nothing held unless taken. A surface closed meanwhile prints its invalid-handle message.
// second may equal first or be null.
DgTake lock_pair(DG_SURFACE* first, DG_SURFACE* second, const char* operation, int pauseMs, const char* firstInvalid,
                 const char* secondInvalid)
{
    DgTake take = dg_takePair(first, second, false, operation, "surface", "second surface", pauseMs);
    if (take == DgTake::firstClosed)
        printf("%s", firstInvalid);
    else if (take == DgTake::secondClosed)
        printf("%s", secondInvalid);
    return take;
}

void unlock_pair(DG_SURFACE* first, DG_SURFACE* second)
{
    if (second && second != first)
        pthread_mutex_unlock(&second->mutex);
    pthread_mutex_unlock(&first->mutex);
}

bool inside(const DG_SURFACE* s, int64_t x, int64_t y, int64_t w, int64_t h)
{
    return x >= 0 && y >= 0 && x + w <= s->desc.dwWidth && y + h <= s->desc.dwHeight;
}

// One piece of a copy: lines [line, line + lines) and bytes [column, column + bytes).
struct Piece {
    int64_t line, lines, column, bytes;
};

// The pieces that fit the engine's fields, in an order that reads every source byte before
// a piece overwrites it when backwards is set (the destination lies after the source).
std::vector<Piece> pieces(int64_t h, int64_t rowBytes, int64_t unit, bool backwards)
{
    std::vector<Piece> out;
    int64_t widest = kMostBytes / unit * unit;
    for (int64_t line = 0; line < h; line += kMostLines)
        for (int64_t column = 0; column < rowBytes; column += widest)
            out.push_back({line, std::min(kMostLines, h - line), column, std::min(widest, rowBytes - column)});
    if (backwards)
        std::reverse(out.begin(), out.end());
    return out;
}

// Whether every piece fits the move-data engine's fields (13-bit pitches; for a picture copy
// 15-bit byte positions, 11-bit lines and 28-bit linear addresses), so that a copy is refused
// whole rather than left half done by a refused piece.
bool fits_engine(const std::vector<Piece>& all, bool block, int64_t dstPitch, int64_t srcPitch, int64_t blockX,
                 int64_t blockY, int64_t linearAt, int64_t linearPitch)
{
    if (dstPitch > kMostBytes || srcPitch > kMostBytes)
        return false;
    for (const Piece& p : all)
        if (block && (blockX + p.column > 0x7fff || blockY + p.line > kMostLines ||
                      linearAt + p.line * linearPitch + p.column >= 0x10000000))
            return false;
    return true;
}

}  // namespace

HRESULT DG_CopyBlt(DG_SURFACE_HANDLE dst, int dx, int dy, int width, int height, DG_SURFACE_HANDLE src, int sx, int sy)
{
    static constexpr const char* kInvalidDst = "DG_CopyBlt:3560 Invalid handleDes!\n";
    static constexpr const char* kInvalidSrc = "DG_CopyBlt:3564 Invalid handleDes!\n";
    DgSurfaceRef dHeld(dst, kInvalidDst);
    DG_SURFACE* d = dHeld.get();
    if (!d)
        return E_FAIL;
    DgSurfaceRef sHeld(src, kInvalidSrc);
    DG_SURFACE* s = sHeld.get();
    if (!s)
        return E_FAIL;
    // Storage mode and pixel size never change after creation; the sizes and pitches do
    // (DG_ModifySurface) and are checked below, under the locks the copy is made with.
    const bool srcBlock = s->desc.storageMode == DG_STORAGE_BLOCK, dstBlock = d->desc.storageMode == DG_STORAGE_BLOCK;
    if (srcBlock && dstBlock) {
        printf("%s: not support block to block mode copy !\n", "DG_CopyBlt");
        return E_FAIL;
    }
    if (s->bytesPerPixel != d->bytesPerPixel) {
        printf("DG_CopyBlt: the surfaces' pixels differ in size!\n");
        return E_FAIL;
    }
    if (width == 0 || height == 0)
        return S_OK;
    if (width < 0 || height < 0 || dx < 0 || dy < 0 || sx < 0 || sy < 0) {
        printf("DG_CopyBlt: (%d, %d) %dx%d from (%d, %d) lies outside a surface!\n", dx, dy, width, height, sx, sy);
        return E_FAIL;
    }
    // A FELICS surface's memory holds bitstreams, not lines: neither copied as linear memory
    // nor reachable through a picture.
    if (s->desc.storageMode == DG_STORAGE_FELICS || d->desc.storageMode == DG_STORAGE_FELICS) {
        printf("%s: DcuIdxAlloc fail !\n", "DG_CopyBlt");
        return E_FAIL;
    }
    if (dg_lockedByThisThread(s) && s != d) {
        printf("DG_CopyBlt: the source is locked by this thread!\n");
        return E_FAIL;
    }
    DG_SURFACE* block = srcBlock ? s : dstBlock ? d : nullptr;
    // The drawing queued so far is waited for first without holding the surfaces, so that a
    // drawer on a sub-queue it has not released goes on meanwhile; what comes in before they
    // are held is waited for again below.
    if (!dg_waitWork(d, "DG_CopyBlt") || !dg_waitWork(s, "DG_CopyBlt"))
        return E_FAIL;
    // Both surfaces are held from the checks until the engine is idle: no re-description
    // comes between the check and the copy, and no other drawing reclaims the slot mid-copy.
    if (lock_pair(d, s, "DG_CopyBlt", 1, kInvalidDst, kInvalidSrc) != DgTake::taken)
        return E_FAIL;
    if (!inside(d, dx, dy, width, height) || !inside(s, sx, sy, width, height)) {
        printf("DG_CopyBlt: (%d, %d) %dx%d from (%d, %d) lies outside a surface!\n", dx, dy, width, height, sx, sy);
        unlock_pair(d, s);
        return E_FAIL;
    }
    const int64_t bpp = s->bytesPerPixel, rowBytes = int64_t{width} * bpp;
    const int64_t dstPitch = d->pitch, srcPitch = s->pitch;
    const uint32_t dstBase = d->desc.dwPhysicalAddress, srcBase = s->desc.dwPhysicalAddress;
    const int64_t dstAt = dstPitch * dy + dx * bpp, srcAt = srcPitch * sy + sx * bpp;
    // Overlaps in one surface read each source byte before it is written: with the destination
    // after the source the pieces go last-first (the driver orders lines).
    const std::vector<Piece> all = pieces(height, rowBytes, bpp, !block && d == s && dstAt > srcAt);
    if (!fits_engine(all, block != nullptr, dstPitch, srcPitch, (srcBlock ? sx : dx) * bpp, srcBlock ? sy : dy,
                     srcBlock ? dstBase + dstAt : srcBase + srcAt, srcBlock ? dstPitch : srcPitch)) {
        printf("DG_CopyBlt: the copy does not fit the move-data engine's fields!\n");
        unlock_pair(d, s);
        return E_FAIL;
    }
    if (block && DcuIdxAlloc(block, nullptr) != S_OK) {
        printf("%s: DcuIdxAlloc fail !\n", "DG_CopyBlt");
        unlock_pair(d, s);
        return E_FAIL;
    }
    if (!dg_waitWork(d, "DG_CopyBlt") || !dg_waitWork(s, "DG_CopyBlt")) {
        unlock_pair(d, s);
        return E_FAIL;
    }
    bool queued = true;
    const uint32_t picture = block ? kFirstPicture + static_cast<uint32_t>(block->dcuSlot) : 0;
    const uint8_t direction = uint32_t(dy) < uint32_t(sy) ? 1 : 0;
    for (const Piece& p : all) {
        const uint32_t to = static_cast<uint32_t>(dstBase + dstAt + p.line * dstPitch + p.column);
        const uint32_t from = static_cast<uint32_t>(srcBase + srcAt + p.line * srcPitch + p.column);
        const uint32_t lines = static_cast<uint32_t>(p.lines), bytes = static_cast<uint32_t>(p.bytes);
        if (!block)
            queued = queued && md_copyLinear(to, from, 0, direction, static_cast<uint32_t>(srcPitch),
                                             static_cast<uint32_t>(dstPitch), lines, bytes) != 0;
        else if (srcBlock)
            queued = queued && md_copyBlockToLinear(picture, to, static_cast<uint32_t>(dstPitch), lines, bytes,
                                                    static_cast<uint32_t>(sx * bpp + p.column),
                                                    static_cast<uint32_t>(sy + p.line)) != 0;
        else
            queued = queued && md_copyLinearToBlock(picture, from, 0, static_cast<uint32_t>(srcPitch), lines, bytes,
                                                    static_cast<uint32_t>(dx * bpp + p.column),
                                                    static_cast<uint32_t>(dy + p.line)) != 0;
    }
    bool idle = md_waitIdle() == S_OK;
    unlock_pair(d, s);
    if (!queued || !idle) {
        printf("DG_CopyBlt: the move-data engine did not %s the copy!\n", queued ? "finish" : "take");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT DG_SurfaceFelics(DG_SURFACE_HANDLE cmpHandle, int width, int height, DG_SURFACE_HANDLE targetHandle, int x,
                         int y, uint8_t mode)
{
    static constexpr const char* kInvalidCmp = "DG_SurfaceFelics: Invalid cmpHandle!\n";
    static constexpr const char* kInvalidTarget = "DG_SurfaceFelics: Invalid uncmpHandle!\n";
    DgSurfaceRef cmpHeld(cmpHandle, kInvalidCmp);
    DG_SURFACE* cmp = cmpHeld.get();
    if (!cmp)
        return E_FAIL;
    if (cmp->desc.storageMode != DG_STORAGE_FELICS) {
        printf("DG_SurfaceFelics: Invalid cmpHandle storageMode\n");
        return E_FAIL;
    }
    DgSurfaceRef targetHeld(targetHandle, kInvalidTarget);
    DG_SURFACE* target = targetHeld.get();
    if (!target)
        return E_FAIL;
    if (target == cmp) {
        printf("DG_SurfaceFelics: The sourceSurface and destinationSurface are the same!\n");
        return E_FAIL;
    }
    if (mode > 1 || width <= 0 || height <= 0 || x < 0 || y < 0) {
        printf("DG_SurfaceFelics: mode %d with %dx%d at (%d, %d) is refused!\n", mode, width, height, x, y);
        return E_FAIL;
    }
    const DG_FORMAT_INFO* info = dg_formatInfo(target->desc.pixelFormat);
    if (!info || info->seCode < 0) {
        printf("DG_SurfaceFelics: the target's pixel format %d cannot be drawn by the engine!\n",
               target->desc.pixelFormat);
        return E_FAIL;
    }
    if (lock_pair(cmp, target, "DG_SurfaceFelics", 10, kInvalidCmp, kInvalidTarget) != DgTake::taken)
        return E_FAIL;
    int64_t w = width, h = height;
    if (mode == 1) {
        w = std::min<int64_t>(w, int64_t{target->desc.dwWidth} - x);
        h = std::min<int64_t>(h, int64_t{target->desc.dwHeight} - y);
        if (w <= 0 || h <= 0) {
            printf("DG_SurfaceFelics: nothing of the area lies in the target!\n");
            unlock_pair(cmp, target);
            return E_FAIL;
        }
    }
    if (mode == 0 && (target->desc.dwWidth < x + w || target->desc.dwHeight < y + h)) {
        printf("DG_SurfaceFelics: The decompress target location is out of boundary!\n");
        unlock_pair(cmp, target);
        return E_FAIL;
    }
    // The command carries 12-bit positions and heights and an 11-bit width, the slot a 14-bit
    // pitch: a value beyond them is refused, never cut (a cut position decodes elsewhere).
    if (x > kFelicsField || y > kFelicsField || w > kFelicsWidth || h > kFelicsField ||
        target->desc.lPitch > kFelicsPitch) {
        printf("DG_SurfaceFelics: %lldx%lld at (%d, %d) is beyond the engine's fields!\n", static_cast<long long>(w),
               static_cast<long long>(h), x, y);
        unlock_pair(cmp, target);
        return E_FAIL;
    }
    // The compressed surface is described at the picture's size once the call goes through;
    // a size its memory cannot cover is refused (a fill or lock would leave the memory).
    if (!dg_felicsFits(cmp, w, h, cmp->desc.lPitch, "DG_SurfaceFelics")) {
        unlock_pair(cmp, target);
        return E_FAIL;
    }
    uint32_t parameters[4] = {};
    if (mode == 0) {
        const uint32_t base = cmp->desc.dwPhysicalAddress;
        const uint64_t size = cmp->allocationSize ? cmp->allocationSize : uint64_t(cmp->pitch) * uint32_t(cmp->desc.dwHeight);
        for (int i = 0; i < 4; ++i) {
            uint32_t address = cmp->desc.dwCompressBitstreamBufferAddr[i];
            // An address outside the surface's memory (or none) has no header to read.
            if (address < base || uint64_t{address} - base + 8 > size) {
                printf("DG_SurfaceFelics: missing %d dwCompressBitstreamBufferAddr!\n", i);
                unlock_pair(cmp, target);
                return E_FAIL;
            }
            const BYTE* header = cmp->desc.pVirtualAddress + (address - base) + 4;
            parameters[i] = (uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 |
                             header[3]) & 0x07ffffff;
        }
    }
    if (target->desc.storageMode == DG_STORAGE_BLOCK && DcuIdxAlloc(target, nullptr) != S_OK) {
        printf("DG_SurfaceFelics: no DCU slot!\n");
        unlock_pair(cmp, target);
        return E_FAIL;
    }
    SE_RECT rect{};
    rect.x = static_cast<uint16_t>(x);
    rect.y = static_cast<uint16_t>(y);
    rect.width = static_cast<uint16_t>(w);
    rect.height = static_cast<uint16_t>(h);
    rect.slot = 3;
    const uint32_t* a = cmp->desc.dwCompressBitstreamBufferAddr;
    HRESULT result;
    {
        se_lock();
        result = SetColorFormat(0, target->desc.pixelFormat);
        if (result == S_OK)
            result = SE_SetSurfaceSlot(0, 3, target->desc.dwPhysicalAddress, target->desc.lPitch, 0);
        if (result == S_OK)
            result = SE_FelicsDecode(0, cmp, &rect, mode, 0, 1, a[0], parameters[0], a[1], parameters[1], a[2],
                                     parameters[2], a[3], parameters[3]);
        if (result == S_OK) {
            cmp->desc.dwWidth = static_cast<int32_t>(w);
            cmp->desc.dwHeight = static_cast<int32_t>(h);
            SE_Flush(0);
            uint64_t count = SE_GetIssuedCounter(0);
            cmp->recordedCount[0].store(count);
            target->recordedCount[0].store(count);
        }
        se_unlock();
    }
    unlock_pair(cmp, target);
    return result;
}
