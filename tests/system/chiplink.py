"""A card's two chips on the chip link, each a modcard under procguard, plus
a card whose slave is mute and a card with the master chip alone.

Usage: python3 chiplink.py BUILD_DIR

Card in slot 3: the slave and the master come up, the master finds the slave,
pushes its addresses, modulation set, routing tables and SI; channels 4-7
fed by an input card end up on the slave. An EIT board that comes and goes
(alone, with an input card's apply, with a PSI switch of the web) leaves both
chips' committed routes holding exactly the EIT entries of the boards
present. Firmware upgrades as the back
board sends them: the final stage only once both chips installed; a slave
killed while it installs, or stopped during the transfer, gives the failure
stage; another slot's frame is answered within 3 s meanwhile. A reboot request from the
back board reboots the slave 2 s after the master, and both come back.
Card in slot 4: a stand-in slave acknowledges everything but never answers
and drops the reboot command: the master keeps running and tries again on
the next request; a register write it takes with a 1 alone and never
answers may have been written; once the stand-in takes the go of Reboot.w,
ClearLogs.w and the SNMP reboot switch and stalls, their answers say the slave
chip may have acted (SNMP: undoFailed). Card in slot 13 (four channels) reboots alone.
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import crcmod

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import capture  # noqa: E402
import peers  # noqa: E402
import webcard  # noqa: E402

build = sys.argv[1]
failed = 0
REBOOT_REQ = 3842
PROBE_WAIT = 3.0 * peers.SLOW  # another slot's frame is answered this soon during an upgrade
BB_ADDR = "192.168.1.10"
MUX_COMMITTED = 0x104000 + 0x26000 + (2048 + 256) * 8


def check(ok, what):
    global failed
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failed += 1


def crc_of(frame):
    return struct.unpack("<I", frame[-4:])[0]


# Wire bytes built independently of the firmware.
check(peers.build_frame(3, 871, 0, 1, struct.pack("<I", 0x65000000)).hex()
      == "03006703000000000100000004000000000000655615525d", "871 with T=0x65000000 from slot 3")
check(crc_of(peers.build_frame(3, 833, 0, 1)) == 0xF3537327, "833 CRC")
check(crc_of(peers.build_frame(3, 771, 0, 1, struct.pack("<I", 0x01020304))) == 0x91BDDE54, "771 answer CRC")
spi_crc = crcmod.mkCrcFun(0x104C11DB7, initCrc=0xFFFFFFFF, rev=False, xorOut=0)
spi = struct.pack("<BBHIIB2sB", 0x69, 254, 0x000A, 1, 1, 0, b"\0\0", 0) + bytes(104)
check(spi_crc(spi) == 0xD1E9D4B3, "SPI request 254 CRC")


def log_of(root):
    try:
        with open(os.path.join(root, "tarvex_data/log/K9_Modulate.log"), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for(cond, limit):
    end = time.time() + limit
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def reg(root, n):
    with open(os.path.join(root, "board.state"), "rb") as f:
        f.seek(0x1000 + 16 * n)
        return struct.unpack("<I", f.read(4))[0]


def reboots(root):
    try:
        with open(os.path.join(root, "trace/shell.log"), errors="replace") as f:
            return f.read().count("RECORD reboot")
    except OSError:
        return 0


LINES = []
make_image, installed = peers.make_image, peers.installed


def board(root, chip, slot, *extra):
    subprocess.run([os.path.join(build, "modcard-board"), root, "--chip", str(chip), "--slot", str(slot)] + list(extra),
                   check=True, stdout=subprocess.DEVNULL)
    if chip == 0:
        LINES.append(peers.chassis_for(root, slot))


def start(top, root, guard):
    console = open(os.path.join(top, os.path.basename(root) + ".console"), "a")
    cmd = [os.path.join(build, "procguard"), os.path.join(build, "modcard"), "modcard"] if guard \
        else [os.path.join(build, "modcard")]
    return subprocess.Popen(cmd, env=dict(os.environ, MODCARD_ROOT=root), stdout=console, stderr=subprocess.STDOUT,
                            start_new_session=True)


def frame_server_up(addr):
    try:
        socket.create_connection((addr, 8000), timeout=1.0).close()
        return True
    except OSError:
        return False


def reboot_request(card):
    try:
        r = peers.exchange(card, peers.build_frame(16, REBOOT_REQ, 0, 1), wait=10.0)
    except OSError:
        return None
    return r[1] if r else None


class MuteSlave:
    """Stand-in slave chip: acknowledges every frame but 833, which it reads
    and drops without a reply; it never answers a version request. With
    takes_go set it answers a confirmed command's question as ready, takes
    the go and answers nothing more, as a slave that stalls right then."""

    def __init__(self, own):
        self.s = socket.socket()
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.s.bind((own, 8050))
        self.s.listen(16)
        self.s.settimeout(0.2)
        self.cmds, self.gone, self.held = [], [], []
        self.stopped = self.takes_go = False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stopped:
            try:
                c, _ = self.s.accept()
            except OSError:
                continue
            f = peers.parse_frame(peers.read_frame(c, 5.0))
            if f is not None:
                self.cmds.append(f[1])
            if f is not None and self.takes_go and f[4][-8:-4] == b"CASK":
                c.sendall(peers.build_frame(4, 1, 0, 1, b"CRDY" + f[4][-4:]))
                go = peers.parse_frame(peers.read_frame(c, 5.0))
                if go is not None and go[4] == b"COGO" + f[4][-4:]:
                    self.gone.append(f[1])
                self.held.append(c)  # open, unanswered
                continue
            with c:
                if f is not None and f[1] != 833:
                    c.sendall(peers.build_frame(3, 1, 0, 1))

    def stop(self):
        self.stopped = True
        self.t.join()
        for c in self.held:
            c.close()
        self.s.close()


top = tempfile.mkdtemp(prefix="modcard-chiplink-")
procs = []
mute = None
try:
    master, slave = os.path.join(top, "master"), os.path.join(top, "slave")
    board(master, 0, 3)
    board(slave, 1, 3)
    procs.append(start(top, slave, True))
    check(wait_for(lambda: socket.socket().connect_ex(("127.188.3.111", 8050)) == 0, 20),
          "slave's chip-link server on 127.188.3.111:8050")
    # Another card left in slot 3 would take the feed: say so plainly.
    check(not frame_server_up("127.168.1.14"), "nothing else holds slot 3's frame server address")
    procs.append(start(top, master, True))
    check(wait_for(lambda: frame_server_up("127.168.1.14") and "---------address:" in log_of(master), 30),
          "master's frame server up")
    codes = peers.feed("192.168.1.14", 5, 3, channels=(4, 5, 6, 7))
    check(all(set(c) == {peers.SUCCESS} for c in codes.values()), "channels 4-7 fed and applied: %s" % codes)
    check(wait_for(lambda: "Slave chip is working now!!!" in log_of(master), 40), "master: Slave chip is working now")
    check([reg(slave, n) for n in (34, 36, 39, 40)] == [4, 0xC0A8BC6F, 3, 0xC0A8BC6E],
          "slave's direct link: registers 34/36/39/40 hold its own and the master's address")

    def same_set():
        try:
            a = open(os.path.join(master, "tarvex_data/K9_DTMB.conf"), "rb").read()[88:852]
            b = open(os.path.join(slave, "tarvex_data/K9_DTMB.conf"), "rb").read()[88:852]
        except OSError:
            return False
        return len(a) == 764 and a == b
    check(wait_for(same_set, 20), "slave's parameter file holds the master's modulation set")

    def slave_routes():
        with open(os.path.join(slave, "board.state"), "rb") as f:
            f.seek(MUX_COMMITTED)
            mux = struct.unpack("<2048Q", f.read(2048 * 8))
        return [e for e in mux if e and ((e >> 23) & 0x1FFFFFFF) >> 23 == 5]
    check(wait_for(lambda: len(slave_routes()) > 0, 20), "slave's committed mux table routes slot 5's PIDs")

    def si_ok(ch, since=0):
        # The packets written from byte `since` on (a restarted slave appends).
        cap = os.path.join(slave, "trace/si_ch%d.ts" % ch)
        try:
            with open(cap, "rb") as f:
                f.seek(since)
                data = f.read()
        except OSError:
            return False
        if not data:
            return False
        part = os.path.join(top, "part.ts")
        with open(part, "wb") as f:
            f.write(data)
        dec = subprocess.run([os.path.join(build, "tests/psidecode"), "--ts", part], capture_output=True,
                             text=True).stdout
        return "crc=bad" not in dec and "SECTION" in dec and ("Peer %d-0" % ch) in dec
    for ch in range(4, 8):
        check(wait_for(lambda: si_ok(ch), 20), "slave's si_ch%d.ts decodes with the fed programs" % ch)

    # An EIT board (slot 9) comes and goes: its resource record, then the back
    # board's, which the card takes the board's change from; alone and while
    # another road changes the routes.
    EIT_SLOT = 9

    def eit_routes(root):
        return {r for r in capture.routes(root) if r[4] == 18}

    def psi_switch():
        flags = dict(pat=1, pmt=1, cat=1, sdt=1, nit=0, TDT=1, TOT=1, mgt=0, vct=0, stt=0, vcttype=0)
        return webcard.call("127.168.1.14", 8080, "SetSubboardPSIPChannel.w", {"portlist": [{"port": 0, "channellist": [
            {"channel": ch, "enable": 1, "flag": flags} for ch in range(4, 8)]}]}, timeout=30).get("code")

    def apply():
        return peers.send_message("192.168.1.14", 5, peers.SEND_TSP_MUX_PROCESS)

    present = {(EIT_SLOT, ch, 18, ch, 18) for ch in range(4, 8)}
    # Each step starts from routes the one before changed on both chips.
    for on, name, road in ((True, "with an apply", apply), (False, "alone", None),
                           (True, "with a PSI switch", psi_switch), (False, "with an apply", apply),
                           (True, "alone", None), (False, "with a PSI switch", psi_switch)):
        what = "EIT board %s, %s" % ("comes" if on else "goes", name)
        rec = peers.eit_board_record(EIT_SLOT, "192.168.1.20", on)
        taken = peers.send_message("192.168.1.14", EIT_SLOT, peers.SEND_RESOUR, rec)
        other = peers.timed(road) if road else None
        taken += peers.send_message("192.168.1.14", 16, peers.SEND_RESOUR, peers.resource_record(16, BB_ADDR))
        if other:
            other[0].join(30)
        done = other[1][1] if other else None
        check(taken == [1, 1] and done in (None, 0, [1]),
              what + ": its resource record and the back board's answered 1, the other road done: %s, %s"
              % (taken, done))
        want = present if on else set()
        check(wait_for(lambda: eit_routes(slave) == want == eit_routes(master), 10),
              "%s: both chips route EIT of channels 4-7 %s (slave %s, master %s)"
              % (what, "from it" if on else "from no board", sorted(eit_routes(slave)),
                 sorted(eit_routes(master))))

    # The slave's modcard crashes alone: procguard starts it again and the
    # master pushes its state again, so channels 4-7 carry their tables again.
    # After the master's start-up, whose detection pushes its state anyway.
    check(wait_for(lambda: "This version is a universal version" in log_of(master), 30), "master's start-up done")
    old_slave = peers.children(procs[0].pid)
    check(len(old_slave) == 1, "slave's modcard runs under procguard")
    if old_slave:
        os.kill(old_slave[0], signal.SIGKILL)
        check(wait_for(lambda: peers.children(procs[0].pid) not in ([], old_slave), 10), "procguard restarts the slave")
        restarted = time.time()
        marks = [os.path.getsize(os.path.join(slave, "trace/si_ch%d.ts" % ch)) for ch in range(4, 8)]
        for ch in range(4, 8):
            ok = wait_for(lambda: si_ok(ch, marks[ch - 4]), restarted + 10 - time.time())
            check(ok, "restarted slave's si_ch%d.ts carries the fed programs again within 10 s (%.1f s)"
                  % (ch, time.time() - restarted))

    # Firmware upgrades of the whole card, sent as the back board sends them.
    bb = peers._chassis_back_board[0]
    ftp_image = os.path.join(master, "backboard_ftp", "upgradefile")
    DIFFER = "run different software versions"

    def stages_since(mark):
        """Stages of the progress records (3847) the card in slot 3 sent since `mark`."""
        with bb.lock:
            frames = bb.frames[mark:]
        return [f[4][14] for f in frames if f[1] == peers.SEND_PROCESS_UPGRADE and f[0] == 3 and len(f[4]) >= 40]

    def ftp_upgrade(version, probe_wait, during=None):
        """3843 for an image in the FTP folder, then a probe frame (258) from the
        input card's slot while the upgrade runs; `during()` acts meanwhile.
        Returns the stages the back board got (up to a final one) and how long
        the probe waited for its answer (None: none within probe_wait)."""
        make_image(ftp_image, version)
        mark, log_mark = len(bb.frames), len(log_of(master))
        r = peers.exchange("192.168.1.14", peers.build_frame(16, 3843, 0, 1,
                                                             struct.pack(">I", os.path.getsize(ftp_image))))
        check(r is not None and r[1] == peers.SUCCESS, "%s: 3843 answered 1" % version)
        answer = []

        def probe():
            t0 = time.time()
            try:
                got = peers.exchange("192.168.1.14", peers.build_frame(5, 258, 0, 1, b"\0"), wait=probe_wait)
            except OSError:
                got = None
            answer.append(time.time() - t0 if got is not None and got[1] == peers.SUCCESS else None)
        t = threading.Thread(target=probe)
        t.start()
        if during is not None:
            during()
        t.join(probe_wait + 5)
        wait_for(lambda: {2, 10} & set(stages_since(mark)), 60)
        return stages_since(mark), (answer[0] if answer else None), log_mark

    def same_or_told(what, log_mark):
        m, sl = installed(master), installed(slave)
        told = DIFFER in log_of(master)[log_mark:]
        check(m == sl or told, "%s: the chips hold the same version (master %s, slave %s) or the master logged "
              "that they differ" % (what, m, sl))

    # A healthy upgrade: both chips install, then the back board gets 10.
    stages, waited, _ = ftp_upgrade("V1.6.1", PROBE_WAIT)
    check(stages[-1:] == [10] and 2 not in stages, "V1.6.1: the back board got the stages up to 10: %s" % stages)
    check(installed(master) == installed(slave) == "V1.6.1", "V1.6.1: both chips record V1.6.1 (master %s, "
          "slave %s)" % (installed(master), installed(slave)))
    check(waited is not None, "V1.6.1: the probe was answered within 3 s (%s s)" % (waited and round(waited, 1)))

    # The slave is stopped when the upgrade starts: its transfer ends within
    # the link's reply wait (10 s), the upgrade fails; the frame server
    # answers meanwhile, the upgrade running on a worker of its own.
    pid = peers.children(procs[0].pid)
    check(len(pid) == 1, "slave's modcard runs under procguard")
    peers.stop(pid[0])
    try:
        stages, waited, mark = ftp_upgrade("V1.6.2", PROBE_WAIT)
    finally:
        os.kill(pid[0], signal.SIGCONT)
    check(10 not in stages and 2 in stages, "V1.6.2, slave stopped: the back board got the failure, not 10: %s"
          % stages)
    check(waited is not None, "V1.6.2, slave stopped: the probe was answered within 3 s (%s s)"
          % (waited and round(waited, 1)))
    same_or_told("V1.6.2, slave stopped", mark)

    # The slave is killed a moment after it started the image's script: the
    # master's installation ends in the failure stage and says so.
    def kill_slave_while_it_installs():
        shell = os.path.join(slave, "trace/shell.log")
        at = os.path.getsize(shell)

        def started():
            with open(shell, errors="replace") as f:
                f.seek(at)
                return "/var/volatile/upgrade/run.sh" in f.read()
        ok = wait_for(started, 30)
        check(ok, "V1.6.3: the slave started the image's run.sh")
        time.sleep(0.5)
        for p in peers.children(procs[0].pid):
            os.kill(p, signal.SIGKILL)
    stages, waited, mark = ftp_upgrade("V1.6.3", PROBE_WAIT, kill_slave_while_it_installs)
    check(10 not in stages and 2 in stages, "V1.6.3, slave killed: the back board got the failure, not 10: %s"
          % stages)
    check(waited is not None, "V1.6.3, slave killed: the probe was answered within 3 s (%s s)"
          % (waited and round(waited, 1)))
    same_or_told("V1.6.3, slave killed", mark)

    # Frames of an image transfer whose start the master never saw: each
    # answered 1, the drop logged once.
    log_mark = len(log_of(master))
    codes = [peers.exchange("192.168.1.14", peers.build_frame(16, 3841, i, 9, bytes(1400))) for i in (5, 6, 7)]
    check([c and c[1] for c in codes] == [1, 1, 1], "3841 frames 5-7 of 9 without frame 0 answered 1: %s"
          % [c and c[1] for c in codes])
    check(log_of(master)[log_mark:].count("without the frames before it") == 1,
          "the dropped transfer is logged once")

    # Reboot: the back board's request reaches the master, which tells the slave.
    m0, s0 = reboots(master), reboots(slave)
    before_reboot = len(log_of(master))
    check(reboot_request("192.168.1.14") == 1, "3842 answered 1")
    check(wait_for(lambda: reboots(master) > m0, 15), "master reboots")
    tm = time.time()
    check(wait_for(lambda: reboots(slave) > s0, 5), "slave reboots")
    ts = time.time()
    check(1.0 <= ts - tm <= 3.5, "slave reboots about 2 s after it acknowledged (%.1f s)" % (ts - tm))
    check(wait_for(lambda: log_of(master).count("Slave chip is working now!!!") >= 2, 60),
          "under procguard both chips come back and find each other")
    # The killed slave kept its version: the master's start-up says so as an error.
    wait_for(lambda: installed(master) == installed(slave) or DIFFER in log_of(master)[before_reboot:], 5)
    told = [ln for ln in log_of(master)[before_reboot:].splitlines() if DIFFER in ln]
    check(installed(master) == installed(slave) or (told and all("user.err" in ln for ln in told)),
          "after the restart the master logs at error level that the chips' versions differ: %s" % told)
    # The master came back first: its start-up pushes found no slave and
    # were sent again once the detection found it.
    check(wait_for(lambda: log_of(slave).count("Slave get system time finish") >= 2, 10),
          "slave got the master's start-up state again after both restarted")

    # Card in slot 4 with a mute slave.
    mute = MuteSlave("127.188.4.111")
    m4 = os.path.join(top, "master4")
    board(m4, 0, 4)
    procs.append(start(top, m4, False))
    check(wait_for(lambda: "Slave chip is not" in log_of(m4) or "Slave chip is working" in log_of(m4), 40),
          "slot 4: detection ran")
    check(reboot_request("192.168.1.15") == 1, "slot 4: 3842 answered 1")
    check(wait_for(lambda: "Fail to tell slave chip reboot" in log_of(m4), 15), "slot 4: the slave was not told")
    time.sleep(3.5)
    check(procs[-1].poll() is None and reboots(m4) == 0, "slot 4: the master did not reboot")
    n833 = mute.cmds.count(833)
    check(reboot_request("192.168.1.15") == 1, "slot 4: a second 3842 answered 1")
    check(wait_for(lambda: mute.cmds.count(833) > n833, 15), "slot 4: the second request tries the slave again")

    # The stand-in slave now takes the go of a confirmed command and stalls:
    # the answers keep their codes and say that the slave chip may have acted.
    r = webcard.call("127.168.1.15", 8080, "Reboot.w", {}, timeout=30)
    check(r.get("code") == 782 and "may" not in (r.get("description") or ""),
          "slot 4: Reboot.w whose question the slave dropped is answered 782, nothing done: %s" % r)
    def web4(key):
        # 1539: sent nothing, the slave not taken (again) yet since the last stall
        # (a slow build takes longer to try it again).
        for _ in range(int(15 * peers.SLOW)):
            r = webcard.call("127.168.1.15", 8080, key, {"type": 12, "params": [1, 700, 5]} if key == "Debug.w" else {},
                             timeout=30)
            if r.get("code") != 1539:
                break
            time.sleep(1)
        return r
    # Taken with a 1 alone, as an earlier slave does, and never answered.
    r = web4("Debug.w")
    check(849 in mute.cmds and r.get("code") not in (0, None)
          and "may have been written" in (r.get("description") or "")
          and "the register may have been written" in log_of(m4) and "the register is not written" not in log_of(m4),
          "slot 4: a slave register write taken with a 1 and never answered may have been written: %s" % r)
    mute.takes_go = True
    for key, cmd, code, said in (("Reboot.w", 833, 782, "the slave chip may"),
                                 ("ClearLogs.w", 788, None, "the slave chip's may have been")):
        r = web4(key)
        check(cmd in mute.gone and r.get("code") not in (0, None) and (code is None or r["code"] == code)
              and said in (r.get("description") or ""),
              "slot 4: %s whose go the slave took is answered %s, saying so: %s" % (key, code or "an error", r))
    # The SNMP reboot switch, its go taken by the slave alike: "may" is undoFailed, not commitFailed.
    for _ in range(15):
        gone = mute.gone.count(833)
        r = subprocess.run(["snmpset", "-v2c", "-c", "private", "-r", "0", "-t", "30", "127.168.1.15:16161",
                            "1.3.6.1.4.1.32473.8.10.1.0", "i", "0"], capture_output=True, text=True,
                           env=dict(os.environ, MIBS=""))
        if mute.gone.count(833) > gone:
            break
        time.sleep(1)
    check(mute.gone.count(833) > gone and "undoFailed" in r.stdout + r.stderr,
          "slot 4: an SNMP reboot whose go the slave took is answered undoFailed: %s" % (r.stdout + r.stderr).strip())
    check(procs[-1].poll() is None and reboots(m4) == 0, "slot 4: the master still did not reboot")
    check("the slave chip may have taken it" in log_of(m4), "slot 4: and the log says the slave may have taken it")

    # A four-channel card in slot 13.
    m13 = os.path.join(top, "master13")
    board(m13, 0, 13, "--slave-chip", "0")
    p13 = start(top, m13, False)
    procs.append(p13)
    check(wait_for(lambda: frame_server_up("127.168.1.24"), 30), "slot 13: frame server up")
    check(reboot_request("192.168.1.24") == 1, "slot 13: 3842 answered 1")
    check(wait_for(lambda: p13.poll() is not None, 15) and p13.returncode == 77, "slot 13: reboots alone (77)")
finally:
    for p in procs:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except OSError:
            pass
        p.wait()
    if mute is not None:
        mute.stop()
    if failed == 0:
        shutil.rmtree(top, ignore_errors=True)
    else:
        print("board kept in " + top)

print("FAILED" if failed else "PASSED")
sys.exit(1 if failed else 0)
