"""A web command that waits on a silent input card holds no one else.

A DVB-C card (master with its agent, slave chip) fed on channels 0 and 1 by
an input card that then accepts connections and never answers:
DeleteTSConfig.w of channel 1 waits for the input card's apply. Meanwhile
views from another client, SNMP and another slot's frames are answered
within 3 s, and so are a modulation change, a slave register read and a
log clear, which wait on the slave chip only; more deletions are taken in
turn up to the bound of the input cards' lane, and those past it are
refused with 503 at once; a client that closes while its deletion waits its
turn leaves no connection behind. The
deletion then answers 0, and channel 1 is gone from the live view, the
saved file K9_OutPutTSP.conf and the air (its PAT); channel 0 stays.

Usage: python3 web_peer_waits.py BUILD_DIR
"""
import json
import os
import socket
import struct
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import capture  # noqa: E402
import peers  # noqa: E402
import snmp_agent as sa  # noqa: E402
import webcard  # noqa: E402
from snmp_agent import PSI, check  # noqa: E402
from snmp_set import Pair, read  # noqa: E402
from webcard import wait_for  # noqa: E402

SLOT = 7
CARD = "192.168.1.18"
INPUT_SLOT, INPUT_ADDR = 5, "127.168.1.30"
OTHER_SLOT = 6
ANSWER_LIMIT = 3.0 * webcard.SLOW
WAIT = 60.0 * webcard.SLOW  # the deletion waits up to 24 s for the input card
FED = {0: {100, 101}, 1: {200, 201}}
HELD = 4  # commands that wait on peers held at once, running or queued



def web(pair, key, members=None):
    return webcard.call(pair.web[0], pair.web[1], key, dict(members or {}), timeout=WAIT)


def post(pair, key, members):
    """(HTTP status, the reply's code or None) of one command."""
    body = json.dumps(dict(members, token="t")).encode()
    req = urllib.request.Request("http://%s:%d/%s" % (pair.web[0], pair.web[1], key), data=body, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=WAIT) as r:
            return r.status, json.loads(r.read().decode()).get("code")
    except urllib.error.HTTPError as e:
        return e.code, None


def code(r):
    return r.get("code") if isinstance(r, dict) else r


def live(pair):
    """{channel: service ids} of GetOutputTSStatus.w."""
    r = web(pair, "GetOutputTSStatus.w")
    return {c["channel"]: {p["serviceid"] for p in c.get("programlist", [])}
            for c in r["data"]["portlist"][0]["channellist"]}


def saved(root):
    """{channel: service ids} of the valid streams and programs of K9_OutPutTSP.conf."""
    d = read(os.path.join(root, "tarvex_data/K9_OutPutTSP.conf"))
    if len(d) < 28:
        return None
    n = struct.unpack_from("<2I", d, 8)
    progs, out = 240 + 448 * n[0], {}
    for i in range(n[0]):
        r = d[240 + 448 * i:240 + 448 * (i + 1)]
        if r[14] == 1:
            out[struct.unpack_from("<H", r, 16)[0]] = set()
    for i in range(n[1]):
        r = d[progs + 920 * i:progs + 920 * (i + 1)]
        ch = struct.unpack_from("<H", r, 12)[0]
        if r[8] == 1 and ch in out:
            out[ch].add(struct.unpack_from("<H", r, 34)[0])
    return out


def pats(root, ch, since):
    """Program numbers of each PAT of a channel's capture after `since`."""
    return [set(capture.pat(s)) - {0} for pid, s in capture.sections(capture.channel(root, ch), since)
            if pid == 0 and s[0] == 0]


def server_rows(web):
    """/proc/net/tcp rows of the card's web server's own sockets: other tests'
    cards in the namespace listen on the same port at other addresses."""
    own = "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(web[0]))[0], web[1])
    return [r for r in (line.split() for line in read("/proc/net/tcp", "r").splitlines()[1:]) if r[1] == own]


def close_waiting(web):
    """Connections the card's web server has not closed although their client has."""
    return sum(1 for r in server_rows(web) if r[3] == "08")


def unread(web):
    """Bytes clients sent that the card's web server has not read yet (a
    closed client's end, not read yet either, counts one more: left out)."""
    return sum(max(0, int(r[4].split(":")[1], 16) - (r[3] == "08")) for r in server_rows(web))


def post_and_close(pair, key, members):
    """Sends a whole command and closes at once, without reading the answer."""
    body = json.dumps(dict(members, token="t")).encode()
    with socket.create_connection(pair.web, timeout=5) as s:
        s.sendall(b"POST /%s HTTP/1.1\r\nHost: card\r\nContent-Length: %d\r\n\r\n%s" % (key.encode(), len(body), body))


def main():
    build = sys.argv[1]
    top = tempfile.mkdtemp(prefix="modcard-webpeer-")
    pair = ic = board = None
    try:
        pair = Pair(build, top, "card", 2, SLOT)
        root = pair.master.root
        ic = peers.input_card(INPUT_ADDR, INPUT_SLOT)
        pair.start()
        missing = pair.up()
        check(not missing, "agent answers and the slave holds the master's set" + missing)
        check(peers.announce(CARD, INPUT_SLOT, INPUT_ADDR) == [1], "input card's resource record: 1")
        codes = peers.feed(CARD, INPUT_SLOT, SLOT, channels=(0, 1))
        check(all(set(c) == {peers.SUCCESS} for c in codes.values()), "channels 0 and 1 fed and applied")
        check(wait_for(lambda: all(live(pair).get(c) == s and (saved(root) or {}).get(c) == s for c, s in FED.items())
                       and FED[1] in pats(root, 1, 0), 20),
              "both channels are in the live view, the saved file and channel 1's PAT")

        # From now on the input card takes connections and never answers.
        ic.stop()
        ic = None
        board = peers.SilentBoard(INPUT_ADDR)
        began = time.monotonic()
        delete = peers.timed(lambda: web(pair, "DeleteTSConfig.w", {"channel": 1}))
        check(wait_for(lambda: peers.SEND_DEL_DESTCHANNEL in board.cmds, 10),
              "the silent input card is told to drop channel 1")
        # Channel 5 has no stream: such a deletion waits on no card, but its
        # turn behind the one that does.
        post_and_close(pair, "DeleteTSConfig.w", {"channel": 5})
        # Taken in before the others, so that it is held ahead of them.
        check(wait_for(lambda: unread(pair.web) == 0, 10), "the closed client's command is read")
        started = {key: peers.timed(lambda key=key: code(web(pair, key)))
                   for key in ("GetOutputTSStatus.w", "GetSubboardParam.w", "GetSubboardTSInfo.w", "GetVersionInfo.w")}
        # Other pages' commands that wait on the slave chip, not on the input card.
        for key, members in (("SetSubboardParam.w", {"psiinterval": 140, "portlist": [
                                 {"port": 0, "channellist": [{"channel": 4, "frequency": 626000}]}]}),
                             ("Debug.w", {"type": 11, "params": [1, 700]}), ("ClearLogs.w", {})):
            started[key] = peers.timed(lambda key=key, members=members: code(web(pair, key, members)))
        started["snmpget"] = peers.timed(lambda: pair.master.get([PSI], timeout=WAIT))
        frame = peers.build_frame(OTHER_SLOT, 258, 0, 1, b"\0")
        started["slot %d's 258" % OTHER_SLOT] = peers.timed(lambda: peers.exchange(CARD, frame, wait=WAIT))
        more_at = time.monotonic()
        more = [peers.timed(lambda: post(pair, "DeleteTSConfig.w", {"channel": 5})) for _ in range(6)]
        for name, (t, box) in started.items():
            t.join(WAIT + 10)
            good = box[1] == 0 if name.endswith(".w") else box[1] is not None and not isinstance(box[1], Exception)
            check(box[0] is not None and box[0] <= ANSWER_LIMIT and good,
                  "while the deletion waits: %s answered within %.0f s (%s s: %s)"
                  % (name, ANSWER_LIMIT, box[0] and round(box[0], 2), box[1]))

        delete[0].join(WAIT + 10)
        took, r = delete[1]
        view, files = live(pair), saved(root)
        check(code(r) == 0, "DeleteTSConfig.w answers 0 once its wait is over (%s after %s s)"
              % (r, took and round(took, 1)))
        check(view.get(1) == set() and view.get(0) == FED[0],
              "as it answers, channel 1 is gone from the live view and channel 0 kept (%s)" % view)
        check(files is not None and not files.get(1) and files.get(0) == FED[0],
              "and from the saved file, channel 0 kept (%s)" % files)
        since = [capture.mark(capture.channel(root, c)) for c in (0, 1)]
        check(wait_for(lambda: len(pats(root, 0, since[0])) >= 3, 20) and
              all(p == FED[0] for p in pats(root, 0, since[0])) and
              not any(p & FED[1] for p in pats(root, 1, since[1])),
              "and from the air: channel 0's PATs go on, and none of channel 1 names its programs (%s)"
              % pats(root, 1, since[1])[-2:])

        for t, box in more:
            t.join(WAIT + 10)
        # The deletion and the closed client's command are held already: two
        # more fill the bound, every one past it is refused. Only countable
        # when the posts came while the deletion still waited (a sanitized
        # build on a loaded machine can take longer than the wait to get here).
        refused = [box for t, box in more if box[1] == (503, None)]
        held = more_at + ANSWER_LIMIT < began + (took or 0)
        check(not held or len(refused) == len(more) - (HELD - 2) and all(box[0] <= ANSWER_LIMIT for box in refused),
              "past the input cards' lane bound of %d, exactly %d deletions are refused with 503 at once "
              "(%s)" % (HELD, len(more) - (HELD - 2), [(b[1], b[0] and round(b[0], 1)) for t, b in more]))
        if not held:
            print("note: the extra deletions came %.1f s after the deletion began, too late to count the bound"
                  % (more_at - began))
        check(all(box[1] in ((503, None), (200, 0)) for t, box in more),
              "the others are answered 0 in turn")
        check(wait_for(lambda: close_waiting(pair.web) == 0, 10),
              "no connection is left of the client that closed while its command waited")
        check(code(web(pair, "GetOutputTSStatus.w")) == 0 and pair.master.proc.poll() is None,
              "the card still runs and answers")
    finally:
        if board is not None:
            board.stop()
        if ic is not None:
            ic.stop()
        if pair is not None:
            pair.stop()
    sa.finish(top)


main()
