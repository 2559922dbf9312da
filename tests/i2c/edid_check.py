#!/usr/bin/env python3
# edid_check.py: edid-decode --check accepts the valid EDID fixtures and reports the broken
# checksum of the last one.
import subprocess
import sys

outdir = sys.argv[1]
failed = False
for name, valid in [('hdmi_tv.bin', True), ('dvi_monitor.bin', True), ('tv_3ext.bin', True),
                    ('bad_checksum.bin', False)]:
    run = subprocess.run(['edid-decode', '--check', f'{outdir}/{name}'], capture_output=True, text=True)
    text = run.stdout + run.stderr
    if valid and (run.returncode != 0 or 'EDID conformity: PASS' not in text):
        print(f'{name}: edid-decode refuses a valid fixture:\n{text}')
        failed = True
    if not valid and (run.returncode == 0 or 'Invalid checksum' not in text):
        print(f'{name}: edid-decode does not report the broken checksum:\n{text}')
        failed = True
sys.exit(1 if failed else 0)
