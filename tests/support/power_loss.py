"""A power cut as the kernel leaves it, not a mere kill: what a chip wrote
but did not sync is lost. A chip started under preload(build) records the
syncs of its saved files (tests/support/preload/power_loss.cpp says how).
A cut row: os.environ.update(preload(build)) before the chips start; at the
cut, kill every chip of the card (SIGKILL, waited for), then
lost((pid, root), ...) for each puts its files back as the cut leaves them,
and the chips start again.
"""
import os
import shutil

import webcard


def preload(build, also=""):
    """also: a host library preloaded beside it (not into the emulator's programs)."""
    lib = os.path.join(build, "tests", "power_loss.so")
    if os.path.exists(os.path.join(build, "modcard.arm")):  # the emulator's programs alone can load it
        return dict(webcard.preloaded(also) if also else {}, QEMU_SET_ENV="LD_PRELOAD=" + lib)
    return webcard.preloaded((lib + " " + also).strip())


def lost(*chips):
    for pid, root in chips:
        rec, blob, held = root + ".sync", {}, {}
        try:
            with open(os.path.join(rec, "%d.log" % pid)) as f:
                lines = f.read().split("\n")[:-1]  # a line the cut broke off is not taken
        except OSError:
            lines = []
        for kind, key, what in (line.split(" ", 2) for line in lines):
            if kind == "K":
                blob[key] = os.path.join(rec, "%d.%s" % (pid, what))
            else:
                held[what] = key
        for name, key in held.items():
            path = os.path.join(root, "tarvex_data", name)
            if os.path.lexists(path):
                os.remove(path)
            if key != "0":
                shutil.copyfile(blob[key], path)
        shutil.rmtree(rec, ignore_errors=True)
