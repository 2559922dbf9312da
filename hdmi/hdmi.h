// hdmi.h: the HDMI transmitter driver: driver object, registers and DDC, state flags, EDID
// reading and checking, CEA parsing, video formats, audio, TV-system switch and hot-plug.
#ifndef HDMI_HDMI_H
#define HDMI_HDMI_H

#include "hresult.h"
#include "rpc_records.h"
#include "setup_class.h"

#include <mutex>
#include <stdint.h>

// ---- Driver object, registers, DDC -----------------------------------------------------

// One object per operation that talks to the TV; the polling loop keeps one for the link
// machine. The first object opens the I2C buses, the last one closes them.
class CHdmiDriver {
public:
    CHdmiDriver();
    ~CHdmiDriver();
    CHdmiDriver(const CHdmiDriver&) = delete;
    CHdmiDriver& operator=(const CHdmiDriver&) = delete;

    uint8_t linkState;  // link machine: 0 idle, 1 wait for sink, 2 read EDID, 8 up
};

int32_t HDMI_GetUserCount();

// Transmitter registers (hardware addresses).
enum : uint32_t {
    HDMI_TMDS_STR0 = 0xb800d048,
    HDMI_TMDS_STR1 = 0xb800d04c,
    HDMI_ASPCR0 = 0xb800d050,
    HDMI_ASPCR1 = 0xb800d054,
    HDMI_ACRPCR = 0xb800d06c,
    HDMI_ACRPCTSR = 0xb800d070,
    HDMI_ORP6PH = 0xb800d07c,
    HDMI_ORP6W_0 = 0xb800d080,  // to HDMI_ORP6W_7 at 0xb800d09c
    HDMI_RPCR = 0xb800d0a0,
    HDMI_RPEN = 0xb800d0a4,
    HDMI_OPCR = 0xb800d0b0,
    HDMI_DIPCCR = 0xb800d0b4,
    HDMI_HPD_DEBOUNCE = 0xb801b150,
};

// Before the register window is mapped a write stores nothing and a read answers 0.
void HDMI_WriteReg(uint32_t address, uint32_t value);
uint32_t HDMI_ReadReg(uint32_t address);

// Counted strings: a count byte, then at most 8 bytes.
HRESULT HDMI_DDCRead(CHdmiDriver* driver, uint8_t device, const uint8_t* subAddress, uint16_t length, uint8_t* buffer);
HRESULT HDMI_DDCWrite(CHdmiDriver* driver, uint8_t device, const uint8_t* bytes);
HRESULT HDMI_ProbeDDC(CHdmiDriver* driver);
int Chk_TVPowerOn(CHdmiDriver* driver);
HRESULT EDDC_Read(CHdmiDriver* driver, uint8_t segment, uint16_t offsetCount, const uint8_t* wordOffset, uint8_t length,
                  uint8_t* buffer);
int Setup_HPD_GPIO();
int8_t HexCharToValue(char c);
int8_t HexPairToByte(char high, char low);

// ---- State flags (getters answer the byte sign-extended; setters store the low 8 bits) ----

int HDMI_GetUseHDMI();
int HDMI_GetHotplug();
int HDMI_GetSinkDVI();
int HDMI_SetSinkDVI(int value);
int HDMI_GetAVMuteState();
int HDMI_SetAVMuteState(int value);
int HDMI_IsYSTMode();
int HDMI_SetYSTMode(int value);
int HDMI_IsDVIMonitor();
int HDMI_SetDVIMonitor(int value);
int HDMI_IsSwitching();
int HDMI_SetSwitching(int value);
int HDMI_IsReady();
int HDMI_SetReady(int value);
int HDMI_GetStatus();
int HDMI_SetStatus(int value);
int HDMI_GetTVSupportYCbCr();
int HDMI_SetTVSupportYCbCr(int value);
int HDMI_GetTVSupportxvYCC();
int HDMI_SetTVSupportxvYCC(int value);
int HDMI_GetLatency(uint8_t latency[4]);
int HDMI_StoreLatency(uint8_t video, uint8_t audio, uint8_t interlacedVideo, uint8_t interlacedAudio);
int HDMI_IsLinkUp();
int HDMI_SetLinkUp(int value);
int HDMI_GetHPDFail();
int setHPDFail(int value);
int HDMI_GetAuxFlag();
int HDMI_SetAuxFlag(int value);
int HDMI_IsEDIDParsed();
int HDMI_SetEDIDParsed(int value);
int HDMI_IsEDIDReady();
int HDMI_SetEDIDReady(int value);

// ---- EDID reading and the built-in EDIDs ----------------------------------------------------

extern const uint8_t (&YstPseudoEdid)[256];
extern const uint8_t (&DviFallbackEdid)[256];
extern const uint8_t (&InvalidFallbackEdid)[256];
extern const uint8_t SupportedVidList[15];

HRESULT Read_EDID(CHdmiDriver* driver, uint8_t edid[256]);
HRESULT Read_EDID_Raw(CHdmiDriver* driver, uint8_t edid[256]);
HRESULT Read_EDID_Block(CHdmiDriver* driver, int block, uint8_t destination[128]);
int Check_EDID_Block(const uint8_t block[128]);
int Check_EDID(CHdmiDriver* driver, const uint8_t edid[256]);  // 0 HDMI, 1 DVI monitor, 2 invalid
HRESULT Write_EDID(CHdmiDriver* driver);
int HDMI_GetSinkType(CHdmiDriver* driver);

// ---- CEA parsing and the parsed-EDID record -------------------------------------------

struct HDMI_AUDIO_DESC {
    uint8_t format;    // audio format code
    uint8_t channels;  // channels minus 1
    uint8_t rates;     // sample-rate bits
    uint8_t sizes;     // LPCM sample sizes, else 0
    uint8_t bitRate;   // maximum bit rate / 8 kHz for the other formats, else 0
};

struct HDMI_EDID_INFO {
    uint8_t block0[128];
    uint8_t tag;
    uint8_t revision;
    uint8_t dtdOffset;
    uint8_t underscan;
    uint8_t basicAudio;
    uint8_t ycbcr444;
    uint8_t ycbcr422;
    int8_t dtdCount;  // detailed timings copied
    int8_t videoCount;
    uint8_t* videoList;  // VID in bits 0-6, native mark in bit 7
    int8_t audioCount;
    HDMI_AUDIO_DESC* audioList;
    int8_t speakerLength;
    uint8_t speaker[3];
    int8_t vendorLength;
    uint8_t* vendorBytes;  // the HDMI vendor block's payload, IEEE identifier first
    int8_t colorimetryLength;
    uint8_t* colorimetryBytes;
    int8_t extendedLength;
    uint8_t* extendedBytes;  // every extended-tag block, header included
    uint8_t* dtdBytes;       // dtdCount x 18 bytes
};

// The record and its companions are guarded by the driver lock; take it to read them.
extern HDMI_EDID_INFO g_hdmiEdidInfo;
std::unique_lock<std::recursive_mutex> HDMI_DriverLock();

HRESULT HDMI_ParseCEA(const uint8_t edid[256]);
void HDMI_ClearParsedEDID();
int HDMI_ResetParsedEDID();
HRESULT Send_AudioBlock_To_Audio(int present, const uint8_t* audioBlock);
int HDMI_FindAudioDescriptor();
int HDMI_GetAudioChannels();
int HDMI_GetAudioDescriptors(int* count, HDMI_AUDIO_DESC* destination);  // whole records
uint16_t HDMI_GetPhysicalAddress();
int HDMI_SetPhysicalAddress(uint16_t address);
typedef int (*HDMI_CEC_CALLBACK)(int, uint16_t*);
int HDMI_RegisterCECCallback(HDMI_CEC_CALLBACK callback);
int HDMI_UnregisterCECCallback();

// ---- Video formats and format selection -----------------------------------------------

struct HDMI_FORMAT {
    int32_t system;
    int32_t standard;
    int32_t wide;
};

int HDMI_GetAspect();
int HDMI_GetVidByTV();
int HDMI_GetVidAndNext();
int HDMI_isSD();
int HDMI_IsBestFormat();
int HDMI_GetSupportedFormats(int* count, HDMI_FORMAT* formats);
void GetVidNameByTV(int system, int standard);
int HDMI_ApplyCurrentRow();
int HDMI_AutoSelectFormat();
int HDMI_GetBestFormat(HDMI_FORMAT* out);
int HDMI_SetBestFormat();
int HDMI_GetCycleFormat(HDMI_FORMAT* out);
int HDMI_SetCycleFormat();
int HDMI_GetFormatByVid(HDMI_FORMAT* out, int vid);
int HDMI_SetFormatByVid(int vid);
int HDMI_GetNextVideoFormat(HDMI_FORMAT* out);
int HDMI_SetNextVideoFormat();
int HDMI_GetNextVideoFormat_N(HDMI_FORMAT* out, int n);
int HDMI_Get480pWideFormat(HDMI_FORMAT* out);
int HDMI_Set480pWideFormat();
int HDMI_Get480iFormat(HDMI_FORMAT* out);
int HDMI_Set480iFormat();
int HDMI_Get576iFormat(HDMI_FORMAT* out);
int HDMI_Set576iFormat();

// ---- HDMI audio ------------------------------------------------------------------------------

// The audio setting the firmware last reported (coding type, sample-rate code 1-7, ...) and
// the sample-rate code last applied. The HDMI-setting hook writes them under HDMI_DriverLock.
extern HDMI_AUDIO_SETTING g_hdmiAudioSetting;
extern int32_t g_hdmiAudioRate;

HRESULT HDMI_SetAVMute(CHdmiDriver* driver, uint8_t type);   // 1 set, 2 clear
HRESULT HDMI_AudioMute(CHdmiDriver* driver, uint8_t type);   // 1 mute, 2 unmute
HRESULT Send_AudioMute(CHdmiDriver* driver, uint8_t type);
HRESULT Send_Video_Format_To_Audio(CHdmiDriver* driver, uint8_t videoType);  // 0 SD, 1 HD
HRESULT Send_Latency_To_Audio(CHdmiDriver* driver, const uint8_t latency[4], VIDEO_STANDARD standard);
int HDMI_SetupAudio();  // 1; 0 when the audio clock check fails
HRESULT SET_HDMI_Audio(uint8_t vid, uint8_t tmdsClass, uint8_t rateCode, uint8_t channelCode);
HRESULT Check_SET_HDMI_AUDIO(uint8_t vid, uint8_t tmdsClass, uint8_t rateCode, uint8_t channelCode, int32_t n,
                             int32_t cts);
int CheatSinkQuirk(CHdmiDriver* driver);
int HDMI_ResetAUDIO(CHdmiDriver* driver);
void HDMI_RequestAudioReset();

// ---- TV-system switch and packets -------------------------------------------------------

// 1 switched; 0 not switched, or switched with an audio clock that fails its check.
int HDMI_SetTVSystem(VIDEO_SYSTEM system, VIDEO_STANDARD standard);
int HDMISwitchTVSystem();
void HDMI_PrepareToDoSwitchTVSystem();
void HDMI_TurnOff();
int HDMI_Reload();
void HDMI_SendGenericPacket(uint32_t type, const uint8_t packet[31]);
void Send_xvYCC_Gamut();

// ---- Hot-plug and link machine ------------------------------------------------------------

HRESULT Chk_HotPlug(CHdmiDriver* driver, uint8_t* connected);
HRESULT HDMI_LinkTask(CHdmiDriver* driver, uint8_t check, uint8_t poll, uint8_t edid[256]);
void HDMI_HotplugChanged(int8_t level);  // 0 out; any other level counts as 1

// ---- Printers -------------------------------------------------------------------------------

void ShowVidFormat(unsigned vid);
void ShowEDIDArray(const uint8_t edid[256]);

#endif
