// Preloaded into a chip (tests/support/power_loss.py): records what a
// power cut would leave of the chip's saved files, the files right in
// $MODCARD_ROOT/tarvex_data. A file keeps what it held at its last fsync or
// fdatasync (a file made since and never synced: nothing); the folder keeps the
// names it had at its own last fsync; what the chip has not touched stays as
// it was. The record, $MODCARD_ROOT.sync/<pid>.log, holds lines
//   "K <key> <n>"     the synced content of key (one life of an inode) is <pid>.<n>
//   "N <key> <name>"  after a cut, name holds key's file (0: no file)
// of which the last for each key or name counts.
#undef _FILE_OFFSET_BITS  // open and open64 both defined below, not one for the other
#undef _TIME_BITS
#include <climits>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

template <class F> F Real(F, const char* name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

struct State {
    std::mutex mu;
    std::string dir, real, rec;  // the folder as the chip and /proc name it; the record's folder and pid
    int log = -1;
    unsigned keys = 0, blobs = 0;
    std::map<ino64_t, unsigned> keyOf;     // each inode's present life
    std::map<unsigned, unsigned> blobOf;
    std::map<std::string, unsigned> held;  // every name touched: what a cut leaves it
};

State& S()
{
    static State* s = [] {  // never destroyed: threads may still write at exit
        State* n = new State;
        const char* root = getenv("MODCARD_ROOT");
        char buf[PATH_MAX];
        if (root != nullptr && root[0] == '/') {
            std::string r(root);
            while (r.size() > 1 && r.back() == '/')
                r.pop_back();
            n->dir = r + "/tarvex_data/";
            n->rec = r + ".sync/" + std::to_string(getpid());
            if (realpath(n->dir.c_str(), buf) != nullptr)
                n->real = buf;
        }
        return n;
    }();
    return *s;
}

int Open(const char* path, int flags, int mode = 0) { return Real(open, "open")(path, flags, mode); }
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool Name(const char* path, std::string& name)
{
    const std::string& dir = S().dir;
    if (dir.empty() || strncmp(path, dir.c_str(), dir.size()) != 0 || strchr(path + dir.size(), '/') != nullptr)
        return false;
    name = path + dir.size();
    return !name.empty();
}

// The record's folder and log, made at the first need: a cut's reading
// removes the folder, and a chip's first kept copy goes there before a line.
void Ready(State& s)
{
    if (s.log < 0) {
        mkdir(s.rec.substr(0, s.rec.rfind('/')).c_str(), 0755);
        s.log = Open((s.rec + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    }
}

void Line(State& s, char kind, unsigned key, const std::string& what)
{
    Ready(s);
    std::string line = std::string(1, kind) + " " + std::to_string(key) + " " + what + "\n";
    if (write(s.log, line.data(), line.size()) < 0)
        return;
}

// What `from` reads now (nothing when null) is what a cut leaves of key: a
// new blob, named by its line only once it is whole.
void Keep(State& s, unsigned key, const char* from)
{
    const unsigned blob = ++s.blobs;
    Ready(s);
    int out = Open((s.rec + "." + std::to_string(blob)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = from != nullptr ? Open(from, O_RDONLY | O_CLOEXEC) : -1;
    char buf[1 << 16];
    ssize_t n;
    while (in >= 0 && (n = read(in, buf, sizeof buf)) > 0 && write(out, buf, n) == n) {
    }
    close(in);
    close(out);
    Line(s, 'K', key, std::to_string(blob));
    if (s.blobOf.count(key))
        unlink((s.rec + "." + std::to_string(s.blobOf[key])).c_str());
    s.blobOf[key] = blob;
}

// The key of the file at path (0: none); a file first seen keeps what it holds.
unsigned KeyOf(State& s, const std::string& path, bool made = false)
{
    struct stat64 st;
    if (stat64(path.c_str(), &st) != 0)
        return 0;
    auto it = s.keyOf.find(st.st_ino);
    if (it != s.keyOf.end() && !made)
        return it->second;
    const unsigned key = s.keyOf[st.st_ino] = ++s.keys;
    Keep(s, key, made ? nullptr : path.c_str());
    return key;
}

void Touch(State& s, const std::string& name)
{
    if (!s.held.count(name))
        Line(s, 'N', s.held[name] = KeyOf(s, s.dir + name), name);
}

template <class F> int Opened(const char* path, int flags, F open)
{
    std::string name;
    if (!(flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) || !Name(path, name))
        return open();
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    Touch(s, name);
    const bool made = access(path, F_OK) != 0;
    int fd = open();
    if (fd >= 0 && made)
        KeyOf(s, FdPath(fd), true);
    return fd;
}

void Changed(const char* a, const char* b = nullptr)
{
    std::string na, nb;
    const bool ia = Name(a, na), ib = b != nullptr && Name(b, nb);
    if (ia || ib) {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mu);
        if (ia)
            Touch(s, na);
        if (ib)
            Touch(s, nb);
    }
}

int Synced(int fd, int rc)
{
    State& s = S();
    char link[PATH_MAX];
    const ssize_t n = rc == 0 && !s.real.empty() ? readlink(FdPath(fd).c_str(), link, sizeof link - 1) : -1;
    const size_t len = s.real.size();
    if (n < (ssize_t)len || (link[n] = 0, strncmp(link, s.real.c_str(), len) != 0))
        return rc;
    std::lock_guard<std::mutex> lock(s.mu);
    if (link[len] == 0) {  // the folder: every name now holds what it holds
        for (auto& [name, key] : s.held) {
            const unsigned now = KeyOf(s, s.dir + name);
            if (now != key)
                Line(s, 'N', key = now, name);
        }
    } else if (link[len] == '/' && strchr(link + len + 1, '/') == nullptr) {
        struct stat64 st;
        auto it = fstat64(fd, &st) == 0 ? s.keyOf.find(st.st_ino) : s.keyOf.end();
        if (it != s.keyOf.end())
            Keep(s, it->second, FdPath(fd).c_str());
        else
            KeyOf(s, FdPath(fd));
    }
    return rc;
}

}  // namespace

extern "C" {

#define OPEN(f)                                                                    \
    int f(const char* path, int flags, ...)                                        \
    {                                                                              \
        va_list ap;                                                                \
        va_start(ap, flags);                                                       \
        const int mode = flags & (O_CREAT | __O_TMPFILE) ? va_arg(ap, int) : 0;    \
        va_end(ap);                                                                \
        static auto real = Real(f, #f);                                            \
        return Opened(path, flags, [&] { return real(path, flags, mode); });       \
    }
OPEN(open)
OPEN(open64)

int rename(const char* a, const char* b)
{
    static auto real = Real(rename, "rename");
    Changed(a, b);
    return real(a, b);
}

int unlink(const char* path)
{
    static auto real = Real(unlink, "unlink");
    Changed(path);
    return real(path);
}

int fsync(int fd)
{
    static auto real = Real(fsync, "fsync");
    return Synced(fd, real(fd));
}

int fdatasync(int fd)
{
    static auto real = Real(fdatasync, "fdatasync");
    return Synced(fd, real(fd));
}
}
