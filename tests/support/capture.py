"""PSI/SI sections read back from a channel's capture (trace/si_ch<c>.ts),
decoded here with crcmod rather than by the card's own code, and the
committed routing table of a board root."""
import os
import struct
import time

import crcmod

CRC32 = crcmod.mkCrcFun(0x104C11DB7, initCrc=0xFFFFFFFF, rev=False, xorOut=0)


class Mark(int):
    """A reader's place in a capture: its size (an int, as the byte offsets
    that read takes) and which file it was. The file's identity tells a cut
    from a file that merely grew past the mark."""
    ino = None


def mark(path):
    """The place at the end of a capture now (0 of no file when there is none)."""
    try:
        st = os.stat(path)
    except OSError:
        return Mark(0)
    m = Mark(st.st_size)
    m.ino = st.st_ino
    return m


def _open(path):
    try:
        return open(path, "rb")
    except OSError:
        return None


def read(path, since=0):
    """The bytes of a capture from byte `since` on (from the packet it falls
    in). A capture cut since the mark was taken goes on in its older
    generation, <path>.0, at the mark, then in the file. A Mark (see mark)
    names the file it was taken on; a plain offset is taken as cut when the
    file is now shorter. A mark from before two cuts has lost its place: what
    is kept is read whole."""
    at = since - since % 188
    ino = getattr(since, "ino", None)
    # A cut under way (or one between the two opens) shows the same file
    # under both names: looked at again, until the cut is over.
    end = time.monotonic() + 2
    while True:
        f, f0 = _open(path), _open(path + ".0")
        if not (f and f0 and os.fstat(f.fileno()).st_ino == os.fstat(f0.fileno()).st_ino):
            break
        f0.close()
        if time.monotonic() > end:
            f0 = None  # the file alone, as if it had no older generation
            break
        f.close()
        time.sleep(0.001)
    try:
        data = f.read() if f else b""
        here = f is not None and os.fstat(f.fileno()).st_ino == ino
        older = f0 is not None and os.fstat(f0.fileno()).st_ino == ino
        if here or (ino is None and at <= len(data)):
            return data[at:]
        if f0 is None:
            return data
        f0.seek(at if older or ino is None else 0)
        return f0.read() + data
    finally:
        for g in (f, f0):
            if g:
                g.close()


def sections(path, since=0):
    """[(pid, section)] of the CRC-good sections of a capture from byte
    `since` on (see read), in the order they end."""
    data = read(path, since)
    out, partial = [], {}
    for i in range(0, len(data) - 187, 188):
        p = data[i:i + 188]
        if p[0] != 0x47:
            continue
        pid, afc = (p[1] & 0x1F) << 8 | p[2], (p[3] >> 4) & 3
        body = p[4:]
        if afc & 2:
            body = body[1 + body[0]:]
        if not afc & 1:
            continue
        if p[1] & 0x40:
            ptr = body[0]
            if pid in partial:
                partial[pid] += body[1:1 + ptr]
            body, partial[pid] = body[1 + ptr:], b""
        elif pid not in partial:
            continue
        partial[pid] += body
        while len(partial[pid]) >= 3 and partial[pid][0] != 0xFF:
            buf = partial[pid]
            n = 3 + ((buf[1] & 0x0F) << 8 | buf[2])
            if len(buf) < n:
                break
            sec, partial[pid] = buf[:n], buf[n:]
            if CRC32(sec) == 0:
                out.append((pid, sec))
        if partial[pid][:1] == b"\xff":
            del partial[pid]
    return out


def channel(root, ch):
    """The capture of output channel ch below a board root."""
    return "%s/trace/si_ch%d.ts" % (root, ch)


def pat(sec):
    """{program number: PMT PID} of a PAT section."""
    body = sec[8:-4]
    return {struct.unpack_from(">H", body, k)[0]: struct.unpack_from(">H", body, k + 2)[0] & 0x1FFF
            for k in range(0, len(body) - 3, 4)}


def pmt(sec):
    """(program number, program information, [(stream type, PID)]) of a PMT section."""
    info = struct.unpack_from(">H", sec, 10)[0] & 0x0FFF
    k, es = 12 + info, []
    while k + 5 <= len(sec) - 4:
        es.append((sec[k], struct.unpack_from(">H", sec, k + 1)[0] & 0x1FFF))
        k += 5 + (struct.unpack_from(">H", sec, k + 3)[0] & 0x0FFF)
    return struct.unpack_from(">H", sec, 3)[0], sec[12:12 + info], es


def programs(root, ch, since=0):
    """{program number: (program information, streams)} of the last PAT of a
    channel's capture after byte `since` whose PMTs all came after it; None
    until then."""
    last, pmts = None, {}
    for pid, sec in sections(channel(root, ch), since):
        if pid == 0 and sec[0] == 0:
            last = pat(sec)
        elif sec[0] == 2:
            pmts[pid] = pmt(sec)
    if last is None or any(p not in pmts or pmts[p][0] != n for n, p in last.items() if n):
        return None
    return {n: pmts[p][1:] for n, p in last.items() if n}


class Receiver:
    """A receiver's cache of the versioned tables of channels, kept across
    whatever the card does meanwhile: per table (channel, PID, table id; a
    PMT also by program number) the content (sections without version and
    CRC) each version named. faults: a version seen with two contents, or
    stepped over an unchanged content."""
    UNVERSIONED = (0x70, 0x72, 0x73, 0xCD)  # TDT, ST, TOT, STT

    def __init__(self):
        self.marks, self.named, self.last, self.parts, self.faults = {}, {}, {}, {}, []

    def take(self, root, ch):
        """Reads what the channel's capture got since the last take (a
        restarted chip's new capture too)."""
        path, at = channel(root, ch), self.marks.get((root, ch), 0)
        self.marks[(root, ch)] = mark(path)
        for pid, sec in sections(path, at):
            tid = sec[0]
            if not sec[1] & 0x80 or tid in self.UNVERSIONED or not sec[5] & 1:
                continue
            key = (ch, pid, tid, sec[3] << 8 | sec[4] if tid == 2 else None)
            ver, num, body = (sec[5] >> 1) & 0x1F, sec[6], sec[:5] + sec[6:-4]
            got = self.parts.setdefault(key + (ver,), {})
            if got.get(num, body) != body:
                self.faults.append("%s: section %d of version %d with two contents" % (self.name(key), num, ver))
            got[num] = body
            if all(got.get(k, b"")[6:7] == bytes([sec[7]]) for k in range(sec[7] + 1)):
                self.see(key, ver, tuple(got[k] for k in range(sec[7] + 1)))
                del self.parts[key + (ver,)]

    def skip(self, root, ch):
        """Leaves out what the channel's capture holds now."""
        self.marks[(root, ch)] = mark(channel(root, ch))

    @staticmethod
    def name(key):
        return "channel %d PID 0x%X table 0x%02X%s" % (key[0], key[1], key[2],
                                                      "" if key[3] is None else " program %d" % key[3])

    def see(self, key, ver, content):
        named = self.named.setdefault(key, {})
        if named.get(ver, content) != content:
            self.faults.append("%s: version %d named two contents" % (self.name(key), ver))
        last = self.last.get(key)
        if last and last[0] != ver and last[1] == content:
            self.faults.append("%s: version %d -> %d over unchanged content" % (self.name(key), last[0], ver))
        named[ver], self.last[key] = content, (ver, content)

    def versions(self, ch, tid):
        """{(PID, program number or None): the last version seen} of a table id on a channel."""
        return {(k[1], k[3]): v[0] for k, v in self.last.items() if k[0] == ch and k[2] == tid}


def register(root, n):
    """FPGA register n of a board root's board.state."""
    with open(os.path.join(root, "board.state"), "rb") as f:
        f.seek(0x1000 + 16 * n)  # a register every 16 bytes
        return struct.unpack("<I", f.read(4))[0]


# The master's committed mux table in board.state: 2,048 words.
MUX_COMMITTED = 0x104000 + 0x26000 + (2048 + 256) * 8


def routes(root):
    """{(source slot, input stream, input PID, output channel, output PID)} of
    the committed mux table of a board root."""
    try:
        with open(os.path.join(root, "board.state"), "rb") as f:
            f.seek(MUX_COMMITTED)
            data = f.read(2048 * 8)
    except OSError:
        return set()
    out = set()
    for e in struct.unpack("<2048Q", data) if len(data) == 2048 * 8 else ():
        if e:
            src, dst = (e >> 23) & 0x1FFFFFFF, e & 0x7FFFFF
            out.add((src >> 23, (src >> 13) & 0x3FF, src & 0x1FFF, dst >> 13, dst & 0x1FFF))
    return out
