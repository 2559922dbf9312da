// screen.h: the installer's television screen: the state that start_ui sets up and the
// progress thread draws with, and the steps of the TV output bring-up.
#ifndef INSTALLER_SCREEN_H
#define INSTALLER_SCREEN_H

#include "dg_display.h"
#include "direct_graphics.h"

#include <cstdint>

class FontRenderer;

// Set by start_ui, read by the progress thread once start_ui has answered 0.
extern int screen_height;            // 480 for NTSC, else 576
extern FontRenderer* font_renderer;  // null when the font did not open: no text is drawn
extern DG_SURFACE_HANDLE ui_surface;
extern DG_WINDOW_HANDLE ui_window;
extern void* audio_program97_word;  // the shared words (cached addresses; null when not made)
extern void* video_program97_word;

// Brings up the TV output with the font dir/arial.ttf: 0 when the screen shows, or
// INSTALL_FAILED when the video firmware refused or did not answer, or the surface or window
// could not be made; then nothing may draw and the installation goes on without a screen.
int start_ui(const char* font_dir);

// The steps of start_ui. SetVO and SetHDMI answer 0, or INSTALL_FAILED once a request went
// unanswered (no later request waits on a silent firmware); EnableUI answers 0 or
// INSTALL_FAILED without a surface, window or display.
int SetVO(int tv_system);
int SetHDMI(int tv_system);
int EnableUI(int tv_system);
// Byte 126 of the TV's EDID block 0 (its extension blocks), 0 when a read fails.
int read_edid_block0();
// The HDMI transmitter's register script for the TV system (1 NTSC, else PAL).
void setup_hdmi_registers(int tv_system);

// The progress thread's routine: a block and a console dot a second while install_status is
// 0, then the verdict (and the reason after a failure). Answers null.
void* show_progress(void* unused);
// Starts show_progress on its own thread (only after start_ui answered 0): 0, or
// INSTALL_FAILED when no thread could be made.
int progress_start();
// Ends the screen's drawing before the platform closes: waits up to timeout_ms for the
// progress thread to end, then lets no thread draw any more. Answers false when the screen
// may still be in use (a draw did not finish in time): the platform must then stay open.
bool progress_stop(uint32_t timeout_ms);
// The Yes/No prompt driven by the remote ("/dev/lyrix_irrp"): 0 for "Yes", 1 for "No". A
// read that gives no whole code ends the prompt with the choice shown.
int inquire_yes_no(FontRenderer* renderer);

// The screen's colours (RGB565).
constexpr uint32_t UI_BAND_COLOUR = 0xF79E;
constexpr uint32_t UI_START_MIDDLE_COLOUR = 0x0780;

#endif
