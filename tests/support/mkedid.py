#!/usr/bin/env python3
# mkedid.py: builds the EDID fixtures of the I2C and HDMI tests, byte by byte from the EDID and
# CTA-861 layouts: an HDMI TV with one CTA extension, a DVI monitor without extension, a TV
# with three extensions (a block map and two CTA extensions) and a TV whose base block has a broken checksum.
# Usage: mkedid.py OUTDIR   (writes hdmi_tv.bin, dvi_monitor.bin, tv_3ext.bin, bad_checksum.bin)
import os
import struct
import sys


def checksum(block):
    block[127] = (256 - sum(block[:127]) % 256) % 256
    return block


def manufacturer(name):
    a, b, c = (ord(ch) - ord('A') + 1 for ch in name)
    return struct.pack('>H', (a << 10) | (b << 5) | c)


def detailed_timing(clock_khz, h, hblank, hfront, hsync, v, vblank, vfront, vsync, hmm, vmm, flags=0x1E):
    clock = clock_khz // 10
    return bytes([
        clock & 0xFF, clock >> 8,
        h & 0xFF, hblank & 0xFF, ((h >> 8) << 4) | (hblank >> 8),
        v & 0xFF, vblank & 0xFF, ((v >> 8) << 4) | (vblank >> 8),
        hfront & 0xFF, hsync & 0xFF, ((vfront & 0xF) << 4) | (vsync & 0xF),
        ((hfront >> 8) << 6) | ((hsync >> 8) << 4) | ((vfront >> 4) << 2) | (vsync >> 4),
        hmm & 0xFF, vmm & 0xFF, ((hmm >> 8) << 4) | (vmm >> 8),
        0, 0, flags])


# 1920x1080p 60 Hz and 1280x720p 60 Hz, CTA-861 timings, on a 1 m x 0.56 m screen.
DTD_1080P = detailed_timing(148500, 1920, 280, 88, 44, 1080, 45, 4, 5, 1000, 563)
DTD_720P = detailed_timing(74250, 1280, 370, 110, 40, 720, 30, 5, 5, 1000, 563)


def text_descriptor(tag, text):
    body = text.encode('ascii')[:13]
    if len(body) < 13:
        body += b'\n' + b' ' * (12 - len(body))
    return bytes([0, 0, 0, tag, 0]) + body


def range_limits(vmin, vmax, hmin, hmax, clock_mhz, minor):
    # EDID 1.3 knows the default-GTF form, 1.4 the bare limits.
    return bytes([0, 0, 0, 0xFD, 0, vmin, vmax, hmin, hmax, clock_mhz // 10, 1 if minor >= 4 else 0, 0x0A]) + b' ' * 6


def base_block(name, product, extensions, hdmi, minor=3):
    b = bytearray(128)
    b[0:8] = b'\x00\xff\xff\xff\xff\xff\xff\x00'
    b[8:10] = manufacturer('ZLT')
    b[10:12] = struct.pack('<H', product)
    b[16], b[17] = 12, 2020 - 1990
    b[18], b[19] = 1, minor
    b[20] = 0xA5 if minor >= 4 else 0x80        # digital input (1.4: 8 bits per colour, HDMI-a)
    b[21], b[22] = 100, 56                      # cm
    b[23] = 120                                 # gamma 2.2
    b[24] = 0x0E                                # RGB, sRGB default, preferred timing first
    b[25:35] = bytes([0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54])  # sRGB-like
    b[35], b[36], b[37] = 0x21, 0x08, 0x00      # 640x480@60, 800x600@60, 1024x768@60
    b[38:54] = bytes([0xD1, 0xC0, 0x81, 0xC0] + [0x01, 0x01] * 6)  # 1920x1080@60, 1280x720@60
    b[54:72] = DTD_1080P if hdmi else DTD_720P
    b[72:90] = range_limits(24, 75, 15, 80, 150, minor)
    b[90:108] = text_descriptor(0xFC, name)
    b[108:126] = text_descriptor(0xFF, 'SN%06d' % product)
    b[126] = extensions
    return checksum(b)


def cta_block(vics, first=True, dtds=(DTD_720P,)):
    # Audio, speaker, capability and HDMI blocks appear once, in the first CTA extension.
    data = bytearray()
    video = bytes(vics)
    data += bytes([(2 << 5) | len(video)]) + video
    if not first:
        return cta_finish(data, dtds)
    audio = bytes([0x09, 0x07, 0x07])           # L-PCM, 2 channels, 32/44.1/48 kHz, 16/20/24 bit
    data += bytes([(1 << 5) | len(audio)]) + audio
    speakers = bytes([0x01, 0x00, 0x00])        # front left and right
    data += bytes([(4 << 5) | len(speakers)]) + speakers
    capability = bytes([0x00, 0xCB])            # video capability: selectable quantisation, IT underscanned
    data += bytes([(7 << 5) | len(capability)]) + capability
    vsdb = bytes([0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x2D])  # IEEE OUI 00-0C-03, address 1.0.0.0
    data += bytes([(3 << 5) | len(vsdb)]) + vsdb
    return cta_finish(data, dtds)


def cta_finish(data, dtds):
    b = bytearray(128)
    b[0], b[1] = 0x02, 0x03
    b[2] = 4 + len(data)
    b[3] = 0xF1                                 # underscan, basic audio, YCbCr 4:4:4 and 4:2:2, one native DTD
    b[4:4 + len(data)] = data
    at = b[2]
    for dtd in dtds:
        b[at:at + 18] = dtd
        at += 18
    return checksum(b)


def block_map(tags):
    b = bytearray(128)
    b[0] = 0xF0
    b[1:1 + len(tags)] = bytes(tags)
    return checksum(b)


def fixtures():
    hdmi_tv = base_block('ZELTO TV', 1, 1, True) + cta_block([16, 4, 3, 2, 5, 19, 20, 31])
    dvi = base_block('ZELTO DVI', 2, 0, False)
    # EDID 1.3 with more than one extension: block 1 is the block map of blocks 2 and 3.
    three = (base_block('ZELTO TV3', 3, 3, True) + block_map([0x02, 0x02])
             + cta_block([16, 4, 3, 2]) + cta_block([19, 20, 31, 32], False))
    broken = bytearray(hdmi_tv)
    broken[127] ^= 0x5A
    return {'hdmi_tv.bin': hdmi_tv, 'dvi_monitor.bin': dvi, 'tv_3ext.bin': three,
            'bad_checksum.bin': bytes(broken)}


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: mkedid.py OUTDIR')
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, data in fixtures().items():
        with open(os.path.join(sys.argv[1], name), 'wb') as f:
            f.write(bytes(data))


if __name__ == '__main__':
    main()
