// hdmi_private.h: the driver's process-wide state shared between its files: the lock, the
// format indices, the parsed record's companions and the table accessors.
#ifndef HDMI_HDMI_PRIVATE_H
#define HDMI_HDMI_PRIVATE_H

#include "hdmi.h"

#include <atomic>
#include <stddef.h>
#include <stdio.h>
#include <vector>

namespace hdmi {

// One recursive lock for the parsed record, its companions, the format indices, the stored
// audio setting, the last sample rate and the audio registers. Never held across an RPC
// wait, a sleep or the CEC callback.
std::recursive_mutex& lock();

struct Indices {
    int videoDesc = -1;  // position in the parsed video list
    int next = -1;       // separator row of the cycle after the current group
    int savedNext = -1;
    int row = -1;    // TvSystemVidTable row
    int cycle = -1;  // FormatCycleTable row
};
extern Indices g_index;

extern uint8_t g_nativeVid;
extern int g_audioDescIndex;
extern bool g_baseOnly;  // the record comes from a base block alone (a DVI monitor)

// TvSystemVidTable and FormatCycleTable, read through bounds-checked accessors: a row index
// outside the table gives null, a cycle row outside it VID 0.
struct TvSystemRow {
    uint8_t system, standard, wide, avi, format, vid, repetition;
};
constexpr int kTvRows = 15;
constexpr int kCycleRows = 25;
const TvSystemRow* tv_row(int index);
uint8_t cycle_vid(int index);

// Position of a VID (bits 0-6) in the parsed video list, or -1. Caller holds the lock.
int listed(int vid);

// The installed settings object, or null after a log line naming the operation.
SetupClass* settings(const char* operation);

// Stored AVI byte of the last switch (0x58 SD, 0xA8 HD) and the output configuration sent
// with procedure 3012; both guarded by the lock.
extern uint8_t g_aviByte;
extern VIDEO_ARG_3012 g_videoArg3012;

// TvSystemVidTable row that the last HDMI_SetTVSystem chose, -1 before any; guarded by the
// lock. The format put out: its VID, clock and scan are the audio set-up's, whether or not the
// TV's EDID lists it (HDMI_GetVidByTV answers 0 for a format the EDID does not list).
extern int g_outputRow;

// Row of a TV system and standard: the one of the aspect (0 4:3, 1 wide), else the first of
// the two; -1 without one.
int row_for(int system, int standard, int aspect);

// Row of the format put out: the last switch's, before any the settings' (null when neither
// gives one). Caller holds the lock.
const TvSystemRow* output_row();

// The format's name as the switch ("WideScreen") and the audio set-up ("Wide") log it.
const char* format_name(int vid, bool wideScreen);

// TMDS clock class of a format by its own pixel clock: 1 for 27 MHz, 2 for 74.25 MHz, 3 for
// 148.5 MHz; 0 for a VID at another clock (or none).
int tmds_class(int vid);

// Channel count code (channels minus 1) for the audio set-up and procedure 3012: the
// matched LPCM descriptor's, else 1 (stereo).
int channel_code();

// A short video descriptor's VIC and native mark: bit 7 marks a native VIC 1-64 only in the
// bytes 129-192; 193-253 are plain VICs (CTA-861-F).
inline int svd_vic(uint8_t d)
{
    return d >= 129 && d <= 192 ? d & 0x7f : d;
}
inline bool svd_native(uint8_t d)
{
    return d >= 129 && d <= 192;
}

// The table's formats that a base block lists in its detailed and standard timings (the
// preferred timing's marked native), at most 12; answers the count.
int base_block_vids(const uint8_t block0[128], uint8_t vids[12]);

// The end of an EDID read: the check, the fallback EDID it calls for, the YCbCr capability.
// Answers the check's result.
int check_and_substitute(CHdmiDriver* driver, uint8_t edid[256]);

// Where the EDID reads take their 128-byte blocks: the TV over DDC (Read_EDID_Block), or
// bytes in memory holding the TV's EEPROM, so that the fuzzers drive the reads without a bus
// (the bytes' length decides where the EEPROM ends: a block past them is not acknowledged, a
// short last one reads 0xFF at its end). read answers S_OK, or S_FALSE when the block could
// not be read.
struct EdidBlocks {
    static EdidBlocks ddc(CHdmiDriver* driver) { return EdidBlocks{driver, nullptr, 0, false}; }
    static EdidBlocks memory(const uint8_t* bytes, size_t size) { return EdidBlocks{nullptr, bytes, size, true}; }
    HRESULT read(int block, uint8_t into[128]) const;

    CHdmiDriver* driver;
    const uint8_t* bytes;
    size_t size;
    bool inMemory;
};

// The driver's EDID read from a block source: with check, as Read_EDID (blocks checked and
// read again, block 1's place holding the first valid CEA extension); without, as the TV
// gave them. read_checked_edid adds the check and its substitution (Read_EDID's whole path).
void read_edid(const EdidBlocks& source, uint8_t edid[256], bool check);
HRESULT read_checked_edid(const EdidBlocks& source, uint8_t edid[256]);

// The report's EDID read from a block source (Read_EDID_s's whole path).
HRESULT report_read_edid(const EdidBlocks& source, uint8_t edid[512]);

// What a parse has for the audio firmware and the CEC callback, sent once the lock is free:
// each audio data block whole (header first), and the physical address (-1: none).
struct ParseNews {
    std::vector<std::vector<uint8_t>> audioBlocks;
    int physical = -1;
};

// HDMI_ParseCEA without its messages: fills the parsed record from the EDID and answers as
// HDMI_ParseCEA does; the fuzzers drive it in memory, without the audio firmware.
HRESULT parse_record(const uint8_t edid[256], ParseNews* news);

// A switch request that cannot run ends the switch its preparation began (else switching
// stays set and the user's unmute is dropped until the next cable change): answers 0.
int switch_refused();

// The generic packet's 31 bytes in the nine packet registers (HDMI_ORP6PH, HDMI_ORP6W_0 to
// HDMI_ORP6W_7, one word each): header bytes 0-2, then the body in groups of 4 and 3 bytes,
// lowest byte first; the top byte of a 3-byte word is 0. The writer and the diagnostics share it.
struct PacketWord {
    int first, count;  // packet bytes held by the word
};
constexpr PacketWord kPacketWords[9] = {{0, 3}, {3, 4}, {7, 3}, {10, 4}, {14, 3}, {17, 4}, {21, 3}, {24, 4}, {28, 3}};
constexpr uint32_t packet_word_register(int word)
{
    return HDMI_ORP6PH + 4 * word;
}
// Packet byte k (0-30) read back from the registers.
uint8_t packet_byte(int k);

// Waits of seconds go through this hook (osal_Sleep); tests shorten them.
extern void (*g_sleep)(uint32_t milliseconds);

// The hot-plug value (-1 not reported, 0 out, 1 in) and the lip-sync delay, cleared at
// every cable change.
extern std::atomic<int8_t> g_hotplug;
void clear_latency();

}  // namespace hdmi

#define HDMI_LOG(...) (printf(__VA_ARGS__), fflush(stdout))

#endif
