"""The card's HTTP server inside modcard on a simulated master chip (slot 7,
127.168.1.18, --http-port 18080), driven with curl and raw sockets whose
replies python's h11 parses.

Usage: python3 http_server.py BUILD_DIR
"""
import glob
import multiprocessing
import os
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import h11

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import peers  # noqa: E402

# A probe's answer must come within this: 2 s, longer by what sanitizers or
# emulation cost the server.
SLOW = peers.slowness(sys.argv[1])
PROBE_LIMIT = 2.0 * SLOW

SLOT = 7
HOST = "127.168.1.%d" % (11 + SLOT)
PORT = 18080
BASE = "http://%s:%d" % (HOST, PORT)
CAP = 1024 // 3
# How long each attack is watched (60 s shows the whole head deadline).
ATTACK_SECONDS = float(os.environ.get("HTTP_ATTACK_SECONDS", "6"))
QUARTER = CAP // 4
# Honest clients during the attacks: a 400 KiB/s download and a 100 KiB/s
# upload, each sized to last most of an attack.
DOWN_RATE = 400 * 1024
UP_RATE = 100 * 1024
BIG = int(DOWN_RATE * max(1.0, ATTACK_SECONDS - 1.5))

passed = 0
failed = 0


def check(ok, what):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print("FAIL:", what)


def curl(*args):
    r = subprocess.run(["curl", "-s", "--max-time", "10", *args], capture_output=True, timeout=20)
    return r.stdout


def exchange(requests, timeout=5 * SLOW, source=None):
    """Sends raw request bytes in one write (from the source address when
    given); returns the h11-parsed responses (status, lower-case headers,
    body) in order until as many as requests arrived or the server closed."""
    conn = h11.Connection(h11.CLIENT)
    s = socket.create_connection((HOST, PORT), timeout=timeout, source_address=(source, 0) if source else None)
    s.sendall(requests)
    count = requests.count(b"\r\n\r\n")
    out = []
    # h11 checks each response against a request it sent: stand-ins do.
    conn.send(h11.Request(method="GET", target="/", headers=[("Host", HOST)]))
    conn.send(h11.EndOfMessage())
    status = headers = body = None
    while len(out) < count:
        ev = conn.next_event()
        if ev is h11.NEED_DATA:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            conn.receive_data(data)
            if not data and conn.their_state is not h11.SEND_BODY:
                break
            continue
        if isinstance(ev, h11.Response):
            status, headers, body = ev.status_code, {k.decode().lower(): v.decode() for k, v in ev.headers}, b""
        elif isinstance(ev, h11.Data):
            body += ev.data
        elif isinstance(ev, h11.EndOfMessage):
            out.append((status, headers, body))
            if conn.their_state is not h11.DONE or conn.our_state is not h11.DONE:
                break
            conn.start_next_cycle()
            conn.send(h11.Request(method="GET", target="/", headers=[("Host", HOST)]))
            conn.send(h11.EndOfMessage())
        else:
            break
    s.close()
    return out


def get(path, extra=b""):
    return b"GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (path.encode(), HOST.encode(), extra)


def close_storm(seconds, enough, conns=64, source="127.0.0.3"):
    """conns clients of one address, each asking for a.txt with Connection:
    close and asking again once the server closed, until enough were answered
    or the seconds pass; returns how many connections were answered and how
    many were closed without an answer."""
    req = get("/a.txt", b"Connection: close\r\n")
    sel = selectors.DefaultSelector()
    got = {}

    def start():
        s = socket.socket()
        s.setblocking(False)
        s.bind((source, 0))
        s.connect_ex((HOST, PORT))
        got[s] = b""
        sel.register(s, selectors.EVENT_WRITE)

    for _ in range(conns):
        start()
    answered = unanswered = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end and answered < enough:
        for key, ev in sel.select(timeout=1):
            s = key.fileobj
            if ev & selectors.EVENT_WRITE:
                try:
                    s.send(req)
                except OSError:
                    pass
                sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                got[s] += data
                continue
            if got[s].startswith(b"HTTP/1.1 200"):
                answered += 1
            else:
                unanswered += 1
            sel.unregister(s)
            s.close()
            del got[s]
            start()
    for s in got:
        s.close()
    return answered, unanswered


class Flood(multiprocessing.Process):
    """Keeps per connections open from each source address, all of one kind,
    for the given seconds, opening a new one whenever the server ends one:
    head (a header line every 5 s), body (a 60 MB body a byte every 5 s),
    read (a large file read 32 bytes a second through a small window) or
    range (the same with a Range of 200 parts). A process of its own: as a
    thread of the probes' process it held the interpreter lock they wait for,
    and on a busy machine its own waits for a CPU held the probes back
    unseen."""

    def __init__(self, kind, sources, per, seconds):
        super().__init__(daemon=True)
        self.kind, self.sources, self.per, self.seconds = kind, sources, per, seconds
        self.count = multiprocessing.Value("i", 0)

    @property
    def opened(self):
        return self.count.value

    def request(self):
        h = b"Host: %s\r\n" % HOST.encode()
        if self.kind == "head":
            return b"GET / HTTP/1.1\r\n" + h
        if self.kind == "body":
            return b"POST /ImportSiTable.w HTTP/1.1\r\n" + h + b"Content-Length: 60000000\r\n\r\nx"
        ranges = b"Range: bytes=%s\r\n" % b",".join(b"%d-%d" % (i, i) for i in range(200))
        return get("/big.bin", ranges if self.kind == "range" else b"")

    def open(self, source):
        s = socket.socket()
        s.setblocking(False)
        if self.kind in ("read", "range"):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        s.bind((source, 0))
        s.connect_ex((HOST, PORT))
        self.count.value += 1
        return [s, source, False]

    def run(self):
        req = self.request()
        conns = [self.open(src) for src in self.sources for _ in range(self.per)]
        end = time.monotonic() + self.seconds
        tick = 0
        while time.monotonic() < end:
            time.sleep(0.25)
            tick += 1
            for c in conns:
                s = c[0]
                state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
                if state not in (1, 2):  # neither established nor connecting: the server ended it
                    s.close()
                    c[:] = self.open(c[1])
                    continue
                try:
                    if state == 1 and not c[2]:
                        s.send(req)
                        c[2] = True
                    elif state == 1 and self.kind in ("read", "range") and tick % 4 == 0:
                        s.recv(32)
                    elif state == 1 and tick % 20 == 0:
                        s.send(b"X-a: b\r\n" if self.kind == "head" else b"x")
                except OSError:
                    pass
        for c in conns:
            c[0].close()


def honest_download(result, source="127.0.5.2"):
    """Reads big.bin at DOWN_RATE; result['download'] is the byte count."""
    with socket.create_connection((HOST, PORT), timeout=5 * SLOW, source_address=(source, 0)) as s:
        s.sendall(get("/big.bin", b"Connection: close\r\n"))
        head = b""
        total = 0
        t0 = time.monotonic()
        try:
            while True:
                chunk = s.recv(16384)
                if not chunk:
                    break
                total += len(chunk)
                if len(head) < 4096:
                    head += chunk[:4096]
                time.sleep(max(0, total / DOWN_RATE - (time.monotonic() - t0)))
        except OSError:
            pass
    end = head.find(b"\r\n\r\n")
    result["download"] = total - end - 4 if head.startswith(b"HTTP/1.1 200") and end > 0 else -1


def honest_upload(result, source="127.0.5.3"):
    """Sends an SI table upload of UP_RATE for the time a download takes;
    result['upload'] is the reply's status."""
    size = int(UP_RATE * BIG / DOWN_RATE)
    result["upload"] = None
    with socket.create_connection((HOST, PORT), timeout=5 * SLOW, source_address=(source, 0)) as s:
        s.sendall(b"POST /ImportSiTable.w HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n" %
                  (HOST.encode(), size))
        sent = 0
        t0 = time.monotonic()
        try:
            while sent < size:
                n = min(8192, size - sent)
                s.sendall(b"x" * n)
                sent += n
                time.sleep(max(0, sent / UP_RATE - (time.monotonic() - t0)))
            reply = s.recv(4096)
            result["upload"] = int(reply.split()[1]) if reply.startswith(b"HTTP/1.1 ") else reply
        except OSError as e:
            result["upload"] = "%s after %d bytes" % (e, sent)


def listen_drops():
    """Connections this network namespace's listeners dropped (queue full)."""
    with open("/proc/net/netstat") as f:
        head, values = [l.split() for l in f.readlines()[:2]]
    return int(dict(zip(head, values)).get("ListenDrops", 0))


SERVER_TASK = None  # /proc path of the card's HTTP server thread


def server_thread(pid):
    """The card's thread that waits in epoll: the HTTP server's only."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                if f.read().split()[0] in ("232", "281"):  # epoll_wait, epoll_pwait
                    return "/proc/%d/task/%s" % (pid, tid)
        except (OSError, IndexError):
            pass
    return None


def cpu_waits():
    """Seconds the server thread and this one have waited for a CPU while
    runnable: time the machine's other work took, not time the card chose
    to spend on others."""
    total = 0.0
    for task in (SERVER_TASK, "/proc/self/task/%d" % threading.get_native_id()):
        try:
            with open(task + "/schedstat") as f:
                total += int(f.read().split()[1]) / 1e9
        except (OSError, TypeError):
            pass
    return total


def server_running():
    """Seconds the server thread has run."""
    try:
        with open(SERVER_TASK + "/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, TypeError):
        return 0.0


def probe(source):
    """GET a.txt from source: (time taken less the CPU waits, or None for an
    answer that failed or took over PROBE_LIMIT; what a failure saw)."""
    t0, w0, r0 = time.monotonic(), cpu_waits(), server_running()
    try:
        # The socket waits longer than the limit: what the machine's other
        # work costs is taken off below.
        answers = exchange(get("/a.txt"), timeout=3 * PROBE_LIMIT, source=source)
        what = "answer %s" % answers[0][0] if answers else "closed or silent"
    except OSError as e:
        answers, what = [], "connect: %s" % e
    took = time.monotonic() - t0
    waited = cpu_waits() - w0
    if answers and answers[0][0] == 200 and took - waited <= PROBE_LIMIT:
        return took - waited, None
    return None, "%s after %.3f s (%.3f s of it waiting for a CPU, the server running %.3f s)" % (
        what, took, waited, server_running() - r0)


def stalled_heads():
    """Fills the house with heads that move 20 KiB at once and then stall,
    and a few silent connections; seconds until a newcomer is answered
    (None: not within 45 s, well before the heads' minute is up). Run on an
    empty house: the heads must fill it while they move."""
    head = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n" + (b"X-Filler: " + b"y" * 90 + b"\r\n") * 200
    held = []
    try:
        for i in range(CAP - 11):
            c = socket.create_connection((HOST, PORT), timeout=5 * SLOW, source_address=("127.0.6.%d" % (1 + i // 60), 0))
            c.sendall(head)
            held.append(c)
        held += [socket.create_connection((HOST, PORT), timeout=5 * SLOW, source_address=("127.0.7.1", 0))
                 for _ in range(11)]
        t0 = time.monotonic()
        answers = exchange(get("/a.txt"), timeout=45, source="127.0.5.1")
        return time.monotonic() - t0 if answers and answers[0][0] == 200 else None
    finally:
        for c in held:
            c.close()


def watch(seconds, source="127.0.5.1"):
    """Probes every 0.5 s from source; returns the times taken (None for a
    failed probe) and what each failure saw."""
    waits, seen = [], []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        took, what = probe(source)
        waits.append(took)
        if what:
            seen.append("%s at %.1f s" % (what, t0 + seconds - end))
        time.sleep(max(0, 0.5 - (time.monotonic() - t0)))
    return waits, seen


def attacks(card):
    """Slow heads, slow bodies, slow reads and a range flood, each from one
    address (twice its quarter), from five addresses (just under theirs) and
    from forty; another address's probe must be answered within 2 s every
    0.5 s while an honest download and upload complete."""
    spreads = [("one address", ["127.0.0.2"], 2 * QUARTER),
               ("five addresses", ["127.0.0.%d" % i for i in range(2, 7)], QUARTER - 5),
               ("40 addresses", ["127.0.0.%d" % i for i in range(2, 42)], 20)]
    for kind in ("head", "body", "read", "range"):
        for name, sources, per in spreads:
            if kind == "head" and len(sources) == 1:
                continue  # slowhttptest's run above
            flood = Flood(kind, sources, per, ATTACK_SECONDS + 1.5)
            flood.start()
            time.sleep(1)  # the house fills
            result = {}
            honest = [threading.Thread(target=honest_download, args=(result,), daemon=True),
                      threading.Thread(target=honest_upload, args=(result,), daemon=True)]
            for t in honest:
                t.start()
            drops, notes = listen_drops(), card.error_log()
            waits, seen = watch(ATTACK_SECONDS)
            drops = listen_drops() - drops
            notes = card.error_log()[len(notes):]
            for t in honest + [flood]:
                t.join(timeout=BIG / DOWN_RATE + 10)
            ok = [w for w in waits if w is not None]
            yield (waits and len(ok) == len(waits) and result.get("download") == BIG and result.get("upload") == 200,
                   "%s from %s (%d connections opened): probes answered within %g s of CPU time offered %d of %d, slowest %s s; "
                   "download %s of %d bytes, upload %s; failed probes: %s; listen drops %d; the server's notes: %s" %
                   (kind, name, flood.opened, PROBE_LIMIT, len(ok), len(waits), "%.3f" % max(ok) if ok else None,
                    result.get("download"), BIG, result.get("upload"), "; ".join(seen) or "none", drops,
                    ", ".join("%s %d" % (n, notes.count(n)) for n in ("out-of-fds", "connection limit reached",
                                                                       "enabled again"))))


class Card:
    def __init__(self, build):
        self.build = build
        self.root = tempfile.mkdtemp(prefix="modcard-http-")
        subprocess.run([os.path.join(build, "modcard-board"), self.root, "--slot", str(SLOT), "--http-port",
                        str(PORT), "--snmp-port", "16178"], check=True, stdout=subprocess.DEVNULL)
        # The server writes its log and spools uploads into /var/volatile on
        # its event loop. On the card that is a RAM file system; here, on a
        # disk that the machine's other work keeps busy, a write could hold
        # the server for seconds. So the folder is kept in RAM as on the card.
        self.ram = None
        if os.path.isdir("/dev/shm"):
            self.ram = tempfile.mkdtemp(prefix="modcard-http-volatile-", dir="/dev/shm")
            volatile = os.path.join(self.root, "var/volatile")
            shutil.copytree(volatile, self.ram, dirs_exist_ok=True)
            shutil.rmtree(volatile)
            os.symlink(self.ram, volatile)
        self.line = peers.chassis_for(self.root, SLOT)
        web = os.path.join(self.root, "tarvex_app/web")
        os.makedirs(os.path.join(web, "download"), exist_ok=True)
        with open(os.path.join(web, "a.txt"), "w") as f:
            f.write("first\n")
        with open(os.path.join(web, "b.txt"), "w") as f:
            f.write("second\n")
        with open(os.path.join(web, "big.bin"), "wb") as f:
            f.write(b"b" * BIG)

    def start(self):
        env = dict(os.environ, MODCARD_ROOT=self.root)
        self.console = open(os.path.join(self.root, "console.log"), "w")
        # The ordinary descriptor limit: the connection cap is a third of it, 341.
        self.proc = subprocess.Popen([os.path.join(self.build, "modcard")], env=env, stdout=self.console,
                                     stderr=subprocess.STDOUT,
                                     preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024)))
        deadline = time.monotonic() + 30 * SLOW  # start-up under emulation on a busy machine is slow
        while time.monotonic() < deadline:
            try:
                socket.create_connection((HOST, PORT), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def stop(self):
        """SIGTERM; (seconds until the card took it and began its shutdown,
        seconds until its main thread ended), each None if it did not come.
        What follows the signal's taking (state written to a busy disk, the
        kernel freeing a sanitizer build's memory) is bounded only against a
        hang: on a busy machine it takes seconds that are not the card's."""
        if self.proc.poll() is not None:
            return 0, 0
        log = os.path.join(self.root, "var/log/snmpd.log")
        self.proc.send_signal(signal.SIGTERM)
        t0 = time.monotonic()
        taken = stopped = None
        while stopped is None and time.monotonic() - t0 < 5 * SLOW:
            if taken is None:
                try:
                    with open(log, errors="replace") as f:
                        if "Received TERM or STOP signal" in f.read():
                            taken = time.monotonic() - t0
                except OSError:
                    pass
            try:
                with open("/proc/%d/stat" % self.proc.pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] in "ZX":
                        stopped = time.monotonic() - t0
            except OSError:
                pass
            if self.proc.poll() is not None and stopped is None:
                stopped = time.monotonic() - t0
            time.sleep(0.01)
        try:
            self.proc.wait(timeout=5 * SLOW)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return taken, None
        return taken, stopped

    def error_log(self):
        with open(os.path.join(self.root, "var/volatile/httpd_error.log"), errors="replace") as f:
            return f.read()

    def uploads(self):
        return glob.glob(os.path.join(self.root, "var/volatile/httpd-upload-*"))


def main():
    build = sys.argv[1]
    # The floods hold about a thousand sockets at once.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
    card = Card(build)
    try:
        check(card.start(), "server answers on %s:%d" % (HOST, PORT))
        global SERVER_TASK
        deadline = time.monotonic() + 5 * SLOW
        while SERVER_TASK is None and time.monotonic() < deadline:
            SERVER_TASK = server_thread(card.proc.pid)
            time.sleep(0.05)
        check(SERVER_TASK is not None, "the HTTP server's thread is found waiting for events")
        listening = subprocess.run(["ss", "-ltnH", "sport = :%d" % PORT], capture_output=True, text=True).stdout
        addrs = [line.split()[3] for line in listening.splitlines() if line.strip()]
        check(addrs == ["%s:%d" % (HOST, PORT)], "listens on the chip's address only: %s" % addrs)

        # Accepting, switched off at the cap, turns on again below nine
        # tenths of it: closing the few silent ones leaves the house between
        # the two, and room must still be made once the heads stall.
        took = stalled_heads()
        check(took is not None, "a house of heads that stall lets a newcomer in once they do (answered after %s s)" %
              ("%.1f" % took if took is not None else "more than 45"))

        (st, hd, body), = exchange(get("/"))
        check(st == 200 and b"modcard" in body and hd.get("server") == "httpd/1.0", "GET / gives the index")
        check(hd.get("content-type") == "text/html" and "etag" in hd and "last-modified" in hd,
              "static headers: %s" % hd)
        (st, _, _), = exchange(get("/", b"If-None-Match: %s\r\n" % hd["etag"].encode()))
        check(st == 304, "matching entity tag gives 304")

        head = curl("-sI", BASE + "/download").decode()
        check(head.startswith("HTTP/1.1 301") and "Location: %s/download/\r\n" % BASE in head,
              "folder without slash redirects: %r" % head)

        for path in ("/../../tarvex_data/K9_DTMB.conf", "/%2e%2e/%2e%2e/tarvex_data/K9_DTMB.conf"):
            out = curl("--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", BASE + path)
            check(out == b"404", "%s stays under the document root: %s" % (path, out))

        (st, _, _), = exchange(get("/" + "a" * 70000))
        check(st == 414, "a head over 64 KiB is refused even when it arrives in one piece (%s)" % st)
        (st, _, _), = exchange(get("/a.txt", b": b\r\n"))
        check(st == 400, "a header line without a name is refused (%s)" % st)

        (st, hd, body), = exchange(b"POST /nothing HTTP/1.1\r\nHost: %s\r\nContent-Length: 2\r\n\r\n{}" % HOST.encode())
        check(st == 404 and b"404 - Not Found" in body, "a POST that names no command gives the 404 page")

        big = 64 * 1024 * 1024 + 4096
        (st, _, _), = exchange(b"POST /Beat.w HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n" %
                               (HOST.encode(), big))
        check(st == 413, "over-limit POST refused with 413, not handed on (%s)" % st)

        payload = b"x" * 300000
        (st, _, _), = exchange(b"POST /ImportSiTable.w HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n%s" %
                               (HOST.encode(), len(payload), payload), timeout=10)
        check(st == 200, "upload answered by the back end (%s)" % st)
        # The request ends, and its files go, just after the reply has left.
        deadline = time.monotonic() + 5 * SLOW
        while card.uploads() and time.monotonic() < deadline:
            time.sleep(0.05)
        check(card.uploads() == [], "spooled upload file removed after the reply: %s" % card.uploads())
        # curl as it comes: past 1 MiB it asks leave to send the body first.
        blob = os.path.join(card.root, "upload.bin")
        with open(blob, "wb") as f:
            f.write(b"u" * (2 << 20))
        r = subprocess.run(["curl", "-sv", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                            "--data-binary", "@" + blob, BASE + "/ImportSiTable.w"], capture_output=True, timeout=40)
        check(r.stdout == b"200" and b"> Expect: 100-continue" in r.stderr and b"< HTTP/1.1 100 Continue" in r.stderr,
              "a 2 MiB upload with curl gets 100 Continue and the back end's answer (%s)" % r.stdout)
        # A head whose lines end in a bare LF or a bare CR is answered at once;
        # a CR whose LF comes in a later packet still ends a line.
        def answer(parts):
            """The first bytes of the answer to a head sent in parts 0.2 s
            apart, and the time from its last part to them."""
            with socket.create_connection((HOST, PORT), timeout=5 * SLOW) as s:
                for k, part in enumerate(parts):
                    time.sleep(0.2 if k else 0)
                    s.sendall(part.replace(b"HOST", HOST.encode()))
                t0 = time.monotonic()
                try:
                    reply = s.recv(4096)
                except OSError:
                    reply = b""
                return reply, time.monotonic() - t0
        for what, parts, status in (
                ("a bare-LF head", [b"GET /a.txt HTTP/1.1\nHost: HOST\n\n"], b" 400 "),
                ("a bare-CR head", [b"GET /a.txt HTTP/1.1\rHost: HOST\r\r"], b" 400 "),
                ("a head with a bare-CR header line", [b"GET /a.txt HTTP/1.1\r\nHost: HOST\r\r"], b" 400 "),
                ("a head whose CR and LF come apart", [b"GET /a.txt HTTP/1.1\r", b"\nHost: HOST\r", b"\n\r\n"],
                 b" 200 ")):
            reply, took = answer(parts)
            check(reply[:5] == b"HTTP/" and reply[8:13] == status and took < SLOW,
                  "%s is answered%s within %g s (%r after %.2f s)" % (what, status.decode().rstrip(), SLOW,
                                                                      reply[:16], took))
        # A body that has barely begun makes no file: a flood of them would
        # cost the server a file made and removed for each.
        with socket.create_connection((HOST, PORT), timeout=5 * SLOW) as s:
            s.sendall(b"POST /ImportSiTable.w HTTP/1.1\r\nHost: %s\r\nContent-Length: 60000000\r\n\r\nxx" %
                      HOST.encode())
            exchange(get("/a.txt"))  # the server has read the body's start by the time it answers another
            time.sleep(0.2)
            check(card.uploads() == [], "a body's first bytes are not spooled: %s" % card.uploads())

        answers = exchange(b"".join(get("/a.txt") for _ in range(18)))
        check(len(answers) == 17, "16 kept requests and a closing one on one connection (%d)" % len(answers))
        check(answers and answers[-1][1].get("connection") == "close" and
              all(a[1].get("connection") is None for a in answers[:-1]), "then Connection: close")

        answers = exchange(get("/a.txt") + get("/b.txt") + get("/a.txt"))
        check([a[2] for a in answers] == [b"first\n", b"second\n", b"first\n"], "pipelined GETs in order")

        # Twice the cap of slow heads from 127.0.0.1; a client of another
        # address must be answered within 2 s, checked every 0.5 s.
        slow = subprocess.Popen(["slowhttptest", "-H", "-c", str(2 * CAP), "-r", "400", "-i", "10",
                                 "-l", str(int(ATTACK_SECONDS) + 2), "-u", BASE + "/"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        waits, seen = watch(ATTACK_SECONDS, source="127.0.0.2")
        try:
            slow.wait(timeout=10)
        except subprocess.TimeoutExpired:
            slow.kill()
            slow.wait()
        slowest = "%.3f" % max(w for w in waits if w is not None) if any(w is not None for w in waits) else None
        what = "another address is answered within %g s of CPU time offered during a slow-header attack (%d of %d, slowest %s s%s)" % (
            PROBE_LIMIT, len([w for w in waits if w is not None]), len(waits), slowest, "; ".join([""] + seen))
        check(waits and None not in waits, what)
        if ATTACK_SECONDS > 10:
            print(what)

        # Clients of one address that close after every answer: a connection
        # the server is done with no longer counts against the address.
        # Counted, not timed: four times what the address may hold at once.
        answered, unanswered = close_storm(30 * SLOW, 4 * QUARTER)
        check(answered >= 4 * QUARTER and unanswered == 0, "64 Connection: close clients of one address: %d answered "
              "(%d wanted), %d closed unanswered" % (answered, 4 * QUARTER, unanswered))

        for ok, what in attacks(card):
            check(ok, what)
            if ok and ATTACK_SECONDS > 10:
                print(what)

        # A full house from many addresses, none over its bound: those that
        # have waited longest for a head make room for the newcomers.
        held = []
        for i in range(2 * CAP):
            c = socket.create_connection((HOST, PORT), timeout=2, source_address=("127.0.1.%d" % (1 + i // 80), 0))
            c.sendall(b"GET / HTTP/1.1\r\n")
            held.append(c)
        time.sleep(0.2)
        tries = [probe("127.0.0.2") for _ in range(4)]
        for c in held:
            c.close()
        check([t for t, _ in tries if t is None] == [], "a full house of unfinished heads lets a newcomer in: %s" %
              ["%.3f s" % t if t is not None else what for t, what in tries])

        card.proc.send_signal(signal.SIGHUP)
        cycled = "logfiles cycled UID = %d PID = %d " % (os.getuid(), os.getpid())
        deadline = time.monotonic() + 3 * SLOW
        while cycled not in card.error_log() and time.monotonic() < deadline:
            time.sleep(0.05)
        check(cycled in card.error_log(), "SIGHUP names its sender in the error log")

        taken, took = card.stop()
        check(taken is not None and taken < SLOW and took is not None,
              "SIGTERM is taken within %d s and modcard ends within %d s (taken after %s s, ended after %s s)"
              % (SLOW, 5 * SLOW, taken, took))
    finally:
        if card.proc.poll() is None:
            card.proc.kill()
            card.proc.wait()
        if failed == 0:
            shutil.rmtree(card.root, ignore_errors=True)
            if card.ram:
                shutil.rmtree(card.ram, ignore_errors=True)
        else:
            print("board root kept:", card.root, card.ram or "")
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
