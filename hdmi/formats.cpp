// formats.cpp: the video-format tables (TV system to VID, the format cycle) and format
// selection: the VID for the configured system, the next, best, cycle and fixed formats.
#include "hdmi_private.h"
#include "vid_text.h"

namespace hdmi {

namespace {

// system, standard, wide, AVI byte, format number, VID, pixel repetition
constexpr TvSystemRow kTvSystemVidTable[kTvRows] = {
    {0, 0, 1, 0x58, 1, 7, 1},   {0, 0, 0, 0x58, 1, 6, 1},   {0, 1, 1, 0x58, 2, 3, 0},
    {0, 1, 0, 0x58, 2, 2, 0},   {1, 0, 1, 0x58, 3, 22, 1},  {1, 0, 0, 0x58, 3, 21, 1},
    {1, 1, 1, 0x58, 4, 18, 0},  {1, 1, 0, 0x58, 4, 17, 0},  {2, 1, 1, 0xA8, 5, 19, 0},
    {3, 1, 1, 0xA8, 6, 4, 0},   {4, 0, 1, 0xA8, 7, 20, 0},  {5, 0, 1, 0xA8, 8, 5, 0},
    {4, 1, 1, 0xA8, 9, 31, 0},  {5, 1, 1, 0xA8, 10, 16, 0}, {6, 1, 1, 0xA8, 11, 32, 0},
};

// Groups of VIDs between separators (0): 480i, 480p, 576i, 576p, 720p50, 720p60, 1080i50,
// 1080i60, 1080p50, 1080p60. Only the first byte of a row is read.
constexpr uint8_t kFormatCycleTable[kCycleRows][3] = {
    {0, 0, 0},    {7, 7, 7},    {6, 6, 6},    {0, 0, 0},    {3, 3, 3},    {2, 2, 2},    {0, 0, 0},
    {22, 22, 22}, {21, 21, 21}, {0, 0, 0},    {18, 18, 18}, {17, 17, 17}, {0, 0, 0},    {19, 18, 19},
    {0, 0, 0},    {4, 3, 4},    {0, 0, 0},    {20, 18, 20}, {0, 0, 0},    {5, 3, 5},    {0, 0, 0},
    {31, 31, 31}, {0, 0, 0},    {16, 16, 16}, {0, 0, 0},
};

// choose_from tries the rows in order, so 16:9 (VID 7) wins over 4:3 (VID 6) when the sink lists
// both. Its loop is fixed at four rows, which a new list must match.
constexpr uint8_t kPrefer480i[4][3] = {{0, 0, 0}, {7, 7, 7}, {6, 6, 6}, {0, 0, 0}};
constexpr uint8_t kPrefer576i[4][3] = {{0, 0, 0}, {22, 22, 22}, {21, 21, 21}, {0, 0, 0}};

// The 0x58 rows are those of systems 0 and 1, which come in a 4:3 and a 16:9 version. Other
// systems have one row per standard, so the aspect decides between SD rows alone.
bool is_sd(const TvSystemRow& row)
{
    return row.avi == 0x58;
}

int first_row_with_vid(int vid)
{
    for (int i = 0; i < kTvRows; ++i)
        if (kTvSystemVidTable[i].vid == vid)
            return i;
    return -1;
}

int first_cycle_row_with_vid(int vid)
{
    // Without this test a VID of 0 would match the separator in row 0.
    if (vid <= 0)
        return -1;
    for (int i = 0; i < kCycleRows; ++i)
        if (kFormatCycleTable[i][0] == vid)
            return i;
    return -1;
}

// Finds the end of a group. VID 7 in row 1 gives 3, so a search that goes on from there skips its
// 4:3 twin, VID 6. A negative row counts as 0.
int separator_at_or_after(int row)
{
    for (int i = row < 0 ? 0 : row; i < kCycleRows; ++i)
        if (kFormatCycleTable[i][0] == 0)
            return i;
    return kCycleRows - 1;
}

// Sink is DVI and the record holds no vendor bytes; a DVI monitor whose own timings list
// formats (a record without extension) is driven with them.
bool not_hdmi()
{
    const HDMI_EDID_INFO& r = g_hdmiEdidInfo;
    const bool monitorFormats = g_baseOnly && r.videoCount > 0;
    return HDMI_GetSinkDVI() == 1 && r.vendorBytes == nullptr && !monitorFormats;
}

// Makes vid the current format: row, out record, cycle row, and the settings' VID. A VID
// without a table row has no system and standard to give: 0, and nothing changes.
int select(int vid, HDMI_FORMAT* out)
{
    // The caller must hold lock(). VID 32 has a table row but no cycle row, so it can be selected
    // with the cycle index at -1, which cycle_vid reads as 0.
    const int index = first_row_with_vid(vid);
    const TvSystemRow* row = tv_row(index);
    if (!row)
        return 0;
    g_index.row = index;
    if (out)
        *out = HDMI_FORMAT{row->system, row->standard, row->wide};
    g_index.cycle = first_cycle_row_with_vid(vid);
    // Just the VID is stored here; system and standard are left to set_form. Without settings the
    // selection still stands and the answer is 1.
    if (SetupClass* s = settings("HDMI select format"))
        s->SetHdmiVid(vid);
    return 1;
}

// The Set form of a chooser: the settings take the chosen system and standard on 1 only.
template <typename Get>
int set_form(Get get)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    HDMI_FORMAT format{-1, -1, -1};
    const int answer = get(&format);
    // Compared with 1 because choose_from answers -1 when the sink lists none of its VIDs; a plain
    // truth test would then store the -1 fields.
    if (answer == 1) {
        if (SetupClass* s = settings("HDMI set format")) {
            s->SetTvSystem(format.system);
            s->SetTvStandard(format.standard);
        }
    }
    return answer;
}

int choose_from(const uint8_t (*list)[3], HDMI_FORMAT* out)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    for (int i = 0; i < 4; ++i)
        if (list[i][0] != 0 && listed(list[i][0]) >= 0)
            return select(list[i][0], out);
    return -1;
}

}  // namespace

// The selection state shared by the functions below, which change it under lock(). row indexes the
// TV system table, cycle and next the cycle table, and videoDesc the sink's list. next rests on
// the separator that ends the current group, and -1 there makes HDMI_GetNextVideoFormat work out a
// start first.
Indices g_index;

const TvSystemRow* tv_row(int index)
{
    return index >= 0 && index < kTvRows ? &kTvSystemVidTable[index] : nullptr;
}

// An index out of range gives 0, the same as a separator, so callers skip both with one test.
uint8_t cycle_vid(int index)
{
    return index >= 0 && index < kCycleRows ? kFormatCycleTable[index][0] : 0;
}

// The answer is a position, and 0 is a valid one, so callers test for >= 0. A null list gives -1.
int listed(int vid)
{
    const HDMI_EDID_INFO& r = g_hdmiEdidInfo;
    for (int i = 0; r.videoList && i < r.videoCount; ++i)
        if (svd_vic(r.videoList[i]) == vid)
            return i;
    return -1;
}

SetupClass* settings(const char* operation)
{
    SetupClass* s = get_setup_instance();
    if (!s)
        HDMI_LOG("[HDMI]: %s: no settings instance\n", operation);
    return s;
}

}  // namespace hdmi

using namespace hdmi;

// 0 and 1 match the wide column of the TV system table; -1, for missing settings or another ratio,
// equals no row's value.
int HDMI_GetAspect()
{
    SetupClass* s = settings("HDMI_GetAspect");
    if (!s)
        return -1;
    switch (s->GetAspectRatio()) {
    case PS_4_3:
    case LB_4_3:
        return 0;
    case Wide_16_9:
        return 1;
    default:
        return -1;
    }
}

// The first pass wants system, standard and aspect to match and the sink to list the VID. The
// second takes the other aspect of an SD format, or an HD row whatever the aspect. For 480p at
// 16:9 on a sink that lists just VID 2, VID 3 fails the first pass and the second finds VID 2.
int HDMI_GetVidByTV()
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    SetupClass* s = settings("HDMI_GetVidByTV");
    if (!s)
        return 0;
    const int system = s->GetTvSystem();
    const int standard = s->GetTvStandard();
    const int aspect = HDMI_GetAspect();
    GetVidNameByTV(system, standard);
    if (not_hdmi())
        return 0;

    int vid = 0;
    for (const TvSystemRow& row : kTvSystemVidTable)
        if (row.system == system && row.standard == standard && row.wide == aspect && listed(row.vid) >= 0) {
            vid = row.vid;
            break;
        }
    if (!vid)
        for (const TvSystemRow& row : kTvSystemVidTable)
            if (row.system == system && row.standard == standard && (!is_sd(row) || row.wide != aspect)) {
                vid = row.vid;
                break;
            }
    // The second pass does not consult the sink's list, so its VID is checked here, before the
    // indices change.
    const int position = vid ? listed(vid) : -1;
    if (position < 0)
        return 0;
    g_index.row = first_row_with_vid(vid);
    g_index.cycle = first_cycle_row_with_vid(vid);
    g_index.videoDesc = position;
    return vid;
}

int HDMI_GetVidAndNext()
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    const int vid = HDMI_GetVidByTV();
    if (!vid)
        return 0;
    g_index.cycle = first_cycle_row_with_vid(vid);
    // VID 7 has cycle row 1, so next becomes 3 and the following step starts at 480p. A VID
    // outside the cycle starts from row 0.
    g_index.next = g_index.cycle < 0 ? 0 : separator_at_or_after(g_index.cycle);
    return vid;
}

// Answers the SD VID itself, or 0 for an HD system. Unlike HDMI_GetVidByTV it does not require the
// sink to list that VID, so videoDesc may end up as -1.
int HDMI_isSD()
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    SetupClass* s = settings("HDMI_isSD");
    if (!s)
        return 0;
    const int system = s->GetTvSystem();
    const int standard = s->GetTvStandard();
    const int aspect = HDMI_GetAspect();
    HDMI_LOG("#######[xqdev-debug] %s(%d) videoSystem = 0x%d\n", "HDMI_isSD", __LINE__, system);
    HDMI_LOG("#######[xqdev-debug] %s(%d) videoStandard = 0x%d\n", "HDMI_isSD", __LINE__, standard);
    int vid = 0;
    for (int i = 0; i < kTvRows && !vid; ++i) {
        const TvSystemRow& row = kTvSystemVidTable[i];
        HDMI_LOG("#######[xqdev-debug] %s(%d) vid = 0x%x\n", "HDMI_isSD", __LINE__, row.vid);
        HDMI_LOG("#######[xqdev-debug] %s(%d) videoSystem = 0x%d 0x%d\n", "HDMI_isSD", __LINE__, row.system, system);
        if (row.system != system)
            continue;
        HDMI_LOG("#######[xqdev-debug] %s(%d) videoStandard = 0x%d 0x%d\n", "HDMI_isSD", __LINE__, row.standard,
                 standard);
        // HD rows pass this test whatever the aspect, but they set no VID below.
        if (row.standard != standard || (is_sd(row) && row.wide != aspect))
            continue;
        HDMI_LOG("#######[xqdev-debug] %s(%d) vid = 0x%x\n", "HDMI_isSD", __LINE__, row.vid);
        if (is_sd(row)) {
            vid = row.vid;
            g_index.row = i;
            HDMI_LOG("#######[xqdev-debug] %s(%d) vid = 0x%x is SD\n", "HDMI_isSD", __LINE__, vid);
        }
    }
    if (!vid)
        return 0;
    g_index.row = first_row_with_vid(vid);
    g_index.cycle = first_cycle_row_with_vid(vid);
    g_index.videoDesc = listed(vid);
    return vid;
}

int HDMI_IsBestFormat()
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    const int vid = HDMI_GetVidByTV();
    if (!vid)
        return 0;
    if (g_nativeVid)
        return cycle_vid(g_index.cycle) == g_nativeVid;
    // The higher formats stand at the end of the table, so the first listed VID met on the way
    // back is the best. With 16 and 4 listed and 4 configured, 16 is met first and the answer is
    // 0.
    for (int r = kCycleRows - 1; r >= 1; --r)
        if (cycle_vid(r) && listed(cycle_vid(r)) >= 0) {
            if (cycle_vid(r) != vid)
                return 0;
            g_index.cycle = r;
            return 1;
        }
    return 0;
}

// Either pointer may be null, so a call without formats can fetch the count first; the array needs
// room for that many entries. A VID without a table row fills its place with -1s, which keeps
// positions equal to the sink's list. Without hotplug or a parsed EDID, count is not written.
int HDMI_GetSupportedFormats(int* count, HDMI_FORMAT* formats)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    if (HDMI_GetHotplug() == 0 || !HDMI_IsEDIDParsed())
        return 0;
    const HDMI_EDID_INFO& r = g_hdmiEdidInfo;
    if (count)
        *count = r.videoCount;
    for (int i = 0; r.videoList && i < r.videoCount; ++i) {
        g_index.row = first_row_with_vid(svd_vic(r.videoList[i]));
        const TvSystemRow* row = tv_row(g_index.row);
        if (formats)
            formats[i] = row ? HDMI_FORMAT{row->system, row->standard, row->wide} : HDMI_FORMAT{-1, -1, -1};
    }
    return r.videoCount > 0;
}

void hdmi::print_vid_name(FILE* out, int system, int standard)
{
    static const char* const kSystems[] = {"VIDEO_NTSC\t",        "VIDEO_PAL\t",         "VIDEO_HD720_50HZ\t",
                                           "VIDEO_HD720_60HZ\t",  "VIDEO_HD1080_50HZ\t", "VIDEO_HD1080_60HZ\t",
                                           "VIDEO_SVGA800x600\t", "VIDEO_SYSTEM_NUM\t"};
    fputs("[HDMI]: GetVidNameByTV\t=>  ", out);
    fputs(system >= 0 && system <= 7 ? kSystems[system] : "Unknown VideoSystem\t", out);
    fputs(standard == VIDEO_INTERLACED    ? "VIDEO_INTERLACED\t"
                   : standard == VIDEO_PROGRESSIVE ? "VIDEO_PROGRESSIVE\t"
                                                   : "Unknown VideoStandard\t", out);
    const bool i = standard == VIDEO_INTERLACED, p = standard == VIDEO_PROGRESSIVE;
    const char* format = "=> Unknown Video Format!!!!\n";
    // 720p exists here as progressive alone, so an interlaced 720 system keeps the unknown text.
    if (system == VIDEO_NTSC && (i || p))
        format = i ? "=> NTSC (480i)\n" : "=> 480p\n";
    else if (system == VIDEO_PAL && (i || p))
        format = i ? "=> PAL (576i)\n" : "=> 576p\n";
    else if (system == VIDEO_HD720_50HZ && p)
        format = "=> 720p 50Hz\n";
    else if (system == VIDEO_HD720_60HZ && p)
        format = "=> 720p 60Hz\n";
    else if (system == VIDEO_HD1080_50HZ && (i || p))
        format = i ? "=> 1080i 50Hz\n" : "=> 1080p 50Hz\n";
    else if (system == VIDEO_HD1080_60HZ && (i || p))
        format = i ? "=> 1080i 60Hz\n" : "=> 1080p 60Hz\n";
    fputs(format, out);
    fflush(out);
}

void GetVidNameByTV(int system, int standard)
{
    hdmi::print_vid_name(stdout, system, standard);
}

int HDMI_ApplyCurrentRow()
{
    int system, standard;
    {
        // The row's values are copied under the lock, which is released before HDMI_SetTVSystem so
        // that this function does not hold it during the switch.
        std::lock_guard<std::recursive_mutex> guard(lock());
        const TvSystemRow* row = tv_row(g_index.row);
        if (!row)
            return switch_refused();
        system = row->system;
        standard = row->standard;
    }
    return HDMI_SetTVSystem(system, standard);
}

int HDMI_AutoSelectFormat()
{
    if (HDMI_GetHotplug() == 0 || !HDMI_IsEDIDParsed())
        return switch_refused();
    // Both answers are settled under one lock and acted on after its release. A DVI sink gets 480p
    // wide; a configured format the sink lists is applied as it is; otherwise the settings move to
    // the next listed format.
    bool dvi;
    int vid = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        dvi = not_hdmi();
        if (!dvi)
            vid = HDMI_GetVidAndNext();
    }
    if (dvi) {
        HDMI_Set480pWideFormat();
        return HDMI_ApplyCurrentRow();
    }
    if (!vid) {
        HDMI_SetNextVideoFormat();
        return 1;
    }
    return HDMI_ApplyCurrentRow();
}

int HDMI_GetBestFormat(HDMI_FORMAT* out)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    if (not_hdmi())
        return 0;
    int chosen = -1;
    // The sink's native format comes first. If it has no cycle row, as with VID 32, chosen stays
    // -1 and the scan below takes the highest listed format instead.
    if (g_nativeVid)
        for (int r = kCycleRows - 1; r >= 1 && chosen < 0; --r)
            if (cycle_vid(r) == g_nativeVid)
                chosen = r;
    for (int r = kCycleRows - 1; r >= 1 && chosen < 0; --r)
        if (cycle_vid(r) && listed(cycle_vid(r)) >= 0)
            chosen = r;
    if (chosen < 0)
        return 0;
    g_index.next = separator_at_or_after(chosen);
    return select(cycle_vid(chosen), out);
}

int HDMI_GetCycleFormat(HDMI_FORMAT* out)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    if (!HDMI_IsEDIDParsed() || not_hdmi())
        return 0;
    const HDMI_EDID_INFO& r = g_hdmiEdidInfo;
    g_index.videoDesc = 0;
    for (int i = 0; r.videoList && i < r.videoCount; ++i)
        if (svd_native(r.videoList[i])) {
            g_index.videoDesc = i;
            break;
        }
    SetupClass* s = settings("HDMI_GetCycleFormat");
    if (!s)
        return 0;
    const int vid = cycle_vid(g_index.cycle);
    const int standard = s->GetTvStandard();
    const int aspect = HDMI_GetAspect();
    // The cycle's VID is accepted if its row has the configured standard and, for SD, the
    // configured aspect. VID 3 passes with progressive and 16:9 but gives 0 with 4:3.
    for (const TvSystemRow& row : kTvSystemVidTable)
        if (vid != 0 && row.vid == vid && row.standard == standard && (!is_sd(row) || row.wide == aspect))
            return select(vid, out);
    return 0;  // no format chosen: nothing for the settings
}

int HDMI_GetFormatByVid(HDMI_FORMAT* out, int vid)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    if (not_hdmi() || first_row_with_vid(vid) < 0)
        return 0;
    g_index.cycle = first_cycle_row_with_vid(vid);
    const int position = vid > 0 ? listed(vid) : -1;
    if (position < 0)
        return 0;
    g_index.videoDesc = position;
    g_index.next = g_index.cycle < 0 ? 0 : separator_at_or_after(g_index.cycle);
    return select(vid, out);
}

int HDMI_GetNextVideoFormat(HDMI_FORMAT* out)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    if (g_index.next == -1)
        HDMI_GetVidAndNext();
    const int start = g_index.next;
    for (int k = 1; k <= kCycleRows; ++k) {
        // Adding kCycleRows keeps the index from going negative: a start still at -1 gives row 0
        // for k = 1. Since the start is a group's separator and moves to the next one after a hit,
        // one format per group is offered: from 3, a listed VID 3 in row 4 moves next to 6, past
        // VID 2.
        const int r = ((start + k) % kCycleRows + kCycleRows) % kCycleRows;
        if (cycle_vid(r) && listed(cycle_vid(r)) >= 0) {
            g_index.next = separator_at_or_after(r);
            return select(cycle_vid(r), out);
        }
    }
    return 0;
}

int HDMI_GetNextVideoFormat_N(HDMI_FORMAT* out, int n)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    // Looks n formats ahead: out keeps the last step's result, and next is put back so that the
    // following HDMI_GetNextVideoFormat starts where it would have. The answer is 0 in all cases,
    // so callers read out.
    g_index.savedNext = g_index.next;
    HDMI_LOG("[HDMI]: HDMI_GetNextVideoFormat_N() next=%d\n", n);
    for (int i = 0; i < n; ++i)
        HDMI_GetNextVideoFormat(out);
    g_index.next = g_index.savedNext;
    if (n == 0 && out)
        if (SetupClass* s = settings("HDMI_GetNextVideoFormat_N")) {
            out->system = s->GetTvSystem();
            out->standard = s->GetTvStandard();
        }
    return 0;
}

int HDMI_Get480pWideFormat(HDMI_FORMAT* out)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    // VID 3 is taken without asking the sink's list, which lets HDMI_AutoSelectFormat use it for a
    // DVI sink.
    return select(3, out);
}

int HDMI_Get480iFormat(HDMI_FORMAT* out)
{
    return choose_from(kPrefer480i, out);
}

int HDMI_Get576iFormat(HDMI_FORMAT* out)
{
    return choose_from(kPrefer576i, out);
}

// The Set forms hand on their Get form's answer, so the 480i and 576i ones can return -1.
int HDMI_SetBestFormat() { return set_form(HDMI_GetBestFormat); }
int HDMI_SetCycleFormat() { return set_form(HDMI_GetCycleFormat); }
int HDMI_SetNextVideoFormat() { return set_form(HDMI_GetNextVideoFormat); }
int HDMI_Set480pWideFormat() { return set_form(HDMI_Get480pWideFormat); }
int HDMI_Set480iFormat() { return set_form(HDMI_Get480iFormat); }
int HDMI_Set576iFormat() { return set_form(HDMI_Get576iFormat); }

int HDMI_SetFormatByVid(int vid)
{
    return set_form([vid](HDMI_FORMAT* out) { return HDMI_GetFormatByVid(out, vid); });
}
