// edid_tool.cpp: test helper: writes the driver's built-in EDIDs to files, or lets the driver
// read, check and parse an EDID file's TV over the simulated DDC bus and prints the record.
//   hdmi_edid_tool dump DIR     DIR/yst.bin, DIR/dvi.bin, DIR/invalid.bin
//   hdmi_edid_tool parse FILE   the TV with that EDID on the simulated DDC bus: the driver reads,
//                               checks and parses it; the record is the last line, as JSON
#include "hdmi.h"
#include "hdmi_private.h"

#include "i2c_sim.h"
#include "pli.h"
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

int parse(const char* path)
{
    sim::i2c::Tv tv;
    FILE* f = fopen(path, "rb");
    if (!f)
        return 1;
    uint8_t chunk[128];
    while (fread(chunk, 1, sizeof chunk, f) == sizeof chunk)
        tv.edid.insert(tv.edid.end(), chunk, chunk + sizeof chunk);
    fclose(f);
    if (tv.edid.empty())
        return 1;
    sim::i2c::set_tv(tv);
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "dump") == 0)
        return dump(argv[2]);
    if (argc == 3 && strcmp(argv[1], "parse") == 0)
        return parse(argv[2]);
    fprintf(stderr, "usage: hdmi_edid_tool dump DIR | parse FILE\n");
    return 2;
}
