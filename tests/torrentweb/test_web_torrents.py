# test_web_torrents.py: page 7's upload and operations, page 8 and page 12 behind lighttpd on
# the simulated player with the daemon stand-in, driven with curl from outside.
import concurrent.futures
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import socket
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "sim", "peers", "lighttpd"))
import webserver  # noqa: E402
import browser  # noqa: E402

BIN_DIR = os.environ.get("PLAYER_BIN") or os.path.join(SOURCE_DIR, "build", "tw", "bin")

# For the tests only: REMOTE_ADDR from a header, so a test can present any client address.
TEST_CONFIG = """
server.modules += ("mod_extforward")
extforward.forwarder = ("127.0.0.1" => "trust")
extforward.headers = ("X-Forwarded-For")
"""


class WebWithDaemon(webserver.WebServer):
    """lighttpd with the daemon stand-in started beside it in the same player."""

    def start(self, timeout=30):
        real_popen = subprocess.Popen

        def popen(argv, **kw):
            if "--" in argv and argv[argv.index("--") + 1] == "lighttpd":
                at = argv.index("--") + 1
                argv = argv[:at] + ["sh", "-c", 'btdaemon & exec "$@"', "sh"] + argv[at:]
            return real_popen(argv, **kw)

        subprocess.Popen = popen
        try:
            super().start(timeout)
        finally:
            subprocess.Popen = real_popen
        # The stand-in serves its control socket only once it listens on /tmp/btsock: a
        # request sent sooner would find no daemon on a loaded machine.
        self.control("ping")

    def control(self, *words):
        path = self.path("/tmp/btdaemon.ctl")
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(path)
                    s.sendall((" ".join(words) + "\n").encode("latin-1"))
                    data = b""
                    while chunk := s.recv(65536):
                        data += chunk
                    return data.decode("latin-1")
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def upload(self, path, field="addfile"):
        argv = ["curl", "-sS", "-i", "--max-time", "20", "-F",
                "%s=@%s;type=application/x-bittorrent" % (field, path), self.url("id=7")]
        r = subprocess.run(argv, capture_output=True, timeout=30)
        return webserver.parse_reply(r.stdout, r.returncode)


def mktorrent(folder, name, size, comment=None, piece_bits=None):
    data = os.path.join(folder, name)
    with open(data, "wb") as f:
        f.write(b"x" * size)
    out = data + ".torrent"
    argv = ["mktorrent", "-a", "http://127.0.0.1/announce", "-o", out]
    if comment is not None:
        argv += ["-c", comment]
    if piece_bits is not None:
        argv += ["-l", str(piece_bits)]
    subprocess.run(argv + [data], check=True, capture_output=True)
    return out


def sha256sum(path):
    return subprocess.run(["sha256sum", path], capture_output=True, check=True, text=True).stdout.split()[0]


def well_formed(test, body):
    r = subprocess.run(["xmllint", "--noout", "-"], input=body, capture_output=True)
    test.assertEqual(r.returncode, 0, r.stderr.decode() + body.decode("latin-1"))


class TorrentPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.web = WebWithDaemon(BIN_DIR, extra_config=TEST_CONFIG)
        cls.web.start()
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        cls.tmp.cleanup()

    def setUp(self):
        self.web.control("reset")
        os.makedirs(self.web.path("/tmp/btdownload"), exist_ok=True)
        self.log_mark = self.web.log_mark()

    def tearDown(self):
        self.assertEqual(self.web.sanitizer_reports(self.log_mark), [], "sanitizer reports of torrentweb runs")

    def jobs(self):
        lines = self.web.control("jobs").splitlines()[1:]
        return [dict(kv.split("=", 1) for kv in line.split()) for line in lines]

    def test_upload_start_stop_delete(self):
        # A boundary-like line inside the torrent's bytes travels unchanged.
        torrent = mktorrent(self.tmp.name, "clip.bin", 100000, comment="a\r\n--other\r\nb")
        r = self.web.upload(torrent)
        self.assertEqual(r.status, 200, r.text())
        self.assertIn(b'CONTENT="3; URL=/WebTorrentHome.html"', r.body)
        jobs = self.jobs()
        self.assertEqual(len(jobs), 1)
        stored = self.web.path(webserver_unquote(jobs[0]["tr_file"]))
        self.assertEqual(sha256sum(stored), sha256sum(torrent))
        self.assertFalse(os.path.exists(self.web.path("/tmp/btdownload/webupload.torrent")))
        num = jobs[0]["num"]
        for query, command, text in [
                ("op=1&opid=0&total=1&opid0=" + num, "Pause", "Jobs Stopped."),
                ("op=2&opid=0&total=1&opid0=" + num, "Start", "Jobs started."),
                ("op=1&opid=0&total=1&opid0=" + num, "Pause", "Jobs Stopped."),
                ("op=4&opid=" + num, "Delete", "torrent deleted")]:
            r = self.web.request(query="id=7&" + query)
            self.assertIn(("<command>%s</command><return>OK</return>\r\n<string>%s\n</string>" % (command, text)).encode(),
                          r.body, query)
            well_formed(self, r.body)
        self.assertEqual(self.jobs(), [])
        # The daemon got the add request framed with the torrent's own bytes.
        with open(torrent, "rb") as f:
            sent = f.read()
        self.assertIn(sent.hex(), self.web.control("requests"))

    def test_bad_uploads_leave_nothing(self):
        junk = os.path.join(self.tmp.name, "junk.torrent")
        with open(junk, "wb") as f:
            f.write(b"d4:junk")
        big = os.path.join(self.tmp.name, "big.torrent")
        with open(big, "wb") as f:
            f.write(b"x" * (2 * 1024 * 1024 + 100))
        for path, field, message in [(junk, "addfile", b"torrent add failed... check for valid torrent file"),
                                     (big, "addfile", b"torrent file too large\\n"),
                                     (junk, "other", b"input parameter is not correct\\n")]:
            r = self.web.upload(path, field)
            self.assertIn(b'alert("' + message + b',press OK to homepage")', r.body, path)
            self.assertFalse(os.path.exists(self.web.path("/tmp/btdownload/webupload.torrent")))
        self.assertEqual(self.jobs(), [])
        r = self.web.request(query="id=7&op=99&opid=1")
        self.assertIn(b"<return>Error</return>\r\n<string>unsupported input\n</string>", r.body)

    def test_failure_page_alert_and_redirect_run_in_a_browser(self):
        big = os.path.join(self.tmp.name, "big.torrent")
        with open(big, "wb") as f:
            f.write(b"x" * (2 * 1024 * 1024 + 100))
        r = self.web.upload(big)
        self.assertIn(b"alert(", r.body)
        site = tempfile.TemporaryDirectory()
        with open(os.path.join(site.name, "reply.html"), "wb") as f:
            f.write(r.body)
        with open(os.path.join(site.name, "WebTorrentHome.html"), "w") as f:
            f.write("<html><body>home</body></html>")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                                   "--directory", site.name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            # A loaded machine (the whole suite at once) can keep Chromium slow for a while.
            dialogs, navigations = browser.dialogs_and_navigation("http://127.0.0.1:%d/reply.html" % port,
                                                                  timeout=120)
        finally:
            server.terminate()
            server.wait()
            site.cleanup()
        # The message's line end travels escaped and the alert shows it; OK leads home.
        self.assertEqual(dialogs, ["torrent file too large\n,press OK to homepage"])
        self.assertTrue(navigations and navigations[-1].endswith("/WebTorrentHome.html"), navigations)

    def test_control_characters_never_become_names(self):
        before = sorted(os.listdir(self.web.path("/tmp/btdownload")))
        cases = [  # torrent name, file name inside
            ("ctl\x01\x1b[31m\x7f", "ok.bin"),
            ("line\nend", "ok.bin"),
            ("fine", "tab\there.bin"),
        ]
        for i, (name, inner) in enumerate(cases):
            folder = os.path.join(self.tmp.name, "multi%d" % i)
            os.makedirs(folder)
            for f in (inner, "second.bin"):
                with open(os.path.join(folder, f), "wb") as out:
                    out.write(b"y" * 2000)
            torrent = os.path.join(self.tmp.name, "multi%d.torrent" % i)
            subprocess.run(["mktorrent", "-a", "http://127.0.0.1/announce", "-n", name, "-o", torrent, folder],
                           check=True, capture_output=True)
            r = self.web.upload(torrent)
            self.assertIn(b'alert("torrent add failed... check for valid torrent file', r.body, repr(name))
        self.assertEqual(self.jobs(), [])
        self.assertEqual(sorted(os.listdir(self.web.path("/tmp/btdownload"))), before)

    def test_extreme_job_figures(self):
        # Figures no real daemon sends; the list shows what it can, the rest as unknown.
        big, small = 2 ** 63 - 1, -2 ** 63
        cases = [  # size, got, rate_down: the time left shown
            (big, -1, 1, b"99:99:99"),        # the difference does not fit
            (small, 1, 1, b"99:99:99"),
            (10, 20, 1, b"99:99:99"),         # more got than the size: no time left to show
            (big, 0, big, b"0:0:1"),
            (7200 + 125, 0, 1, b"2:2:5"),
        ]
        for size, got, rate, _ in cases:
            self.web.control("add-job", "name=j", "state=3", "size=%d" % size, "got=%d" % got,
                             "rate_down=%d" % rate, "rate_up=%d" % big)
        r = self.web.request(query="id=7")
        self.assertEqual(r.status, 200, r.text())
        well_formed(self, r.body)
        shown = re.findall(rb"<timeleft>([^<]*)</timeleft>", r.body)
        self.assertEqual(sorted(shown), sorted(c[3] for c in cases))

    def link_tool(self, path, target):
        host = self.web.path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        if os.path.lexists(host):
            os.remove(host)
        os.symlink(target, host)

    def leftovers(self, folder, base):
        return [n for n in os.listdir(self.web.path(folder)) if base in n]

    def test_planted_link_at_the_upload_name_changes_nothing(self):
        script = self.web.path("/tmp/package/script/samba")
        os.makedirs(os.path.dirname(script), exist_ok=True)
        if os.path.lexists(script):
            os.remove(script)
        with open(script, "w") as f:
            f.write("#!/bin/sh\necho restarted\n")
        planted = self.web.path("/tmp/btdownload/webupload.torrent")
        os.symlink("/tmp/package/script/samba", planted)
        try:
            evil = os.path.join(self.tmp.name, "evil.torrent")
            with open(evil, "w") as f:
                f.write("#!/bin/sh\ntouch /tmp/owned\n")
            r = self.web.upload(evil)
            self.assertIn(b'alert("torrent add failed... check for valid torrent file', r.body)
            good = mktorrent(self.tmp.name, "planted.bin", 5000)
            r = self.web.upload(good)
            self.assertIn(b'CONTENT="3; URL=/WebTorrentHome.html"', r.body, r.text())
            with open(script) as f:
                self.assertEqual(f.read(), "#!/bin/sh\necho restarted\n")
            self.assertEqual(os.readlink(planted), "/tmp/package/script/samba")
            self.assertEqual(self.leftovers("/tmp/btdownload", "webupload"), ["webupload.torrent"])
            self.assertEqual([j["name"] for j in self.jobs()], ["planted.bin"])
        finally:
            os.remove(planted)
            os.remove(script)

    def test_parallel_uploads_each_add_their_own_torrent(self):
        # Torrents of some 30 KiB each (many small pieces), so that the uploads overlap.
        torrents = [mktorrent(self.tmp.name, "par%d.bin" % i, (24 << 20) + i, piece_bits=15) for i in range(8)]
        start = threading.Barrier(8)

        def upload(path):
            start.wait()
            return self.web.upload(path)

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            replies = list(pool.map(upload, torrents))
        for r in replies:
            self.assertIn(b'CONTENT="3; URL=/WebTorrentHome.html"', r.body, r.text())
        jobs = self.jobs()
        self.assertEqual(sorted(j["name"] for j in jobs), ["par%d.bin" % i for i in range(8)])
        by_name = {j["name"]: j for j in jobs}
        for i, torrent in enumerate(torrents):
            stored = self.web.path(webserver_unquote(by_name["par%d.bin" % i]["tr_file"]))
            self.assertEqual(sha256sum(stored), sha256sum(torrent))
        self.assertEqual(self.leftovers("/tmp/btdownload", "webupload"), [])

    def test_parallel_samba_requests_each_give_their_own_password(self):
        # A smbpasswd of the test's own records each call in one line: user and what it read.
        recorder = self.web.path("/tmp/smbpasswd-recorder")
        with open(recorder, "w") as f:
            f.write("#!/bin/sh\ninput=$(od -An -v -tx1 | tr -d ' \\n')\n"
                    "printf '%s %s\\n' \"$2\" \"$input\" >> /sim/log/smbpasswd.calls\n")
        os.chmod(recorder, 0o755)
        self.link_tool("/tmp/package/samba/sbin/smbpasswd", "/tmp/smbpasswd-recorder")
        self.link_tool("/tmp/package/script/samba", "/stub/samba")
        calls = self.web.path("/sim/log/smbpasswd.calls")
        if os.path.exists(calls):
            os.remove(calls)

        def add(i):
            return self.web.request(query="id=8", data="action=0&username=par%d&passwd=secret%d" % (i, i))

        with concurrent.futures.ThreadPoolExecutor(10) as pool:
            list(pool.map(add, range(10)))
        with open(calls) as f:
            got = sorted(line.split(" ", 1) for line in f.read().splitlines())
        self.assertEqual(got, sorted(["par%d" % i, ("secret%d\nsecret%d\n" % (i, i)).encode().hex()]
                                     for i in range(10)))
        self.assertEqual(self.leftovers("/usr/local/etc/quelmaris", "tmpfile_samba"), [])

    def test_samba_user_and_address(self):
        for path, stub in [("/tmp/package/samba/sbin/smbpasswd", "/stub/smbpasswd"),
                           ("/tmp/package/script/samba", "/stub/samba")]:
            self.link_tool(path, stub)
        for f in ("smbpasswd.stdin", "adduser.args"):
            if os.path.exists(self.web.path("/sim/log/" + f)):
                os.remove(self.web.path("/sim/log/" + f))
        # A user name outside adduser's safe set runs no tool at all.
        self.web.request(query="id=8", data="action=0&username=o%27neil%3Bid&passwd=x")
        self.web.request(query="id=8", data="action=0&username=x%3A0%3A0&passwd=x")
        # Nor does a system account's name: no samba password for root.
        self.web.request(query="id=8", data="action=0&username=root&passwd=x")
        self.assertFalse(os.path.exists(self.web.path("/sim/log/adduser.args")))
        self.web.request(query="id=8", data="action=0&username=o-neil_1&passwd=p%5Cn%22%24x")
        with open(self.web.path("/sim/log/smbpasswd.stdin"), "rb") as f:
            self.assertEqual(f.read(), b'p\\n"$x\np\\n"$x\n')
        with open(self.web.path("/sim/log/adduser.args")) as f:
            self.assertEqual(f.read(), b"-DH".hex() + "-" + b"o-neil_1".hex() + "-\n")
        self.assertFalse(os.path.exists(self.web.path("/usr/local/etc/quelmaris/tmpfile_samba")))
        with open(self.web.path("/sim/ifconfig.out"), "w") as f:
            f.write("eth0 x\n inet addr:192.168.10.3  Mask:255.255.255.0\n"
                    "eth1 x\n inet addr:192.168.1.5  Mask:255.255.255.0\n")
        for client, answer in [("192.168.1.20", b"192.168.1.5"), ("10.1.1.1", b"none"),
                               ("::ffff:192.168.1.20", b"192.168.1.5")]:
            r = self.web.request(query="id=12", headers=["X-Forwarded-For: " + client])
            self.assertEqual(r.body, b'<?xml version="1.0" encoding="UTF-8"?>\r\n<ITEM>\n<return>' + answer +
                             b"</return>\n</ITEM>\n")


class DaemonBudget(unittest.TestCase):
    """A daemon that stalls or drips its replies: the request ends within its budget, shortened
    to 2 s for the test (TORRENTWEB_DAEMON_BUDGET_MS; 30 s by default)."""

    BUDGET = 2.0
    EXCHANGE_WAIT = 10.0  # IPC_WAIT_MS

    @classmethod
    def setUpClass(cls):
        cls.web = WebWithDaemon(BIN_DIR, extra_config=TEST_CONFIG +
                                'setenv.add-environment += ("TORRENTWEB_DAEMON_BUDGET_MS" => "2000")\n')
        cls.web.start()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def setUp(self):
        self.web.control("reset")
        self.log_mark = self.web.log_mark()

    def tearDown(self):
        self.web.control("reset")
        self.assertEqual(self.web.sanitizer_reports(self.log_mark), [], "sanitizer reports of torrentweb runs")

    def test_slow_daemon_ends_within_the_budget(self):
        for i in range(32):
            self.web.control("add-job", "name=job%d" % i, "state=1")
        batch = "op=1&opid=0&total=32" + "".join("&opid%d=%d" % (i, i + 1) for i in range(32))
        xml = b'<?xml version="1.0" encoding="UTF-8"?>\r\n<report>\r\n'
        cases = [  # fault, query, reply body: each a second step would take minutes
            ("drip 0.4", "id=7", xml + b"</report>\r\n"),
            ("stall", "id=7&" + batch, xml + b"<operation><command>Pause</command><return>Failed</return>\r\n"
             b"<string>unable to stop all job\n</string></operation>\r\n</report>\r\n"),
            ("drip 0.4", "id=7&op=4&opid=40", xml + b"<operation><command>Delete</command><return>Failed</return>"
             b"\r\n<string>unable to del job\n</string></operation>\r\n</report>\r\n"),
        ]
        for fault, query, body in cases:
            self.web.control("fault", *fault.split())
            start = time.monotonic()
            r = self.web.request(query=query)
            took = time.monotonic() - start
            self.assertEqual(r.body, body, fault + " " + query[:20])
            self.assertGreaterEqual(took, self.BUDGET - 0.2)
            # A request whose budget failed would take at least one exchange's own wait
            # (10 s) and mostly minutes; below that, the time is the web server starting
            # the program, which takes seconds in a sanitizer build on a loaded machine.
            self.assertLess(took, self.EXCHANGE_WAIT, fault + " " + query[:20])
        # With the daemon well again, a new request has its own budget.
        self.web.control("fault", "none")
        r = self.web.request(query="id=7&op=1&opid=0&total=1&opid0=1")
        self.assertIn(b"<string>Jobs Stopped.\n</string>", r.body)


def bencode(value):
    """The test's own bencoder: integers, bytes, text, lists, dictionaries (keys sorted)."""
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b"e"


def torrent_of(name, files):
    """A torrent's bytes, built here: one file (files a single length) or several
    (files a list of (path, length)); the pieces are filler of the count the lengths need."""
    piece = 1 << 24
    info = {"name": name, "piece length": piece}
    if isinstance(files, int):
        info["length"] = total = files
    else:
        info["files"] = [{"length": n, "path": p.split("/")} for p, n in files]
        total = sum(n for _, n in files)
    info["pieces"] = b"\x01" * 20 * max(1, -(-total // piece))
    return bencode({"announce": "http://127.0.0.1/announce", "info": info})


FAT_LIMIT = 0xFFFFFFFF  # the largest file a FAT file system holds: 4 GiB - 1


class FatDownloadArea(unittest.TestCase):
    """Uploads into a download area on FAT: the sandbox's mount table names /mnt/usb1 vfat,
    and the CGI runs with the stand-in that answers statfs from that table (libfstype.so)."""

    @classmethod
    def setUpClass(cls):
        cls.web = WebWithDaemon(BIN_DIR, extra_config=TEST_CONFIG + (
            'setenv.add-environment += ("LD_PRELOAD" => "/opt/player/bin/libfstype.so",'
            ' "ASAN_OPTIONS" => "verify_asan_link_order=0")\n'))
        cls.web.start()
        cls.tmp = tempfile.TemporaryDirectory()
        os.makedirs(cls.web.path("/mnt/usb1"), exist_ok=True)
        with open(cls.web.path("/proc/mounts"), "a") as f:
            f.write("/dev/sdb1 /mnt/usb1 vfat rw 0 0\n")

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        cls.tmp.cleanup()

    def setUp(self):
        self.web.control("reset")
        os.makedirs(self.web.path("/tmp/btdownload"), exist_ok=True)
        self.log_mark = self.web.log_mark()

    def tearDown(self):
        self.assertEqual(self.web.sanitizer_reports(self.log_mark), [], "sanitizer reports of torrentweb runs")

    def upload_into(self, root, name, files):
        btpath = self.web.path("/usr/local/etc/quelmaris/.btpath")
        os.makedirs(os.path.dirname(btpath), exist_ok=True)
        with open(btpath, "w") as f:
            f.write(root + "\n")
        path = os.path.join(self.tmp.name, name + ".torrent")
        with open(path, "wb") as f:
            f.write(torrent_of(name, files))
        return self.web.upload(path)

    def test_every_file_of_the_torrent_is_held_to_the_limit(self):
        over = FAT_LIMIT + 1
        cases = [  # name, files, refused on FAT
            ("one-at-limit", FAT_LIMIT, False),
            ("one-over", over, True),
            ("many-small", [("a", 10), ("d/b", 20), ("d/c", 30), ("e", 40)], False),
            ("last-at-limit", [("a", 1), ("b", 2), ("c", FAT_LIMIT)], False),
            ("last-over", [("a", 1), ("b", 2), ("c", over)], True),
            ("first-over", [("a", over), ("b", 2)], True),
            ("middle-over", [("a", 1), ("b", 3 * FAT_LIMIT), ("c", 3)], True),
        ]
        for name, files, refused in cases:
            for root in ("/mnt/usb1", "/tmp/btdownload"):  # FAT, then tmpfs: never refused
                with self.subTest(name=name, root=root):
                    self.web.control("reset")
                    r = self.upload_into(root, name, files)
                    self.assertEqual(r.status, 200, r.text())
                    jobs = self.jobs()
                    if refused and root == "/mnt/usb1":
                        self.assertIn(b'alert("file system cannot support this download,press OK to homepage")',
                                      r.body, r.text())
                        self.assertEqual(jobs, [])
                    else:
                        self.assertIn(b'CONTENT="3; URL=/WebTorrentHome.html"', r.body, r.text())
                        self.assertEqual([j["name"] for j in jobs], [name])
                        self.assertEqual(webserver_unquote(jobs[0]["dir"]),
                                         root + "/BT" + ("" if isinstance(files, int) else "/" + name))
                    self.assertEqual([n for n in os.listdir(self.web.path("/tmp/btdownload")) if "webupload" in n],
                                     [])

    def jobs(self):
        lines = self.web.control("jobs").splitlines()[1:]
        return [dict(kv.split("=", 1) for kv in line.split()) for line in lines]


def webserver_unquote(text):
    import urllib.parse
    return urllib.parse.unquote(text)


if __name__ == "__main__":
    unittest.main()
