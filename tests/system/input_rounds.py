"""An input card's rounds (its record messages up to its apply, 271) on a
DVB-C card of two chips, from the card in slot 6: a program goes on air only
whole, and each apply's answer tells the whole truth.

A program deleted and sent again inside a round, or sent again after a slot
clear (265), whose PID message is refused stays off air and the apply says
2067; a slot clear starts a new round, so a refusal before it does not make
the apply of a clean feed after it say 2067; a one-frame program message for
channel 8 (answered 1) makes its round's apply say 2067. An operator's web
apply inside a round puts no new program on air before its PIDs come. A
descrambled program whose PID records carry a CI source the routing word
cannot hold is refused (on air) or left out (new), with 2067. Program
information announced longer than what arrives puts only what arrived on
air. A monitored PID (275) sent again as it was changes no table on air, not
even a version. Frames of slots the chassis does not have take no reassembly
entry, and one sender holds one, so the real cards' joined messages are
taken, also when first frames claim every other slot number. A new program
whose streams have not come when another road's commit saves it stays off
air when the master chip starts again, until its PID message comes, while
one on air before the round, sent again in it, stays on air; a program
whose record carries bytes in its reserved words, sent again as it was after
that start, changes no table. A
resource record (257) is taken only for its sender's own slot, an address
message (514) from anyone but the back board is refused, and an upgrade of 0
bytes starts nothing. On a DVB-C and an ATSC chassis, programs new in a
round (master's channel 3, slave's channel 5, their PIDs in one 261 or two)
are on no channel nor route until their round's 271, whatever road commits
meanwhile (another card's 271, an operator's apply, the slave's restart, the
master killed and started again), and GetSubboardTSInfo.w says they wait; a
refusal before a kill makes the 271 say 2067; a round mark in a file a
firmware that ignores marks saved keeps nothing off air. What is on air is
read from the SI captures and the committed routing table (decoded here
with struct and crcmod).

Usage: python3 input_rounds.py BUILD_DIR
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import peers  # noqa: E402
import capture  # noqa: E402
import crcmod  # noqa: E402
import webcard  # noqa: E402
from webcard import wait_for  # noqa: E402

build = sys.argv[1]
check = webcard.Checks()
SLOT, CARD, ADDR, PORT, CARD_SLOT = 6, "192.168.1.14", "127.168.1.14", 18015, 3
OK, REFUSED = peers.SUCCESS, 2067


def read(path, mode="rb"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return b"" if "b" in mode else ""


def program(ch, prog, pmt, info=b"", info_len=None, reserved=b"", src=None):
    """Program `prog` of channel ch (service id 10 ch + prog), PCR on pmt + 1;
    reserved: the first bytes of its reserved words (from offset 528); src:
    its input channel (ch)."""
    r = peers.program_record(ch, CARD_SLOT, SLOT, ch if src is None else src, prog, 10 * ch + prog, pmt, pmt + 1,
                             b"R%d-%d" % (ch, prog))
    struct.pack_into("<H", r, 118, len(info) if info_len is None else info_len)
    r[120:120 + len(info)] = info
    r[528:528 + len(reserved)] = reserved
    return r


def pids(ch, prog, pmt, ci=None, bad=False, src=None):
    """PCR and two streams on pmt + 1, pmt + 2; ci: their CI source PID and
    stream; bad: the second stream's information length is out of range."""
    out = [peers.pid_record(ch, CARD_SLOT, SLOT, ch if src is None else src, prog, 10 * prog + k, t, st, pmt + p)
           for k, t, st, p in ((0, peers.PID_PCR, 2, 1), (1, peers.PID_ES, 2, 1), (2, peers.PID_ES, 4, 2))]
    for r in out:
        struct.pack_into("<HH", r, 242, *(ci if ci is not None else (pmt + 1, 0)))
    if bad:
        struct.pack_into("<H", out[2], 48, 189)
    return out


def send(cmd, records, slot=SLOT):
    return peers.send_message(CARD, slot, cmd, peers.message(records))


def raw(cmd, data=b""):
    return peers.send_message(CARD, SLOT, cmd, data)


def feed(ch, prog, pmt, **kw):
    return send(peers.SEND_PROGRAM, [program(ch, prog, pmt)]) + send(peers.SEND_PID, pids(ch, prog, pmt, **kw))


def apply():
    return peers.send_message(CARD, SLOT, peers.SEND_TSP_MUX_PROCESS)


def delete(ch, prog):
    return send(263, [struct.pack("<BBHHH", SLOT, 0, ch, ch, prog)])


def size(root, ch):
    try:
        return os.path.getsize(capture.channel(root, ch))
    except OSError:
        return 0


def air(root, want=(0, 1, 2, 3)):
    """What channels 0-3 have on air once the tables of the channels in
    `want` went round again (a channel of no program has no PAT: None)."""
    marks = {ch: size(root, ch) for ch in range(4)}
    got = {}

    def look():
        got.update({ch: capture.programs(root, ch, marks[ch]) for ch in range(4)})
        return all(got[ch] is not None for ch in want)
    wait_for(look, 20)
    if not want:
        wait_for(lambda: False, 1.5)  # the carousel goes round
        look()
    for ch in range(4):
        RX.take(root, ch)
    return got


# A receiver's cache of every table version the channels carried.
RX = capture.Receiver()


def web_view():
    """{channel: service ids} the web lists."""
    try:
        r = webcard.call(ADDR, PORT, "GetOutputTSStatus.w", {}, timeout=30)
        return {c["channel"]: {p["serviceid"] for p in c.get("programlist", [])}
                for c in r["data"]["portlist"][0]["channellist"] if c.get("programlist")}
    except (OSError, ValueError, KeyError, TypeError) as e:
        return {"error": str(e)}


def tables(root, ch):
    """The distinct PAT, PMT and SDT sections of a channel once they went round."""
    mark = size(root, ch)
    got = set()

    def look():
        got.clear()
        got.update((pid, sec) for pid, sec in capture.sections(capture.channel(root, ch), mark)
                   if sec[0] in (0x00, 0x02, 0x42))
        return capture.programs(root, ch, mark) is not None and any(sec[0] == 0x42 for _, sec in got)
    wait_for(look, 20)
    return got


def later_frame_refused(master):
    """L's PID message of two frames whose frame 1 comes again after it was
    joined: the copy is refused and the round's apply says 2067. K's second
    PID message refused after its first was taken keeps K off air through an
    operator's apply; sent again right, K goes on air whole."""
    def frames(count, order):
        """L's PID message of count ES records, its frames sent in order."""
        data = peers.message([peers.pid_record(3, CARD_SLOT, SLOT, 3, 12, 130 + k, peers.PID_ES, 4, 0x1C3 + k)
                              for k in range(count)])
        cut = [data[k:k + peers.MAX_DATA] for k in range(0, len(data), peers.MAX_DATA)]
        return [(peers.exchange(CARD, peers.build_frame(SLOT, peers.SEND_PID, i, len(cut), cut[i])) or [None] * 2)[1]
                for i in order]
    codes = send(peers.SEND_PROGRAM, [program(3, 12, 0x1C0)]) + send(peers.SEND_PID, pids(3, 12, 0x1C0))
    codes += frames(5, (0, 1, 1)) + apply()
    state = air(master, (3,))
    check(codes[:4] == [OK] * 4 and codes[4] != OK and codes[5] == REFUSED and not whole(state),
          "L's two-frame PID message with its frame 1 sent again: the copy refused, the round's apply says 2067: "
          "%s %s" % (codes, brief(state).get(3)))
    codes = frames(8, (0, 2)) + apply()
    check(codes[0] == OK and codes[1] != OK and codes[2] == REFUSED,
          "a three-frame message whose frame 1 never came: frame 2 refused, the round's apply says 2067: %s" % codes)
    k_pids = pids(3, 13, 0x1D0)
    codes = send(peers.SEND_PROGRAM, [program(3, 13, 0x1D0)]) + send(peers.SEND_PID, k_pids[:2])
    codes += send(peers.SEND_PID, pids(3, 13, 0x1D0, bad=True)[2:])
    r = webcard.call(ADDR, PORT, "ApplyAllParam.w", {}, timeout=60).get("code")
    state = air(master, (3,))
    check(codes == [OK] * 3 and r == 0 and 43 not in (state.get(3) or {}),
          "K's first PID message taken, its second refused, then an operator's apply (%s): K stays off air: %s"
          % (r, brief(state).get(3)))
    codes = send(peers.SEND_PID, k_pids[2:]) + apply()
    state = air(master, (3,))
    check(codes == [OK, REFUSED] and (state.get(3) or {}).get(43) == (b"", [(2, 0x1D1), (4, 0x1D2)]),
          "K's refused message sent again right and applied (the round still says 2067): K on air whole: %s %s"
          % (codes, brief(state).get(3)))


def two_inputs(master, procs):
    """Input channels 5 and 6 of slot 6 into output channel 2, each with
    program id 1 and PID ids 1 and 2: both go on air, sent again they change
    no table, and a restart of the master keeps both."""
    progs, recs, want = [], [], {}
    for src in (5, 6):
        pmt = 0x300 + 0x10 * src
        progs.append(peers.program_record(2, CARD_SLOT, SLOT, src, 1, 500 + src, pmt, pmt + 1, b"I%d" % src))
        recs += [peers.pid_record(2, CARD_SLOT, SLOT, src, 1, 1, peers.PID_PCR, 2, pmt + 1),
                 peers.pid_record(2, CARD_SLOT, SLOT, src, 1, 2, peers.PID_ES, 2, pmt + 1)]
        want[500 + src] = (b"", [(2, pmt + 1)])

    def mine(state):
        return {sid: v for sid, v in (state.get(2) or {}).items() if sid in want}
    codes = send(peers.SEND_PROGRAM, progs) + send(peers.SEND_PID, recs) + apply()
    state = air(master, (2,))
    check(codes == [OK] * 5 and mine(state) == want, "two input channels' programs of the same ids on channel 2: "
          "%s %s" % (codes, mine(state)))
    before = tables(master, 2)
    codes = send(peers.SEND_PROGRAM, progs) + send(peers.SEND_PID, recs) + apply()
    after = tables(master, 2)
    check(codes == [OK] * 5 and after == before, "both sent again: the same tables, versions and all: %s, %d new"
          % (codes, len(after - before)))
    webcard.stop(procs[1])
    since = len(read(os.path.join(master, "tarvex_data/log/K9_Modulate.log")))
    procs[1] = webcard.launch(build, master, master + ".two.console")
    check(master_up(master, since), "the master chip starts again")
    state = air(master, (2,))
    check(mine(state) == want, "after the restart both are on air with their streams: %s" % mine(state))
    # A refused PID message holds back its own input channel's program 3, not its namesake's.
    progs = [peers.program_record(2, CARD_SLOT, SLOT, s, 3, 520 + s, 0x380 + 16 * s, 0x381 + 16 * s, b"N")
             for s in (5, 6)]
    recs = [peers.pid_record(2, CARD_SLOT, SLOT, s, 3, 30 + k, 2 + k, 2, 0x381 + 16 * s)
            for s in (6, 5) for k in (0, 1)]
    struct.pack_into("<H", recs[3], 48, 189)
    codes = send(peers.SEND_PROGRAM, progs) + send(peers.SEND_PID, recs[:2]) + send(peers.SEND_PID, recs[2:]) + apply()
    state = air(master, (2,))
    check(codes[-1] == REFUSED and 526 in state.get(2, {}) and 525 not in state.get(2, {}),
          "input channel 5's program 3 held back, input channel 6's on air: %s %s" % (codes, sids(state)))


def master_up(master, since):
    """The master's frame server answers and its log passed the start-up after byte `since`."""
    log = os.path.join(master, "tarvex_data/log/K9_Modulate.log")
    return wait_for(lambda: socket.socket().connect_ex((ADDR, 8000)) == 0 and
                    b"---------address:" in read(log)[since:], 40)


def whole(state):
    """Programs on air whose PMT lists no stream."""
    return {(ch, s) for ch, progs in state.items() for s, (info, es) in (progs or {}).items() if not es}


def brief(state):
    """A state with each program's information as its length."""
    return {ch: {sid: (len(info), es) for sid, (info, es) in progs.items()} if progs else progs
            for ch, progs in state.items()}


def sids(state):
    return {ch: set(progs or {}) for ch, progs in state.items() if progs}


def main():
    top = tempfile.mkdtemp(prefix="modcard-rounds-")
    master, slave = os.path.join(top, "master"), os.path.join(top, "slave")
    procs, line = [], None
    try:
        webcard.make_board(build, master, CARD_SLOT, PORT)
        subprocess.run([os.path.join(build, "modcard-board"), slave, "--board-type", "2", "--chip", "1",
                        "--slot", str(CARD_SLOT)], check=True, stdout=subprocess.DEVNULL)
        line = peers.chassis_for(master, CARD_SLOT)
        procs.append(webcard.launch(build, slave, slave + ".console"))
        check(wait_for(lambda: socket.socket().connect_ex(("127.188.3.111", 8050)) == 0, 20), "slave chip up")
        procs.append(webcard.launch(build, master, master + ".console"))
        check(wait_for(lambda: socket.socket().connect_ex((ADDR, 8000)) == 0 and
                       "---------address:" in read(os.path.join(master, "tarvex_data/log/K9_Modulate.log"), "r"),
                       30), "master's frame server up")

        # On air: A (service 1) on channel 0, B (service 12) on channel 1.
        codes = send(peers.SEND_TS, [peers.ts_record(ch, CARD_SLOT, 0x100 + ch, 0x20, SLOT, ch) for ch in range(4)])
        codes += feed(0, 1, 0x100) + feed(1, 2, 0x110) + apply()
        state = air(master, (0, 1))
        check(set(codes) == {OK} and sids(state) == {0: {1}, 1: {12}}, "A and B fed and on air: %s" % sids(state))

        # A deleted and sent again inside a round, its PID message refused.
        codes = delete(0, 1) + send(peers.SEND_PROGRAM, [program(0, 1, 0x100)])
        codes += send(peers.SEND_PID, pids(0, 1, 0x100, bad=True)) + apply()
        state = air(master, (1,))
        check(codes == [OK, OK, OK, REFUSED], "263, 260 and a refused 261 of A: the apply says 2067: %s" % codes)
        check(sids(state) == {1: {12}} and not whole(state) and web_view() == {1: {12}},
              "A is not on air half-made, nor in the web's view: %s" % brief(state))

        # A one-frame program message for channel 8 is answered 1, its round's apply 2067.
        codes = send(peers.SEND_PROGRAM, [program(8, 9, 0x180)]) + apply()
        check(codes == [OK, REFUSED], "a program for channel 8: 1, and its round's apply 2067: %s" % codes)
        codes = raw(265) + apply()
        check(codes == [OK, OK], "a slot clear, then an apply with nothing sent: 1 and 1: %s" % codes)

        # A refusal (a PID message beyond the 5,120 bytes a message holds), a
        # slot clear, a clean feed: the apply of the new round says 1.
        over = send(peers.SEND_PID, [peers.pid_record(1, CARD_SLOT, SLOT, 1, 2, 30 + k, peers.PID_ES, 2, 0x1A0 + k)
                                     for k in range(14)])
        codes = raw(265)
        codes += send(peers.SEND_TS, [peers.ts_record(ch, CARD_SLOT, 0x100 + ch, 0x20, SLOT, ch) for ch in range(4)])
        codes += feed(0, 1, 0x100) + feed(1, 2, 0x110) + apply()
        state = air(master, (0, 1))
        check(over[-1] != OK and set(codes) == {OK} and sids(state) == {0: {1}, 1: {12}} and not whole(state),
              "a refusal (%s), 265, then a clean feed: on air whole and answered 1: %s %s" % (over, codes, sids(state)))

        # A round open, a slot clear, B sent again with its PID message refused.
        codes = raw(267) + raw(265) + send(peers.SEND_TS, [peers.ts_record(1, CARD_SLOT, 0x101, 0x20, SLOT, 1)])
        codes += feed(1, 2, 0x110, bad=True) + apply()
        state = air(master, ())
        check(codes == [OK, OK, OK, OK, OK, REFUSED] and not sids(state) and not whole(state),
              "267, 265, then B with a refused 261: B stays off air and the apply says 2067: %s %s" %
              (codes, brief(state)))

        # An operator's apply between F's program and its PIDs keeps F off air.
        codes = send(peers.SEND_PROGRAM, [program(1, 3, 0x120)])
        r = webcard.call(ADDR, PORT, "ApplyAllParam.w", {}, timeout=60).get("code")
        state = air(master, ())
        check(codes == [OK] and r == 0 and not sids(state),
              "a web apply (%s) inside F's round does not put F on air before its PIDs: %s" % (r, brief(state)))
        codes = send(peers.SEND_PID, pids(1, 3, 0x120)) + apply()
        state = air(master, (1,))
        check(codes == [OK, OK] and state.get(1) == {13: (b"", [(2, 0x121), (4, 0x122)])},
              "F's PIDs and apply: F on air whole: %s %s" % (codes, brief(state).get(1)))

        # C on air on channel 2 with CI sources the routing word cannot carry;
        # then descrambled: refused. D new, descrambled, then such PIDs: left out.
        codes = feed(2, 4, 0x130, ci=(0xFFFF, 0xFFFF)) + apply()
        air(master, (2,))
        c_routes = {r for r in capture.routes(master) if r[3] == 2}
        check(codes == [OK] * 3 and len(c_routes) == 2, "C fed and routed directly: %s" % sorted(c_routes))
        descramble = [program(2, 4, 0x130)]
        codes = send(269, descramble) + apply()
        state = air(master, (2,))
        check(codes == [OK, REFUSED] and {r for r in capture.routes(master) if r[3] == 2} == c_routes and
              state.get(2) == {24: (b"", [(2, 0x131), (4, 0x132)])},
              "269 of C: its apply says 2067, C stays on air routed as before: %s" % codes)
        codes = send(peers.SEND_PROGRAM, [program(2, 5, 0x140)]) + send(269, [program(2, 5, 0x140)])
        codes += send(peers.SEND_PID, pids(2, 5, 0x140, ci=(0xFFFF, 0xFFFF))) + apply()
        state = air(master, (2,))
        check(codes == [OK, OK, OK, REFUSED] and set(state.get(2) or {}) == {24} and
              25 not in web_view().get(2, set()) and not {r for r in capture.routes(master) if r[2] in (0x141, 0x142)},
              "D descrambled with such PIDs: left out, the apply says 2067: %s %s" % (codes, brief(state).get(2)))

        # E on channel 3 announces 500 bytes of program information; none
        # arrives. Then a descriptor record of 600 bytes carrying one of 6.
        codes = send(peers.SEND_PROGRAM, [program(3, 6, 0x150, info_len=500)])
        codes += send(peers.SEND_PID, pids(3, 6, 0x150)) + apply()
        state = air(master, (3,))
        check(codes == [OK] * 3 and state.get(3) == {36: (b"", [(2, 0x151), (4, 0x152)])},
              "E on air without the information that did not arrive: %s" % brief(state).get(3))
        desc = bytearray(1168)
        struct.pack_into("<IBBHH", desc, 4, 600, 0, CARD_SLOT, 3, 6)
        desc[16:22] = b"\x05\x04ABCD"
        struct.pack_into("<HB", desc, 1050, 3, SLOT)
        codes = send(peers.SEND_DESCRIPTOR, [desc]) + apply()
        state = air(master, (3,))
        check(codes == [OK, OK] and state.get(3) == {36: (b"\x05\x04ABCD", [(2, 0x151), (4, 0x152)])},
              "a descriptor record of 600 bytes carrying 6: those 6 on air: %s" % brief(state).get(3))

        # E's stream 0x151 reported (275) as it is, twice: no table changes.
        before = tables(master, 3)
        mon = bytearray(208)
        struct.pack_into("<BBHHBxHHH", mon, 0, peers.PID_ES, 2, 0x151, 0x151, SLOT, 3, 3, 61)
        codes = raw(275, bytes(mon)) + apply() + raw(275, bytes(mon)) + apply()
        after = tables(master, 3)
        check(codes == [OK] * 4 and after == before,
              "E's stream reported as it is, twice: the same tables, versions and all: %s, %d new" %
              (codes, len(after - before)))

        # The reassembly table: first frames of slots 200-214, and of one real
        # slot with every record command, leave room for the real cards.
        ghost = [(peers.exchange(CARD, peers.build_frame(200 + k, peers.SEND_PROGRAM, 0, 2, b"\x02" + bytes(900)))
                  or [None] * 2)[1] for k in range(15)]
        cmds = (259, 260, 261, 262, 263, 267, 268, 269, 270, 273, 274, 275, 288, 289)
        hog = [(peers.exchange(CARD, peers.build_frame(9, c, 0, 3, bytes(1400))) or [None] * 2)[1] for c in cmds]
        more = (peers.exchange(CARD, peers.build_frame(9, cmds[0], 1, 3, bytes(1400))) or [None] * 2)[1]
        check(set(ghost) == {peers.DATA_ERROR}, "first frames of slots 200-214 are refused: %s" % ghost)
        check(set(hog) == {OK} and more != OK, "slot 9 holds one message at a time: %s, then %s" % (hog, more))
        # First frames that claim every slot number but the card's and the real card's.
        claimed = [(peers.exchange(CARD, peers.build_frame(s, peers.SEND_PROGRAM, 0, 2, b"\x02" + bytes(900)))
                    or [None] * 2)[1] for s in range(17) if s not in (CARD_SLOT, SLOT)]
        joined = send(peers.SEND_PROGRAM, [program(0, 7, 0x160), program(0, 8, 0x170)])
        codes = send(peers.SEND_PID, pids(0, 7, 0x160) + pids(0, 8, 0x170)) + apply()
        state = air(master, (0,))
        check(joined == [OK, OK] and codes == [OK, OK, OK] and set(state.get(0) or {}) == {7, 8} and not whole(state),
              "the real card's joined messages are taken and on air: %s %s %s" % (joined, codes, brief(state).get(0)))
        check(len(claimed) == 15, "first frames of 15 other slot numbers came first: %s" % claimed)

        # H on channel 2, whose program record carries its card's bytes in its
        # reserved words: kept as received, also across the restart below.
        h_res = bytes(range(1, 9))
        codes = send(peers.SEND_PROGRAM, [program(2, 10, 0x190, reserved=h_res)])
        codes += send(peers.SEND_PID, pids(2, 10, 0x190)) + apply()
        state = air(master, (2,))
        check(codes == [OK] * 3 and 30 in (state.get(2) or {}), "H fed and on air: %s %s" % (codes, sids(state)))

        # G's program, an operator's apply that saves it off air, and the
        # master chip started again before G's PIDs come: G stays off air.
        codes = send(peers.SEND_PROGRAM, [program(1, 9, 0x1A0)])
        r = webcard.call(ADDR, PORT, "ApplyAllParam.w", {}, timeout=60).get("code")
        webcard.stop(procs[1])
        since = len(read(os.path.join(master, "tarvex_data/log/K9_Modulate.log")))
        procs[1] = webcard.launch(build, master, master + ".console")
        check(master_up(master, since), "the master chip starts again")
        state = air(master)
        check(codes == [OK] and r == 0 and set(state.get(1) or {}) == {13} and not whole(state),
              "G saved off air (%s, %s) stays off air after the master's start: %s" % (codes, r, brief(state)))
        # The round goes on with F, on air before it, sent again as it is; an
        # operator's apply before F's PIDs come keeps F on air.
        codes = send(peers.SEND_PROGRAM, [program(1, 3, 0x120)])
        r = webcard.call(ADDR, PORT, "ApplyAllParam.w", {}, timeout=60).get("code")
        state = air(master, (1,))
        check(codes == [OK] and r == 0 and state.get(1) == {13: (b"", [(2, 0x121), (4, 0x122)])},
              "F, on air before the round, sent again in it after the master's start stays on air through a web "
              "apply (%s, %s): %s" % (codes, r, brief(state).get(1)))
        codes = send(peers.SEND_PID, pids(1, 9, 0x1A0)) + apply()
        state = air(master, (1,))
        check(codes == [OK, OK] and (state.get(1) or {}).get(19) == (b"", [(2, 0x1A1), (4, 0x1A2)]),
              "G's PIDs and apply after the start: G on air whole: %s %s" % (codes, brief(state).get(1)))
        # H sent again as it was after the start changes no table, not even a version.
        before = tables(master, 2)
        codes = send(peers.SEND_PROGRAM, [program(2, 10, 0x190, reserved=h_res)])
        codes += send(peers.SEND_PID, pids(2, 10, 0x190)) + apply()
        after = tables(master, 2)
        check(codes == [OK] * 3 and after == before,
              "H sent again as it was after the master's start: the same tables, versions and all: %s, %d new" %
              (codes, len(after - before)))

        later_frame_refused(master)
        two_inputs(master, procs)

        # Resource records, address messages, an empty upgrade.
        own = raw(peers.SEND_RESOUR, peers.resource_record(SLOT, "192.168.1.36"))
        other = raw(peers.SEND_RESOUR, peers.resource_record(5, "192.168.1.99"))
        card = raw(peers.SEND_RESOUR, peers.resource_record(CARD_SLOT, "192.168.1.99"))
        addr = raw(514, bytes(16))
        check(own == [OK] and other == [peers.DATA_ERROR] and card == [peers.DATA_ERROR] and addr == [peers.DATA_ERROR],
              "257 for its own slot 1, for slot 5 or the card's 2; 514 from slot 6: 2: %s %s %s %s" %
              (own, other, card, addr))
        empty = peers.exchange(CARD, peers.build_frame(16, 3841, 0, 1, b""))
        log = read(os.path.join(master, "tarvex_data/log/K9_Modulate.log"), "r")
        check(empty is not None and empty[1] != OK and "Receive upgrade file finish" not in log,
              "an upgrade of 0 bytes in one frame is refused and starts nothing: %s" % (empty,))
        check(all(p.poll() is None for p in procs), "both chips still run")
        check(not RX.faults, "on channels 0-3 no table version named two contents nor stepped without a change: %s"
              % RX.faults[:4])
    finally:
        webcard.end_chassis(procs, line, top, check.failed)
    print("FAILED" if check.failed else "PASSED")
    sys.exit(1 if check.failed else 0)


# ---- A round as one transaction, on both chips, DVB-C (2) and ATSC (5) ----

OTHER_SLOT = 5
LOG = "tarvex_data/log/K9_Modulate.log"
TSP_FILE = "tarvex_data/K9_OutPutTSP.conf"


def on_air(roots, chans):
    """{channel: programs} of channels on the master (0-3) and the slave
    (4-7) once their tables went round again after now."""
    root = {ch: roots[ch // 4] for ch in chans}
    marks = {ch: size(root[ch], ch) for ch in chans}
    got = {}

    def look():
        got.update({ch: capture.programs(root[ch], ch, marks[ch]) for ch in chans})
        return all(got[ch] is not None for ch in chans)
    wait_for(look, 20)
    return got


def air_until(roots, chans, ok, bound=30 * peers.SLOW):
    """on_air, again until ok(state) holds or bound seconds passed: the slave
    takes an apply's tables after the master answered it."""
    state = {}

    def look():
        state.clear()
        state.update(on_air(roots, chans))
        return ok(state)
    wait_for(look, bound)
    return state


def routed(roots, pids_):
    """The output PIDs of pids_ either chip's committed routing table holds."""
    return {r[4] for root in roots for r in capture.routes(root) if r[4] in pids_}


def waiting_view():
    """{(channel, service id): roundwait} of GetSubboardTSInfo.w."""
    try:
        r = webcard.call(ADDR, PORT, "GetSubboardTSInfo.w", {}, timeout=30)
        return {(c["channel"], p["serviceid"]): p.get("roundwait") for c in r["data"]["portlist"][0]["channellist"]
                for p in c.get("programlist", [])}
    except (OSError, ValueError, KeyError, TypeError) as e:
        return {"error": str(e)}


def doctor_file(root, ch, prog, mark):
    """The output-stream file as a firmware that ignores round marks leaves
    it: no header words after the counts, program prog of channel ch with
    `mark` in its reserved word."""
    path = os.path.join(root, TSP_FILE)
    d = bytearray(read(path))
    n = struct.unpack_from("<5I", d, 8)
    d[28:240] = bytes(212)
    for k in range(n[1]):
        at = 240 + 448 * n[0] + 920 * k
        if d[at + 8] == 1 and struct.unpack_from("<HxxxxxxH", d, at + 12) == (ch, prog):
            struct.pack_into("<I", d, at + 528, mark)
    crc = crcmod.mkCrcFun(0x104C11DB7, initCrc=0x04C11DB7, rev=False, xorOut=0)
    struct.pack_into("<I", d, len(d) - 4, crc(bytes(d[:-4])))
    with open(path, "wb") as f:
        f.write(d)


def rounds_as_transactions(standard):
    """Programs new in a round (ch3 on the master, ch5 on the slave) go on
    air at their round's 271 whole, never at another road's commit: another
    card's 271, an operator's apply, the slave's restart, the master's start
    after a kill; their PIDs in one 261 or split in two."""
    top = tempfile.mkdtemp(prefix="modcard-round-tx-")
    master, slave = os.path.join(top, "master"), os.path.join(top, "slave")
    roots, procs, line = (master, slave), [], None
    what = "DVB-C" if standard == 2 else "ATSC"
    log = os.path.join(master, LOG)
    found = lambda: read(log).count(b"Slave chip is working now!!!")
    trigger = os.path.join(top, "cut")
    env = webcard.preloaded(webcard.power_cut(top, "K9_OutPutTSP.conf", trigger))

    def start_master(since_found, kill):
        since = len(read(log))
        if kill:
            procs[1].kill()
            procs[1].wait()
        else:
            webcard.stop(procs[1])
        procs[1] = webcard.launch(build, master, master + ".console", env)
        return master_up(master, since) and wait_for(lambda: found() > since_found, 40)

    def round_of(n, split, road):
        """Sends round n (programs 10 + n on ch3 and ch5, and service 30,
        on air, again as it is), lets `road` commit before its 271, and
        checks what is on air before and after."""
        pmt = {ch: 0x300 + 0x20 * n + (0x10 if ch == 5 else 0) for ch in (3, 5)}
        progs = [program(ch, 10 + n, pmt[ch]) for ch in (3, 5)]
        streams = [pids(ch, 10 + n, pmt[ch]) for ch in (3, 5)]
        want = {ch: 10 * ch + 10 + n for ch in (3, 5)}
        new_pids = {pmt[ch] + k for ch in (3, 5) for k in (1, 2)}
        codes = send(peers.SEND_PROGRAM, [program(3, 0, 0x200)] + progs)
        codes += send(peers.SEND_PID, streams[0][:2] + streams[1][:2]) if split else \
            send(peers.SEND_PID, streams[0] + streams[1])
        view = waiting_view()
        road_ok = road()
        state = on_air(roots, (3, 5))
        check(codes == [OK] * len(codes) and road_ok and 30 in (state.get(3) or {}) and
              not any(want[ch] in (state.get(ch) or {}) for ch in (3, 5)) and not routed(roots, new_pids),
              "%s round %d (%s PIDs): on no channel of either chip after another road's commit (%s): %s %s" %
              (what, n, "split" if split else "whole", road.__doc__, codes, brief(state)))
        check(all(view.get((ch, want[ch])) == 1 for ch in (3, 5)) and view.get((3, 30)) == 0,
              "%s round %d: the view tells the waiting programs from one on air: %s" %
              (what, n, {k: v for k, v in view.items() if k[0] in (3, 5)} if "error" not in view else view))
        codes = (send(peers.SEND_PID, streams[0][2:] + streams[1][2:]) if split else []) + apply()
        state = air_until(roots, (3, 5), lambda st: all(
            (st.get(ch) or {}).get(want[ch]) == (b"", [(2, pmt[ch] + 1), (4, pmt[ch] + 2)]) for ch in (3, 5)))
        check(codes == [OK] * len(codes) and
              all((state.get(ch) or {}).get(want[ch]) == (b"", [(2, pmt[ch] + 1), (4, pmt[ch] + 2)])
                  for ch in (3, 5)) and routed(roots, new_pids) == new_pids,
              "%s round %d: its 271 puts it on air whole on both chips: %s %s" % (what, n, codes, brief(state)))

    def other_card_codes():
        return peers.send_message(CARD, OTHER_SLOT, peers.SEND_TSP_MUX_PROCESS)

    def other_card():
        """another card's 271"""
        return other_card_codes() == [OK]

    def web_apply():
        """an operator's apply"""
        return webcard.call(ADDR, PORT, "ApplyAllParam.w", {}, timeout=60).get("code") == 0

    def slave_restart():
        """the slave's restart"""
        since = len(read(log))
        webcard.stop(procs[0])
        procs[0] = webcard.launch(build, slave, slave + ".console")
        return wait_for(lambda: b"MUX LUT send to sub FPGA" in
                        read(log)[since:].partition(b"Slave chip started again")[2], 40)

    def master_killed():
        """the master killed and started again"""
        return start_master(found(), True)

    def eit_board():
        """an EIT board that comes"""
        return peers.send_message(CARD, 9, peers.SEND_RESOUR, peers.eit_board_record(9, "192.168.1.20")) + \
            peers.send_message(CARD, 16, peers.SEND_RESOUR, peers.resource_record(16, "192.168.1.10")) == [OK, OK]

    try:
        subprocess.run([os.path.join(build, "modcard-board"), master, "--board-type", str(standard), "--slot",
                        str(CARD_SLOT), "--http-port", str(PORT)], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(build, "modcard-board"), slave, "--board-type", str(standard), "--chip", "1",
                        "--slot", str(CARD_SLOT)], check=True, stdout=subprocess.DEVNULL)
        line = peers.chassis_for(master, CARD_SLOT)
        procs.append(webcard.launch(build, slave, slave + ".console"))
        procs.append(webcard.launch(build, master, master + ".console", env))
        check(master_up(master, 0) and wait_for(lambda: found() > 0, 40), "%s chassis up" % what)
        # On air: service 30 on ch3, 50 on ch5.
        codes = send(peers.SEND_TS, [peers.ts_record(ch, CARD_SLOT, 0x100 + ch, 0x20, SLOT, ch) for ch in (3, 5)])
        codes += feed(3, 0, 0x200) + feed(5, 0, 0x210) + apply()
        state = air_until(roots, (3, 5), lambda st: sids(st) == {3: {30}, 5: {50}})
        check(set(codes) == {OK} and sids(state) == {3: {30}, 5: {50}}, "%s base on air: %s" % (what, sids(state)))

        round_of(1, False, other_card)
        # An ES added to service 30, on air, in a round: not on air at another
        # card's 271, on air at its own.
        es = peers.pid_record(3, CARD_SLOT, SLOT, 3, 0, 3, peers.PID_ES, 4, 0x203)
        codes = send(peers.SEND_PID, [es]) + other_card_codes()
        state = on_air(roots, (3,))
        check(codes == [OK, OK] and (state.get(3) or {}).get(30) == (b"", [(2, 0x201), (4, 0x202)]) and
              not routed(roots, {0x203}), "%s an ES added to an on-air program waits for its round's 271 at another "
              "card's: %s %s" % (what, codes, brief(state).get(3)))
        codes = apply()
        state = on_air(roots, (3,))
        check(codes == [OK] and (state.get(3) or {}).get(30) == (b"", [(2, 0x201), (4, 0x202), (4, 0x203)]) and
              routed(roots, {0x203}), "%s the ES at its own 271: %s %s" % (what, codes, brief(state).get(3)))
        round_of(2, True, web_apply)
        round_of(3, True, slave_restart)
        round_of(4, False, master_killed)
        round_of(5, True, master_killed)
        # A refused PID message, the master killed: the 271 says 2067.
        codes = send(peers.SEND_PROGRAM, [program(5, 16, 0x3E0)]) + send(peers.SEND_PID, pids(5, 16, 0x3E0, bad=True))
        check(master_killed(), "%s master killed and up again" % what)
        codes += apply()
        state = on_air(roots, (5,))
        check(codes == [OK, OK, REFUSED] and 66 not in (state.get(5) or {}),
              "%s a refusal before the master's kill: the 271 says 2067, nothing half-made: %s %s" %
              (what, codes, brief(state)))
        # That round ended with its 271: after another kill the next one says 1.
        check(master_killed(), "%s master killed again" % what)
        codes = feed(5, 16, 0x3E0) + apply()
        state = air_until(roots, (5,), lambda st: (st.get(5) or {}).get(66) == (b"", [(2, 0x3E1), (4, 0x3E2)]))
        check(codes == [OK] * 3 and (state.get(5) or {}).get(66) == (b"", [(2, 0x3E1), (4, 0x3E2)]),
              "%s the next round after a restart: answered 1, on air whole: %s %s" % (what, codes, brief(state)))

        # A round's program applied by a firmware that ignored its mark (the
        # file without this firmware's header words): on air after the start.
        codes = send(peers.SEND_PROGRAM, [program(3, 21, 0x3F0)]) + send(peers.SEND_PID, pids(3, 21, 0x3F0)) + apply()
        webcard.stop(procs[1])
        doctor_file(master, 3, 21, 0x52575400)
        since_found = found()
        check(start_master(since_found, False), "%s master started on the earlier firmware's file" % what)
        state = on_air(roots, (3,))
        check(codes == [OK] * 3 and (state.get(3) or {}).get(51) == (b"", [(2, 0x3F1), (4, 0x3F2)]),
              "%s a mark in a file of a firmware that ignores it keeps nothing off air: %s" % (what, brief(state)))
        staged_rounds(what, roots, procs, (other_card, web_apply, eit_board, slave_restart, master_killed),
                      lambda: start_master(found(), False), trigger)
    finally:
        webcard.end_chassis(procs, line, top, check.failed)


def staged(sid, ch=3):
    """Whether GetSubboardTSInfo.w lists the program once, apart, as waiting for its round on its channel."""
    try:
        r = webcard.call(ADDR, PORT, "GetSubboardTSInfo.w", {}, timeout=30)
        return [(c["channel"], p.get("roundwait")) for c in r["data"]["portlist"][0]["channellist"]
                for p in c.get("programlist", [])
                if p["serviceid"] == sid and ch in (c["channel"], p.get("inputchannel"))] == [(ch, 1)]
    except (OSError, ValueError, KeyError, TypeError):
        return False


def earlier_files(root, progs, deletion, held=()):
    """The stream file and journal the previous firmware left with slot 6's
    round open: its programs progs ((channel, id)) marked as new in it (held
    too: a PID message of it refused), and a deletion taken after the file."""
    path = os.path.join(root, TSP_FILE)
    d = bytearray(read(path))
    n = struct.unpack_from("<5I", d, 8)
    d[28:240] = bytes(212)
    struct.pack_into("<4sI", d, 28, b"RND1", 1 << SLOT)
    for k in range(n[1]):
        at = 240 + 448 * n[0] + 920 * k
        word = struct.unpack_from("<I", d, at + 528)[0]
        mark = d[at + 8] == 1 and struct.unpack_from("<HxxxxxxH", d, at + 12) in progs
        key = struct.unpack_from("<HxxxxxxH", d, at + 12)
        struct.pack_into("<I", d, at + 528, 0x52575400 + (key in held) if mark else
                         0 if word >> 1 == 0x52575400 >> 1 else word)
    struct.pack_into("<I", d, len(d) - 4, peers.CRC(bytes(d[:-4])))
    msg = peers.message([deletion] if deletion else [])
    head = struct.pack("<IIBBHI", 0x4C4E524A, struct.unpack_from("<I", d, len(d) - 4)[0], SLOT, 0, 263, len(msg))
    files = ((TSP_FILE, d), ("tarvex_data/K9_OutPutTSP.journal", head + struct.pack("<I", peers.CRC(head + bytes(4) +
                                                                                          msg)) + msg))
    for name, data in files[:1 + bool(deletion)]:
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)


def staged_rounds(what, roots, procs, roads, restart, trigger):
    """Slot 6's rounds staged apart: its re-sent program on air through each
    other road, an ES added across a master kill, a round past its bound, a
    card that dies mid-round, the previous firmware's open round, an import
    and a save cut at its 271; slot 5's lost middle frame across a kill."""
    master = roots[0]
    x = {3: 30, 5: 50}
    on = lambda st, ch: st.get(ch) or {}  # noqa: E731
    want = lambda st, ch, sid, pmt: on(st, ch).get(sid) == (b"", [(2, pmt + 1), (4, pmt + 2)])  # noqa: E731
    pmt = {}
    for k, road in enumerate(roads):
        before = on_air(roots, (3, 5))
        pmt = {ch: 0x240 + 0x40 * (k % 2) + 0x10 * (ch == 5) for ch in (3, 5)}
        codes = send(263, [struct.pack("<BBHHH", SLOT, 0, ch, ch, 0) for ch in (3, 5)])
        codes += send(peers.SEND_PROGRAM, [program(ch, 0, pmt[ch]) for ch in (3, 5)])
        codes += send(peers.SEND_PID, pids(3, 0, pmt[3]) + pids(5, 0, pmt[5]))
        ok = road()
        state = on_air(roots, (3, 5))
        check(set(codes) == {OK} and ok and all(on(state, ch).get(x[ch]) == on(before, ch).get(x[ch]) for ch in x),
              "%s its programs deleted and sent again in a round stay on air as they were through %s: %s" %
              (what, road.__doc__, brief(state)))
        codes = apply()
        state = air_until(roots, (3, 5), lambda st: all(want(st, ch, x[ch], pmt[ch]) for ch in x))
        check(codes == [OK] and all(want(state, ch, x[ch], pmt[ch]) for ch in x),
              "%s then at its 271 with their new PIDs: %s" % (what, brief(state)))
    # An ES added to a program on air, the master killed: it waits for the 271.
    es = pmt[5] + 7
    codes = send(peers.SEND_PID, [peers.pid_record(5, CARD_SLOT, SLOT, 5, 0, 7, peers.PID_ES, 4, es)])
    ok = roads[-1]()
    state = on_air(roots, (5,))
    check(codes == [OK] and ok and want(state, 5, 50, pmt[5]) and not routed(roots, {es}),
          "%s an ES a round added, the master killed: not on air after its start: %s" % (what, brief(state)))
    codes = apply()
    state = air_until(roots, (5,), lambda st: (4, es) in on(st, 5).get(50, (b"", []))[1])
    check(codes == [OK] and routed(roots, {es}) == {es}, "%s the ES at its 271: %s" % (what, brief(state)))
    # A round past what a database holds (the file it would make, and a
    # quarter): refused, what was answered kept; a message again adds nothing.
    journal = lambda: len(read(os.path.join(master, "tarvex_data/K9_Round06.journal")))  # noqa: E731
    codes = send(peers.SEND_PROGRAM, [program(3, 31, 0x500)])
    last, sizes = None, []
    for k in range(600):
        msg = [peers.pid_record(3, CARD_SLOT, SLOT, 3, 31, e, 2 + (e > 0), 4, 0x501 + 16 * (k % 2) + e)
               for e in range(13)]
        c = send(peers.SEND_PID, msg) + (send(peers.SEND_PID, msg) if k == 0 else [])
        sizes.append(journal())
        if c[-1] != OK:
            break
        last = k
    bound = 1.25 * len(read(os.path.join(master, TSP_FILE)))
    ok = roads[-1]()
    codes += apply()
    state = on_air(roots, (3,))
    kept = [(4, 0x501 + 16 * (last % 2) + e) for e in range(1, 13)] if last is not None else []
    check(last is not None and bound - 5000 < sizes[-1] <= bound + 20 and sizes[0] == 941 + 4857 and ok and
          codes == [OK, REFUSED] and on(state, 3).get(61, (b"", []))[1][-12:] == kept,
          "%s a round past its bound: message %s refused at %s bytes, after a kill the 271 says 2067 with what was "
          "answered on air: %s" % (what, last, sizes[-1:], codes))
    # A card that dies mid-round and comes back.
    codes = send(peers.SEND_PROGRAM, [program(ch, 40, 0x540 + 0x10 * (ch == 5)) for ch in (3, 5)])
    codes += send(peers.SEND_PID, pids(3, 40, 0x540)[:2] + pids(5, 40, 0x550)[:2] +
                  [peers.pid_record(3, CARD_SLOT, SLOT, 3, 0, 8, peers.PID_ES, 4, pmt[3] + 8)])
    plug = (1 << CARD_SLOT) | (1 << OTHER_SLOT)
    codes += peers.send_message(CARD, 16, 513, struct.pack("<H", plug))
    codes += peers.send_message(CARD, 16, 513, struct.pack("<H", plug | 1 << SLOT))
    codes += raw(peers.SEND_RESOUR, peers.resource_record(SLOT, "192.168.1.36")) + feed(3, 41, 0x560) + apply()
    state = air_until(roots, (3, 5), lambda st: want(st, 3, 71, 0x560))
    check(set(codes) == {OK} and want(state, 3, 71, 0x560) and 70 not in on(state, 3) and 90 not in on(state, 5) and
          not routed(roots, {pmt[3] + 8, 0x541, 0x551}),
          "%s a card that left mid-round and came back: its next round answered 1, nothing of the dead one on air: "
          "%s %s" % (what, codes, brief(state)))
    # Its 257 again (a resource update) ends no round; after a start with other firmware it does.
    rec = bytearray(peers.resource_record(SLOT, "192.168.1.36"))
    rec[274:280] = b"\x02\x00\x00\x00\x00\x24"
    codes = raw(peers.SEND_RESOUR, bytes(rec)) + feed(3, 44, 0x5E0) + raw(peers.SEND_RESOUR, bytes(rec)) + apply()
    state = air_until(roots, (3,), lambda st: 74 in on(st, 3))
    struct.pack_into("<I", rec, 280, 0x010203)
    codes += feed(5, 45, 0x5F0) + raw(peers.SEND_RESOUR, bytes(rec)) + apply()
    # Nor across one of a card that names nothing (as the rows below know it).
    plain = peers.resource_record(SLOT, "192.168.1.36")
    codes += feed(5, 45, 0x5F0) + raw(peers.SEND_RESOUR, plain) + apply()
    later = on_air(roots, (5,))
    check(set(codes) == {OK} and want(state, 3, 74, 0x5E0) and 95 not in on(later, 5),
          "%s a round goes on across its card's 257, not across one of other firmware or another card: %s %s %s"
          % (what, codes, brief(state).get(3), brief(later).get(5)))
    # The previous firmware's file and journal with the round open.
    codes = send(peers.SEND_PROGRAM, [program(ch, 42, 0x580 + 0x10 * (ch == 5)) for ch in (3, 5)])
    codes += send(peers.SEND_PID, pids(3, 42, 0x580) + pids(5, 42, 0x590)) + apply()
    webcard.stop(procs[1])
    earlier_files(master, {(3, 42), (5, 42)}, struct.pack("<BBHHH", SLOT, 0, 3, 3, 41))
    ok = restart()
    state = on_air(roots, (3, 5))
    check(set(codes) == {OK} and ok and 72 not in on(state, 3) and 92 not in on(state, 5) and 71 in on(state, 3) and
          staged(72) and staged(92, 5), "%s the previous firmware's open round after the upgrade: staged, not on "
          "air, its deletion not made: %s" % (what, brief(state)))
    codes = apply()
    state = air_until(roots, (3, 5), lambda st: want(st, 3, 72, 0x580) and want(st, 5, 92, 0x590))
    check(codes == [OK] and want(state, 3, 72, 0x580) and want(state, 5, 92, 0x590) and 71 not in on(state, 3),
          "%s its 271 applies it whole: %s %s" % (what, codes, brief(state)))
    # Channel 5's from another input channel (2): held back by its own.
    codes = send(peers.SEND_PROGRAM, [program(3, 47, 0x5A0), program(5, 47, 0x5B0, src=2)])
    codes += send(peers.SEND_PID, pids(3, 47, 0x5A0) + pids(5, 47, 0x5B0, src=2)) + apply()
    webcard.stop(procs[1])
    earlier_files(master, {(3, 47), (5, 47)}, None, {(5, 47)})
    codes += [restart()] + apply()
    state = air_until(roots, (3, 5), lambda st: want(st, 3, 77, 0x5A0))
    check(set(codes[:-2]) == {OK} and codes[-2:] == [True, REFUSED] and want(state, 3, 77, 0x5A0) and
          97 not in on(state, 5),
          "%s one it held back stays off air, its 271 says 2067: %s %s" % (what, codes, brief(state)))
    # Slot 5 (its input channel 2): V's PCR and video taken, then a message
    # of its streams whose middle frame never came, a web apply, a kill.
    v = [peers.pid_record(5, CARD_SLOT, OTHER_SLOT, 2, 30, k, 2 + (k > 0), 4 - 2 * (k == 1), 0x3A1 + k)
         for k in range(8)]
    data = peers.message(v)
    cut = [data[k:k + peers.MAX_DATA] for k in range(0, len(data), peers.MAX_DATA)]
    codes = peers.send_message(CARD, OTHER_SLOT, peers.SEND_PROGRAM, peers.message(
        [peers.program_record(5, CARD_SLOT, OTHER_SLOT, 2, 30, 80, 0x3A0, 0x3A1, b"V")]))
    codes += peers.send_message(CARD, OTHER_SLOT, peers.SEND_PID, peers.message(v[:2]))
    codes += [(peers.exchange(CARD, peers.build_frame(OTHER_SLOT, peers.SEND_PID, i, 3, cut[i])) or [None] * 2)[1]
              for i in (0, 2)]
    ok = roads[1]() and roads[-1]()
    stale = read(os.path.join(master, "tarvex_data/K9_Round05.journal"))
    codes += peers.send_message(CARD, OTHER_SLOT, peers.SEND_TSP_MUX_PROCESS)
    state = on_air(roots, (5,))
    check(ok and codes == [OK, OK, OK, 1288, REFUSED] and 80 not in on(state, 5),
          "%s a lost middle frame, a web apply and a kill: the 271 says 2067, its program off air: %s %s" %
          (what, codes, brief(state)))
    # An export and import while a round is open, then a restart.
    codes = send(peers.SEND_PROGRAM, [program(ch, 43, 0x5C0 + 0x10 * (ch == 5)) for ch in (3, 5)])
    codes += send(peers.SEND_PID, pids(3, 43, 0x5C0) + pids(5, 43, 0x5D0)) + send(263, [struct.pack(
        "<BBHHH", SLOT, 0, 3, 3, 42)])
    archive = os.path.join(master, "backboard_ftp", "%dconf.tar" % CARD_SLOT)
    codes += peers.send_message(CARD, 16, 517)
    # An import while the export's worker still runs is refused (2) and changes nothing: sent until taken.
    dump = os.path.join(master, "tarvex_data/oiddata.conf")
    ok = wait_for(lambda: os.path.exists(archive) and not os.path.exists(dump), 30)
    took = []
    ok = ok and wait_for(lambda: took.append(peers.send_message(CARD, 16, 516, attempts=1)) or took[-1] != [2], 30, 1)
    codes += took[-1] if took else [None]
    if stale:
        with open(os.path.join(master, "tarvex_data/K9_Round05.journal"), "wb") as f:
            f.write(stale)
    ok = ok and restart()
    state = on_air(roots, (3, 5))
    check(set(codes) == {OK} and ok and 73 not in on(state, 3) and 93 not in on(state, 5) and 72 in on(state, 3) and
          staged(73) and peers.send_message(CARD, OTHER_SLOT, peers.SEND_TSP_MUX_PROCESS) == [OK],
          "%s an import beside an open round, a restart: the round still staged, its deletion not made, slot 5's "
          "applied round not taken again: %s %s" % (what, codes, brief(state)))
    # Its 271's save cut at the rename: nothing answered is lost.
    open(trigger, "w").close()
    peers.send_message(CARD, SLOT, peers.SEND_TSP_MUX_PROCESS, attempts=1)
    ok = wait_for(lambda: procs[1].poll() is not None, 20) and restart()
    state = on_air(roots, (3, 5))
    check(ok and 73 not in on(state, 3) and staged(73) and staged(93, 5), "%s the 271's save cut: after the start the "
          "round is staged whole: %s" % (what, brief(state)))
    codes = apply()
    state = air_until(roots, (3, 5), lambda st: want(st, 3, 73, 0x5C0) and want(st, 5, 93, 0x5D0))
    check(codes == [OK] and want(state, 3, 73, 0x5C0) and want(state, 5, 93, 0x5D0) and 72 not in on(state, 3),
          "%s then its 271 applies it: %s %s" % (what, codes, brief(state)))
    # Channel 2, only staged, deleted with the card away, a restart: told when back, its 271 brings the rest.
    codes = send(259, [peers.ts_record(2, CARD_SLOT, 0x102, 0x20, SLOT, 2)]) + feed(2, 44, 0x600) + feed(3, 44, 0x620)
    chans = webcard.call(ADDR, PORT, "GetSubboardTSInfo.w", {}, timeout=30)["data"]["portlist"][0]["channellist"]
    listed = staged(64, 2) and [c["tsid"] for c in chans if c["channel"] == 2] == [0x102]  # the staged stream's
    ok = webcard.call(ADDR, PORT, "DeleteTSConfig.w", {"channel": 2}, timeout=90).get("code") == 0 and restart()
    ic = peers.input_card(peers.chassis("192.168.1.36"), SLOT)
    codes += raw(peers.SEND_RESOUR, peers.resource_record(SLOT, "192.168.1.36"))
    ok = ok and wait_for(lambda: [f[4][:4] for f in ic.frames if f[1] == 2068] == [struct.pack("<I", 2)], 30)
    codes += apply()
    state = air_until(roots, (3,), lambda st: want(st, 3, 74, 0x620))
    ic.stop()
    check(listed and set(codes) == {OK} and ok and want(state, 3, 74, 0x620) and not routed(roots, {0x601, 0x602}),
          "%s a channel only a round staged is listed waiting (%s) and, deleted, stays deleted: %s told %s, its PIDs "
          "routed %s" % (what, listed, codes, ok, routed(roots, {0x601, 0x602})))
    codes = send(peers.SEND_PROGRAM, [program(3, 46, 0x660)]) + peers.send_message(CARD, 16, 516)
    codes += feed(3, 43, 0x5C0) + send(peers.SEND_PID, pids(3, 46, 0x660)) + apply()
    state = air_until(roots, (3,), lambda st: want(st, 3, 73, 0x5C0) and want(st, 3, 76, 0x660))
    check(set(codes) == {OK} and want(state, 3, 73, 0x5C0) and want(state, 3, 76, 0x660), "%s in a round, 73 sent "
          "again after an import took it off air: on air at the 271 with 76: %s %s" % (what, codes, brief(state)))
    # A round staged on ch3, a clear (a factory reset cut at its stream file's rename), a kill: none of it returns.
    ts = lambda ch: send(peers.SEND_TS, [peers.ts_record(ch, CARD_SLOT, 0x100 + ch, 0x20, SLOT, ch)])  # noqa: E731
    ic = peers.input_card(peers.chassis("192.168.1.36"), SLOT)  # takes the clear (266)
    for road, cut, prog in (("ClearAllParam.w", os.devnull, 47), ("Default.w", trigger, 48)):
        codes = ts(3) + feed(3, prog, 0x680)
        open(cut, "w").close()
        t, box = peers.timed(lambda: webcard.call(ADDR, PORT, road, {}, timeout=60).get("code"))
        ok = not t.join() and (box[1] == 0 or cut == trigger) and roads[-1]()
        codes += peers.announce(CARD, SLOT, "192.168.1.36") + ts(5) + feed(5, 45, 0x610) + apply()
        state = air_until(roots, (5,), lambda st: want(st, 5, 95, 0x610))
        check(ok and set(codes) == {OK} and want(state, 5, 95, 0x610) and web_view() == {5: {95}}, "%s %s with a "
              "round open, then a kill: the next round alone on air: %s %s" % (what, road, codes, web_view()))
    codes = feed(5, 49, 0x6A0, bad=True) + apply()
    r = webcard.call(ADDR, PORT, "ClearAllParam.w", {}, timeout=60).get("code")
    codes += apply()
    check(r == 0 and codes[-2:] == [REFUSED, OK], "%s an apply that said 2067, ClearAllParam.w, then an apply with "
          "nothing sent: 2067, then 1: %s" % (what, codes))
    ic.stop()


for board_type in (2, 5):
    rounds_as_transactions(board_type)
main()
