# webserver.py: lighttpd with torrentweb as its CGI program, running inside the simulated
# player (tools/player-sandbox) on a free loopback port, and curl requests against it.
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
SANDBOX = os.path.join(SOURCE_DIR, "tools", "player-sandbox")
TEMPLATE = os.path.join(HERE, "lighttpd.conf.in")
HOME = "/tmp/lighttpd"  # the server's folder inside the player
CGI_PATH = "/cgi-bin/torrentweb"


class Reply:
    """One HTTP reply: status code, headers (names lowercased, values in order), body bytes.
    status is None when curl got no reply at all (curl's exit code in curl_status)."""

    def __init__(self, status, headers, body, raw, curl_status):
        self.status = status
        self.headers = headers
        self.body = body
        self.raw = raw
        self.curl_status = curl_status

    def header(self, name):
        values = self.headers.get(name.lower())
        return values[0] if values else None

    def text(self):
        return self.raw.decode("utf-8", "replace")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse_reply(raw, curl_status):
    rest = raw
    status, headers = None, {}
    # curl -i shows interim replies (100 Continue) before the final one.
    while rest.startswith(b"HTTP/"):
        head, sep, body = rest.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.decode("latin-1").partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        rest = body
        if status >= 200 or not sep:
            break
    return Reply(status, headers, rest, raw, curl_status)


class WebServer:
    """lighttpd inside a player sandbox. state: the player state folder (a temporary one,
    removed by stop(), when None). extra_config: lines appended to the configuration."""

    def __init__(self, bin_dir, state=None, extra_config=""):
        self.bin_dir = os.path.abspath(bin_dir)
        self.own_state = state is None
        self.state = os.path.abspath(state) if state else tempfile.mkdtemp(prefix="torrentweb-web.")
        self.root = os.path.join(self.state, "root")
        self.home = os.path.join(self.root, HOME.lstrip("/"))
        self.extra_config = extra_config
        self.port = None
        self.proc = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def _write_config(self, port):
        os.makedirs(os.path.join(self.home, "www"), exist_ok=True)
        with open(TEMPLATE) as f:
            text = f.read().replace("@PORT@", str(port)).replace("@HOME@", HOME)
        with open(os.path.join(self.home, "lighttpd.conf"), "w") as f:
            f.write(text + self.extra_config)

    def start(self, timeout=30):
        """Starts the server; a port that another process took meanwhile is tried again."""
        if not os.path.isfile(os.path.join(self.bin_dir, "torrentweb")):
            raise RuntimeError("no torrentweb in %s: build it first" % self.bin_dir)
        last = ""
        for _ in range(5):
            port = free_port()
            self._write_config(port)
            errors = open(os.path.join(self.state, "sandbox.err"), "wb")
            self.proc = subprocess.Popen(
                [SANDBOX, "--state", self.state, "--bin", self.bin_dir, "--",
                 "lighttpd", "-D", "-f", HOME + "/lighttpd.conf"],
                stdin=subprocess.DEVNULL, stdout=errors, stderr=errors)
            errors.close()
            deadline = time.monotonic() + timeout
            while self.proc.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    time.sleep(0.05)
                    if self.proc.poll() is None:
                        self.port = port
                        return
                except OSError:
                    time.sleep(0.05)
            last = self.launcher_errors() + self.error_log()
            self._end()
        raise RuntimeError("lighttpd did not start:\n" + last)

    def _end(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def stop(self):
        self._end()
        if self.own_state:
            shutil.rmtree(self.state, ignore_errors=True)

    def url(self, query=""):
        return "http://127.0.0.1:%d%s%s" % (self.port, CGI_PATH, "?" + query if query else "")

    def request(self, query="", data=None, cookie=None, method=None, headers=(), timeout=20):
        """curl against the CGI: data (bytes or text) is POSTed as a form when given."""
        argv = ["curl", "-sS", "-i", "--max-time", str(timeout)]
        if method:
            argv += ["-X", method]
        if cookie is not None:
            argv += ["-H", "Cookie: " + cookie]
        for h in headers:
            argv += ["-H", h]
        if data is not None:
            argv += ["--data-binary", "@-"]
        argv.append(self.url(query))
        payload = data.encode() if isinstance(data, str) else data
        r = subprocess.run(argv, input=payload, capture_output=True, timeout=timeout + 10)
        return parse_reply(r.stdout, r.returncode)

    def _read(self, path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def launcher_errors(self):
        return self._read(os.path.join(self.state, "sandbox.err"))

    def error_log(self):
        return self._read(os.path.join(self.home, "error.log"))

    def cgi_errors(self):
        """What the CGI runs wrote on their standard error (lighttpd's breakagelog)."""
        return self._read(os.path.join(self.home, "cgi-stderr.log"))

    def _logs(self):
        # Every place where a CGI run's report can land: the CGI's standard error, the
        # server's own log, and the launcher's output (lighttpd's standard error).
        return [self.cgi_errors(), self.error_log(), self.launcher_errors()]

    def log_mark(self):
        """The logs' current lengths, for sanitizer_reports(since=...)."""
        return [len(text) for text in self._logs()]

    def sanitizer_reports(self, since=None):
        """Lines of the logs (after the mark since, when given) that come from a sanitizer
        in a CGI run."""
        since = since or [0] * 3
        return [line for text, start in zip(self._logs(), since) for line in text[start:].splitlines()
                if re.search(r"Sanitizer|runtime error:", line)]

    def path(self, player_path):
        """The host path of a file of the player."""
        return os.path.join(self.root, player_path.lstrip("/"))
