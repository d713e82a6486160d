"""A master card for the HTTP system tests: its board, the modcard process,
JSON commands to its web server, the ok/FAIL tally and the clean-up.
"""
import json
import os
import shutil
import signal
import struct
import subprocess
import time
import urllib.request

import peers

# Waits for the card scale with what sanitizers or emulation cost it.
SLOW = peers.SLOW


class Checks:
    """Prints each check as "ok" or "FAIL" and counts the failures."""

    def __init__(self):
        self.failed = 0

    def __call__(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        self.failed += 0 if ok else 1


def call(addr, port, key, members, timeout=30):
    """POSTs one JSON command (members given a token) and returns the parsed
    reply; raises OSError or ValueError."""
    members.setdefault("token", "t")
    return call_raw(addr, port, key, json.dumps(members).encode(), timeout)


def call_raw(addr, port, key, body, timeout=30):
    """POSTs body bytes as they are (for bytes JSON cannot carry) and returns
    the parsed reply; a reply that is not strict UTF-8 raises ValueError."""
    req = urllib.request.Request("http://%s:%d/%s" % (addr, port, key), data=body, method="POST")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read().decode())


def import_nit(addr, port, channel, sections, folder):
    """ImportSiTable.w of a NIT file into port 0's channel as a page uploads
    it (the card's file header, then the sections); the parsed reply."""
    import capture
    data = b"".join(sections)
    path = os.path.join(folder, "import.table")
    with open(path, "wb") as f:
        f.write(struct.pack("<7I", 0x2009, 0xEEFD, 0, len(data), capture.CRC32(data), 0, 0) + data)
    out = subprocess.run(["curl", "-s", "-m", "60", "-H", "Expect:", "-F",
                          "file=@%s;type=application/octet-stream" % path,
                          "http://%s:%d/ImportSiTable.w?port=0&channel=%d&tableid=64" % (addr, port, channel)],
                         capture_output=True, text=True, timeout=90).stdout
    try:
        return json.loads(out)
    except ValueError:
        return {"raw": out}


def make_board(build, root, slot, port, *extra):
    """A DVB-C master's board root on a slot with its HTTP port."""
    subprocess.run([os.path.join(build, "modcard-board"), root, "--board-type", "2", "--slot", str(slot),
                    "--http-port", str(port)] + list(extra), check=True, stdout=subprocess.DEVNULL)


def launch(build, root, console_path, env=None):
    """Starts modcard on the board (in env, when given), its output in console_path."""
    console = open(console_path, "w")
    return subprocess.Popen([os.path.join(build, "modcard")], env=dict(env or os.environ, MODCARD_ROOT=root),
                            stdout=console, stderr=subprocess.STDOUT)


def end_chassis(procs, line, top, failed):
    """Stops a test's chips and serial line; keeps its board roots when it failed."""
    for p in procs:
        stop(p)
    if line is not None:
        line.stop()
    if failed:
        print("board roots kept in " + top)
    else:
        shutil.rmtree(top, ignore_errors=True)


def preloaded(lib, env=None):
    """The environment that preloads lib, also into a sanitized build (whose
    runtime would otherwise refuse to come second)."""
    env = dict(os.environ if env is None else env, LD_PRELOAD=lib)
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env


def fixed_clock(folder, seconds):
    """Builds a preload library whose time() always answers seconds, as a
    card without a clock of its own sees at every start; its path."""
    src, lib = os.path.join(folder, "fixed_clock.c"), os.path.join(folder, "fixed_clock.so")
    with open(src, "w") as f:
        f.write("#include <time.h>\ntime_t time(time_t *t) { if (t) *t = %d; return %d; }\n" % (seconds, seconds))
    subprocess.run(["cc", "-shared", "-fPIC", "-o", lib, src], check=True)
    return lib


def power_cut(folder, name, trigger):
    """Builds a preload library: once the file trigger exists, the next
    replace of a file called name waits 2 s (what was handed on before it goes
    out meanwhile) and the process dies there, the file not written, as at a
    power cut; its path."""
    src, lib = os.path.join(folder, "power_cut.c"), os.path.join(folder, "power_cut.so")
    with open(src, "w") as f:
        f.write("""#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>
int rename(const char *a, const char *b) {
    const char *n = "/%s";
    size_t lb = strlen(b), ln = strlen(n);
    if (lb >= ln && strcmp(b + lb - ln, n) == 0 && unlink("%s") == 0) { sleep(2); kill(getpid(), SIGKILL); }
    return ((int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename"))(a, b);
}
""" % (name, trigger))
    subprocess.run(["cc", "-shared", "-fPIC", "-o", lib, src, "-ldl"], check=True)
    return lib


def wait_for(cond, seconds, step=0.2):
    """Polls cond() until it holds or the time is up; its last value."""
    deadline = time.monotonic() + seconds * SLOW
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


def wait_up(proc, ready, seconds=30):
    """Polls ready() until it holds (a refused connection counts as not yet),
    the card ends, or the time is up."""
    deadline = time.monotonic() + seconds * SLOW
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            if ready():
                return True
        except OSError:
            pass
        time.sleep(0.3)
    return False


def stop(proc):
    """SIGTERM, then SIGKILL when the card has not ended within 10 s (longer
    for a slow build)."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10 * SLOW)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def tear_down(top, failed, proc, *running):
    """Stops the card and the peers; the board stays for a failed run."""
    if proc is not None:
        stop(proc)
    for p in running:
        if p is not None:
            p.stop()
    if failed == 0:
        shutil.rmtree(top, ignore_errors=True)
    else:
        print("board kept in " + top)
