// hdmi_diag.h: the HDMI driver's diagnostics: register dumps, EDID decoders and listings, the
// direct EDID read, the test report written onto a marked USB stick and its HTML page.
#ifndef HDMI_HDMI_DIAG_H
#define HDMI_HDMI_DIAG_H

#include "hdmi.h"

#include <stdint.h>
#include <stdio.h>

// ---- Register diagnostics ---------------------------------------------------------------

HRESULT CheckRegisterStatus();
void ShowRegisterStatus();
void ShowRegisterStatus_s();
void ShowVidFormat_s(unsigned vid);
int HDMI_ShowRegisterStatus();
int ShowVideoFormat_s();
void GetVidNameByTV_s(int system, int standard);

// ---- EDID decoders ----------------------------------------------------------------------

HRESULT ShowEDIDData(CHdmiDriver* driver, const uint8_t edid[256]);
HRESULT ShowEDIDData_s(CHdmiDriver* driver, const uint8_t* edid);  // 256 bytes or more
void ShowAudioDescriptor_s(const uint8_t descriptor[3]);
void ShowEDIDBlockArray(const uint8_t block[128]);
HRESULT Read_EDID_Direct(uint8_t edid[256]);

// The TV name of the last report decoding (up to 13 characters, '?' for unprintable bytes).
const char* HDMI_GetTVName();
void HDMI_SetTVName(const char* name);

// ---- The report stream ------------------------------------------------------------------

// The one output file of a test report. The _s writers write nothing while it is not open.
// Open answers false while another report holds it; Close answers false when a write or the
// close failed since the open.
bool HDMI_OpenReportStream(const char* path);
bool HDMI_CloseReportStream();
FILE* HDMI_ReportStream();

// ---- The test report --------------------------------------------------------------------

// 0 not connected, 1 connected and powered, 2 connected but off; set by Chk_HotPlug_s.
extern int TV_Status_s;

// path: the caller's 100-byte buffer; it ends holding the page's path (the text report's
// while the report is written, and when no page could be written).
HRESULT Save_HDMI_Info_To_Flashdisk(CHdmiDriver* driver, char* path);
HRESULT Chk_HDMI_Flashdisk(CHdmiDriver* driver);
HRESULT Save_HDMI_EDID_DATA_To_Flashdisk(CHdmiDriver* driver, const char* path);
HRESULT Chk_HotPlug_s(CHdmiDriver* driver, uint8_t* connected);
int HDMI_HPD_test_s(CHdmiDriver* driver);
HRESULT Read_EDID_s(CHdmiDriver* driver, uint8_t edid[512]);
void SaveMBR_s();
void ShowSystemStatus();

// ---- Report HTML page -------------------------------------------------------------------

// Writes the page next to the text report ("...txt" -> "...html"): 0, or -1 when the path is
// refused, a file does not open or a write fails.
int txt2html(const char* textPath);
int txt2html_test(const char* textPath);

#endif
