// cea.cpp: the CEA-861 parser and the parsed-EDID record: video, audio, speaker, vendor,
// colorimetry and extended-tag blocks and the detailed timings; the audio block handed to
// the audio firmware and the CEC physical address handed to the registered callback.
#include "cea_walk.h"
#include "hdmi_private.h"

#include "pli.h"
#include "rpc_agents.h"
#include "rpc_stub.h"

#include <new>
#include <stdlib.h>
#include <string.h>
#include <vector>

HDMI_EDID_INFO g_hdmiEdidInfo;

namespace hdmi {

uint8_t g_nativeVid = 0;
int g_audioDescIndex = -1;
bool g_baseOnly = false;

}  // namespace hdmi

namespace {

uint16_t g_physicalAddress = 0xFFFF;  // written under the lock, handed to the callback
std::atomic<HDMI_CEC_CALLBACK> g_cecCallback{nullptr};

// The EDID_DATA block of a call the firmware never answered (it may still read it), kept
// until the next call; and whether the firmware was last told of an audio block.
std::mutex g_audioBlockMutex;
void* g_pendingEdidData = nullptr;
bool g_audioBlockTold = false;

template <typename T>
T* copy_out(const uint8_t* from, size_t count)
{
    T* to = new (std::nothrow) T[count ? count : 1]();
    if (to && count)
        memcpy(to, from, count * sizeof(T));
    return to;
}

// Releases the record's buffers and clears it and the format indices. Answers whether the
// record held vendor bytes (the physical address must be withdrawn). Caller holds the lock.
bool release_record_locked()
{
    HDMI_EDID_INFO& r = g_hdmiEdidInfo;
    const bool hadVendor = r.vendorBytes != nullptr;
    delete[] r.videoList;
    delete[] r.audioList;
    delete[] r.vendorBytes;
    delete[] r.colorimetryBytes;
    delete[] r.extendedBytes;
    delete[] r.dtdBytes;
    memset(&r, 0, sizeof r);
    hdmi::g_nativeVid = 0;
    hdmi::g_baseOnly = false;
    hdmi::g_index = hdmi::Indices{};
    hdmi::g_audioDescIndex = -1;
    return hadVendor;
}

bool audio_block_told()
{
    std::lock_guard<std::mutex> guard(g_audioBlockMutex);
    return g_audioBlockTold;
}

// Clears the record; the firmware and the CEC callback hear of what was withdrawn.
void reset_record()
{
    bool hadVendor;
    {
        std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
        hadVendor = release_record_locked();
    }
    if (audio_block_told())
        Send_AudioBlock_To_Audio(0, nullptr);
    if (hadVendor)
        HDMI_SetPhysicalAddress(0xFFFF);
}

void decode_audio(const uint8_t* payload, int count, HDMI_AUDIO_DESC* list)
{
    for (int i = 0; i < count; ++i) {
        const uint8_t* sad = payload + 3 * i;
        HDMI_AUDIO_DESC& d = list[i];
        d.format = (sad[0] >> 3) & 0x0f;
        d.channels = sad[0] & 0x07;
        d.rates = sad[1];
        d.sizes = d.format == 1 ? sad[2] : 0;
        d.bitRate = d.format == 1 ? 0 : sad[2];
    }
}

// Fills the record from the extension. Answers false when an allocation failed; the audio
// blocks to hand over and the physical address come back to be sent after the lock.
bool fill_record_locked(const uint8_t* edid, std::vector<std::vector<uint8_t>>* audioBlocks, int* physical)
{
    HDMI_EDID_INFO& r = g_hdmiEdidInfo;
    const uint8_t d = r.dtdOffset;
    bool haveVideo = false;
    bool haveHdmiVendor = false;
    uint8_t extended[128];
    int extendedLength = 0;

    hdmi::CeaWalk walk(edid);
    hdmi::CeaBlock b;
    while (static_cast<int8_t>(d - 4) > 0 && walk.next(&b, false)) {
        const uint8_t* p = edid + b.offset;
        switch (b.tag) {
        case 2: {
            if (haveVideo)
                break;
            haveVideo = true;
            uint8_t kept[31];
            int count = 0;
            for (int i = 1; i <= b.length; ++i)
                if (p[i] != 0) {
                    kept[count++] = p[i];
                    if (hdmi::svd_native(p[i]))
                        hdmi::g_nativeVid = static_cast<uint8_t>(hdmi::svd_vic(p[i]));
                }
            if (!(r.videoList = copy_out<uint8_t>(kept, count)))
                return false;
            r.videoCount = static_cast<int8_t>(count);
            break;
        }
        case 1: {
            delete[] r.audioList;
            r.audioCount = static_cast<int8_t>(b.length / 3);
            if (!(r.audioList = new (std::nothrow) HDMI_AUDIO_DESC[r.audioCount ? r.audioCount : 1]()))
                return false;
            decode_audio(p + 1, r.audioCount, r.audioList);
            audioBlocks->emplace_back(p, p + b.length + 1);
            break;
        }
        case 4:
            r.speakerLength = static_cast<int8_t>(b.length);
            memcpy(r.speaker, p + 1, b.length < 3 ? b.length : 3);
            break;
        case 3:
            // Only the HDMI block makes the sink HDMI; others (the HDMI Forum's) are skipped.
            if (!hdmi::is_hdmi_vendor(p, b.length) || b.length < 5)
                break;
            haveHdmiVendor = true;
            delete[] r.vendorBytes;
            if (!(r.vendorBytes = copy_out<uint8_t>(p + 1, b.length)))
                return false;
            r.vendorLength = static_cast<int8_t>(b.length);
            *physical = p[4] << 8 | p[5];
            break;
        case 5:
            delete[] r.colorimetryBytes;
            if (!(r.colorimetryBytes = copy_out<uint8_t>(p + 1, b.length)))
                return false;
            r.colorimetryLength = static_cast<int8_t>(b.length);
            break;
        case 7:
            memcpy(extended + extendedLength, p, b.length + 1);
            extendedLength += b.length + 1;
            break;
        default:
            break;
        }
    }
    if (extendedLength) {
        if (!(r.extendedBytes = copy_out<uint8_t>(extended, extendedLength)))
            return false;
        r.extendedLength = static_cast<int8_t>(extendedLength);
    }
    if (!haveHdmiVendor)
        HDMI_SetSinkDVI(1);

    // Detailed timings from offset d, as many as lie before the checksum byte.
    const int wanted = (edid[131] & 0x0f) ? (edid[131] & 0x0f) : 1;
    int fit = d >= 4 ? (127 - d) / 18 : 0;
    if (fit < 0)
        fit = 0;
    const int count = wanted < fit ? wanted : fit;
    if (count) {
        if (!(r.dtdBytes = copy_out<uint8_t>(edid + 128 + d, count * 18)))
            return false;
    }
    r.dtdCount = static_cast<int8_t>(count);
    return true;
}

}  // namespace

std::unique_lock<std::recursive_mutex> HDMI_DriverLock()
{
    return std::unique_lock<std::recursive_mutex>(hdmi::lock());
}

// A sink without extension (a DVI monitor): the record holds its base block and the formats
// its own timings list, so that it is driven as DVI with a format it shows.
static HRESULT parse_base_only(const uint8_t edid[256])
{
    reset_record();
    std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
    HDMI_EDID_INFO& r = g_hdmiEdidInfo;
    memcpy(r.block0, edid, 128);
    hdmi::g_baseOnly = true;
    uint8_t vids[12];
    const int count = hdmi::base_block_vids(edid, vids);
    if (count) {
        if (!(r.videoList = copy_out<uint8_t>(vids, count))) {
            release_record_locked();
            return S_FALSE;
        }
        r.videoCount = static_cast<int8_t>(count);
        if (vids[0] & 0x80)
            hdmi::g_nativeVid = vids[0] & 0x7f;
    }
    HDMI_SetSinkDVI(1);
    HDMI_SetEDIDParsed(1);
    return S_OK;
}

// A parse that ran out of memory (for the record or for the firmware's copy) leaves nothing.
static HRESULT parse_out_of_memory()
{
    HDMI_LOG("[HDMI]: HDMI_ParseCEA: out of memory, EDID record reset\n");
    HDMI_ResetParsedEDID();
    return S_FALSE;
}

HRESULT hdmi::parse_record(const uint8_t edid[256], ParseNews* news)
{
    if (HDMI_IsEDIDParsed())
        return S_OK;
    if (edid[126] == 0)
        return parse_base_only(edid);
    // More than one extension: the read puts the first CEA extension in block 1's place (a
    // DisplayID block beside it is common); without one there the sink is DVI.
    if (edid[126] > 1 && edid[128] != 2) {
        HDMI_SetSinkDVI(1);
        HDMI_SetEDIDParsed(1);
        return S_OK;
    }
    reset_record();  // a parse always starts from an empty record

    bool filled;
    {
        std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
        HDMI_EDID_INFO& r = g_hdmiEdidInfo;
        HDMI_SetSinkDVI(0);
        memcpy(r.block0, edid, 128);
        r.tag = edid[128];
        r.revision = edid[129];
        r.dtdOffset = edid[130];
        r.underscan = edid[131] >> 7 & 1;
        r.basicAudio = edid[131] >> 6 & 1;
        r.ycbcr444 = edid[131] >> 5 & 1;
        r.ycbcr422 = edid[131] >> 4 & 1;
        if (r.tag == 0 && r.revision == 0)
            return S_FALSE;
        filled = fill_record_locked(edid, &news->audioBlocks, &news->physical);
        if (filled)
            HDMI_SetEDIDParsed(1);
    }
    return filled ? S_OK : parse_out_of_memory();
}

HRESULT HDMI_ParseCEA(const uint8_t edid[256])
{
    hdmi::ParseNews news;
    const HRESULT parsed = hdmi::parse_record(edid, &news);
    if (parsed != S_OK)
        return parsed;
    for (const auto& block : news.audioBlocks)
        if (Send_AudioBlock_To_Audio(1, block.data()) != S_OK)
            return parse_out_of_memory();
    if (news.physical >= 0)
        HDMI_SetPhysicalAddress(static_cast<uint16_t>(news.physical));
    return S_OK;
}

void HDMI_ClearParsedEDID()
{
    reset_record();
}

int HDMI_ResetParsedEDID()
{
    reset_record();
    HDMI_SetEDIDParsed(0);
    HDMI_SetEDIDReady(0);
    return -1;
}

HRESULT Send_AudioBlock_To_Audio(int present, const uint8_t* audioBlock)
{
    const CLNT_STRUCT clnt = prepareCLNT(7, 201, 0);
    AUDIO_ARG_200 arg = {present == 1 && audioBlock ? 1 : 0, 0};
    void* cached = nullptr;
    if (arg.audioBlock) {
        BYTE* uncached = nullptr;
        uint32_t physical = 0;
        cached = pli_allocContinuousMemoryMesg("EDID_DATA", 512, &uncached, &physical);
        if (!cached) {
            HDMI_LOG("[HDMI]: Send_AudioBlock_To_Audio: no memory for EDID_DATA\n");
            return S_FALSE;
        }
        memcpy(uncached, audioBlock, (audioBlock[0] & 0x1f) + 1);
        arg.edidAddress = static_cast<int32_t>(physical);
    }
    HRESULT* reply = AUDIO_RPC_ToAgent_HDMI_AudioBlock_0(&arg, &clnt);

    std::lock_guard<std::mutex> guard(g_audioBlockMutex);
    if (g_pendingEdidData) {
        pli_freeContinuousMemory("EDID_DATA", g_pendingEdidData);
        g_pendingEdidData = nullptr;
    }
    if (rpcStubFailed(reply)) {
        g_pendingEdidData = cached;
    } else {
        if (cached)
            pli_freeContinuousMemory("EDID_DATA", cached);
        free(reply);
    }
    g_audioBlockTold = arg.audioBlock != 0;
    return S_OK;
}

int HDMI_FindAudioDescriptor()
{
    std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
    if (!HDMI_IsEDIDParsed())
        return 0;
    const int8_t coding = static_cast<int8_t>(g_hdmiAudioSetting.codingType);
    const HDMI_EDID_INFO& r = g_hdmiEdidInfo;
    for (int i = 0; r.audioList && i < r.audioCount; ++i)
        if (static_cast<int8_t>(r.audioList[i].format) == coding) {
            hdmi::g_audioDescIndex = i;
            return 1;
        }
    hdmi::g_audioDescIndex = -1;
    return 0;
}

int HDMI_GetAudioChannels()
{
    std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
    const HDMI_EDID_INFO& r = g_hdmiEdidInfo;
    const int i = hdmi::g_audioDescIndex;
    if (!r.audioList || i < 0 || i >= r.audioCount)
        return -1;
    return r.audioList[i].channels;
}

int HDMI_GetAudioDescriptors(int* count, HDMI_AUDIO_DESC* destination)
{
    std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
    if (HDMI_GetHotplug() == 0 || !HDMI_IsEDIDParsed())
        return 0;
    const HDMI_EDID_INFO& r = g_hdmiEdidInfo;
    if (count)
        *count = r.audioCount;
    if (destination && r.audioList)
        memcpy(destination, r.audioList, r.audioCount * sizeof(HDMI_AUDIO_DESC));
    return 1;
}

uint16_t HDMI_GetPhysicalAddress()
{
    std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
    return g_physicalAddress;
}

int HDMI_SetPhysicalAddress(uint16_t address)
{
    {
        std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
        g_physicalAddress = address;
    }
    HDMI_CEC_CALLBACK callback = g_cecCallback.load();
    return callback ? callback(0, &g_physicalAddress) : 0;
}

int HDMI_RegisterCECCallback(HDMI_CEC_CALLBACK callback)
{
    g_cecCallback.store(callback);
    return 0;
}

int HDMI_UnregisterCECCallback()
{
    g_cecCallback.store(nullptr);
    return 0;
}
