"""browser.py: opens a page in headless Chromium and drives it over the DevTools protocol
(a minimal WebSocket client on the standard library): the tests see the page's JavaScript
dialogs, accept them, and see where the page navigates."""
import base64
import contextlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import urllib.request

CHROMIUM = shutil.which("chromium")


class DevTools:
    def __init__(self, ws_url, timeout):
        m = re.match(r"ws://([^:/]+):(\d+)(/.*)", ws_url)
        self.sock = socket.create_connection((m.group(1), int(m.group(2))), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (m.group(3), m.group(1), m.group(2), key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("no WebSocket: %r" % head)
        self.next_id = 0

    def _recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("DevTools closed")
            data += chunk
        return data

    def send(self, method, **params):
        self.next_id += 1
        payload = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def receive(self):
        first, second = self._recv_exact(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._recv_exact(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._recv_exact(8))[0]
        data = self._recv_exact(length)
        return json.loads(data) if first & 0x0F == 1 else None


@contextlib.contextmanager
def page_session(timeout):
    """Headless Chromium with one page: yields its DevTools client, closed and killed after."""
    profile = tempfile.mkdtemp(prefix="chromium-profile-")
    # Chromium's log goes to a file: a pipe nobody drains would stop it once full.
    log_path = os.path.join(profile, "stderr.log")
    log = open(log_path, "wb")
    proc = subprocess.Popen([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--user-data-dir=" + profile, "--remote-debugging-port=0", "about:blank"],
                            stdout=subprocess.DEVNULL, stderr=log)
    tools = None
    try:
        deadline = time.time() + timeout
        port = None
        while port is None and time.time() < deadline:
            with open(log_path, "rb") as f:
                m = re.search(rb"DevTools listening on ws://127\.0\.0\.1:(\d+)/", f.read())
            if m:
                port = m.group(1).decode()
            else:
                time.sleep(0.1)
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port, timeout=10))
        page = next(t for t in targets if t["type"] == "page")
        tools = DevTools(page["webSocketDebuggerUrl"], timeout)
        yield tools
    finally:
        if tools:
            tools.sock.close()
        proc.kill()
        proc.wait()
        log.close()
        shutil.rmtree(profile, ignore_errors=True)


def dialogs_and_navigation(url, timeout=30):
    """Opens url; accepts every JavaScript dialog. Answers the dialog messages and the URLs
    the main frame navigated to, once the page has navigated away or the time is up."""
    with page_session(timeout) as tools:
        deadline = time.time() + timeout
        tools.send("Page.enable")
        tools.send("Page.navigate", url=url)
        dialogs, navigations = [], []
        while time.time() < deadline:
            tools.sock.settimeout(max(1.0, deadline - time.time()))
            try:
                event = tools.receive()
            except TimeoutError:
                break  # the caller sees how far the page got
            if not event:
                continue
            method = event.get("method")
            if method == "Page.javascriptDialogOpening":
                dialogs.append(event["params"]["message"])
                tools.send("Page.handleJavaScriptDialog", accept=True)
            elif method in ("Page.frameStartedNavigating", "Page.frameNavigated"):
                # The redirect counts once the main frame starts for another address.
                params = event["params"]
                frame = params.get("frame", params)
                if frame.get("parentId"):
                    continue
                navigations.append(params["url"] if "url" in params else frame["url"])
                if navigations[-1] != url:
                    break
        return dialogs, navigations


def evaluate_after_load(url, expression, timeout=30):
    """Opens url, waits until its document has loaded, and answers the value of a JavaScript expression
    (by value) and the JavaScript dialogs the page opened, each accepted."""
    with page_session(timeout) as tools:
        deadline = time.time() + timeout
        dialogs = []

        def evaluate(expr):
            tools.send("Runtime.evaluate", expression=expr, returnByValue=True)
            want = tools.next_id
            while True:
                tools.sock.settimeout(max(1.0, deadline - time.time()))
                event = tools.receive()
                if not event:
                    continue
                if event.get("id") == want:
                    return event["result"]["result"].get("value")
                if event.get("method") == "Page.javascriptDialogOpening":
                    dialogs.append(event["params"]["message"])
                    tools.send("Page.handleJavaScriptDialog", accept=True)

        tools.send("Page.enable")
        tools.send("Page.navigate", url=url)
        # A stop of the start page's load can arrive after the navigation began: the page counts as
        # loaded once its own document says so.
        loaded = "document.readyState === 'complete' && location.href === %s" % json.dumps(url)
        while time.time() < deadline and not evaluate(loaded):
            time.sleep(0.05)
        return evaluate(expression), dialogs
