#!/usr/bin/env python3
# rpcgen_test.py: the interface generator and the firmware's own layout reader refuse a table
# whose stated offsets, sizes, names or counts contradict the layout rules.
#
#   rpcgen_test.py RPCGEN WIRELAYOUT TABLE
import os
import subprocess
import sys
import tempfile
import unittest

RPCGEN, WIRELAYOUT, TABLE = sys.argv[1:4]

# (what, text in the table, its replacement, what the generator says, does the layout reader refuse it too)
CASES = [
    ('a field offset', '+4 u8 progressive', '+5 u8 progressive',
     'progressive is stated at +5 but travels at +4', True),
    ('a skipped byte', '+8 VIDEO_ENUM_9 boardValue', '+7 VIDEO_ENUM_9 boardValue',
     'boardValue is stated at +7 but travels at +8', True),
    ('a skipped pair', '+16 VIDEO_ENUM_17 colorFormat', '+14 VIDEO_ENUM_17 colorFormat',
     'colorFormat is stated at +14 but travels at +16', True),
    ('a wire length', 'record VIDEO_ARG_3080 25 (28)', 'record VIDEO_ARG_3080 26 (28)',
     'stated as 26 bytes on the wire, the fields end at 25', True),
    ('a memory size', 'record AUDIO_ARG_218 56 (60)', 'record AUDIO_ARG_218 56 (56)',
     'stated as 56 bytes in memory, the layout takes 60', True),
    ("a nested record's offset", '+5 AUDIO_TYPE_79 @8', '+8 AUDIO_TYPE_79 @8',
     'stated at +8 but travels at +5', True),
    ('an unmarked memory offset', '+5 AUDIO_TYPE_79 @8', '+5 AUDIO_TYPE_79',
     'travels at +5 but sits at +8', False),
    ('a wrong memory offset', '+5 AUDIO_TYPE_79 @8', '+5 AUDIO_TYPE_79 @12',
     'stated at +12 in memory but sits at +8', False),
    ('a procedure count', 'procedures=127', 'procedures=126',
     '126 procedures stated, 127 listed', False),
    ('a stub prefix', 'proc 3012 VIDEO_RPC_VOUT_ToAgent_P3012_0', 'proc 3012 VIDEO_RPC_ToAgent_P3012_0',
     'is not named VIDEO_RPC_VOUT_ToAgent_<name>_0', False),
    ('a stub number', 'proc 213 AUDIO_RPC_ToAgent_P213_0', 'proc 213 AUDIO_RPC_ToAgent_P214_0',
     'names another procedure', False),
    ('a service name', 'proc 9 VIDEO_RPC_ToSystem_P9_0_svc', 'proc 9 VIDEO_RPC_ToSystem_P9_svc',
     'does not end in _0_svc', False),
    ('an argument area', 'area=72', 'area=68',
     'argument area stated as 68 bytes, the largest argument takes 72', False),
    ('a result that cannot be decoded in place', 'AUDIO_ARG_15 AUDIO_RES_15', 'AUDIO_ARG_15 AUDIO_ARG_218',
     'cannot be decoded in place', False),
    ('a carried record marked unused', 'record AUDIO_ARG_213 8:', 'record AUDIO_ARG_213 8 unused:',
     'AUDIO_ARG_213 is marked unused but is carried', False),
    ('a procedure listed twice', 'proc 7040 VIDEO_RPC_ToAgent_P7040_0 VIDEO_ARG_7040 HRESULT\n',
     'proc 7040 VIDEO_RPC_ToAgent_P7040_0 VIDEO_ARG_7040 HRESULT\n' * 2,
     'stated twice', False),
    ('a type used before it is declared', 'record VO_COLOR 4: +0 u8 x 4', 'record VO_COLOR 4: +0 u8 x 4; +4 VIDEO_ARG_10',
     'type VIDEO_ARG_10 is not declared before it is used', False),
]


def run(script, table, *extra):
    return subprocess.run([sys.executable, script, *extra, table], capture_output=True, text=True)


class Generator(unittest.TestCase):
    def setUp(self):
        with open(TABLE) as f:
            self.text = f.read()
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, text):
        path = os.path.join(self.dir.name, 'firmware.table')
        with open(path, 'w') as f:
            f.write(text)
        return path

    def test_the_table_as_checked_in_passes(self):
        result = run(RPCGEN, TABLE, '--check')
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('224 records, 94 enumerations', result.stdout)
        result = subprocess.run([sys.executable, WIRELAYOUT, TABLE, self.dir.name], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_contradictions_fail(self):
        for what, old, new, message, layout_refuses in CASES:
            with self.subTest(what):
                self.assertEqual(self.text.count(old), 1, 'the case no longer matches the table: ' + old)
                path = self.write(self.text.replace(old, new))
                result = run(RPCGEN, path, '--check')
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stderr)
                if layout_refuses:
                    out = os.path.join(self.dir.name, 'out')
                    result = subprocess.run([sys.executable, WIRELAYOUT, path, out], capture_output=True, text=True)
                    self.assertNotEqual(result.returncode, 0, what)


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
