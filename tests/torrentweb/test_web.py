# test_web.py: torrentweb behind lighttpd on the simulated player, driven with curl from
# outside: login, the session gate, expiry, password change, bad input, parallel requests.
import concurrent.futures
import ctypes
import os
import re
import shutil
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "sim", "peers", "lighttpd"))
import webserver  # noqa: E402

BIN_DIR = os.environ.get("PLAYER_BIN") or os.path.join(SOURCE_DIR, "build", "tw", "bin")

# For the tests only: REMOTE_ADDR from a header, so that a test can present an address of
# any length; and the query string passed on as the client sent it (the server would
# otherwise re-encode a stray '%' before the program sees it).
TEST_CONFIG = """
server.http-parseopts = ("url-normalize" => "disable")
server.modules += ("mod_extforward")
extforward.forwarder = ("127.0.0.1" => "trust")
extforward.headers = ("X-Forwarded-For")
"""

SESSION_DIR = "/usr/local/etc/quelmaris/session"
PASSWORD_FILE = SESSION_DIR + "/sesspas"

LOGERR = (b'<?xml version="1.0" encoding="UTF-8"?>\n<report>\n<operation>\n<return>logerr</return>\n'
          b"</operation>\n</report>\n")
REDIRECT = (b"<html><head><title>Logging in</title>\n"
            b'<meta HTTP-EQUIV="REFRESH" CONTENT="0; URL=/home.html"></head><body></body></html>\n')
PASSWORD_OK = b'<?xml version="1.0" encoding="UTF-8"?>\n<operation>\n<return>OK</return>\n</operation>\n'
COOKIE_RE = r"sesid=([A-Za-z0-9_]{31}); expires=Fri, 31-Dec-2039 23:59:59 GMT; path=/; HttpOnly; SameSite=Strict"

_libcrypt = ctypes.CDLL("libcrypt.so.1")
_libcrypt.crypt.restype = ctypes.c_char_p
_libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]


def hash_password(password):
    """The older form of the password file: DES crypt with the salt "kq"."""
    return _libcrypt.crypt(password.encode(), b"kq")


def holds(stored, password):
    """Whether a stored crypt text is of a modern method (yescrypt, SHA-512) and of password."""
    modern = stored.startswith(b"$y$") or stored.startswith(b"$6$")
    return modern and _libcrypt.crypt(password.encode(), stored) == stored


def check_auth(answer):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<operation>\n<return>%s</return>\n'
            "</operation>\n" % answer).encode()


def error_page(message):
    return ("<html><head><title>Error</title>\n"
            '<meta HTTP-EQUIV="REFRESH" CONTENT="1; URL=/index.html"></head><body>%s\n</body></html>\n'
            % message).encode()


def record(when, addr):
    return struct.pack("<q", when) + addr.encode()[:31].ljust(32, b"\0")


class WebCase(unittest.TestCase):
    """One lighttpd per test class; every test starts from a player without login files."""

    @classmethod
    def setUpClass(cls):
        cls.web = webserver.WebServer(BIN_DIR, extra_config=TEST_CONFIG)
        cls.web.start()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def setUp(self):
        for d in ("/usr/local/etc/quelmaris", "/tmp/package"):
            shutil.rmtree(self.web.path(d), ignore_errors=True)
        self.log_mark = self.web.log_mark()

    def tearDown(self):
        self.assertNoSanitizerReports()

    def assertNoSanitizerReports(self):
        self.assertEqual(self.web.sanitizer_reports(self.log_mark), [], "sanitizer reports of torrentweb runs")

    # -- requests

    def get(self, query, cookie=None, **kw):
        return self.web.request(query, cookie=cookie, **kw)

    def post(self, query, data, cookie=None, **kw):
        return self.web.request(query, data=data, cookie=cookie, **kw)

    def assertXml(self, reply, body):
        self.assertEqual(reply.status, 200, reply.text())
        self.assertEqual(reply.header("content-type"), "text/xml")
        self.assertEqual(reply.body, body)
        r = subprocess.run(["xmllint", "--noout", "-"], input=reply.body, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def assertErrorPage(self, reply, message):
        self.assertEqual(reply.status, 200, reply.text())
        self.assertEqual(reply.header("content-type"), "text/html;")
        self.assertEqual(reply.body, error_page(message))

    # -- player files

    def read(self, player_path):
        with open(self.web.path(player_path), "rb") as f:
            return f.read()

    def write(self, player_path, data):
        path = self.web.path(player_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def session_dir(self):
        try:
            return sorted(os.listdir(self.web.path(SESSION_DIR)))
        except FileNotFoundError:
            return []

    def session_file(self, sid):
        return "%s/pordixsession_%s" % (SESSION_DIR, sid)

    def login(self, password="735", headers=()):
        reply = self.post("id=9", "check_auth=0&username=wedro&password=" + password, headers=headers)
        self.assertEqual(reply.status, 200, reply.text())
        m = re.fullmatch(COOKIE_RE, reply.header("set-cookie") or "")
        self.assertTrue(m, reply.text())
        self.assertEqual(reply.header("content-type"), "text/html")
        self.assertEqual(reply.body, REDIRECT)
        return m.group(1)

    def logged_in(self, password="735"):
        """A password file and a session made by a real login; answers the session id."""
        self.write(PASSWORD_FILE, hash_password(password))
        return self.login(password)

    def snapshot(self):
        """The login files as they are: password file and session records (not the hidden
        temporary files of a rewrite, which come and go)."""
        files = {}
        for name in self.session_dir():
            try:
                if not name.startswith("."):
                    files[name] = self.read(SESSION_DIR + "/" + name)
            except FileNotFoundError:
                pass
        return files


class LoginTest(WebCase):
    def test_first_login_then_login(self):
        self.assertXml(self.get("id=9&check_auth=1"), check_auth("NO"))
        self.assertErrorPage(self.post("id=9", "check_auth=0&username=admin&password=735"), "Username error")
        self.assertEqual(self.session_dir(), [])

        self.assertErrorPage(self.post("id=9", "check_auth=0&username=wedro&password=x"), "Please log in again.")
        self.assertTrue(holds(self.read(PASSWORD_FILE), "735"))
        self.assertXml(self.get("id=9&check_auth=1"), check_auth("YES"))

        self.assertErrorPage(self.post("id=9", "check_auth=0&username=wedro&password=x"), "Password error")
        self.assertEqual(self.session_dir(), ["sesspas"])

        before = int(time.time())
        sid = self.login()
        data = self.read(self.session_file(sid))
        self.assertEqual(len(data), 40)
        when, = struct.unpack("<q", data[:8])
        self.assertTrue(before <= when <= time.time(), when)
        self.assertEqual(data[8:].split(b"\0")[0], b"127.0.0.1")

    def test_session_gate(self):
        sid = self.logged_in()
        self.assertXml(self.get("id=5"), LOGERR)
        reply = self.post("id=5", "a=1")
        self.assertEqual(reply.header("content-type"), "text/html")
        self.assertEqual(reply.body, REDIRECT)

        # With the cookie the gate lets the request through: the password page answers, and
        # a page still to come gives an empty reply, which the server reports as its error.
        self.assertXml(self.get("id=11&newpass=735", cookie="sesid=" + sid), PASSWORD_OK)
        passed = self.get("id=8", cookie="lang=en; sesid=%s; theme=dark" % sid)
        self.assertNotIn(b"logerr", passed.body)
        self.assertEqual(passed.status, 500)
        # The status page and the job list (daemon down) answer well-formed XML.
        for query in ("id=5", "id=7"):
            reply = self.get(query, cookie="sesid=" + sid)
            self.assertEqual(reply.status, 200, query)
            lint = subprocess.run(["xmllint", "--noout", "-"], input=reply.body, capture_output=True)
            self.assertEqual(lint.returncode, 0, lint.stderr)

        before = self.session_dir()
        for cookie in ["", "sesid=", "sesid=" + sid + "x", "sesid=" + sid[:-1], "xsesid=" + sid,
                       "sesid=../../../../../usr/local/etc/quelmaris/session/sesspas",
                       "sesid=" + "A" * 4000, "sesid=%s%%00" % sid[:30], "; ;=;; sesid ; =x"]:
            self.assertXml(self.get("id=5", cookie=cookie), LOGERR)
        self.assertEqual(self.session_dir(), before)
        self.assertTrue(holds(self.read(PASSWORD_FILE), "735"))

    def test_idle_session_expires(self):
        sid = self.logged_in()
        other = self.login()
        self.write(self.session_file(sid), record(int(time.time()) - 301, "127.0.0.1"))
        self.write(self.session_file(other), record(int(time.time()) - 200, "127.0.0.1"))
        self.assertXml(self.get("id=11&newpass=735", cookie="sesid=" + sid), LOGERR)
        self.assertNotIn("pordixsession_" + sid, self.session_dir())

        before = int(time.time())
        self.assertXml(self.get("id=11&newpass=735", cookie="sesid=" + other), PASSWORD_OK)
        when, = struct.unpack("<q", self.read(self.session_file(other))[:8])
        self.assertTrue(before <= when <= time.time(), when)

    def test_password_change(self):
        sid = self.logged_in("old")
        self.assertEqual(self.post("id=11", "newpass=s%C3%A9cret+2").body, REDIRECT)
        self.assertEqual(self.read(PASSWORD_FILE), hash_password("old"))

        self.assertXml(self.post("id=11", "newpass=s%C3%A9cret+2", cookie="sesid=" + sid), PASSWORD_OK)
        self.assertTrue(holds(self.read(PASSWORD_FILE), "s\u00e9cret 2"))
        self.assertEqual(self.session_dir(), ["pordixsession_" + sid, "sesspas"])
        # Still logged in; only the new password logs in.
        self.assertXml(self.get("id=11&newpass=s%C3%A9cret+2", cookie="sesid=" + sid), PASSWORD_OK)
        self.assertErrorPage(self.post("id=9", "check_auth=0&username=wedro&password=old"), "Password error")
        self.login("s%C3%A9cret+2")

    def test_missing_folders(self):
        # A fresh player: neither the log folder nor the session folder exists.
        self.assertXml(self.get("id=9&check_auth=1"), check_auth("NO"))
        log = self.read("/tmp/package/pordix/log/pordix.log1")
        self.assertTrue(log.startswith(b"*********Pordix log start*********\nid=9\n"), log)
        self.assertErrorPage(self.post("id=9", "check_auth=0&username=wedro&password=x"), "Please log in again.")
        self.login()


class BadInputTest(WebCase):
    def setUp(self):
        super().setUp()
        self.sid = self.logged_in()
        self.cookie = "sesid=" + self.sid
        self.files = self.snapshot()

    def assertUnchanged(self):
        now = self.snapshot()
        self.assertEqual(now.keys(), self.files.keys())
        self.assertEqual(now["sesspas"], self.files["sesspas"])
        self.assertEqual(len(now["pordixsession_" + self.sid]), 40)
        # The server still answers, and the session still holds.
        self.assertXml(self.get("id=9&check_auth=1"), check_auth("YES"))

    def assertWellFormed(self, reply):
        self.assertIsNotNone(reply.status, "no reply (curl status %d)" % reply.curl_status)
        self.assertTrue(reply.raw.startswith(b"HTTP/1."), reply.raw)

    def test_unknown_methods(self):
        for method in ["PUT", "DELETE", "PATCH", "OPTIONS"]:
            reply = self.get("id=11&newpass=evil", cookie=self.cookie, method=method)
            self.assertWellFormed(reply)
            self.assertNotIn(b"<return>OK</return>", reply.body, method)
        self.assertUnchanged()

    def test_content_length(self):
        big = "newpass=evil&" + "x" * 70000
        reply = self.post("id=11", big, cookie=self.cookie)
        self.assertEqual(reply.status, 500, reply.text())
        for length in ["99999999999999999999", "18446744073709551617", "-5", "12junk"]:
            reply = self.post("id=11", "newpass=evil", cookie=self.cookie,
                              headers=["Content-Length: " + length])
            self.assertWellFormed(reply)
            self.assertNotEqual(reply.status, 200, length)
        # A body shorter than its length never reaches the program; the server gives up.
        reply = self.post("id=11", "newpass=evil", cookie=self.cookie,
                          headers=["Content-Length: 100"], timeout=3)
        self.assertNotEqual(reply.status, 200)
        self.assertUnchanged()

    def test_malformed_escapes(self):
        for query in ["id=11&newpass=%", "id=11&newpass=ab%", "id=11&newpass=a%&x=1", "id=%", "id=1%"]:
            reply = self.get(query, cookie=self.cookie)
            self.assertWellFormed(reply)
            self.assertNotIn(b"<return>OK</return>", reply.body, query)
        for body in ["check_auth=0&username=wedro&password=73%", "check_auth=0&username=wedro%&password=735"]:
            reply = self.post("id=9", body)
            self.assertWellFormed(reply)
            self.assertIsNone(reply.header("set-cookie"))
        self.assertUnchanged()
        # "%4" at the very end is the byte 4: a password of that byte.
        self.assertXml(self.get("id=11&newpass=%4", cookie=self.cookie), PASSWORD_OK)
        self.assertTrue(holds(self.read(PASSWORD_FILE), "\x04"))

    def test_long_client_address(self):
        v6 = "fd12:3456:789a:bcde:f012:3456:789a:bcde"
        sid = self.login(headers=["X-Forwarded-For: " + v6])
        self.assertEqual(self.read(self.session_file(sid))[8:], v6[:31].encode() + b"\0")
        self.assertXml(self.get("id=11&newpass=735", cookie="sesid=" + sid,
                                headers=["X-Forwarded-For: 2001:db8:1:2:3:4:5:6"]), PASSWORD_OK)
        self.assertEqual(self.read(self.session_file(sid))[8:].split(b"\0")[0], b"2001:db8:1:2:3:4:5:6")


class CrossSiteTest(WebCase):
    CROSS = [["Origin: http://evil.example", "Sec-Fetch-Site: cross-site"],
             ["Sec-Fetch-Site: cross-site"],
             ["Sec-Fetch-Site: same-site"],
             ["Origin: http://evil.example"],
             ["Origin: null"]]

    def actions(self, cookie):
        """State-changing requests a page of another site could make: (reply, expected)."""
        return [
            (lambda h: self.get("id=11&newpass=X", cookie=cookie, headers=h), LOGERR),
            (lambda h: self.get("id=7&op=3&opid=0", cookie=cookie, headers=h), LOGERR),
            (lambda h: self.get("id=7&op=5&opid=0&total=1&opid0=1", cookie=cookie, headers=h), LOGERR),
            (lambda h: self.post("id=8", "action=0&username=evil&passwd=x", cookie=cookie, headers=h), REDIRECT),
        ]

    def assertRefused(self, cookie):
        adduser = self.web.path("/sim/log/adduser.args")
        if os.path.exists(adduser):
            os.remove(adduser)
        for headers in self.CROSS:
            for send, expected in self.actions(cookie):
                reply = send(headers)
                self.assertEqual(reply.status, 200, reply.text())
                self.assertEqual(reply.body, expected, headers)
        self.assertFalse(os.path.exists(adduser))

    def test_cross_site_requests_are_refused_before_any_action(self):
        # Without a password file every page is open, but not to another site.
        self.assertRefused(cookie=None)
        self.assertEqual(self.session_dir(), [])
        sid = self.logged_in("mine")
        stored = self.read(PASSWORD_FILE)
        self.assertRefused(cookie="sesid=" + sid)
        self.assertEqual(self.read(PASSWORD_FILE), stored)
        # The login page itself stays reachable.
        self.assertXml(self.get("id=9&check_auth=1", headers=self.CROSS[0]), check_auth("YES"))

    def test_same_site_use_works(self):
        sid = self.logged_in("mine")
        own = "Origin: http://127.0.0.1:%d" % self.web.port
        for headers in [[own, "Sec-Fetch-Site: same-origin"], ["Sec-Fetch-Site: none"], []]:
            self.assertXml(self.get("id=11&newpass=mine", cookie="sesid=" + sid, headers=headers), PASSWORD_OK)
        self.assertEqual(self.post("id=11", "newpass=mine", cookie="sesid=" + sid, headers=[own]).body, PASSWORD_OK)


class PasswordStorageTest(WebCase):
    def test_old_entry_logs_in_and_a_change_stores_a_modern_one(self):
        sid = self.logged_in("735")  # the older DES form with the salt "kq"
        cookie = "sesid=" + sid
        self.assertTrue(self.read(PASSWORD_FILE).startswith(b"kq"))
        # Each new password, then what must not log in with it: DES kept only 8 characters of
        # 7 bits each, so these were once the same password.
        for new, impostors in [("\u00e9", ["C)"]),
                               ("12345678-long", ["12345678", "12345678-lonG"]),
                               ("pass word", ["pass"])]:
            self.assertXml(self.post("id=11", "newpass=" + urllib.parse.quote(new), cookie=cookie), PASSWORD_OK)
            stored = self.read(PASSWORD_FILE)
            self.assertTrue(holds(stored, new), stored)
            for wrong in impostors:
                reply = self.post("id=9", "check_auth=0&username=wedro&password=" + urllib.parse.quote(wrong))
                self.assertErrorPage(reply, "Password error")
            self.login(urllib.parse.quote(new))
        # The same password twice is stored with two salts.
        self.assertXml(self.get("id=11&newpass=again", cookie=cookie), PASSWORD_OK)
        first = self.read(PASSWORD_FILE)
        self.assertXml(self.get("id=11&newpass=again", cookie=cookie), PASSWORD_OK)
        self.assertNotEqual(self.read(PASSWORD_FILE), first)

    def test_empty_password_is_refused(self):
        sid = self.logged_in("mine")
        stored = self.read(PASSWORD_FILE)
        for query in ["id=11&newpass=", "id=11&newpass=%00"]:
            self.assertErrorPage(self.get(query, cookie="sesid=" + sid), "Can not update password.")
        self.assertEqual(self.read(PASSWORD_FILE), stored)
        # Without a password file the page is open, and an empty password still is not set.
        os.remove(self.web.path(PASSWORD_FILE))
        self.assertErrorPage(self.get("id=11&newpass="), "Can not update password.")
        self.assertFalse(os.path.exists(self.web.path(PASSWORD_FILE)))


class ConcurrencyTest(WebCase):
    WORKERS = 6
    REQUESTS = 15

    def test_parallel_requests_of_one_session(self):
        sid = self.logged_in()
        cookie = "sesid=" + sid
        good = {hash_password("735")}  # the password file's texts seen so far that hold "735"
        stop = threading.Event()
        seen = []

        def watch():
            # The files seen from outside while the requests run: never empty, never partial.
            while not stop.is_set():
                for name, data in self.snapshot().items():
                    if name == "sesspas" and data not in good:
                        if holds(data, "735"):
                            good.add(data)
                        else:
                            seen.append((name, data))
                    elif name.startswith("pordixsession_") and len(data) != 40:
                        seen.append((name, data))
                time.sleep(0.002)

        def work(n):
            bad = []
            for i in range(self.REQUESTS):
                if (n + i) % 3 == 0:
                    reply = self.get("id=11&newpass=735", cookie=cookie)
                    ok = reply.body == PASSWORD_OK
                else:
                    reply = self.get("id=10", cookie="lang=en; " + cookie)
                    # Passed the gate: the page's empty reply, reported by the server itself.
                    ok = reply.status == 500 and b"<h1>500 Internal Server Error</h1>" in reply.body
                if not ok:
                    bad.append("%d/%d: %s" % (n, i, reply.text()))
            return bad

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            with concurrent.futures.ThreadPoolExecutor(self.WORKERS) as pool:
                failures = [b for bad in pool.map(work, range(self.WORKERS)) for b in bad]
        finally:
            stop.set()
            watcher.join()
        self.assertEqual(failures, [])
        self.assertEqual(seen, [])
        self.assertEqual(self.session_dir(), ["pordixsession_" + sid, "sesspas"])
        self.assertEqual(len(self.read(self.session_file(sid))), 40)
        self.assertXml(self.get("id=11&newpass=735", cookie=cookie), PASSWORD_OK)


class HarnessSelfCheck(WebCase):
    """A CGI run that reports on its standard error fails the test that made it."""

    PROBE = ('echo "==7==ERROR: AddressSanitizer: probe of the harness" >&2\n'
             'echo "probe.cpp:1:1: runtime error: probe" >&2\n'
             'printf "Content-Type: text/plain\\r\\n\\r\\nprobe\\n"\n')

    @classmethod
    def setUpClass(cls):
        cls.web = webserver.WebServer(BIN_DIR, extra_config=TEST_CONFIG + """
alias.url += ("/cgi-bin/probe" => "/tmp/lighttpd/probe.sh")
cgi.assign += (".sh" => "/bin/sh")
""")
        os.makedirs(cls.web.home, exist_ok=True)
        with open(os.path.join(cls.web.home, "probe.sh"), "w") as f:
            f.write(cls.PROBE)
        cls.web.start()

    def test_report_on_standard_error_fails_the_test(self):
        self.assertXml(self.get("id=9&check_auth=1"), check_auth("NO"))
        self.assertNoSanitizerReports()
        r = subprocess.run(["curl", "-sS", "http://127.0.0.1:%d/cgi-bin/probe" % self.web.port],
                           capture_output=True, timeout=30)
        self.assertEqual(r.stdout, b"probe\n")
        with self.assertRaises(AssertionError) as caught:
            self.assertNoSanitizerReports()
        self.assertIn("AddressSanitizer: probe of the harness", str(caught.exception))
        self.assertIn("runtime error: probe", str(caught.exception))
        self.log_mark = self.web.log_mark()  # seen: the test itself ends clean


if __name__ == "__main__":
    unittest.main()
