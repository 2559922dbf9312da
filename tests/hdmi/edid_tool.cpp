// edid_tool.cpp: test helper: writes the driver's built-in EDIDs to files, or lets the driver
// read, check and parse an EDID file's TV over the simulated DDC bus and prints the record.
//   hdmi_edid_tool dump DIR     DIR/yst.bin, DIR/dvi.bin, DIR/invalid.bin
//   hdmi_edid_tool parse FILE   the TV with that EDID on the simulated DDC bus: the driver reads,
//                               checks and parses it; the record is the last line, as JSON
//   hdmi_edid_tool latency FILE...  for each TV: the lip-sync delays (ms) the audio firmware
//                               receives for a progressive and an interlaced format, -1 none;
//                               one JSON line per file
//   hdmi_edid_tool clocks       for VIDs 1-255: the CTS the audio set-up programs for 48 kHz when
//                               called with class 1 and with class 3, and the check's verdicts
#include "hdmi.h"
#include "hdmi_private.h"

#include "i2c_sim.h"
#include "pli.h"
#include "rpc_link.h"
#include "rpc_proxy.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int dump(const std::string& dir)
{
    const struct {
        const char* name;
        const uint8_t* bytes;
    } edids[] = {{"yst", YstPseudoEdid}, {"dvi", DviFallbackEdid}, {"invalid", InvalidFallbackEdid}};
    for (const auto& e : edids) {
        FILE* f = fopen((dir + "/" + e.name + ".bin").c_str(), "wb");
        if (!f || fwrite(e.bytes, 1, 256, f) != 256 || fclose(f) != 0)
            return 1;
    }
    return 0;
}

void list(const char* name, const uint8_t* bytes, int count)
{
    printf("\"%s\": [", name);
    for (int i = 0; bytes && i < count; ++i)
        printf("%s%d", i ? ", " : "", bytes[i]);
    printf("], ");
}

// Puts a TV with the file's EDID on the simulated DDC bus.
bool plug(const char* path)
{
    sim::i2c::Tv tv;
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    uint8_t chunk[128];
    while (fread(chunk, 1, sizeof chunk, f) == sizeof chunk)
        tv.edid.insert(tv.edid.end(), chunk, chunk + sizeof chunk);
    fclose(f);
    if (tv.edid.empty())
        return false;
    sim::i2c::set_tv(tv);
    return true;
}

int parse(const char* path)
{
    if (!plug(path))
        return 1;
    uint8_t edid[256] = {};
    // The audio block goes to the simulated audio firmware.
    pli_init();
    initRPCProxy(registerReplyHandler(nullptr));
    CHdmiDriver driver;
    Read_EDID(&driver, edid);
    // Which verdict the read came to: the fallback it put in place tells.
    const int check = memcmp(edid, InvalidFallbackEdid, 256) == 0 ? 2 : HDMI_IsDVIMonitor() ? 1 : 0;
    const HRESULT parsed = HDMI_ParseCEA(edid);
    auto lock = HDMI_DriverLock();
    const HDMI_EDID_INFO& r = g_hdmiEdidInfo;
    uint8_t latency[4];
    HDMI_GetLatency(latency);
    printf("\n{\"check\": %d, \"parsed\": %d, \"sinkDVI\": %d, \"native\": %d, ", check, parsed == S_OK,
           HDMI_GetSinkDVI(), hdmi::g_nativeVid);
    list("videos", r.videoList, r.videoCount);
    printf("\"audio\": [");
    for (int i = 0; r.audioList && i < r.audioCount; ++i) {
        const HDMI_AUDIO_DESC& a = r.audioList[i];
        printf("%s[%d, %d, %d, %d, %d]", i ? ", " : "", a.format, a.channels, a.rates, a.sizes, a.bitRate);
    }
    printf("], ");
    list("speaker", r.speaker, r.speakerLength < 3 ? r.speakerLength : 3);
    list("latency", latency, 4);
    printf("\"physical\": %d, \"underscan\": %d, \"basicAudio\": %d, \"ycbcr444\": %d, \"ycbcr422\": %d, "
           "\"xvycc\": %d, \"ycbcr\": %d, \"dtdCount\": %d}\n",
           HDMI_GetPhysicalAddress(), r.underscan, r.basicAudio, r.ycbcr444, r.ycbcr422, HDMI_GetTVSupportxvYCC(),
           HDMI_GetTVSupportYCbCr(), r.dtdCount);
    lock.unlock();
    deinitRPCProxy();
    return 0;
}

int latency(int count, char** paths)
{
    pli_init();
    initRPCProxy(registerReplyHandler(nullptr));
    for (int i = 0; i < count; ++i) {
        if (!plug(paths[i]))
            return 1;
        hdmi::clear_latency();  // as at a cable change
        uint8_t edid[256] = {};
        CHdmiDriver driver;
        Read_EDID(&driver, edid);
        uint8_t bytes[4];
        HDMI_GetLatency(bytes);
        long sent[2];
        const VIDEO_STANDARD standards[2] = {VIDEO_PROGRESSIVE, VIDEO_INTERLACED};
        for (int k = 0; k < 2; ++k) {
            sim::rpc::reset();
            Send_Latency_To_Audio(&driver, bytes, standards[k]);
            const auto requests = sim::rpc::requests(sim::rpc::Processor::Audio);
            sent[k] = -1;
            for (const auto& m : requests)
                if (m.procedure == 208)
                    sent[k] = static_cast<long>(m.field("latency").value_or(-2));
        }
        printf("\n{\"progressive\": %ld, \"interlaced\": %ld}\n", sent[0], sent[1]);
    }
    deinitRPCProxy();
    return 0;
}

int clocks()
{
    pli_init();
    std::string rows;  // printed after the set-up's log lines
    for (int vid = 1; vid <= 255; ++vid) {
        uint32_t cts[2];
        HRESULT check[2];
        const uint8_t classes[2] = {1, 3};
        for (int k = 0; k < 2; ++k) {
            check[k] = SET_HDMI_Audio(static_cast<uint8_t>(vid), classes[k], 3, 1);
            cts[k] = HDMI_ReadReg(HDMI_ACRPCTSR);
        }
        char row[64];
        snprintf(row, sizeof row, "%s[%d, %u, %u, %d, %d]", vid > 1 ? ", " : "", vid, cts[0], cts[1],
                 check[0] == S_OK, check[1] == S_OK);
        rows += row;
    }
    printf("\n[%s]\n", rows.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "dump") == 0)
        return dump(argv[2]);
    if (argc == 3 && strcmp(argv[1], "parse") == 0)
        return parse(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "latency") == 0)
        return latency(argc - 2, argv + 2);
    if (argc == 2 && strcmp(argv[1], "clocks") == 0)
        return clocks();
    fprintf(stderr, "usage: hdmi_edid_tool dump DIR | parse FILE | latency FILE... | clocks\n");
    return 2;
}
