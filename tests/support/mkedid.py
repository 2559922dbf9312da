#!/usr/bin/env python3
# mkedid.py: the EDID fixtures of the I2C tests, built with tools/mkedid's block builders: an
# HDMI TV with one CTA extension, a DVI monitor without extension, a TV with three extensions
# (a block map and two CTA extensions, so blocks 2 and 3 need the segment pointer) and the
# HDMI TV with a broken base-block checksum.
# Usage: mkedid.py OUTDIR   (writes hdmi_tv.bin, dvi_monitor.bin, tv_3ext.bin, bad_checksum.bin)
import importlib.machinery
import importlib.util
import os
import sys

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'mkedid')


def load_tool():
    loader = importlib.machinery.SourceFileLoader('mkedid_tool', TOOL)
    spec = importlib.util.spec_from_loader('mkedid_tool', loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def fixtures():
    m = load_tool()
    # EDID 1.3 with more than one extension: block 1 maps the CTA extensions in blocks 2 and 3.
    block_map = bytearray(128)
    block_map[0], block_map[1], block_map[2] = 0xF0, 0x02, 0x02
    three = (m.base_block("BLOCK MAP TV", 3) + m.checksum(block_map)
             + m.cea([m.video(0x90, 4, 3, 2), m.audio(m.LPCM2), m.speaker(0x01), m.hdmi_vsdb(0x1000), m.vcdb(0x40)],
                     [m.T1080P])
             + m.cea([m.video(19, 20, 31)], [m.T1080P]))
    hdmi_tv = m.tv_hdmi14()
    broken = bytearray(hdmi_tv)
    broken[127] ^= 0x5A
    return {'hdmi_tv.bin': hdmi_tv, 'dvi_monitor.bin': m.dvi_monitor(), 'tv_3ext.bin': three,
            'bad_checksum.bin': broken}


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: mkedid.py OUTDIR')
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, data in fixtures().items():
        with open(os.path.join(sys.argv[1], name), 'wb') as f:
            f.write(bytes(data))


if __name__ == '__main__':
    main()
