"""A peer that takes the card's connections and never answers holds up only
its own messages.

A DVB-C master fed by an input card (slot 5, channels 0-2), with an EIT board
(slot 9) and the back board. The input card goes silent (it takes each
connection and frame and answers none) and the web deletes channel 1: the
card tells it (2068), and tries again while it stays silent. Meanwhile:
- the EIT board asks for the EIT information (278): it gets it within 3 s;
- once the deletion is answered (the card waited out its 10 s for the input
  card), the EIT board has the new EIT information and the back board the
  card's resource report within 3 s.
While the input card stays silent the web deletes channels 0 and 2 (its own
271s are refused, 1287); answering again, it gets a 2068 for each, in order.
Then, the card stopped 30 s, or away across a power cut of the master, or back
re-sending a record first, or away 20 s and found by the back board's plug
status, while channels 0-2 are deleted and a clear made: it gets each 2068
and the 266 once, in order, before its first frame is answered (within 3 s
of the plug status); the EIT board and the back board (away from a 514 on)
get theirs.

Usage: python3 peer_lanes.py BUILD_DIR
"""
import os
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import peers  # noqa: E402
import power_loss  # noqa: E402
import webcard  # noqa: E402
from webcard import wait_for  # noqa: E402

SLOT = 7
CARD, ADDR, PORT = "192.168.1.18", "127.168.1.18", 18018
INPUT_SLOT, INPUT_ADDR = 5, "127.168.1.30"
EIT_SLOT, EIT_ADDR = 9, "192.168.1.20"
LIMIT = 3.0 * webcard.SLOW
STATUS = 348  # channel 0's status in a resource record (0: off)
build = os.path.abspath(sys.argv[1])
check = webcard.Checks()


def call(key, **members):
    return webcard.call(ADDR, PORT, key, members, timeout=60 * webcard.SLOW)


def in_background(fn):
    """fn() on a thread; [its result, when it ended] once it has."""
    box = [None, None]

    def run():
        try:
            box[0] = fn()
        except (OSError, ValueError) as e:
            box[0] = e
        box[1] = time.monotonic()
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, box


def frames(peer, cmd, slot=SLOT):
    """The frames of a command the card sent a peer, as it answered them."""
    with peer.lock:
        return [f for f in peer.frames if f[1] == cmd and f[0] == slot]


def arrives(peer, cmd, mark, what, holds=lambda f: True):
    """Whether a frame of cmd beyond the first mark that holds reaches peer
    within LIMIT from now; checked, with how long it took."""
    t0 = time.monotonic()
    got = wait_for(lambda: any(holds(f) for f in frames(peer, cmd)[mark:]), LIMIT / webcard.SLOW, step=0.05)
    check(got, "%s within %.0f s (%s)" % (what, LIMIT, "%.1f s" % (time.monotonic() - t0) if got else "not yet"))


def deletions(fs):
    """The channel each 2068 frame names."""
    return [struct.unpack_from("<I", f[4])[0] for f in fs if len(f[4]) >= 4]


def eit_programs(frame):
    """The program count a first frame of EIT information gives."""
    return struct.unpack_from("<I", frame[4])[0] if frame[2] == 0 and len(frame[4]) >= 4 else None


def main():
    top = tempfile.mkdtemp(prefix="modcard-lanes-")
    root = os.path.join(top, "master")
    proc = ic = ic2 = eit = line = None
    deleting = []
    t514 = 0.0
    stop = threading.Event()
    try:
        webcard.make_board(build, root, SLOT, PORT)
        line = peers.chassis_for(root, SLOT)
        bb = back = peers._chassis_back_board[0]
        ic = peers.input_card(INPUT_ADDR, INPUT_SLOT)
        eit = peers.Peer(peers.chassis(EIT_ADDR), EIT_SLOT, (peers.SEND_EITINFO, peers.SEND_EITINFO_OVER))
        os.environ.update(power_loss.preload(build))
        proc = webcard.launch(build, root, root + ".console")
        check(webcard.wait_up(proc, lambda: call("Beat.w")["code"] == 0, 60), "frame server and HTTP server answer")
        check(peers.announce(CARD, INPUT_SLOT, "192.168.1.30") == [1], "input card's resource record: 1")
        codes = peers.feed(CARD, INPUT_SLOT, SLOT)
        check(all(set(c) == {peers.SUCCESS} for c in codes.values()), "channels 0-2 fed and applied: %s" % codes)
        check(peers.send_message(CARD, EIT_SLOT, peers.SEND_RESOUR, peers.eit_board_record(EIT_SLOT, EIT_ADDR)) == [1],
              "EIT board's resource record: 1")
        check(peers.send_message(CARD, EIT_SLOT, peers.SEND_EITINFO) == [1], "the EIT board's 278: 1")
        check(wait_for(lambda: frames(eit, peers.SEND_EITINFO_OVER), 10)
              and eit_programs(frames(eit, peers.SEND_EITINFO)[0]) == 6, "and it gets the EIT information, 6 programs")

        # A second card, slot 6, also feeds channel 1 and answers its deletion.
        ic2 = peers.input_card("127.168.1.31", 6)
        _, programs, pids = peers.fixed_feed(SLOT, 6, (1,), shift=50)
        codes = peers.announce(CARD, 6, "192.168.1.31") + peers.send_message(CARD, 6, peers.SEND_PROGRAM, peers.message(
            programs)) + peers.send_message(CARD, 6, peers.SEND_PID, peers.message(pids))
        check(set(codes + peers.send_message(CARD, 6, peers.SEND_TSP_MUX_PROCESS)) == {1}, "slot 6 feeds channel 1")
        threading.Thread(target=peers.answer_deletions, args=(ic2, CARD, 6, stop), daemon=True).start()
        ic.silent = True
        back_mark = len(frames(back, peers.SEND_RESOUR))
        t0 = time.monotonic()
        deleting.append(in_background(lambda: call("DeleteTSConfig.w", channel=1)))
        check(wait_for(lambda: deletions(ic.unanswered) == [1], 10, step=0.05),
              "the silent input card is sent the deletion of channel 1 (%s)" % deletions(ic.unanswered))

        eit_mark = len(frames(eit, peers.SEND_EITINFO))
        check(peers.send_message(CARD, EIT_SLOT, peers.SEND_EITINFO) == [1], "the EIT board's 278: 1")
        arrives(eit, peers.SEND_EITINFO, eit_mark, "while the deletion is tried, the EIT board gets what it asked for")

        eit_mark = len(frames(eit, peers.SEND_EITINFO))
        t, box = deleting[0]
        t.join(60 * webcard.SLOW)
        # It waits for the silent card as long as a reply may take, 10 s, not for slot 6 that answered.
        check(isinstance(box[0], dict) and box[0].get("code") == 0 and 9.9 <= box[1] - t0 < 20 * webcard.SLOW,
              "DeleteTSConfig.w of channel 1: %s after %.1f s" % (box[0], box[1] - t0))
        # Both are posted before the web answers: waited for from the answer.
        arrives(eit, peers.SEND_EITINFO, eit_mark, "after the deletion, the EIT board gets the new EIT information",
                lambda f: f[2] == 0 and eit_programs(f) == 4)
        arrives(back, peers.SEND_RESOUR, back_mark, "and the back board the card's resource report, channel 1 off",
                lambda f: len(f[4]) == 1024 and f[4][STATUS + 1] == 0 and f[4][STATUS] != 0)
        check(len(ic.unanswered) == 1 and not frames(ic, peers.SEND_DEL_DESTCHANNEL),
              "the input card, silent throughout, saw the deletion once (%d tries)" % len(ic.unanswered))

        # Still silent, its channel-1 deletion still tried: channels 0 and 2
        # go too, and each deletion waits for the card in the lane behind the
        # other; the card's own 271s meanwhile are not taken.
        for ch in (0, 2):
            deleting.append(in_background(lambda ch=ch: call("DeleteTSConfig.w", channel=ch)))
            t, box = deleting[-1]
            end = time.monotonic() + 20 * webcard.SLOW
            t1 = time.monotonic()
            frame = peers.build_frame(INPUT_SLOT, peers.SEND_TSP_MUX_PROCESS, 0, 1, b"")
            codes = [(peers.exchange(CARD, frame) or [None] * 2)[1]]
            took = time.monotonic() - t1
            while not wait_for(lambda: not t.is_alive(), 0.5, step=0.05) and time.monotonic() < end:
                codes += peers.send_message(CARD, INPUT_SLOT, peers.SEND_TSP_MUX_PROCESS)
            t.join(60 * webcard.SLOW)
            # Each waits what a returning card's outbox may take, 2 s, not a reply's 10 s.
            check(isinstance(box[0], dict) and box[0].get("code") == 0 and set(codes) == {1287}
                  and took < 6 * webcard.SLOW,
                  "DeleteTSConfig.w of channel %d: %s; the silent card's 271s meanwhile %s, the first in %.1f s"
                  % (ch, box[0], codes, took))
        ic.silent = False
        answerer = threading.Thread(target=peers.answer_deletions, args=(ic, CARD, INPUT_SLOT, stop), daemon=True)
        answerer.start()
        # The deletion of channel 1 gets through if its last try had not begun.
        got = lambda: [c for c in deletions(frames(ic, peers.SEND_DEL_DESTCHANNEL)) if c != 1]
        check(wait_for(lambda: got() == [0, 2], 60, step=0.05),
              "answering again, the input card gets each deletion made while it was silent, in order (%s)" % got())

        def seen(card, mark):
            """The 2068s (with their channel) and 266s the card got since mark, in order."""
            with card.lock:
                return [(f[1], deletions([f])[0] if f[1] == peers.SEND_DEL_DESTCHANNEL else None)
                        for f in card.frames[mark:] if f[0] == SLOT and f[1] in (peers.SEND_DEL_DESTCHANNEL,
                                                                                 peers.CLEAR_OUTPUT)]

        def stopped(card, since):
            card.held = True
            return lambda: (time.sleep(max(0.0, since + 30 - time.monotonic())), setattr(card, "held", False), card)[2]

        def away(card, since, gone=10):
            card.stop()
            # Long enough away that the card's outbox tries it only seconds apart.
            return lambda: (time.sleep(gone), peers.input_card(INPUT_ADDR, INPUT_SLOT))[1]

        def restarted(console):
            """Cut from power and started again: the service ids each channel stages."""
            nonlocal proc
            proc.kill()
            proc.wait()
            power_loss.lost((proc.pid, root))
            proc = webcard.launch(build, root, console)
            check(webcard.wait_up(proc, lambda: call("Beat.w")["code"] == 0, 60), "the master starts again")
            staged = {}
            for c in call("GetSubboardTSInfo.w")["data"]["portlist"][0]["channellist"]:
                for p in c.get("programlist", []):
                    if p.get("roundwait") == 1:
                        staged.setdefault(c["channel"], []).append(p["serviceid"])
            return {ch: sorted(sids) for ch, sids in staged.items()}

        def cut():
            # Slot 3's round open across the cut (no 271), its channel 3
            # deleted, then slot 15's round opened: the rest after it.
            stage = lambda slot, chs, lineup: [peers.send_message(CARD, slot, c, peers.message(r))[-1] for c, r in zip(
                (peers.SEND_TS, peers.SEND_PROGRAM, peers.SEND_PID), peers.fixed_feed(SLOT, slot, chs, lineup))]
            opened = stage(3, (2, 3), (0, 1))
            dropped = call("DeleteTSConfig.w", channel=3)["code"]
            opened += stage(15, (2,), (2,))
            waiting = restarted(root + ".console2")
            check(opened == [1] * 6 and dropped == 0 and waiting == {2: [300, 301, 302]},
                  "a round open across the cut, its channel 3 deleted: %s %s %s" % (opened, dropped, waiting))
            # Unplugged, their rounds end, also for the next cut.
            peers.send_message(CARD, 16, peers.SEND_SUBPLUGFLAG, struct.pack("<H", 1 << INPUT_SLOT | 1 << SLOT))
            waiting = restarted(root + ".console3")
            check(waiting == {}, "slots 3 and 15 unplugged, their rounds stay ended across a cut: %s" % waiting)

        def flood():
            nonlocal t514
            # The back board's own frame does not wait for the reports it has not taken.
            t514 = time.monotonic()
            ips = struct.pack("<4I", *map(peers.ip_word, ("192.168.1.10", CARD, "255.255.255.0", "192.168.1.1")))
            check(peers.send_message(CARD, 16, 514, ips) == [1], "514 with the back board away, reports waiting: 1")
            # 100 of the away card's 257s at once: each answered, none held.
            frame = peers.build_frame(INPUT_SLOT, peers.SEND_RESOUR, 0, 1, record)
            held = len(os.listdir("/proc/%d/fd" % proc.pid))
            socks = [socket.create_connection((ADDR, peers.PORT)) for _ in range(100)]
            for c in socks:
                c.sendall(frame)
            time.sleep(1)
            check(len(os.listdir("/proc/%d/fd" % proc.pid)) < held + 10, "the master holds no file per 257 of a flood")
            for c in socks:
                c.close()
        record = peers.resource_record(INPUT_SLOT, "192.168.1.30")
        resend = peers.message(peers.fixed_feed(SLOT, INPUT_SLOT, (1,))[0])
        want = [(peers.SEND_DEL_DESTCHANNEL, ch) for ch in (0, 1, 2)] + [(peers.CLEAR_OUTPUT, None)]
        # Back, what it got by the time its first frame was answered.
        for name, unavailable, meanwhile, first_frame in (
                ("stopped 30 s", stopped, None, None),
                ("away, the master cut from power meanwhile, back with its 257", away, cut,
                 (INPUT_SLOT, peers.SEND_RESOUR, record)),
                ("away, back re-sending a record first", away, flood, (INPUT_SLOT, peers.SEND_TS, resend)),
                ("away 20 s, found by the back board's plug status", lambda c, t: away(c, t, 20), None,
                 (16, peers.SEND_SUBPLUGFLAG, struct.pack("<H", 1 << INPUT_SLOT | 1 << SLOT)))):
            codes = peers.feed(CARD, INPUT_SLOT, SLOT, channels=(0, 1, 2, 3))
            mark = len(ic.frames)
            back = unavailable(ic, time.monotonic())
            if meanwhile is flood:  # the back board away from an address change on
                bb.stop()
            elif meanwhile is cut:
                eit.stop()
            t0 = time.monotonic()
            answers = [call("DeleteTSConfig.w", channel=ch)["code"] for ch in (0, 1, 2)] + [call("ClearAllParam.w")["code"]]
            took = time.monotonic() - t0
            if meanwhile:
                meanwhile()
            card = back()
            if card is not ic:
                mark = 0
                # Back re-sending, eight frames at once (its bound) wait for what waits for it.
                card.held = meanwhile is flood
                tries = 1 if card.held else 4
                sent = [peers.timed(lambda: peers.send_message(CARD, *first_frame, attempts=tries))
                        for _ in range(8 if card.held else 1)]
                time.sleep(0.5)
                card.held = False
                answered = all(not t.join(30 * webcard.SLOW) and box[1] == [1] for t, box in sent)
                if first_frame[0] == 16:  # what waits for a card found plugged goes at once
                    wait_for(lambda: len(seen(card, 0)) >= len(want), 3 * webcard.SLOW)
                first = seen(card, 0) if answered else None
            wait_for(lambda: len(seen(card, mark)) >= len(want), 20)
            time.sleep(2)
            with open(os.path.join(root, "tarvex_data", "K9_SlotOutbox.bin"), "rb") as f:
                left = struct.unpack_from("<I", f.read(), 4)[0]  # kept for a restart: after the cut, slot 3's 2068
            check(all(set(c) == {peers.SUCCESS} for c in codes.values()) and answers == [0] * 4 and took < 20
                  and seen(card, mark) == want and (card is ic or first == want) and left == (card is not ic),
                  "input card %s while channels 0-2 are deleted and a clear made (answered %s in %.0f s, not waiting "
                  "24 s each): back, it gets each 2068 and the 266 once, in order%s (%s), none kept after (%d)"
                  % (name, answers, took, "" if card is ic else ", before its %d is answered (%s)"
                     % (first_frame[1], first),
                     seen(card, mark), left))
            ic = card
            if meanwhile is cut:
                eit = peers.Peer(peers.chassis(EIT_ADDR), EIT_SLOT, (peers.SEND_EITINFO, peers.SEND_EITINFO_OVER))
                rec = peers.eit_board_record(EIT_SLOT, EIT_ADDR)
                check(peers.send_message(CARD, EIT_SLOT, peers.SEND_RESOUR, rec) == [1] and
                      [eit_programs(f) for f in frames(eit, peers.SEND_EITINFO)] == [0],
                      "the EIT board, away meanwhile, back with its 257 gets the EIT information, no program")
        # A clear whose 266 cannot be kept for a restart: on air, "not saved".
        codes, kept = peers.feed(CARD, INPUT_SLOT, SLOT), os.path.join(root, "tarvex_data", "K9_SlotOutbox.bin")
        os.path.exists(kept) and os.remove(kept)
        os.mkdir(kept)
        mark = len(ic.frames)
        check(all(set(c) == {peers.SUCCESS} for c in codes.values()) and call("ClearAllParam.w")["code"] == 19
              and wait_for(lambda: seen(ic, mark) == [(peers.CLEAR_OUTPUT, None)], 10), "a clear whose 266 the store "
              "cannot keep answers 19, and the input card gets it: %s" % seen(ic, mark))
        codes, mark = peers.feed(CARD, INPUT_SLOT, SLOT), len(ic.frames)
        r = call("Default.w")["code"]
        check(all(set(c) == {peers.SUCCESS} for c in codes.values()) and r == 19 and wait_for(
            lambda: seen(ic, mark) == [(peers.CLEAR_OUTPUT, None)], 10), "so does Default.w: %s %s" % (r, seen(ic, mark)))
        time.sleep(max(0.0, t514 + 30 - time.monotonic()))
        bb = peers._chassis_back_board[0] = peers.back_board()
        peers.send_message(CARD, 16, peers.SEND_SUBPLUGFLAG, struct.pack("<H", 1 << INPUT_SLOT | 1 << SLOT))
        arrives(bb, peers.SEND_RESOUR, 0, "the back board, away 30 s from an address change on, gets the card's "
                "newest resource report when back", lambda f: len(f[4]) == 1024 and f[4][STATUS:STATUS + 4] == bytes(4))
    finally:
        stop.set()
        for t, _ in deleting:
            t.join(60 * webcard.SLOW)
        webcard.tear_down(top, check.failed, proc, ic, ic2, eit, line)
    sys.exit(1 if check.failed else 0)


main()
