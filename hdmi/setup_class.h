// setup_class.h: the settings interface the HDMI driver and the video output read the
// player's TV system, video standard and aspect ratio through, and its video vocabulary.
#ifndef HDMI_SETUP_CLASS_H
#define HDMI_SETUP_CLASS_H

#include <stdint.h>

typedef int32_t VIDEO_SYSTEM;
enum : int32_t {
    VIDEO_NTSC = 0,
    VIDEO_PAL = 1,
    VIDEO_HD720_50HZ = 2,
    VIDEO_HD720_60HZ = 3,
    VIDEO_HD1080_50HZ = 4,
    VIDEO_HD1080_60HZ = 5,
    VIDEO_SVGA800x600 = 6,  // 1080p at 24 Hz on HDMI
    VIDEO_SYSTEM_NUM = 7,
};

typedef int32_t VIDEO_STANDARD;
enum : int32_t { VIDEO_INTERLACED = 0, VIDEO_PROGRESSIVE = 1 };

typedef int32_t ASPECT_RATIO;
enum : int32_t { PS_4_3 = 0, LB_4_3 = 1, Wide_16_9 = 2 };

struct SetupRect {
    int32_t x, y, width, height;
};

// Slots without a name here belong to the application; they have an empty body so that a
// settings class needs to implement only what it uses, in this order.
#define SETUP_SLOT(n) virtual int32_t Slot##n() { return 0; }
#define SETUP_SLOTS10(n) SETUP_SLOT(n##0) SETUP_SLOT(n##1) SETUP_SLOT(n##2) SETUP_SLOT(n##3) SETUP_SLOT(n##4) \
    SETUP_SLOT(n##5) SETUP_SLOT(n##6) SETUP_SLOT(n##7) SETUP_SLOT(n##8) SETUP_SLOT(n##9)

// 228 virtual slots: 0 and 1 the destructor, 9, 24, 25, 36, 37, 94, 100 and 105 named.
class SetupClass {
public:
    SetupClass() = default;
    virtual ~SetupClass() = default;                                          // slots 0, 1
    SETUP_SLOT(2) SETUP_SLOT(3) SETUP_SLOT(4) SETUP_SLOT(5) SETUP_SLOT(6) SETUP_SLOT(7) SETUP_SLOT(8)
    virtual SetupRect GetScreenRect(int index);                               // slot 9
    SETUP_SLOTS10(1) SETUP_SLOT(20) SETUP_SLOT(21) SETUP_SLOT(22) SETUP_SLOT(23)
    virtual VIDEO_SYSTEM GetTvSystem() = 0;                                   // slot 24
    virtual void SetTvSystem(VIDEO_SYSTEM system) = 0;                        // slot 25
    SETUP_SLOT(26) SETUP_SLOT(27) SETUP_SLOT(28) SETUP_SLOT(29)
    SETUP_SLOT(30) SETUP_SLOT(31) SETUP_SLOT(32) SETUP_SLOT(33) SETUP_SLOT(34) SETUP_SLOT(35)
    virtual VIDEO_STANDARD GetTvStandard() = 0;                               // slot 36
    virtual void SetTvStandard(VIDEO_STANDARD standard) = 0;                  // slot 37
    SETUP_SLOT(38) SETUP_SLOT(39)
    SETUP_SLOTS10(4) SETUP_SLOTS10(5) SETUP_SLOTS10(6) SETUP_SLOTS10(7) SETUP_SLOTS10(8)
    SETUP_SLOT(90) SETUP_SLOT(91) SETUP_SLOT(92) SETUP_SLOT(93)
    virtual ASPECT_RATIO GetAspectRatio() = 0;                                // slot 94
    SETUP_SLOT(95) SETUP_SLOT(96) SETUP_SLOT(97) SETUP_SLOT(98) SETUP_SLOT(99)
    virtual int GetVideoOutFlag() = 0;                                        // slot 100
    SETUP_SLOT(101) SETUP_SLOT(102) SETUP_SLOT(103) SETUP_SLOT(104)
    virtual void SetHdmiVid(int vid) = 0;                                     // slot 105
    SETUP_SLOT(106) SETUP_SLOT(107) SETUP_SLOT(108) SETUP_SLOT(109)
    SETUP_SLOTS10(11) SETUP_SLOTS10(12) SETUP_SLOTS10(13) SETUP_SLOTS10(14) SETUP_SLOTS10(15)
    SETUP_SLOTS10(16) SETUP_SLOTS10(17) SETUP_SLOTS10(18) SETUP_SLOTS10(19) SETUP_SLOTS10(20)
    SETUP_SLOTS10(21) SETUP_SLOT(220) SETUP_SLOT(221) SETUP_SLOT(222) SETUP_SLOT(223)
    SETUP_SLOT(224) SETUP_SLOT(225) SETUP_SLOT(226) SETUP_SLOT(227)
};

#undef SETUP_SLOTS10
#undef SETUP_SLOT

// The process-wide settings object: null until the application installs one. The driver
// never creates or deletes it; without one, settings-dependent operations answer 0.
SetupClass* get_setup_instance();
void set_setup_instance(SetupClass* instance);

#endif
