// util_media.cpp: classification of a path or URL into a media source kind and media type,
// by its prefix, by the disc folders found under it, and by its extension.
#include "util.h"
#include "util_private.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kLongestText = 512;  // longer texts are no media source
constexpr size_t kProbeBuffer = 1024;

struct PrefixRule {
    const char* prefix;
    int32_t kind;
    int32_t type;
};

// Case-sensitive prefixes in the order they are tested.
constexpr PrefixRule kPrefixes[] = {
    {"http:", 62, 89},          {"mms:", 63, 90},           {"pps:", 70, 0},
    {"tvod:", 70, 0},           {"transcode:", 64, 91},     {"transfer:", 64, 91},
    {"fileset:", 68, 94},       {"fileringlist:", 68, 94},  {"fileringarray:", 68, 94},
    {"filelist:", 68, 94},      {"custom1:", 71, 0},        {"custom2:", 72, 0},
    {"custom3:", 73, 0},        {"file:", 60, 0},           {"playlist:", 60, 0},
    {"parse:", 60, 0},          {"dv:", 65, 0},             {"stb:", 67, 93},
};

// A DVD-video folder in one letter case: found by its IFO, then told apart by the VR files.
struct DvdVideoProbe {
    const char* ifo;
    const char* vrIfo;  // type 76
    const char* vrDat;  // type 79
};
constexpr DvdVideoProbe kDvdVideo[] = {
    {"%s/VIDEO_TS/VIDEO_TS.IFO", "%s/VIDEO_RM/VIDEO_RM.IFO", "%s/VIDEO_TS/VIDEO_RM.DAT"},
    {"%s/video_ts/video_ts.ifo", "%s/video_rm/video_rm.ifo", "%s/video_ts/video_rm.dat"},
};

// Other disc folders: any of the files gives the kind and type.
struct FolderProbe {
    const char* files[4];
    int32_t kind;
    int32_t type;
};
constexpr FolderProbe kFolders[] = {
    {{"%s/DVD_RTAV/VR_MANGR.IFO", "%s/dvd_rtav/vr_mangr.ifo", "%s/DVD_RTAV/VR_MOVIE.VRO", "%s/dvd_rtav/vr_movie.vro"}, 56, 77},
    {{"%s/vcd/info.vcd", "%s/VCD/INFO.VCD"}, 58, 86},
    {{"%s/svcd/info.svd", "%s/SVCD/INFO.SVD"}, 57, 84},
};

struct ExtensionRow {
    const char* extension;
    int32_t type;
};
constexpr ExtensionRow kImages[] = {
    {".jpeg", 116}, {".jpg", 116}, {".bmp", 117}, {".gif", 118},
    {".tiff", 119}, {".tif", 119}, {".png", 120}, {".dng", 121},
};
constexpr ExtensionRow kAudio[] = {
    {".m3u", 61},  {".mp3", 36},  {".wma", 34}, {".asf", 34},  {".aac", 31},
    {".mp4", 138}, {".m4a", 138}, {".wav", 39}, {".aiff", 40}, {".ogg", 33},
    {".flac", 132}, {".ra", 126}, {".mka", 141},
};
constexpr ExtensionRow kVideo[] = {
    {".ts", 105},   {".tp", 105},  {".trp", 105}, {".m2ts", 105}, {".mts", 105}, {".wmv", 34},
    {".asf", 34},   {".mpeg", 92}, {".mpg", 92},  {".vob", 92},   {".dat", 92},  {".avi", 139},
    {".divx", 139}, {".ifo", 80},  {".mkv", 141}, {".iso", 0},    {".mov", 138}, {".mp4", 138},
    {".m4v", 138},  {".rm", 124},  {".rmvb", 124}, {".flv", 140},
};
struct ExtensionTable {
    const ExtensionRow* rows;
    size_t count;
    uint32_t flag;
};
constexpr ExtensionTable kExtensionTables[] = {
    {kImages, sizeof kImages / sizeof kImages[0], MEDIA_FLAG_IMAGE},
    {kAudio, sizeof kAudio / sizeof kAudio[0], MEDIA_FLAG_AUDIO},
    {kVideo, sizeof kVideo / sizeof kVideo[0], MEDIA_FLAG_VIDEO},
};

constexpr const char* kCdToc = "/proc/cd_toc";

bool beginsWith(const char* text, const char* prefix)
{
    return !strncmp(text, prefix, strlen(prefix));
}

// A text that names the optical drive is read through the drive's file system.
bool namesDrive(const char* text)
{
    return strstr(text, "./DVD") || strstr(text, "/dev/cdrom0") || strstr(text, "/dev/dvd");
}

// The pattern with text for "%s", probed in the access mode.
bool probe(const char* pattern, const char* text, int mode, int slot)
{
    char path[kProbeBuffer];
    int length = snprintf(path, sizeof path, pattern, text);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path)
        return false;
    return mediaFileExists(path, mode, slot) == 1;
}

// The disc folders under text: kind and type, or both 0.
void probeFolders(const char* text, int mode, int slot, int32_t result[2])
{
    for (const DvdVideoProbe& dvd : kDvdVideo) {
        if (!probe(dvd.ifo, text, mode, slot))
            continue;
        result[0] = 56;
        result[1] = probe(dvd.vrIfo, text, mode, slot) ? 76 : probe(dvd.vrDat, text, mode, slot) ? 79 : 80;
        return;
    }
    for (const FolderProbe& folder : kFolders)
        for (const char* file : folder.files)
            if (file && probe(file, text, mode, slot)) {
                result[0] = folder.kind;
                result[1] = folder.type;
                return;
            }
}

}  // namespace

int classifyMediaSource(const char* text, int32_t result[2])
{
    if (!result)
        return 0;
    result[0] = result[1] = 0;
    if (!text || strnlen(text, kLongestText + 1) > kLongestText)
        return 0;
    if (hasSuffix(text, "/video_ts.ifo")) {
        result[0] = 56;
        result[1] = 80;
        return 0;
    }
    for (const PrefixRule& rule : kPrefixes)
        if (beginsWith(text, rule.prefix)) {
            result[0] = rule.kind;
            result[1] = rule.type;
            return 0;
        }
    // The drive's texts: the medium in the drive says how its files are read. The caller's
    // text is never rewritten.
    const char* probed = strcmp(text, "/dev/dvd") ? text : "./DVD";
    int mode = MEDIA_ACCESS_FILE;
    if (namesDrive(probed) && driveAccessMode(&mode) < 0)
        return 0;
    int opened = 0, slot = 0;
    if (mode == MEDIA_ACCESS_DISC) {
        slot = openDVDHandle(&opened);
        if (slot < 0)
            return 0;
    }
    probeFolders(probed, mode, slot, result);
    if (!result[0] && beginsWith(probed, "./DVD") && cdTocIsAudio(kCdToc)) {
        result[0] = 59;
        result[1] = 88;
    }
    closeDVDHandle(opened, slot);
    return 0;
}

void classifyMediaPath(const char* path, MediaPathInfo* info)
{
    if (!info)
        return;
    *info = MediaPathInfo{};
    if (!path)
        return;
    int32_t source[2];
    classifyMediaSource(path, source);
    info->sourceKind = source[0];
    for (const ExtensionTable& table : kExtensionTables)
        for (size_t i = 0; i < table.count; ++i)
            if (hasSuffix(path, table.rows[i].extension)) {
                info->flags |= table.flag;
                info->mediaType = table.rows[i].type;
            }
}
