// disc_api.h: the disc API: two disc slots opened on device nodes, their file system synced,
// finalised and closed, the drive operations on a path, and the file API inside a slot.
#ifndef DISC_DISC_API_H
#define DISC_DISC_API_H

#include "atapi.h"
#include "disc_slot.h"

#include <utility>
#include <vector>

#include <stdint.h>

constexpr int kDiscSlots = 2;
constexpr int kDevicePathBytes = 128;
// Symbolic links followed when a device path is resolved.
constexpr int kMaxPathLinks = 40;

// Code of the last failure (0 none).
extern int32_t dvdLastError;

int dvdResolvePath(char* path);
int dvdSlotAlloc(const char* path);
int dvdDiscFind(const char* path);
int dvdDiscQuery(const char* path, DiscQueryInfo* info);
int dvdDriveInquiry(const char* path, char* out20);
int dvdDiscBlank(const char* path, int full);
int dvdDiscFormat(const char* path, int mode, int kind);
int dvdTrayControl(const char* path, int open);
int dvdMediaLock(const char* path, int lock);

int dvdDiscOpen(const char* path, int fresh, DvdDisc** out);
void dvdDiscShowInfo(int slot);
DvdDisc* dvdDiscSetPending(int slot, uint32_t bits);
int dvdDiscApplyPending(int slot, DvdDisc* disc);
int dvdDiscSeekNwa(int slot);
int dvdDiscPad(int slot, uint32_t blocks);
int dvdDiscSetLayerBreak(int slot, uint32_t layer0Blocks);
int dvdDiscSync(int slot);
int dvdDiscFinalize(int slot);
int dvdDiscClose(int slot);
// Lays the recorded title set's VOB files out again as consecutive 1 GiB files.
int dvdVideoSplitVob(int slot);

// The open slot of an index, or null (error 12) for an index out of range or a free slot.
DvdDisc* dvdSlot(int slot);

#endif

// An open file of a slot.
struct DvdFile {
    uint8_t flags;          // kFileRead, kFileWrite, kFileDirectory, kFileStreaming
    uint32_t buffered;      // bytes of the current ECC block held in eccBuffer
    uint8_t* eccBuffer;     // one ECC block, for writing; owned
    uint8_t slot;
    uint64_t position;      // bytes
    uint64_t onDisc;        // bytes from the start that are on the disc (the buffer's not yet)
    UdfNode* node;          // owned by the tree; null once the slot closed under the file
    DvdFile* nextOpen;      // the slot's list of open files
};

enum : uint8_t { kFileRead = 0x01, kFileWrite = 0x02, kFileDirectory = 0x04, kFileStreaming = 0x08 };

// The last component of path (a pointer into path), its parent in *parent; null on failure.
const char* dvdPathLookup(int slot, const char* path, UdfNode** parent);
UdfNode* dvdPathFind(int slot, const char* path, int* first);
int dvdChangeDir(int slot, const char* path);
int dvdFileDelete(int slot, const char* path);
int dvdFileLink(int slot, const char* newPath, const char* existingPath);
DvdFile* dvdFileOpen(int slot, const char* path, const char* mode, uint32_t loc, int32_t perm, int32_t owner1,
                     int32_t owner2);
int dvdFileSeek(DvdFile* file, int32_t offset, int whence);
uint32_t dvdFileRead(void* buffer, uint32_t length, DvdFile* file);
uint32_t dvdFileWrite(const void* data, uint32_t length, DvdFile* file);
int dvdFileFlush(DvdFile* file);
int dvdFileClose(DvdFile* file);
// Writes the buffered blocks of the slot's open files and detaches them from its tree (the slot
// is closing); the files answer error 22 until closed. 0, or -1 when a write-back failed.
int dvdDetachFiles(int slot);
// A volume records of each file only bytes on the disc: the files of the slot still open with
// data in their buffer take the size the disc holds until restored (dvdRestoreSizes).
std::vector<std::pair<UdfNode*, uint32_t>> dvdSizesOnDisc(int slot);
void dvdRestoreSizes(const std::vector<std::pair<UdfNode*, uint32_t>>& sizes);
