#!/usr/bin/python3 -I
# btdaemon: stand-in for the player's BitTorrent daemon: serves the daemon protocol on
# /tmp/btsock with a job state model, and takes test controls on a second socket.
"""usage: btdaemon [--socket PATH] [--control PATH] [--dir DIR]

Serves the daemon protocol (frames of a 4-byte little-endian length and one bencoded value)
on PATH (default /tmp/btsock) until a "die" request or SIGTERM. Test controls arrive on the
control socket (default /tmp/btdaemon.ctl), one command line per connection:

  ping                          answers "ok"
  reset                         no jobs, default settings, no faults, no recorded requests
  add-job KEY=VALUE...          a job (keys below); answers "ok num=N"
  jobs                          "ok", then one line of KEY=VALUE per job, by number
  requests                      "ok", then each received frame (length prefix included) in hex
  clear-requests
  fault MODE [ARG] [count=N]    how the next N (default: all) connections are answered:
                                none, refuse (until cleared), stall, close-half, garbage,
                                code N, reply HEX (this body), raw HEX (these bytes, no
                                framing), drip SECONDS; stall reads and answers nothing;
                                drip carries the request out and sends its reply one byte
                                every SECONDS; the others read the request and answer it
                                without carrying it out
  set KEY=VALUE...              version, max_torrents
  setuplock create [value=N] | remove | value
                                the System V semaphore set with key 48331

Values are percent-encoded. Job keys: num, name, dir, state, size, got, up, down, rate_down,
rate_up, peers, priority, flags, hash (hex), files (path:length,... ), tr_file,
error_KEY=CODE to answer that tget key with an error value, and kind_KEY=KIND to answer it
with that kind (any integer): an integer kind carries the value as a number (a text's
length), kinds 1 and 3 carry it as a byte string (a number in decimal). Every received frame is also
appended in hex to DIR/requests.log (default DIR /tmp/btdaemon).
"""

import ctypes
import hashlib
import os
import selectors
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse

# Result codes of the protocol.
OK, COMM_ERROR, BAD_CONTENT_DIR, BAD_TORRENT, BAD_ENTRY, BAD_TRACKER, CREATE_DIR_FAILED = range(7)
NO_SUCH_KEY, NO_SUCH_ENTRY, SHUTTING_DOWN, TORRENT_ACTIVE, ENTRY_EXISTS, TORRENT_INACTIVE, TOO_MANY = range(7, 14)

# Job states.
INACTIVE, STARTED, STOPPED, DOWNLOADING, SEEDING = range(5)
ACTIVE_STATES = (STARTED, DOWNLOADING, SEEDING)

# tget value kinds.
KIND_ERROR, KIND_STR, KIND_NUM, KIND_PSTR = range(4)

KEY_NAMES = ["content_got", "content_size", "dir", "name", "num", "info_hash", "pieces_got", "peer_count",
             "piece_count", "pieces_seen", "rate_down", "rate_up", "sess_down", "sess_up", "state",
             "total_down", "total_up", "tr_errors", "tr_file", "priority", "flags"]

SETTING_ORDER = ["download", "upload", "maxseedtime", "maxactivetr", "maxinactivetm", "autodelfinish"]
DEFAULT_SETTINGS = {"download": 0, "upload": 0, "maxseedtime": 3600, "maxactivetr": 3,
                    "maxinactivetm": 600, "autodelfinish": 0}

MAX_FRAME = 16 << 20
SETUP_LOCK_KEY = 48331


# ---- bencode, strict: canonical integers and lengths, sorted unique keys, nothing after ----

class BencodeError(ValueError):
    pass


class Dict(dict):
    """A decoded dictionary that keeps the bytes it was decoded from (the info hash)."""
    raw = b""


MAX_DEPTH = 200


def bdecode(data):
    value, end = _decode(data, 0, 0)
    if end != len(data):
        raise BencodeError("bytes after the value")
    return value


def _decimal(data, start, stop_byte, allow_sign):
    end = data.find(stop_byte, start)
    if end < 0:
        raise BencodeError("unterminated number")
    text = data[start:end]
    digits = text[1:] if allow_sign and text.startswith(b"-") else text
    if not digits or not digits.isdigit():
        raise BencodeError("bad number %r" % text)
    if (digits.startswith(b"0") and len(digits) > 1) or text == b"-0":
        raise BencodeError("non-canonical number %r" % text)
    return int(text), end + 1


def _decode(data, pos, depth):
    if pos >= len(data):
        raise BencodeError("value past the end")
    c = data[pos:pos + 1]
    if c == b"i":
        return _decimal(data, pos + 1, b"e", True)
    if c.isdigit():
        length, start = _decimal(data, pos, b":", False)
        if start + length > len(data):
            raise BencodeError("string past the end")
        return data[start:start + length], start + length
    if c in (b"l", b"d"):
        if depth >= MAX_DEPTH:
            raise BencodeError("nested too deeply")
        items, p = [], pos + 1
        while True:
            if p >= len(data):
                raise BencodeError("unterminated container")
            if data[p:p + 1] == b"e":
                break
            item, p = _decode(data, p, depth + 1)
            items.append(item)
        if c == b"l":
            return items, p + 1
        if len(items) % 2:
            raise BencodeError("key without value")
        keys = items[0::2]
        if not all(isinstance(k, bytes) for k in keys):
            raise BencodeError("key that is not a string")
        if any(a >= b for a, b in zip(keys, keys[1:])):
            raise BencodeError("keys not sorted or repeated")
        d = Dict(zip(keys, items[1::2]))
        d.raw = data[pos:p + 1]
        return d, p + 1
    raise BencodeError("bad value type %r" % c)


def bencode(value):
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    if isinstance(value, dict):
        items = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in value.items())
        return b"d" + b"".join(bencode(k) + bencode(v) for k, v in items) + b"e"
    raise TypeError("cannot bencode %r" % type(value))


# ---- the job state model ----

class Job:
    def __init__(self, num):
        self.num = num
        self.name = b""
        self.dir = b""
        self.state = INACTIVE
        self.size = 0
        self.got = 0
        self.up = 0
        self.down = 0
        self.rate_down = 0
        self.rate_up = 0
        self.peers = 0
        self.priority = 0
        self.flags = 0
        self.hash = hashlib.sha1(b"job %d" % num).digest()
        self.files = []          # (path relative to dir, length)
        self.tr_file = b""
        self.errors = {}         # tget key number -> error code answered for it
        self.kinds = {}          # tget key number -> the kind its value is answered with
        self.files_removed = 0

    def value(self, key):
        if key in self.errors:
            return [KIND_ERROR, self.errors[key]]
        if key in self.kinds:
            # The value under another kind: integer kinds (0, 2 and unknown ones) carry a
            # number (a text's length), byte-string kinds (1, 3) a text (a number in decimal).
            kind = self.kinds[key]
            _, natural = self.natural(key)
            if kind in (KIND_STR, KIND_PSTR):
                return [kind, natural if isinstance(natural, bytes) else str(natural).encode()]
            return [kind, len(natural) if isinstance(natural, bytes) else natural]
        return self.natural(key)

    def natural(self, key):
        name = KEY_NAMES[key]
        if name == "info_hash":
            return [KIND_PSTR, self.hash]
        if name in ("name", "dir", "tr_file"):
            return [KIND_STR, getattr(self, name)]
        numbers = {
            "content_got": self.got, "content_size": self.size, "num": self.num,
            "pieces_got": 0, "peer_count": self.peers, "piece_count": 0, "pieces_seen": 0,
            "rate_down": self.rate_down, "rate_up": self.rate_up, "sess_down": self.down,
            "sess_up": self.up, "state": self.state, "total_down": self.down, "total_up": self.up,
            "tr_errors": 0, "priority": self.priority, "flags": self.flags,
        }
        return [KIND_NUM, numbers[name]]

    def describe(self):
        fields = [("num", self.num), ("name", self.name), ("dir", self.dir), ("state", self.state),
                  ("size", self.size), ("got", self.got), ("up", self.up), ("priority", self.priority),
                  ("flags", self.flags), ("hash", self.hash.hex()), ("tr_file", self.tr_file),
                  ("files", b",".join(p + b":" + str(n).encode() for p, n in self.files)),
                  ("files_removed", self.files_removed)]
        return " ".join("%s=%s" % (k, quote(v)) for k, v in fields)


def quote(value):
    if isinstance(value, int):
        value = str(value)
    if isinstance(value, str):
        value = value.encode()
    return urllib.parse.quote(value, safe="")


class Daemon:
    def __init__(self, state_dir):
        self.lock = threading.Lock()
        self.state_dir = state_dir
        self.reset()

    def reset(self):
        self.dying = False
        self.jobs = {}
        self.next_num = 1
        self.settings = dict(DEFAULT_SETTINGS)
        self.version = 9
        self.max_torrents = 64
        self.requests = []

    # Requests, under the lock.

    def handle(self, body):
        try:
            request = bdecode(body)
        except BencodeError:
            return {"code": COMM_ERROR}, False
        if not isinstance(request, list) or not request or not isinstance(request[0], bytes):
            return {"code": COMM_ERROR}, False
        command, args = request[0].decode("latin-1"), request[1:]
        if self.dying:
            return {"code": SHUTTING_DOWN}, False
        if command == "die":
            if len(args) > 1 or (args and not isinstance(args[0], int)):
                return {"code": COMM_ERROR}, False
            self.dying = True
            return {"code": OK}, True
        handler = getattr(self, "cmd_" + command.replace("-", "_"), None)
        if handler is None:
            return {"code": COMM_ERROR}, False
        try:
            return handler(args), False
        except (KeyError, TypeError, ValueError, IndexError, AttributeError):
            return {"code": COMM_ERROR}, False

    def find(self, ident):
        if isinstance(ident, int):
            return self.jobs.get(ident)
        if isinstance(ident, bytes) and len(ident) == 20:
            return next((j for j in self.jobs.values() if j.hash == ident), None)
        raise ValueError("bad torrent id")

    def cmd_tget(self, args):
        (opts,) = args
        keys = opts[b"keys"]
        if not isinstance(keys, list) or not all(isinstance(k, int) for k in keys):
            raise ValueError
        if any(k < 0 or k >= len(KEY_NAMES) for k in keys):
            return {"code": NO_SUCH_KEY}
        source = opts[b"from"]
        if isinstance(source, list):
            jobs = [self.find(i) for i in source]
        elif source == 0:
            jobs = [self.jobs[n] for n in sorted(self.jobs)]
        elif source == 1:
            jobs = [self.jobs[n] for n in sorted(self.jobs) if self.jobs[n].state in ACTIVE_STATES]
        elif source == 2:
            jobs = [self.jobs[n] for n in sorted(self.jobs) if self.jobs[n].state not in ACTIVE_STATES]
        else:
            raise ValueError
        result = []
        for job in jobs:
            if job is None:
                result.append(NO_SUCH_ENTRY)
            else:
                result.append([part for k in keys for part in job.value(k)])
        return {"code": OK, "result": result}

    def cmd_add(self, args):
        (opts,) = args
        content, data = opts[b"content"], opts[b"torrent"]
        if not isinstance(content, bytes) or not isinstance(data, bytes):
            raise ValueError
        try:
            torrent = bdecode(data)
            info = torrent[b"info"]
            if not isinstance(info, Dict):
                raise ValueError
            name = info.get(b"name.utf-8", info.get(b"name"))
            if not isinstance(name, bytes) or not name:
                raise ValueError
            if b"files" in info:
                files = [(b"/".join(c for c in f[b"path"] if c), f.get(b"length", 0)) for f in info[b"files"]]
            else:
                files = [(name, info[b"length"])]
        except (BencodeError, KeyError, TypeError, ValueError, AttributeError):
            return {"code": BAD_TORRENT}
        info_hash = hashlib.sha1(info.raw).digest()
        if any(j.hash == info_hash for j in self.jobs.values()):
            return {"code": ENTRY_EXISTS}
        if len(self.jobs) >= self.max_torrents:
            return {"code": TOO_MANY}
        if not content.startswith(b"/") or b"\0" in content:
            return {"code": BAD_CONTENT_DIR}
        try:
            os.makedirs(content, 0o755, exist_ok=True)
        except OSError:
            return {"code": CREATE_DIR_FAILED}
        job = Job(self.next_num)
        self.next_num += 1
        job.name = opts.get(b"name", name)
        job.dir = content
        job.hash = info_hash
        job.files = files
        job.size = sum(n for _, n in files)
        job.state = STARTED
        torrents = os.path.join(self.state_dir, "torrents")
        os.makedirs(torrents, 0o755, exist_ok=True)
        path = os.path.join(torrents, "%d.torrent" % job.num)
        with open(path, "wb") as f:
            f.write(data)
        job.tr_file = path.encode()
        self.jobs[job.num] = job
        return {"code": OK}

    def one_job(self, args):
        (ident,) = args
        job = self.find(ident)
        if job is None:
            raise LookupError
        return job

    def simple(self, args, change):
        try:
            job = self.one_job(args)
        except LookupError:
            return {"code": NO_SUCH_ENTRY}
        return {"code": change(job)}

    def cmd_start(self, args):
        def start(job):
            if job.state in ACTIVE_STATES:
                return TORRENT_ACTIVE
            job.state = STARTED
            return OK
        return self.simple(args, start)

    def cmd_stop(self, args):
        def stop(job):
            if job.state not in ACTIVE_STATES:
                return TORRENT_INACTIVE
            job.state = STOPPED
            return OK
        return self.simple(args, stop)

    def cmd_del(self, args):
        def delete(job):
            del self.jobs[job.num]
            return OK
        return self.simple(args, delete)

    def cmd_dfl(self, args):
        def delete_with_files(job):
            base = os.path.realpath(job.dir)
            for path, _ in job.files:
                target = os.path.realpath(os.path.join(job.dir, path))
                if target.startswith(base + b"/") and os.path.isfile(target):
                    os.unlink(target)
            job.files_removed = 1
            del self.jobs[job.num]
            return OK
        return self.simple(args, delete_with_files)

    def cmd_stop_all(self, args):
        if args:
            raise ValueError
        for job in self.jobs.values():
            if job.state in ACTIVE_STATES:
                job.state = STOPPED
        return {"code": OK}

    def cmd_spri(self, args):
        (opts,) = args
        (ident,), (priority,) = opts[b"from"], opts[b"keys"]
        if not isinstance(priority, int):
            raise ValueError
        job = self.find(ident)
        if job is None:
            return {"code": NO_SUCH_ENTRY}
        job.priority = priority
        return {"code": OK}

    def cmd_sset(self, args):
        (opts,) = args
        values = opts[b"keys"]
        if len(values) != len(SETTING_ORDER) or not all(isinstance(v, int) for v in values):
            raise ValueError
        self.settings = dict(zip(SETTING_ORDER, values))
        return {"code": OK}

    def cmd_gset(self, args):
        if args:
            raise ValueError
        return {"code": OK, "result": [[KIND_NUM, self.settings[k]] for k in SETTING_ORDER]}

    def cmd_ver(self, args):
        if args:
            raise ValueError
        return {"code": OK, "result": [[KIND_NUM, self.version]]}

    # Controls, under the lock.

    def add_job(self, fields):
        num = int(fields.pop("num", self.next_num))
        if num in self.jobs:
            raise ValueError("job %d exists" % num)
        job = Job(num)
        self.next_num = max(self.next_num, num + 1)
        ints = {"state": "state", "size": "size", "got": "got", "up": "up", "down": "down",
                "rate_down": "rate_down", "rate_up": "rate_up", "peers": "peers", "priority": "priority",
                "flags": "flags"}
        for key, value in fields.items():
            if key in ints:
                setattr(job, ints[key], int(value))
            elif key in ("name", "dir", "tr_file"):
                setattr(job, key, value.encode("latin-1"))
            elif key == "hash":
                job.hash = bytes.fromhex(value)
            elif key == "files":
                job.files = [(p.rsplit(":", 1)[0].encode("latin-1"), int(p.rsplit(":", 1)[1]))
                             for p in value.split(",") if p]
            elif key.startswith("error_") and key[6:] in KEY_NAMES:
                job.errors[KEY_NAMES.index(key[6:])] = int(value)
            elif key.startswith("kind_") and key[5:] in KEY_NAMES:
                job.kinds[KEY_NAMES.index(key[5:])] = int(value)
            else:
                raise ValueError("unknown job key %s" % key)
        self.jobs[num] = job
        return num


# ---- the System V semaphore set of the daemon's set-up lock ----

def setuplock(action, value=1):
    libc = ctypes.CDLL(None, use_errno=True)
    IPC_CREAT, IPC_EXCL, IPC_RMID, GETVAL, SETVAL = 0o1000, 0o2000, 0, 12, 16
    if action == "create":
        semid = libc.semget(SETUP_LOCK_KEY, 1, IPC_CREAT | IPC_EXCL | 0o600)
        if semid < 0 or libc.semctl(semid, 0, SETVAL, ctypes.c_int(value)) < 0:
            raise OSError(ctypes.get_errno(), "cannot create the set-up lock")
        return ""
    semid = libc.semget(SETUP_LOCK_KEY, 0, 0)
    if semid < 0:
        raise OSError(ctypes.get_errno(), "no set-up lock")
    if action == "remove":
        if libc.semctl(semid, 0, IPC_RMID) < 0:
            raise OSError(ctypes.get_errno(), "cannot remove the set-up lock")
        return ""
    if action == "value":
        return "value=%d" % libc.semctl(semid, 0, GETVAL)
    raise ValueError("setuplock create|remove|value")


# ---- sockets ----

def listen_unix(path):
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    sock.listen(16)
    return sock


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(min(n - len(data), 1 << 16))
        if not chunk:
            return data, False
        data += chunk
    return data, True


class Server:
    def __init__(self, socket_path, control_path, state_dir):
        self.socket_path = socket_path
        self.control_path = control_path
        self.daemon = Daemon(state_dir)
        os.makedirs(state_dir, 0o755, exist_ok=True)
        self.log_path = os.path.join(state_dir, "requests.log")
        self.selector = selectors.DefaultSelector()
        self.listener = None
        self.control = listen_unix(control_path)
        self.selector.register(self.control, selectors.EVENT_READ, self.on_control)
        self.wake_r, self.wake_w = os.pipe()
        self.selector.register(self.wake_r, selectors.EVENT_READ, None)
        self.fault = ("none", None, None)  # mode, argument, connections left (None: all)
        self.stall_release = threading.Event()
        self.stopping = False
        self.open_listener()

    def open_listener(self):
        if self.listener is None:
            self.listener = listen_unix(self.socket_path)
            self.selector.register(self.listener, selectors.EVENT_READ, self.on_connect)

    def close_listener(self):
        """Connections are then refused: the socket file stays, nobody listens on it."""
        if self.listener is not None:
            self.selector.unregister(self.listener)
            self.listener.close()
            self.listener = None

    def take_fault(self):
        with self.daemon.lock:
            mode, arg, left = self.fault
            if left is not None:
                left -= 1
                self.fault = (mode, arg, left) if left > 0 else ("none", None, None)
            return mode, arg

    def on_connect(self):
        conn, _ = self.listener.accept()
        mode, arg = self.take_fault()
        threading.Thread(target=self.serve, args=(conn, mode, arg), daemon=True).start()

    def record(self, frame):
        with self.daemon.lock:
            self.daemon.requests.append(frame)
            with open(self.log_path, "a") as log:
                log.write(frame.hex() + "\n")

    def serve(self, conn, mode, arg):
        try:
            if mode == "stall":
                self.stall_release.wait(60)
                return
            while True:
                head, whole = recv_exact(conn, 4)
                if not whole:
                    if head:
                        self.record(head)
                    return
                (length,) = struct.unpack("<I", head)
                if length == 0 or length > MAX_FRAME:
                    self.record(head)
                    return
                body, whole = recv_exact(conn, length)
                self.record(head + body)
                if not whole:
                    return
                # A fault answers in place of the daemon: the request itself is not carried out.
                die = False
                if mode == "code":
                    payload = bencode({"code": int(arg)})
                elif mode == "reply":
                    payload = bytes.fromhex(arg)
                elif mode == "garbage":
                    payload = b"d4:codei0e6:resultl"
                elif mode == "raw":
                    conn.sendall(bytes.fromhex(arg))
                    return
                elif mode == "close-half":
                    payload = bencode({"code": OK, "result": []})
                else:
                    with self.daemon.lock:
                        reply, die = self.daemon.handle(body)
                    payload = bencode(reply)
                frame = struct.pack("<I", len(payload)) + payload
                if mode == "drip":
                    for i in range(len(frame)):
                        conn.sendall(frame[i:i + 1])
                        time.sleep(float(arg))
                    continue
                if mode == "close-half":
                    conn.sendall(frame[:4 + len(payload) // 2])
                    return
                conn.sendall(frame)
                if die:
                    self.stopping = True
                    os.write(self.wake_w, b"d")
                    return
        except OSError:
            pass
        finally:
            conn.close()

    def on_control(self):
        conn, _ = self.control.accept()
        try:
            conn.settimeout(5)
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            try:
                head, lines = self.command(data.decode("latin-1").split())
                text = "ok" + (" " + head if head else "") + "\n" + "".join(line + "\n" for line in lines)
                conn.sendall(text.encode("latin-1"))
            except (ValueError, KeyError, OSError) as e:
                conn.sendall(("error: %s\n" % e).encode("latin-1"))
        except OSError:
            pass
        finally:
            conn.close()

    def command(self, words):
        if not words:
            raise ValueError("empty command")
        name, args = words[0], words[1:]
        fields = {}
        for a in args:
            if "=" in a:
                k, v = a.split("=", 1)
                fields[k] = urllib.parse.unquote_to_bytes(v).decode("latin-1")
        if name == "ping":
            return "", []
        if name == "reset":
            with self.daemon.lock:
                self.daemon.reset()
                self.fault = ("none", None, None)
            self.release_stalls()
            self.open_listener()
            return "", []
        if name == "add-job":
            with self.daemon.lock:
                return "num=%d" % self.daemon.add_job(fields), []
        if name == "jobs":
            with self.daemon.lock:
                return "", [self.daemon.jobs[n].describe() for n in sorted(self.daemon.jobs)]
        if name == "requests":
            with self.daemon.lock:
                return "", [r.hex() for r in self.daemon.requests]
        if name == "clear-requests":
            with self.daemon.lock:
                self.daemon.requests = []
            return "", []
        if name == "set":
            with self.daemon.lock:
                for k, v in fields.items():
                    if k not in ("version", "max_torrents"):
                        raise ValueError("unknown setting %s" % k)
                    setattr(self.daemon, k, int(v))
            return "", []
        if name == "fault":
            plain = [a for a in args if "=" not in a]
            if not plain or plain[0] not in ("none", "refuse", "stall", "close-half", "garbage", "code", "reply",
                                             "raw", "drip"):
                raise ValueError("fault none|refuse|stall|close-half|garbage|code N|reply HEX|raw HEX|drip SECONDS")
            mode = plain[0]
            arg = plain[1] if len(plain) > 1 else None
            if mode == "drip":
                float(arg or "x")  # a number of seconds, checked now
            if mode in ("code", "reply", "raw", "drip") and arg is None:
                raise ValueError("fault %s needs its argument" % mode)
            left = int(fields["count"]) if "count" in fields else None
            with self.daemon.lock:
                self.fault = (mode, arg, left)
            self.release_stalls()
            if mode == "refuse":
                self.close_listener()
            else:
                self.open_listener()
            return "", []
        if name == "setuplock":
            plain = [a for a in args if "=" not in a]
            return setuplock(plain[0] if plain else "", int(fields.get("value", 1))), []
        raise ValueError("unknown command %s" % name)

    def release_stalls(self):
        self.stall_release.set()
        self.stall_release = threading.Event()

    def run(self):
        while not self.stopping:
            for key, _ in self.selector.select():
                if key.data is None:
                    os.read(self.wake_r, 64)  # a wake-up: the loop looks at stopping
                else:
                    key.data()
        self.shutdown()

    def shutdown(self):
        self.close_listener()
        for path in (self.socket_path, self.control_path):
            try:
                os.unlink(path)
            except OSError:
                pass


def main(argv):
    options = {"--socket": "/tmp/btsock", "--control": "/tmp/btdaemon.ctl", "--dir": "/tmp/btdaemon"}
    if "--help" in argv or "-h" in argv:
        sys.stdout.write(__doc__)
        return 0
    i = 0
    while i < len(argv):
        if argv[i] in options and i + 1 < len(argv):
            options[argv[i]] = argv[i + 1]
            i += 2
        else:
            sys.stderr.write(__doc__)
            return 2
    server = Server(options["--socket"], options["--control"], options["--dir"])

    def stop(*_):
        server.stopping = True
        os.write(server.wake_w, b"t")

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
