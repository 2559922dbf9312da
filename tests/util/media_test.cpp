// media_test.cpp: classification of paths and URLs: prefixes, the DVD-video suffix, disc
// folders found in a file system the test builds, and the extension tables.
#include "util.h"

#include "player.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// The two numbers classifyMediaSource writes, compared as one value so that a case can state its
// whole result.
struct Kind {
    int32_t kind, type;
    bool operator==(const Kind&) const = default;
};

// It has to stand in Kind's own namespace: googletest finds it through the argument's type and
// prints both numbers when a case fails.
std::ostream& operator<<(std::ostream& out, const Kind& k) { return out << "{" << k.kind << ", " << k.type << "}"; }

Kind classify(const std::string& text)
{
    // No case expects -7, so an entry that was left unwritten cannot pass for a result of 0.
    int32_t result[2] = {-7, -7};
    // The return value is 0 even for text that matches nothing; the verdict is in the array alone.
    EXPECT_EQ(classifyMediaSource(text.c_str(), result), 0);
    return {result[0], result[1]};
}

TEST(MediaSource, PrefixesAndTheDvdVideoSuffix)
{
    // The suffix ignores case but needs a slash before it, while prefixes must match exactly.
    // Length is limited first: 600 slashes and the 12 characters of the name make 612, over the
    // limit of 512, so the suffix no longer counts.
    struct {
        std::string text;
        Kind expected;
    } cases[] = {
        {"http://host/movie", {62, 89}},      {"HTTP://host/movie", {0, 0}},  // case-sensitive: on to the probes
        {"mms://host/s", {63, 90}},           {"pps:channel", {70, 0}},        {"tvod:x", {70, 0}},
        {"transcode:x", {64, 91}},            {"transfer:x", {64, 91}},        {"fileset:a", {68, 94}},
        {"fileringlist:a", {68, 94}},         {"fileringarray:a", {68, 94}},   {"filelist:a", {68, 94}},
        {"custom1:", {71, 0}},                {"custom2:", {72, 0}},           {"custom3:", {73, 0}},
        {"custom4:", {0, 0}},                 {"file:/a", {60, 0}},            {"playlist:a", {60, 0}},
        {"parse:a", {60, 0}},                 {"dv:a", {65, 0}},               {"stb:a", {67, 93}},
        {"/mnt/x/VIDEO_TS/VIDEO_TS.IFO", {56, 80}},
        {"http://host/Video_Ts.Ifo", {56, 80}},  // the suffix comes first
        {"/video_ts.ifo", {56, 80}},          {"video_ts.ifo", {0, 0}},        {"", {0, 0}},
        {"http:" + std::string(507, 'a'), {62, 89}},  // 512 characters
        {"http:" + std::string(508, 'a'), {0, 0}},    // 513
        {std::string(600, '/') + "video_ts.ifo", {0, 0}},
    };
    // The long texts differ only in their length, so the message shows the first 40 characters and
    // the size.
    for (const auto& c : cases)
        EXPECT_EQ(classify(c.text), c.expected) << c.text.substr(0, 40) << " (" << c.text.size() << ")";

    // Null text still clears both entries, and a null result array is accepted.
    int32_t result[2] = {-7, -7};
    EXPECT_EQ(classifyMediaSource(nullptr, result), 0);
    EXPECT_EQ(result[0], 0);
    EXPECT_EQ(result[1], 0);
    EXPECT_EQ(classifyMediaSource("http://x", nullptr), 0);
}

// Each test gets a fresh temporary root. The files hold a single byte, so the classification rests
// on which names exist and not on what they contain.
class DiscFolders : public ::testing::Test {
protected:
    std::string make(const std::string& folder, std::initializer_list<const char*> files)
    {
        fs::path dir = root_ / folder;
        fs::create_directories(dir);
        for (const char* file : files) {
            // The listed names carry their own folder, such as VIDEO_TS/VIDEO_TS.IFO, and opening
            // a stream does not create it.
            fs::create_directories((dir / file).parent_path());
            std::ofstream(dir / file) << "x";
        }
        return dir.string();
    }

    // Must stay above root_: members are initialised in the order of declaration, and root_ reads
    // the path from temp_.
    test::TempDir temp_;
    fs::path root_ = temp_.path();
};

TEST_F(DiscFolders, KindAndTypeFromTheFilesFound)
{
    // Among DVD folders, VIDEO_RM.IFO outranks VIDEO_RM.DAT: dvd_rm has both and gets 76, while
    // dvd_dat has only the second and gets 79. With neither, the type is 80. The later rows mix
    // formats to fix the order in which they are probed.
    struct {
        const char* folder;
        std::initializer_list<const char*> files;
        Kind expected;
    } cases[] = {
        {"dvd", {"VIDEO_TS/VIDEO_TS.IFO"}, {56, 80}},
        {"dvd_rm", {"VIDEO_TS/VIDEO_TS.IFO", "VIDEO_RM/VIDEO_RM.IFO", "VIDEO_TS/VIDEO_RM.DAT"}, {56, 76}},
        {"dvd_dat", {"VIDEO_TS/VIDEO_TS.IFO", "VIDEO_TS/VIDEO_RM.DAT"}, {56, 79}},
        {"dvd_lower", {"video_ts/video_ts.ifo", "video_ts/video_rm.dat"}, {56, 79}},
        {"dvd_lower_rm", {"video_ts/video_ts.ifo", "video_rm/video_rm.ifo"}, {56, 76}},
        {"dvd_backup", {"VIDEO_TS/VIDEO_TS.BUP", "VIDEO_RM/VIDEO_RM.BUP"}, {56, 76}},  // IFO missing: BUP
        {"dvd_mixed", {"VIDEO_TS/VIDEO_TS.IFO", "video_rm/video_rm.ifo"}, {56, 80}},   // each case apart
        {"vr_movie", {"DVD_RTAV/VR_MOVIE.VRO"}, {56, 77}},
        {"vr_lower", {"dvd_rtav/vr_mangr.ifo"}, {56, 77}},
        {"vr_backup", {"DVD_RTAV/VR_MANGR.BUP"}, {56, 77}},
        {"vcd", {"VCD/INFO.VCD"}, {58, 86}},
        {"vcd_lower", {"vcd/info.vcd"}, {58, 86}},
        {"svcd", {"SVCD/INFO.SVD", "VCD/INFO.VCD"}, {58, 86}},  // VCD is probed first
        {"svcd_lower", {"svcd/info.svd"}, {57, 84}},
        {"dvd_over_vcd", {"VCD/INFO.VCD", "DVD_RTAV/VR_MOVIE.VRO", "VIDEO_TS/VIDEO_TS.IFO"}, {56, 80}},
        {"plain", {"movie.mkv"}, {0, 0}},
        {"empty", {}, {0, 0}},
    };
    // Every row has its own folder name, so files of one case cannot leak into the next.
    for (const auto& c : cases)
        EXPECT_EQ(classify(make(c.folder, c.files)), c.expected) << c.folder;
    EXPECT_EQ(classify((root_ / "missing").string()), (Kind{0, 0}));
}

TEST_F(DiscFolders, AFifoIsProbedWithoutWaiting)
{
    std::string dvd = make("fifo", {});
    fs::create_directories(dvd + "/VIDEO_TS");
    // A blocking open of a FIFO for reading waits for a writer. None ever comes here, so such a
    // probe would hang the test.
    ASSERT_EQ(mkfifo((dvd + "/VIDEO_TS/VIDEO_TS.IFO").c_str(), 0600), 0);
    EXPECT_EQ(classify(dvd), (Kind{56, 80}));
}

// Texts that name the optical drive are read through the disc library: without a drive to
// query they classify as nothing, whatever a folder of that name holds.
TEST_F(DiscFolders, DriveTextsAreNothingWithoutADrive)
{
    // The middle of a path is enough to name the drive here, since the temporary root stands
    // before each name. The "./" survives because the path is joined without being normalised.
    for (const char* name : {"dev/dvd", "dev/cdrom0", "x/./DVD"}) {
        // This file would make any other folder {56, 80}, so a result of {0, 0} shows that the
        // folder was not read.
        std::string folder = make(name, {"VIDEO_TS/VIDEO_TS.IFO"});
        EXPECT_EQ(classify(folder), (Kind{0, 0})) << folder;
    }
    EXPECT_EQ(classify("/dev/dvd"), (Kind{0, 0}));
}

TEST(MediaPath, ExtensionTablesAndSourceKind)
{
    constexpr uint32_t V = MEDIA_FLAG_VIDEO, A = MEDIA_FLAG_AUDIO, I = MEDIA_FLAG_IMAGE;
    // Only the last extension counts, in any case: v.mp4.txt gives nothing. Type and kind are
    // found separately, so stb:x.mkv takes 141 from its extension and 67 from its prefix. An
    // extension can also set a flag with no type, as iso does.
    struct {
        const char* path;
        uint32_t flags;
        int32_t type, kind;
    } cases[] = {
        {"/m/movie.MP4", A | V, 138, 0},  {"/m/movie.ifo", V, 80, 0},     {"/m/a.asf", A | V, 34, 0},
        {"/m/p.JPEG", I, 116, 0},         {"/m/p.jpg", I, 116, 0},        {"/m/p.tif", I, 119, 0},
        {"/m/p.tiff", I, 119, 0},         {"/m/p.dng", I, 121, 0},        {"/m/s.m3u", A, 61, 0},
        {"/m/s.FLAC", A, 132, 0},         {"/m/s.ra", A, 126, 0},         {"/m/s.mka", A, 141, 0},
        {"/m/v.m2ts", V, 105, 0},         {"/m/v.ts", V, 105, 0},         {"/m/v.rmvb", V, 124, 0},
        {"/m/v.rm", V, 124, 0},           {"/m/disc.iso", V, 0, 0},       {"/m/v.flv", V, 140, 0},
        {"/m/v.divx", V, 139, 0},         {"/m/v.dat", V, 92, 0},         {"/m/readme", 0, 0, 0},
        {"/m/v.mp4.txt", 0, 0, 0},        {"http://h/a.mp3", A, 36, 62},  {"/d/VIDEO_TS/VIDEO_TS.IFO", V, 80, 56},
        {"stb:x.mkv", V, 141, 67},        {"", 0, 0, 0},
    };
    for (const auto& c : cases) {
        // All fields start with values no row expects, so each must be written even when the
        // answer is 0.
        MediaPathInfo info{0xdead, -7, -7};
        classifyMediaPath(c.path, &info);
        EXPECT_EQ(info.flags, c.flags) << c.path;
        EXPECT_EQ(info.mediaType, c.type) << c.path;
        EXPECT_EQ(info.sourceKind, c.kind) << c.path;
    }
    // A null path clears the whole structure, just as an unknown one does.
    MediaPathInfo info{0xdead, -7, -7};
    classifyMediaPath(nullptr, &info);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.mediaType, 0);
    EXPECT_EQ(info.sourceKind, 0);
    // Nothing to compare here: the call only has to return when there is no structure to fill.
    classifyMediaPath("/m/a.mp3", nullptr);
}

}  // namespace
