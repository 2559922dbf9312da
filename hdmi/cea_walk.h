// cea_walk.h: the one walk over a CEA-861 extension's data block collection that the EDID
// check and the CEA parser share. It never leaves the collection: a block that runs past
// the first detailed timing (or past byte 254) ends the walk.
#ifndef HDMI_CEA_WALK_H
#define HDMI_CEA_WALK_H

#include <stdint.h>

namespace hdmi {

struct CeaBlock {
    int offset;  // of the header byte in the EDID; payload byte k is at offset + k
    int tag;
    int length;
};

class CeaWalk {
public:
    explicit CeaWalk(const uint8_t edid[256])
        : edid_(edid), limit_(128 + edid[130] < 255 ? 128 + edid[130] : 255)
    {
    }

    // The next block, or false at the end. speakerAsFour: a speaker allocation block is
    // stepped over as 4 bytes whatever its header says (the check's reading).
    bool next(CeaBlock* block, bool speakerAsFour)
    {
        if (cursor_ >= limit_)
            return false;
        const uint8_t header = edid_[cursor_];
        block->offset = cursor_;
        block->tag = header >> 5;
        block->length = header & 0x1f;
        const int step = speakerAsFour && block->tag == 4 ? 4 : block->length + 1;
        if (cursor_ + step > limit_)
            return false;
        cursor_ += step;
        return true;
    }

private:
    const uint8_t* edid_;
    int limit_;
    int cursor_ = 132;
};

// Stores the lip-sync latency of an HDMI vendor block (header at block[0], payload length
// length) as far as its presence bits announce it (a single pair stands for interlaced
// formats too); any other vendor block gives none.
void store_vendor_latency(const uint8_t* block, int length);

// True for a vendor block payload that begins with the HDMI identifier 00-0C-03.
inline bool is_hdmi_vendor(const uint8_t* block, int length)
{
    return length >= 3 && block[1] == 0x03 && block[2] == 0x0c && block[3] == 0x00;
}

}  // namespace hdmi

#endif
