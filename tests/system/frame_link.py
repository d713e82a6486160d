"""modcard (master) on a board root with an input-card peer and a back-board
peer on the frame link.

Usage: python3 frame_link.py BUILD_DIR

The peers' frame codec is built independently (crcmod) and checked against
fixed reference frames first. The input card feeds streams, programs and
PIDs and applies them; the card answers as its command table says, writes
PSI/SI for the peer's programs (decoded with libdvbpsi and dvbinfo) and
routes the peer's PIDs.
"""
import os
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import peers  # noqa: E402

build = sys.argv[1]
failed = 0
CARD = "192.168.1.14"  # slot 3
HOST = "127.168.1.14"  # the card's address as the simulated chassis has it
MUX_COMMITTED = 0x104000 + 0x26000 + (2048 + 256) * 8


def check(ok, what):
    global failed
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failed += 1


def code_of(frame, wait=10.0, connect=3.0):
    """Reply code to one frame on a connection of its own; None when no reply came within `wait` s."""
    try:
        with socket.create_connection((HOST, 8000), timeout=connect) as s:
            s.sendall(frame)
            r = peers.parse_frame(peers.read_frame(s, wait))
    except OSError:
        return "refused"
    return r[1] if r else None


def wait_for(probe, seconds, step=0.1):
    """Calls probe until it gives a true value or `seconds` (as long again
    as the build makes the card take) pass; that value (or the last one)."""
    end = time.monotonic() + seconds * peers.SLOW
    while True:
        v = probe()
        if v or time.monotonic() >= end:
            return v
        time.sleep(step)


def burst(n, frame, seconds):
    """n senders connect at once and each sends the whole frame as soon as it is connected.
    Returns (replies 1, connections ended without a reply 1, senders still waiting after `seconds`)."""
    sel = selectors.DefaultSelector()
    got = {}
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex((HOST, 8000))
        sel.register(s, selectors.EVENT_WRITE)
        got[s] = b""
    answered = lost = 0
    end = time.monotonic() + seconds
    try:
        while got and time.monotonic() < end:
            for key, ev in sel.select(timeout=max(0.01, end - time.monotonic())):
                s = key.fileobj
                if key.events == selectors.EVENT_WRITE:
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                        s.send(frame)  # a few bytes: they fit the empty buffer
                        sel.modify(s, selectors.EVENT_READ)
                        continue
                    chunk = b""
                else:
                    try:
                        chunk = s.recv(4096)
                    except OSError:
                        chunk = b""
                    got[s] += chunk
                    if chunk and len(got[s]) < 20:
                        continue
                r = peers.parse_frame(got[s])
                answered += 1 if r and r[1] == 1 else 0
                lost += 0 if r and r[1] == 1 else 1
                sel.unregister(s)
                s.close()
                del got[s]
    finally:
        for s in got:
            s.close()
        sel.close()
    return answered, lost, len(got)


class Flood(threading.Thread):
    """n connections to the frame server that never send; each one the card closes is opened again,
    until stop() or `seconds` pass."""

    def __init__(self, n, seconds):
        super().__init__(daemon=True)
        self.n, self.end, self.halt, self.closed = n, time.monotonic() + seconds, threading.Event(), 0

    def _open(self, sel):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex((HOST, 8000))
        sel.register(s, selectors.EVENT_READ)

    def run(self):
        sel = selectors.DefaultSelector()
        for _ in range(self.n):
            self._open(sel)
        while not self.halt.is_set() and time.monotonic() < self.end:
            for key, _ in sel.select(timeout=0.1):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self.closed += 1
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    self._open(sel)
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()

    def stop(self):
        self.halt.set()
        self.join(5.0)
        return not self.is_alive()


def server_connections(pid):
    """Connections the card holds open on port 8000 (its accepted ones, not its listener). Only
    sockets open in two looks at the descriptors, before and after the table is read, count: a
    descriptor number closed and given to a new connection during one look is not two connections."""
    def sockets():
        out = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                out.add(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
            except OSError:  # closed meanwhile
                pass
        return out
    try:
        before = sockets()
        with open("/proc/%d/net/tcp" % pid) as f:
            rows = [line.split() for line in f.readlines()[1:]]
        fds = before & sockets()
    except OSError:
        return -1
    # Distinct sockets: a table read in pieces while others change it can list one twice.
    return len({r[9] for r in rows if r[1].endswith(":1F40") and r[3] != "0A" and "socket:[%s]" % r[9] in fds})


# The codec against frames of the protocol's reference.
check(peers.build_frame(3, 1, 0, 1).hex() == "0300010000000000010000000000000018e25d7b", "reply 1 from slot 3")
check(peers.build_frame(5, 271, 0, 1).hex() == "05000f01000000000100000000000000d6c085d0", "271 from slot 5")
check(peers.build_frame(5, 259, 0, 1, b"\0").hex() == "0500030100000000010000000100000000000000571fd356",
      "259 with one data byte")
check(peers.build_frame(3, 278, 1, 2, b"\x5a").hex() == "030016010100000002000000010000005a000000c0a300ce",
      "second frame of a 1,401-byte 278")

top = tempfile.mkdtemp(prefix="modcard-frames-")
root = os.path.join(top, "master")
proc = None
bb = ic = line = None
try:
    bb = peers.back_board()
    ic = peers.input_card("127.168.1.30", 5)
    subprocess.run([os.path.join(build, "modcard-board"), root, "--chip", "0", "--slot", "3"], check=True,
                   stdout=subprocess.DEVNULL)
    line = peers.SerialBackBoard(root, card_ip=CARD)
    console = open(os.path.join(top, "console"), "w")
    proc = subprocess.Popen([os.path.join(build, "modcard")], env=dict(os.environ, MODCARD_ROOT=root),
                            stdout=console, stderr=subprocess.STDOUT)
    def listens():
        try:
            socket.create_connection((HOST, 8000), timeout=1.0).close()
            return True
        except OSError:
            return False
    up = wait_for(listens, 30.0, 0.2)
    check(up, "frame server listens on the card's own address 127.168.1.14:8000 (waited up to %d s)" % (30 * peers.SLOW))

    check(peers.announce(CARD, 16, "192.168.1.10") == [1], "back board's resource record: 1")
    check(peers.announce(CARD, 5, "192.168.1.30") == [1], "input card's resource record: 1")
    codes = peers.feed(CARD, 5, 3)
    check(all(set(c) == {peers.SUCCESS} for c in codes.values()), "records and apply answered 1: %s" % codes)
    check(code_of(peers.build_frame(5, peers.SEND_TS, 0, 0, b"\0")) is None, "TS frame with total 0: no reply")
    check(code_of(peers.build_frame(5, peers.SEND_TS, 0, 1, b"\0")) == 1, "refused single-frame record: still 1")
    check(code_of(peers.build_frame(5, peers.CLEAR_OUTPUT, 0, 1)) == 2, "266 arriving here: 2")
    check(code_of(peers.build_frame(5, 0x1234, 0, 1)) == 2, "unknown command: 2")
    check(code_of(peers.build_frame(16, 258, 0, 1, b"xyz")) == 1, "258: 1")
    check(code_of(peers.build_frame(16, 513, 0, 1, b"\x28\x00")) == 1, "513 (slots 3 and 5 plugged): 1")
    check(code_of(peers.build_frame(5, 513, 0, 1, b"\x08\x00")) == 2, "513 from an input card's slot: 2")
    check(code_of(peers.build_frame(16, 514, 0, 1)) == 2, "514 without its 16 bytes: 2")
    check(code_of(peers.build_frame(5, 278, 0, 1)) == 1, "278: 1")
    bad = bytearray(peers.build_frame(5, 258, 0, 1, b"abcd"))
    bad[17] ^= 0xFF
    check(code_of(bytes(bad)) == 2, "bad CRC: 2")
    check(code_of(bytes.fromhex("0500030100000000010000000ffffffff00000000"[:40])) in (2, None),
          "wrapped length: refused")

    # 16 connections that never send and one that trickles its frame do not
    # hold the server: another client's frame is answered within 1 s, and the
    # trickled frame is read whole and answered too.
    idle = [socket.create_connection((HOST, 8000), timeout=3.0) for _ in range(16)]
    slow_code = []

    def trickle():
        frame = peers.build_frame(16, 258, 0, 1, b"slow")
        with socket.create_connection((HOST, 8000), timeout=3.0) as c:
            for i in range(0, len(frame), 4):
                c.sendall(frame[i:i + 4])
                time.sleep(0.4)
            r = peers.parse_frame(peers.read_frame(c, 5.0))
            slow_code.append(r[1] if r else None)
    slow = threading.Thread(target=trickle)
    slow.start()
    time.sleep(0.5)
    t0 = time.monotonic()
    r = code_of(peers.build_frame(5, 258, 0, 1, b"fast"), wait=3.0)
    took = time.monotonic() - t0
    check(r == 1 and took <= 1.0,
          "258 beside 16 idle connections answered 1 within 1 s (%s in %.2f s; waited up to 3 s)" % (r, took))
    slow.join(10.0)
    check(not slow.is_alive() and slow_code == [1],
          "a frame trickled in 4-byte pieces over 2 s is answered 1 (waited up to 10 s for its reply): %s"
          % slow_code)
    for c in idle:
        c.close()

    check(wait_for(lambda: peers.SEND_RESOUR in bb.commands(), 5.0),
          "back board received the card's resource record (257) (waited up to 5 s)")
    check(proc.poll() is None, "modcard still runs")

    # PSI/SI of the peer's programs, read back from the mailbox captures.
    time.sleep(3)
    for ch in range(3):
        cap = os.path.join(root, "trace/si_ch%d.ts" % ch)
        ok = os.path.exists(cap) and os.path.getsize(cap) > 0
        check(ok, "channel %d has SI packets" % ch)
        if not ok:
            continue
        dec = subprocess.run([os.path.join(build, "tests/psidecode"), "--ts", cap], capture_output=True,
                             text=True, timeout=60).stdout
        check("crc=bad" not in dec and "SECTION" in dec, "channel %d: sections decode with good CRCs" % ch)
        for sid in (100 * (ch + 1), 100 * (ch + 1) + 1):
            check(("%d" % sid) in dec or ("0x%x" % sid) in dec, "channel %d: program %d in the tables" % (ch, sid))
        check(("Peer %d-0" % ch) in dec, "channel %d: the peer's service name in the SDT" % ch)
        info = subprocess.run(["dvbinfo", "-d", "error", "-f", cap], capture_output=True, text=True, timeout=60)
        text = info.stdout + info.stderr
        check("discontinuity" not in text and "CRC" not in text, "channel %d: dvbinfo finds no error" % ch)

    # Routing: the peer's PIDs (slot 5) go to channels 0-2.
    with open(os.path.join(root, "board.state"), "rb") as f:
        f.seek(MUX_COMMITTED)
        mux = struct.unpack("<2048Q", f.read(2048 * 8))
    routed = set()
    for e in mux:
        if e == 0:
            continue
        src = (e >> 23) & 0x1FFFFFFF
        dst = e & 0x7FFFFF
        if (src >> 23) == 5:
            routed.add((dst >> 13, src & 0x1FFF))
    for ch in range(3):
        for pid in (0x201, 0x202, 0x221, 0x222):
            check((ch, pid) in routed, "PID 0x%x of slot 5 routed to channel %d" % (pid, ch))

    # Senders that connect at once, more than the server keeps open: those beyond wait in the listen
    # backlog, and every whole frame is answered.
    for n in (48, 100):
        for b in range(3):
            answered, lost, waiting = burst(n, peers.build_frame(16, 258, 0, 1, b"burst"), 30.0)
            check(answered == n, "burst %d of %d senders, each a whole 258: all answered 1 (%d answered, %d closed "
                  "without a reply 1, %d still waiting for a reply after 30 s)" % (b + 1, n, answered, lost, waiting))

    # A flood of connections that never send, opened again as the card closes them, beside a feeder of
    # whole frames: every frame of the feeder is answered, and the open connections stay bounded.
    flood = Flood(40, 60.0)
    flood.start()
    # The feeder comes once the flood holds every connection the server keeps,
    # so that room must be made for it, however slowly the flood got there.
    # Full is seen as 32 open, or as the server closing an idle flood connection to make room: with
    # connections closed and opened between two looks at a slow card, a look can miss one.
    fill = 15.0 * peers.slowness(build)
    full_by = time.monotonic() + fill
    # Judged on the look that saw it: by a second look the card may have closed one to make room.
    full, most = False, 0
    while not full and time.monotonic() < full_by:
        n = server_connections(proc.pid)
        most = max(most, n)
        full = flood.closed > 0 or n == 32
        if not full:
            time.sleep(0.1)
    check(full, "the flood fills the server's 32 connections (waited up to %g s; at most %d seen open, %d closed)"
          % (fill, most, flood.closed))
    codes, most = [], 0
    for i in range(10):
        codes.append(code_of(peers.build_frame(5, 258, 0, 1, b"feed%d" % i), wait=10.0, connect=10.0))
        most = max(most, server_connections(proc.pid))
    check(codes == [1] * 10, "10 frames beside 40 never-sending connections: all answered 1 (each waited up "
          "to 10 s to connect and 10 s for its reply): %s" % codes)
    check(flood.closed > 0 and 0 < most <= 32, "the idle flood is closed to make room (%d closed) and at most 32 "
          "connections are open at once (%d seen)" % (flood.closed, most))
    check(flood.stop(), "the flood stopped (waited up to 5 s)")

    # A 514 that repeats the card's own address, and one the card does not take (not from the back board:
    # answered 2), leave the frame server listening where it is: the next frame is answered at once.
    for slot, what, want in ((16, "repeating the card's address", 1), (5, "from an input card", 2)):
        ipconf = b"".join(struct.pack("<I", peers.ip_word(a)) for a in
                          ("192.168.1.10", "192.168.1.14", "255.255.255.0", "192.168.1.1"))
        check(code_of(peers.build_frame(slot, 514, 0, 1, ipconf)) == want, "514 %s: %d" % (what, want))
        t0 = time.monotonic()
        r = code_of(peers.build_frame(16, 258, 0, 1, b"same"), wait=4.0)
        check(r == 1, "after a 514 %s the next 258 is answered 1 within 4 s (%s after %.1f s)"
              % (what, r, time.monotonic() - t0))
    with open(os.path.join(root, "tarvex_data/log/K9_Modulate.log"), errors="replace") as f:
        check("cannot bind its new address" not in f.read(), "no failed rebind is logged")

    # A 514 to an address the card cannot bind (the input card holds it): the frame server answers on
    # its previous address while it tries, and after its tries says in the log that it stays there.
    ipconf = b"".join(struct.pack("<I", peers.ip_word(a)) for a in
                      ("192.168.1.10", "192.168.1.30", "255.255.255.0", "192.168.1.1"))
    check(code_of(peers.build_frame(16, 514, 0, 1, ipconf)) == 1, "514 to an unbindable address: 1")
    t0 = time.monotonic()
    r = code_of(peers.build_frame(16, 258, 0, 1, b"back"), wait=3.0, connect=3.0)
    check(r == 1, "while it tries, the previous address answers a 258 within 3 s (%s after %.1f s)"
          % (r, time.monotonic() - t0))

    def fell_back():
        with open(os.path.join(root, "tarvex_data/log/K9_Modulate.log"), errors="replace") as f:
            return "listening on the previous address again" in f.read()
    check(wait_for(fell_back, 15.0), "the fall-back is logged (waited up to 15 s)")
    check(code_of(peers.build_frame(16, 258, 0, 1, b"back"), wait=3.0, connect=3.0) == 1,
          "and the frame server still answers there")
finally:
    if proc is not None:
        proc.kill()
        proc.wait(10)
    for p in (bb, ic, line):
        if p is not None:
            p.stop()
    if failed == 0:
        shutil.rmtree(top, ignore_errors=True)
    else:
        print("board kept in " + top)

print("FAILED" if failed else "PASSED")
sys.exit(1 if failed else 0)
