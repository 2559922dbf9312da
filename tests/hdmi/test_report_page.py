#!/usr/bin/env python3
# test_report_page.py: the test report's page as headless Chromium shows it (the project's
# DevTools client): title, one heading per section in order, contents links that reach an
# anchor inside their heading, listings as one box each with the report's bytes, and a TV name
# holding markup shown as text with no script run.
#   test_report_page.py HDMI_DIAG_TOOL
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "torrentweb"))
import browser  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sanitizers  # noqa: E402  (the sanitizers' rule for every program a test starts)

TOOL = None
SECTIONS = ["[HDMI]: Chk_HotPlug_s ST", "[HDMI]: HDMI_HPD_test_s ST", "[HDMI]: HDMI EDID Test ST",
            "[HDMI]: Kova ShowRegisterStatus_s ST", "[HDMI]: SaveMBR_s ST", "[HDMI]: ShowSystemStatus ST"]
NAME = "<script>alert('x');document.title='run'</script><b>&TV</b>"
EDID = bytes(range(256))
MBR = bytes([0xaa]) * 512

PROBE = r"""JSON.stringify({
  title: document.title,
  headings: [...document.querySelectorAll('h2')].map(h => h.textContent),
  links: [...document.querySelectorAll('ol a[href^="#"]')].map(a => {
    const name = decodeURIComponent(a.hash.slice(1));
    const target = [...document.getElementsByName(name)].find(t => t.closest('h2'));
    return [name, target ? target.closest('h2').textContent : null];
  }),
  boxes: [...document.querySelectorAll('pre')].map(p => p.textContent),
  scripts: document.querySelectorAll('script').length,
  body: document.body.innerText,
})"""


def listing(name, data, count):
    out = "\nunsigned char %s[%d]={\n" % (name, count)
    for i, b in enumerate(data):
        out += "0x%02x," % b
        if i == count - 1:
            out += "\b};\n\n"
        elif i % 16 == 15:
            out += "\n\n" if i % 128 == 127 else "\n"
    return out


def report():
    frame = "=" * 69 + "\n"
    rule = "-" * 69 + "\n"
    body = {
        SECTIONS[0]: "[HDMI]: Chk_HotPlug() TV is connected and power on.\n",
        SECTIONS[1]: "[HDMI]: HPD:      _- ---------------\t\t_:LOW -:HIGH\tpoint/0.15sec\n",
        SECTIONS[2]: "[HDMI]: Content of EDID:\n" + listing("edid_data", EDID, 256) + "EDID Version # 1\n",
        SECTIONS[3]: "\nHDMI_INTEN         0x0\n",
        SECTIONS[4]: "Content of MBR of /dev/sda:\n" + listing("mbr_data", MBR, 512),
        SECTIONS[5]: "[HDMI]: TV name : %s\n" % NAME,
    }
    text = frame * 2 + "=============  [HDMI]: Save_HDMI_Info_To_Flashdisk ST  ==============\n" + frame * 2
    text += rule.join(s + "\n" + b + s[:-2] + "SP\n" for s, b in body.items())
    return text + frame * 2


@unittest.skipUnless(browser.CHROMIUM, "chromium is not installed")
class Page(unittest.TestCase):
    def test_page_in_chromium(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "hdmi_test_0001.txt")
            with open(path, "w", encoding="latin-1") as f:
                f.write(report())
            sanitizers.check(subprocess.run([TOOL, "html", path], check=True, capture_output=True))
            value, dialogs = browser.evaluate_after_load("file://" + path[:-3] + "html", PROBE)
        got = json.loads(value)
        self.assertEqual(got["title"], "Save HDMI Info To Flashdisk")  # document.title trims the blanks
        self.assertEqual(dialogs, [])
        self.assertEqual(got["scripts"], 1)  # the page head's own, empty
        self.assertEqual(got["headings"], ["Contents"] + SECTIONS + ["References"])
        self.assertEqual([l[0] for l in got["links"]], SECTIONS + ["References"])
        for name, heading in got["links"]:
            self.assertEqual(heading, name)
        self.assertEqual(len(got["boxes"]), 2)
        for box, data in zip(got["boxes"], [EDID, MBR]):
            self.assertEqual(bytes(int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", box)), data)
            self.assertTrue(box.rstrip().endswith("0x%02x};" % data[-1]), box[-40:])
        self.assertIn("[HDMI]: TV name : " + NAME, got["body"])


if __name__ == "__main__":
    TOOL = sys.argv[1]
    unittest.main(argv=sys.argv[:1])
