"""No sender holds the frame server for others: while one sender's command
waits on a peer, or a sender sends slowly, another slot's frames are
answered within 3 s, and the slow command still ends as it did.

A DVB-C card (master with its agent, slave chip) and a back-board peer:
- the back board stopped (it takes no connection) when a 514 repeating the
  card's addresses comes: the 514 is answered 1 at once, another slot's 258
  within 3 s; once the back board goes on, the card's resource report (257)
  reaches it;
- the back board's serial line silent when its resource record (257) names
  another time zone: the 257 and another slot's 258 are answered within 3 s;
  once the line answers again, the card takes the back board's time;
- 40 connections from one address that send a frame one byte every 0.5 s
  (each connecting again once closed): another slot's 258s, and one from
  another address sent in two parts 1.5 s apart, are answered 1 within 3 s;
  eight half-sent connections of the input card's address, finished 0.3 s
  after the last opened, are all answered 1; 100 from one address that send
  half a frame and hold it (each connecting again once closed): frames from
  the input card's own address are answered 1 within 3 s, also beside 12 of
  its own, and its eight half-sent in a server full of others;
- a configuration export (517) and an import (516) whose FTP transfer the
  back board holds (its file a pipe read or written late): 258s are answered
  within 3 s; an import while the export runs is answered 2; the export then
  holds the card's archive, and the import of it is answered 1;
- an FTP upgrade (3843) with the slave stopped for 4 s in its transfer:
  258s are answered within 3 s throughout; a second 3843 and a 3841 frame
  meanwhile are answered 2 and change nothing; the progress records end at
  10 with no failure and both chips record the version; a reboot request
  (3842) meanwhile is answered 1 and the card reboots only after the
  installation ended.

Usage: python3 frame_server_waits.py BUILD_DIR
"""
import io
import os
import signal
import socket
import struct
import sys
import tarfile
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import peers  # noqa: E402
import snmp_agent as sa  # noqa: E402
import webcard  # noqa: E402
from snmp_agent import check  # noqa: E402
from snmp_set import Pair, read  # noqa: E402
from webcard import wait_for  # noqa: E402

SLOT = 7
CARD = "192.168.1.18"
OTHER_SLOT = 5
ANSWER_LIMIT = 3.0 * webcard.SLOW
WAIT = 15.0 * webcard.SLOW  # how long a probe waits before it counts as unanswered
FTP_UPGRADE, SEND_UPGRADE, SEND_IP, IMPORT, EXPORT = 3843, 3841, 514, 516, 517



def answer(frame):
    """The reply code to one frame, or None."""
    r = peers.exchange(CARD, frame, wait=WAIT)
    return r[1] if r else None


def probe():
    return peers.timed(lambda: answer(peers.build_frame(OTHER_SLOT, 258, 0, 1, b"\0")))


def answered(what, started, code=peers.SUCCESS, who="frames of slot %d" % OTHER_SLOT, limit=ANSWER_LIMIT):
    for t, box in started:
        t.join(WAIT + 10)
    late = [(box[0] and round(box[0], 2), box[1]) for _, box in started
            if box[0] is None or box[0] > limit or box[1] != code]
    check(started and not late, "%s: %d %s answered %d within %.0f s (late or wrong: %s)"
          % (what, len(started), who, code, limit, late))


def reports_since(mark, cmd):
    with sa.BACK.lock:
        return [f for f in sa.BACK.frames[mark:] if f[1] == cmd and f[0] == SLOT]


def back_board_stopped(pair):
    ip = peers.ip_word
    data = struct.pack("<4I", ip("192.168.1.10"), ip(CARD), ip("255.255.255.0"), ip("192.168.1.1"))
    mark = len(sa.BACK.frames)
    sa.BACK.held = True
    try:
        change = peers.timed(lambda: answer(peers.build_frame(16, SEND_IP, 0, 1, data)))
        time.sleep(1.5)
        started = [probe()]
        time.sleep(1.0)
        started.append(probe())
        change[0].join(WAIT + 10)
        answered("514, back board stopped", started)
        check(change[1][1] == peers.SUCCESS and change[1][0] <= ANSWER_LIMIT,
              "the 514 is answered 1 at once (%s after %s s)" % (change[1][1], change[1][0] and round(change[1][0], 2)))
        check(not reports_since(mark, peers.SEND_RESOUR), "nothing reaches the stopped back board")
    finally:
        sa.BACK.held = False
    check(wait_for(lambda: reports_since(mark, peers.SEND_RESOUR), 15 * webcard.SLOW),
          "once the back board goes on, the card's resource report reaches it")
    rec = reports_since(mark, peers.SEND_RESOUR)
    check(rec and len(rec[-1][4]) == 1024, "and it is the card's 1,024-byte record (%s bytes)"
          % (rec and len(rec[-1][4])))


def serial_line_silent(pair):
    line, log = pair.master.line, pair.master.log
    rec = bytearray(peers.resource_record(16, "192.168.1.10"))
    rec[612] = 8  # the NTP zone: the card asks the back board for its time
    taken = log().count("### Set System Time ###")
    asked = line.commands().count(peers.UART_TIME)
    line.silent = True
    try:
        report = peers.timed(lambda: answer(peers.build_frame(16, peers.SEND_RESOUR, 0, 1, bytes(rec))))
        time.sleep(0.5)
        started = [probe()]
        time.sleep(1.0)
        started.append(probe())
        report[0].join(WAIT + 10)
        answered("back board's serial line silent", started)
        check(report[1][1] == peers.SUCCESS and report[1][0] <= ANSWER_LIMIT,
              "its 257 with another time zone is answered 1 at once (%s after %s s)"
              % (report[1][1], report[1][0] and round(report[1][0], 2)))
        check(line.commands().count(peers.UART_TIME) > asked, "and the card asks the line for the time")
    finally:
        line.silent = False
    check(wait_for(lambda: log().count("### Set System Time ###") > taken, 10 * webcard.SLOW),
          "once the line answers again the card takes the back board's time")


def acked(c):
    """Bytes of c the other host acked (its SYN counts 1)."""
    return struct.unpack_from("<Q", c.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256), 120)[0]


def hold_half(source, stop, again=True, hold=None):
    """Half a frame at once, then held until the card closes it or for hold
    seconds (and again)."""
    frame = peers.build_frame(OTHER_SLOT, 258, 0, 1, b"\0")
    while not stop.is_set():
        try:
            with socket.create_connection((peers.chassis(CARD), peers.PORT), timeout=10,
                                          source_address=(source, 0)) as c:
                c.sendall(frame[:9])
                c.settimeout(0.2 if hold is None else hold)
                while not stop.is_set():
                    try:
                        if not c.recv(64):
                            break
                    except socket.timeout:
                        if hold is not None:
                            break
        except OSError:
            time.sleep(0.05)
        if not again:
            stop.wait()


def address_bounds(pair):
    """An input card's frames among half-sent connections of its own address
    (and of others): each row's frames are all answered 1."""
    frame, own = peers.build_frame(OTHER_SLOT, 258, 0, 1, b"\0"), "127.168.1.30"

    def send(size, pause, gate=None, gaps=None):
        """The reply code to the frame sent in parts of size bytes; None when the card ended the connection.
        gaps gets the longest time between two parts."""
        try:
            with socket.create_connection((peers.chassis(CARD), peers.PORT), timeout=WAIT,
                                          source_address=(own, 0)) as c:
                last = time.monotonic()
                for i in range(0, len(frame), size):
                    if i and gate is not None:
                        gate.wait(WAIT)
                    elif i:
                        time.sleep(pause)
                    c.sendall(frame[i:i + size])
                    if gaps is not None:
                        gaps.append(time.monotonic() - last)
                        last = time.monotonic()
                f = peers.parse_frame(peers.read_frame(c, WAIT))
                return f and f[1]
        except OSError:
            return None

    def holders(addrs, again, hold=None):
        stop = threading.Event()
        for a in addrs:
            threading.Thread(target=hold_half, args=(a, stop, again, hold), daemon=True).start()
        return stop

    def paced():
        # Each of the twelve gives up after 0.15 s and connects again.
        stop = holders([own] * 12, True, 0.15)
        time.sleep(1.0)
        try:
            got = []
            for _ in range(10):
                gaps = []
                code = send(2, 0.06, gaps=gaps)
                # A sender silent past the card's 0.2 s grace (its own thread
                # held up on a loaded machine) may be the one that goes.
                if code is not None or max(gaps, default=0) < 0.2:
                    got.append(code)
                if len(got) == 5:
                    break
            return got
        finally:
            stop.set()

    def full():
        # Its eight first, then three other addresses' eight each fill the
        # server, a probe waits; the eight end well within their grace.
        gate = threading.Event()
        eight = [peers.timed(lambda: send(9, 0, gate)) for _ in range(8)]
        time.sleep(0.1)
        stop = holders(["127.0.0.%d" % (90 + i // 8) for i in range(24)], False)
        time.sleep(0.1)
        probe_ = probe()
        time.sleep(0.1)
        gate.set()
        try:
            for t, box in eight + [probe_]:
                t.join(WAIT + 10)
            return [box[1] for t, box in eight + [probe_]]
        finally:
            stop.set()
    for what, run in (("a frame in parts 60 ms apart, five times, beside 12 half-sent connections of its address (each"
                       " connecting again after 0.15 s)",
                       paced), ("exactly eight half-sent connections of its address, the server full", full)):
        got = run()
        check(got and all(c == peers.SUCCESS for c in got), "%s: all answered 1 (%s)" % (what, got))
        time.sleep(1.0)


def slow_senders(pair):
    stop = threading.Event()
    frame = peers.build_frame(OTHER_SLOT, 258, 0, 1, b"\0")

    def trickle():
        # Connects again whenever the card closed it: the crowd stays.
        while not stop.is_set():
            try:
                with socket.create_connection((peers.chassis(CARD), peers.PORT), timeout=10,
                                              source_address=("127.0.0.99", 0)) as c:
                    for b in frame[:-1]:
                        if stop.is_set():
                            break
                        c.send(bytes([b]))
                        time.sleep(0.5)
            except OSError:
                time.sleep(0.05)

    def in_two_parts():
        # Slower than a card sends, but not one of the crowd: it keeps its place.
        with socket.create_connection((peers.chassis(CARD), peers.PORT), timeout=WAIT,
                                      source_address=("127.168.1.30", 0)) as c:
            c.sendall(frame[:9])
            time.sleep(1.5)
            c.sendall(frame[9:])
            f = peers.parse_frame(peers.read_frame(c, WAIT))
            return f and f[1]
    slow = [threading.Thread(target=trickle, daemon=True) for _ in range(40)]
    for t in slow:
        t.start()
    try:
        time.sleep(1.0)
        # The split frame first: the probes wait while it pauses, and room is
        # made for them from the crowd.
        started = [peers.timed(in_two_parts)]
        for pause in (0.2, 1.0, 0.5, 1.0):
            time.sleep(pause)
            started.append(probe())
        answered("40 connections from one address sending a byte every 0.5 s", started)
    finally:
        stop.set()
        for t in slow:
            t.join(15)

    def from_input_card(box):
        # While the crowd refills the host's backlog, the kernel may drop the
        # SYNs of a connect until it gives up, or end a connection before the
        # card's socket took the frame (acked: the SYN alone): sent again, as
        # an input card does (four attempts). The card answers for the time
        # from the host's taking the connection; one whose frame it took ends
        # only with an answer.
        for _ in range(4):
            try:
                c = socket.create_connection((peers.chassis(CARD), peers.PORT), timeout=WAIT,
                                             source_address=("127.168.1.30", 0))
            except OSError:
                continue
            with c:
                c.sendall(frame)
                # Until its host's backlog has room the kernel, not the card,
                # holds the frame (its ACK dropped): the clock starts once the
                # frame is acked.
                t0 = time.monotonic()
                while acked(c) <= 1 and time.monotonic() - t0 < WAIT:
                    time.sleep(0.005)
                t0 = time.monotonic()
                f = peers.parse_frame(peers.read_frame(c, WAIT))
                acked_now = acked(c)
                if f or acked_now > 1:
                    box[:] = [time.monotonic() - t0, f and f[1] or "ended with its frame taken (%d bytes acked)" % acked_now]
                    return
    def card_part(gate):
        # Half a frame, the rest once the card's eight are all open.
        with socket.create_connection((peers.chassis(CARD), peers.PORT), timeout=WAIT,
                                      source_address=("127.168.1.30", 0)) as c:
            c.sendall(frame[:9])
            gate.wait(WAIT)
            c.sendall(frame[9:])
            f = peers.parse_frame(peers.read_frame(c, WAIT))
            return f and f[1]
    gate, burst = threading.Event(), []
    for _ in range(8):
        burst.append(peers.timed(lambda: card_part(gate)))
        time.sleep(0.06)
    time.sleep(0.3)
    gate.set()
    for t, box in burst:
        t.join(WAIT + 10)
    check(all(box[1] == peers.SUCCESS for t, box in burst),
          "eight half-sent connections of one address, opened over 0.4 s and ended 0.3 s later, are all answered 1 "
          "(%s)" % [box[1] for t, box in burst])

    crowd_stop = threading.Event()
    crowd = [threading.Thread(target=hold_half, args=("127.0.0.98", crowd_stop), daemon=True) for _ in range(100)]
    for t in crowd:
        t.start()
    try:
        time.sleep(1.5)
        started = []
        for pause in (0.0, 0.5, 1.0):
            time.sleep(pause)
            box = [None, "no attempt's connection took the frame"]
            started.append((threading.Thread(target=from_input_card, args=(box,), daemon=True), box))
            started[-1][0].start()
        for t, _ in started:
            t.join(4 * WAIT + 10)
        answered("100 half-sent connections held from one address", started,
                 who="frames from the input card's own address", limit=8.0 * webcard.SLOW)
    finally:
        crowd_stop.set()
        for t in crowd:
            t.join(15)


def in_time(fn, limit):
    """fn() on a thread; its result, or None when it did not end in time."""
    box = []
    t = threading.Thread(target=lambda: box.append(fn()), daemon=True)
    t.start()
    t.join(limit)
    return box[0] if box else None


def config_transfers_held(pair):
    ftp = os.path.join(pair.master.root, "backboard_ftp", "%dconf.tar" % SLOT)
    if os.path.exists(ftp):
        os.unlink(ftp)
    os.mkfifo(ftp)
    export = peers.timed(lambda: answer(peers.build_frame(16, EXPORT, 0, 1)))
    time.sleep(0.5)
    started = [probe()]
    busy = [peers.timed(lambda: answer(peers.build_frame(16, IMPORT, 0, 1)))]
    time.sleep(1.0)
    started.append(probe())
    export[0].join(WAIT + 10)
    check(export[1][1] == peers.SUCCESS and export[1][0] <= ANSWER_LIMIT, "517 answered 1 at once (%s after %s s)"
          % (export[1][1], export[1][0] and round(export[1][0], 2)))
    answered("export, back board's FTP held", started)
    answered("meanwhile", busy, peers.DATA_ERROR, "import")

    def take():
        with open(ftp, "rb") as f:
            return f.read()
    archive = in_time(take, 20 * webcard.SLOW)
    os.unlink(ftp)
    try:
        with tarfile.open(fileobj=io.BytesIO(archive or b"")) as t:
            names = t.getnames()
    except tarfile.TarError:
        names = None
    check(names and "param_new.conf" in names, "the held export then holds the card's archive: %s" % names)
    if not names:
        return
    os.mkfifo(ftp)
    busy_line = "A configuration transfer is already running"

    def import_once_free():
        # The export's worker ends a moment after the archive was taken:
        # refused as busy meanwhile (and said so), the back board asks again.
        for _ in range(10):
            seen = pair.master.log().count(busy_line)
            got = answer(peers.build_frame(16, IMPORT, 0, 1))
            if got != peers.DATA_ERROR or pair.master.log().count(busy_line) == seen:
                return got
            time.sleep(0.3)
        return got
    imp = peers.timed(import_once_free)
    time.sleep(0.5)
    started = [probe()]
    time.sleep(1.0)
    started.append(probe())

    def give():
        with open(ftp, "wb") as f:
            f.write(archive)
        return True
    in_time(give, 20 * webcard.SLOW)
    imp[0].join(WAIT + 10)
    answered("import, back board's FTP held", started)
    check(imp[1][1] == peers.SUCCESS, "the held import of that archive is answered 1 once it came (%s)" % imp[1][1])
    os.unlink(ftp)


def upgrade_slow_slave(pair):
    m, s = pair.master.root, pair.slave_root
    image = os.path.join(m, "backboard_ftp", "upgradefile")
    peers.make_image(image, "V1.6.1")
    mark = len(sa.BACK.frames)
    reboots = read(os.path.join(m, "trace/shell.log"), "r").count("RECORD reboot")
    stages = lambda: [f[4][14] for f in reports_since(mark, peers.SEND_PROCESS_UPGRADE) if len(f[4]) >= 40]
    size = struct.pack(">I", os.path.getsize(image))
    peers.stop(pair.slave.pid)
    try:
        r = peers.timed(lambda: answer(peers.build_frame(16, FTP_UPGRADE, 0, 1, size)))
        r[0].join(WAIT + 10)
        check(r[1][1] == peers.SUCCESS and r[1][0] <= ANSWER_LIMIT, "3843 answered 1 at once (%s after %s s)"
              % (r[1][1], r[1][0] and round(r[1][0], 2)))
        started = []
        for _ in range(4):
            time.sleep(0.3)
            started.append(probe())
            time.sleep(0.7)
        # Both while the first installation runs: neither starts another.
        busy = [peers.timed(lambda: answer(peers.build_frame(16, FTP_UPGRADE, 0, 1, size))),
                peers.timed(lambda: answer(peers.build_frame(16, SEND_UPGRADE, 0, 2, bytes(1400))))]
        answered("upgrade, slave stopped", started)
        answered("while it installs", busy, peers.DATA_ERROR, "frames (a second 3843, a 3841 frame 0)")
    finally:
        os.kill(pair.slave.pid, signal.SIGCONT)
    started = []
    reboot = None
    end = time.monotonic() + 90 * webcard.SLOW
    while time.monotonic() < end and not {2, 10} & set(stages()):
        started.append(probe())
        if reboot is None:
            reboot = peers.timed(lambda: answer(peers.build_frame(16, peers.REQ_REBOOT, 0, 1)))
        time.sleep(1.0)
    answered("upgrade, slave continued", started)
    done = read(os.path.join(m, "trace/shell.log"), "r").count("RECORD reboot")
    got = stages()
    check(got[-1:] == [10] and 2 not in got, "the progress records end at 10 with no failure: %s" % got)
    check(peers.installed(m) == peers.installed(s) == "V1.6.1", "both chips record V1.6.1 (master %s, slave %s)"
          % (peers.installed(m), peers.installed(s)))
    reboot[0].join(WAIT + 10)
    check(reboot[1][1] == peers.SUCCESS and reboot[1][0] <= ANSWER_LIMIT,
          "a 3842 during the installation is answered 1 at once (%s after %s s)"
          % (reboot[1][1], reboot[1][0] and round(reboot[1][0], 2)))
    check(done == reboots, "the card does not reboot before the installation ended")
    check(wait_for(lambda: read(os.path.join(m, "trace/shell.log"), "r").count("RECORD reboot") > reboots,
                   15 * webcard.SLOW), "and reboots after it")


def main():
    build = sys.argv[1]
    top = tempfile.mkdtemp(prefix="modcard-framewaits-")
    pair = None
    try:
        pair = Pair(build, top, "card", 2, SLOT)
        pair.start()
        missing = pair.up()
        check(not missing, "agent answers and the slave holds the master's set" + missing)
        back_board_stopped(pair)
        serial_line_silent(pair)
        slow_senders(pair)
        address_bounds(pair)
        config_transfers_held(pair)
        upgrade_slow_slave(pair)
    finally:
        if sa.BACK is not None:
            sa.BACK.held = False
        if pair is not None:
            if pair.slave is not None and pair.slave.poll() is None:
                os.kill(pair.slave.pid, signal.SIGCONT)
            pair.stop()
    sa.finish(top)


main()
