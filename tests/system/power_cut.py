"""A power cut at each rename of a save (strace kills the master at its N-th
rename, the slave chip is killed too, what neither chip synced is lost, the
chassis started again) on a DVB-C
and a DTMB card: a web change of levels and PSI interval, an SNMP SET of
level and frequency columns and the PSI interval, an import of an archive
with other levels, PSI interval and program names, a backup restore, Default.w.
After each cut the view, both files of the master, the slave's
file, SNMP, the RF words and (import) the program names shown and saved hold
the old set or the new one, whole, as when answered; what is answered after
an import is what runs after a power cut.
A pending stream dump of 3 bytes or 4,096 zeros: not taken, a line says why.

Usage: python3 power_cut.py BUILD_DIR
"""
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import config_import as ci  # noqa: E402
import kept_settings as ks  # noqa: E402
import modulation_checks as mc  # noqa: E402
import peers  # noqa: E402
import power_loss  # noqa: E402
import snmp_agent as sa  # noqa: E402
import snmp_set  # noqa: E402
import webcard  # noqa: E402
from snmp_agent import PSI, cell  # noqa: E402
from webcard import wait_for  # noqa: E402

LOCK = threading.Lock()
SNMP = [PSI, cell(2, 1), cell(4, 1), cell(2, 5)]


def check(ok, what):
    with LOCK:  # two cards run side by side
        sa.check(ok, what)


def restart(pair, kill):
    for proc in (pair.master.proc, pair.slave) if kill else ():
        proc.send_signal(signal.SIGKILL)
        proc.wait(10)
    if kill:
        power_loss.lost((pair.master.proc.pid, pair.master.root), (pair.slave.pid, pair.slave_root))
    pair.stop()
    runs = pair.master.log().count("Slave chip is working now!!!")
    pair.start()
    return wait_for(lambda: pair.master.log().count("Slave chip is working now!!!") > runs, 60 * peers.SLOW) and wait_for(
        lambda: pair.master.get([PSI], timeout=1) is not None, 30 * peers.SLOW)


def summary(pair, std, streams):
    view = pair.view()
    shown = mc.channels_of(view) if isinstance(view, dict) else []
    sets = lambda c, psi: (psi, tuple((x["frequency"], x["power"]) for x in c or ()))  # noqa: E731
    return {"view": sets(shown, view["data"]["psiinterval"]) if shown else view,
            "parameter file": sets(*ks.file_channels(pair.master.root)),
            "JSON parameter file": sets(*ks.json_channels(pair.master.root)),
            "slave's parameter file": sets(*ks.file_channels(pair.slave_root)), "SNMP": pair.master.get(SNMP),
            "RF words": mc.runs_as_shown(std, pair, shown) if len(shown) == 8 else "no view",
            "programs": (ci.streams_view(pair), sorted(ci.saved_programs(pair.master.root).values())) if streams else 0}


def cut_loop(pair, std, what, save, sets, streams=False):
    """Cuts at the 1st, 2nd, ... rename of saves between the two sets until one ends uncut."""
    now, seen, pid = "old", set(), lambda: pair.master.proc.pid
    for n in range(1, 17):
        target = {"old": "new", "new": "old"}[now]
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-p", str(pid()), "-e", "trace=rename",
                                   "-e", "inject=rename:signal=SIGKILL:when=%d" % n])
        wait_for(lambda: all("TracerPid:\t0\n" not in sa.read_text("/proc/%d/task/%s/status" % (pid(), t))
                             for t in os.listdir("/proc/%d/task" % pid())), 10)
        answered = save(target)
        cut = wait_for(lambda: pair.master.proc.poll() is not None, 5)
        tracer.terminate()
        tracer.wait(10)
        check(restart(pair, cut), "%s, %s: restarted after %s at rename %d" % (std, what, "a cut" if cut else "no cut", n))
        # Both chips program their RF at start, the slave last, and again as
        # the master hands the slave its set (the attenuator muted for a
        # moment each time): the reading judged is the one the wait ended on.
        last = {}

        def settled():
            last["got"] = summary(pair, std, streams)
            return any(last["got"] == s for s in ((sets[target],) if not cut else sets.values()))
        wait_for(settled, 30 * peers.SLOW)
        got = last["got"]
        whole = [k for k, s in sets.items() if got == s and (cut or k == target)]
        check(whole, "%s, %s: %s at rename %d leaves %s whole %s" % (
            std, what, "a cut" if cut else "no cut", n, "the old or the new set" if cut else "the new set",
            "" if whole else {k: {x: (got.get(x), v) for x, v in s.items() if got.get(x) != v} for k, s in sets.items()}))
        # A caller answered success finds the new set, whatever cut came after.
        check(answered not in ("", 0, 1) or target in whole, "%s, %s: answered %r at rename %d, then %s" % (
            std, what, answered, n, "the new set" if target in whole else "not the new set"))
        if not whole or not cut:
            check(not cut and seen == {"old", "new"}, "%s, %s: cuts left the set before and after" % (std, what))
            return
        seen.add("new" if whole[0] == target else "old")
        now = whole[0]


def established(pair, std, what, save, streams=False):
    """Each set taken, and as it is when answered so after a restart."""
    sets = {}
    for k in ("new", "old"):
        answered = save(k)
        settled = ks.settled(pair)
        now = summary(pair, std, streams)
        sets[k] = restart(pair, False) and ks.settled(pair) and summary(pair, std, streams)
        check(answered in ("", 0, 1) and settled and now == sets[k], "%s, %s: the %s set taken (%r), in force when "
              "answered %s" % (std, what, k, answered, "" if now == sets[k] else (settled, now, sets[k])))
    return sets


def renamed(conf, psi, level):
    """The archive with another PSI interval, level and program names."""
    sys_len, ts_len = struct.unpack_from("<II", conf, 12)
    doc = json.loads(conf[128:128 + sys_len], object_pairs_hook=ci.Obj)
    doc.set("psiinterval", psi)
    for c in dict(dict(doc)["portlist"][0])["channellist"]:
        c.set("power", level)
    recs = ci.oid_records(conf[128 + sys_len:])
    for key, count, unit, data in recs:
        for i in range(count if key == 145 else 0):  # the names
            data[i * unit:i * unit + 4] = b"Cut!"
        data[0:2] = struct.pack("<H", psi) if key == 5 else data[0:2]  # the dump's own PSI interval
    payload = ci.dump(doc).encode() + conf[128 + sys_len:130 + sys_len] + b"".join(
        struct.pack("<IHH", k, c, u) + bytes(v) for k, c, u, v in recs)
    text = len(ci.dump(doc).encode())
    head = bytearray(conf[:128])
    struct.pack_into("<III", head, 8, len(payload), text, len(payload) - text)
    struct.pack_into("<I", head, 120, peers.CRC(payload))
    return bytes(head) + payload


def renames(pair, act, fail=0, times=1):
    """act() under strace, the master's renames listed (fail: the first of
    times that fail with ENOSPC); act's answer and the renames' targets."""
    out = tempfile.mktemp()
    pid = pair.master.proc.pid
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", out, "-p", str(pid), "-e", "trace=rename"] +
                              (["-e", "inject=rename:error=ENOSPC:when=%d..%d" % (fail, fail + times - 1)] if fail else []))
    wait_for(lambda: all("TracerPid:\t0\n" not in sa.read_text("/proc/%d/task/%s/status" % (pid, t))
                         for t in os.listdir("/proc/%d/task" % pid)), 10)
    answered = act()
    tracer.terminate()
    tracer.wait(10)
    targets = re.findall(r'rename\("[^"]*", "([^"]*)"\)', sa.read_text(out))
    os.remove(out)
    return answered, targets


def rename_program(pair, name):
    """Channel 0's first program renamed on the web and applied: both answers."""
    at = lambda key, **m: webcard.call(pair.web[0], pair.web[1], key, m, timeout=60)  # noqa: E731
    view = at("GetSubboardTSInfo.w")["data"]
    prog = [c for c in view["portlist"][0]["channellist"] if c["channel"] == 0][0]["programlist"][0]
    r = at("SetProgramParam.w", port=0, channel=0, oldserviceid=prog["serviceid"], servicename=name, src=prog["src"],
           revision=view["revision"])
    return r["code"], at("ApplyAllParam.w", revision=r["data"]["revision"])["code"]


def later_changes(pair, std, slot, archives, psi):
    """After an import, changes answered success, then a power cut: what runs
    is what they made. Rows: what follows the import (its completing rename
    of a parameter file failing once, at every try, or not)."""
    web = lambda k: mc.send(pair, mc.page(pair.view(), lambda c: c[0].update(power=c[0]["power"] - k)) |  # noqa
                            {"psiinterval": psi + k})
    rows = (("a rename, a PSI interval and an input card's round", None, 0,
             lambda: list(rename_program(pair, "Renamed")) + [web(5)["code"]] + [
                 0 if c == peers.SUCCESS else c for cs in peers.feed(ci.frames(pair), ci.INPUT_SLOT, slot, (1,)).values()
                 for c in cs]),
            ("a web change, the import's completing rename of K9_DTMB.conf failed once", "K9_DTMB.conf", 1,
             lambda: [web(7)["code"]]),
            # The stream file's own save completes the import first.
            ("a rename, the import's completing renames of K9_OutPutTSP.conf failed", "K9_OutPutTSP.conf", 3,
             lambda: list(rename_program(pair, "Again"))))
    for what, failing, times, change in rows:
        ci.offer(pair, archives["old"])
        fail = renames(pair, lambda: ci.offer(pair, archives["new"]))[1].index(
            os.path.join(pair.master.root, "tarvex_data", failing)) + 1 if failing else 0
        if failing:
            ci.offer(pair, archives["old"])
        answered = renames(pair, lambda: ci.offer(pair, archives["new"]), fail, times)[0]
        answers = change()
        want = summary(pair, std, True) if ks.settled(pair) else "not settled"
        check(answered == 1 and answers == [0] * len(answers) and restart(pair, True) and
              ks.settled(pair), "%s, an import, then %s: answered %s, %s" % (std, what, answered, answers))
        got = summary(pair, std, True)
        check(got == want, "%s, an import, then %s, then a power cut: they run %s" % (
            std, what, "" if got == want else {x: (v, got.get(x)) for x, v in want.items() if got.get(x) != v}))


def run(pair, std, slot):
    pair.start()
    up = pair.up()
    fed = peers.announce(ci.frames(pair), ci.INPUT_SLOT, ci.INPUT_IP) == [1] and all(
        set(c) == {peers.SUCCESS} for c in peers.feed(ci.frames(pair), ci.INPUT_SLOT, slot, (0,)).values())
    check(not up and fed and ks.settled(pair), "%s: both chips up, channel 0 fed%s" % (std, up))

    view = pair.view()
    chans, psi = mc.channels_of(view), view["data"]["psiinterval"]
    bodies = {k: mc.page(view, lambda c, d=d: [c[0].update(power=c[0]["power"] - d), c[4].update(
        power=c[4]["power"] - d)]) | {"psiinterval": psi + 10 * d} for k, d in (("old", 0), ("new", 3))}
    web = lambda k: mc.send(pair, bodies[k]).get("code")  # noqa: E731
    got = pair.master.get(SNMP)
    values = {"old": got, "new": [got[0] + 100, got[1] - 1, got[2] + 1000, got[3] - 1]}
    snmp = lambda k: pair.master.set(list(zip(SNMP, "iiii", values[k])), timeout=5)[0]  # noqa: E731
    archives, backups = {}, {}
    imp = lambda k: ci.offer(pair, archives[k])  # noqa: E731
    restore = lambda k: ci.offer(pair, raw=backups[k])  # noqa: E731
    default = lambda k: imp("new") if k == "old" else mc.send(pair, {}, "Default.w").get("code")  # noqa: E731
    # Road, its standards, whether it changes the streams.
    roads = (("a web change", web, "DVB-C DTMB", False), ("an SNMP SET", snmp, "DVB-C DTMB", False),
             ("an import", imp, "DVB-C DTMB", True), ("a backup restore", restore, "DVB-C", True),
             ("Default.w", default, "DTMB", True))
    for what, save, stds, streams in roads:
        if std not in stds.split():
            continue
        if save is imp:
            check(ci.exported(pair), "%s: configuration exported" % std)
            old = ci.members(os.path.join(pair.master.root, "backboard_ftp", "%dconf.tar" % slot))
            archives.update(old=old, new=renamed(old, psi + 30, chans[0]["power"] - 4))
        if save is restore:
            for k in ("new", "old"):
                imp(k)
                backups[k] = ci.backup(pair.master.root) if ks.settled(pair) else b""
        if save is default:
            imp("new")  # a card whose modulation is not the factory one
        sets = established(pair, std, what, save, streams)
        check(not streams or sets["new"]["programs"] != sets["old"]["programs"],
              "%s, %s: the two sets' programs differ" % (std, what))
        cut_loop(pair, std, what, save, sets, streams)
    if std == "DVB-C":
        later_changes(pair, std, slot, archives, psi)

    dump = os.path.join(pair.master.root, "tarvex_data/oiddata.conf")
    line = "oiddata.conf does not check whole: not taken, the card keeps its output streams"
    # 4,098 zeros: a version word and 512 records that hold nothing.
    dumps = (("3 bytes", b"\0\0\0"), ("4,096 zeros", bytes(4096)), ("4,098 zeros", bytes(4098)))
    for what, data in dumps[:2] if std == "DVB-C" else dumps[2:]:
        before, logged = ci.streams_view(pair), pair.master.log().count(line)
        pair.stop()
        with open(dump, "wb") as f:
            f.write(data)
        check(restart(pair, False) and wait_for(lambda: ci.streams_view(pair) == before, 30) and
              pair.master.log().count(line) == logged + 1,
              "%s, a pending dump of %s: the streams kept, a line says why" % (std, what))
        if os.path.exists(dump):  # gone where it was taken
            os.remove(dump)


def card(*args):
    try:
        run(*args)
    except Exception as e:  # noqa: BLE001 - a thread's failure must count
        traceback.print_exc()
        check(False, "%s: %r" % (args[1], e))


def main():
    top = tempfile.mkdtemp(prefix="modcard-cut-")
    os.environ.update(power_loss.preload(sys.argv[1]))
    feeder = peers.input_card("127.168.1.30", ci.INPUT_SLOT)
    pairs, runs = [], []
    try:
        for std, board_type, slot in (("DVB-C", 2, 3), ("DTMB", 0, 6)):
            pairs.append(snmp_set.Pair(sys.argv[1], top, std.lower().replace("-", ""), board_type, slot))
            pairs[-1].slot = slot
            runs.append(threading.Thread(target=card, args=(pairs[-1], std, slot)))
        for t in runs:
            t.start()
        for t in runs:
            t.join()
    finally:
        for pair in pairs:
            pair.stop()
        feeder.stop()
    sa.finish(top)


if __name__ == "__main__":
    main()
