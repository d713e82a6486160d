// Parts of the platform layer that are the same on the card and in the
// simulation.
#include "Platform/platform.h"
#ifndef MODCARD_CARD
#include "Platform/board_state.h"
#endif
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// The card's 32-bit processor needs the 64-bit forms: clock values past
// 2038 and register windows mapped above 2 GiB.
static_assert(sizeof(time_t) == 8 && sizeof(off_t) == 8, "build with _TIME_BITS=64 and _FILE_OFFSET_BITS=64");

namespace plat {

namespace {
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { if (fd >= 0) ::close(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool WriteAll(int fd, const U8* p, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= (size_t)n;
    }
    return true;
}
}  // namespace

bool MakeDirs(std::string_view sysPath)
{
    std::string real = Path(sysPath);
    for (size_t pos = 1; pos <= real.size(); pos++) {
        if (pos == real.size() || real[pos] == '/') {
            std::string part = real.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

int Open(std::string_view sysPath, int flags, mode_t mode)
{
#ifndef MODCARD_CARD
    simboard::FlushPinFile(sysPath);  // a pin file still held in memory
#endif
    return ::open(Path(sysPath).c_str(), flags, mode);
}

FILE* Fopen(std::string_view sysPath, const char* mode)
{
#ifndef MODCARD_CARD
    simboard::FlushPinFile(sysPath);
#endif
    return ::fopen(Path(sysPath).c_str(), mode);
}

bool Exists(std::string_view sysPath)
{
#ifndef MODCARD_CARD
    if (simboard::PinLineKnown(sysPath, false))
        return true;
    const bool bExists = ::access(Path(sysPath).c_str(), F_OK) == 0;
    simboard::PinLineKnown(sysPath, bExists);
    return bExists;
#else
    return ::access(Path(sysPath).c_str(), F_OK) == 0;
#endif
}

bool SettlePending(std::string_view sysPath);

bool WriteFileAtomic(std::string_view sysPath, const void* data, size_t len, bool bSync)
{
    // A step whose journal names this file is completed first: it must never
    // be completed later over what this write puts there.
    if (!SettlePending(sysPath)) {
        errno = EIO;
        return false;
    }
    std::string real = Path(sysPath);
    size_t slash = real.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : real.substr(0, slash));
    // One temporary name per call: two threads replacing the same file must
    // not write into one temporary file and rename each other's half.
    static std::atomic<unsigned> s_seq{0};
    std::string tmp = real + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(s_seq++);
    {
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.fd < 0)
            return false;
        if ((len > 0 && !WriteAll(fd.fd, static_cast<const U8*>(data), len)) || (bSync && ::fsync(fd.fd) != 0)) {
            ::unlink(tmp.c_str());
            return false;
        }
    }
    if (::rename(tmp.c_str(), real.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (bSync) {
        Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dfd.fd >= 0)
            ::fsync(dfd.fd);
    }
    return true;
}

bool AppendFileSync(std::string_view sysPath, const void* data, size_t len)
{
    std::string real = Path(sysPath);
    bool made = false;
    Fd fd(::open(real.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd.fd < 0) {
        fd.fd = ::open(real.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        made = true;
    }
    const off_t end = fd.fd >= 0 ? ::lseek(fd.fd, 0, SEEK_END) : -1;
    if (end < 0)
        return false;
    if ((len > 0 && !WriteAll(fd.fd, static_cast<const U8*>(data), len)) || ::fdatasync(fd.fd) != 0) {
        // No torn entry stays before the next append.
        const int err = errno;
        if (::ftruncate(fd.fd, end) == 0)
            ::fdatasync(fd.fd);
        errno = err;
        return false;
    }
    if (!made)
        return true;
    size_t slash = real.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : real.substr(0, slash));
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dfd.fd >= 0 && ::fsync(dfd.fd) == 0;
}

bool RemoveFileSync(std::string_view sysPath)
{
    std::string real = Path(sysPath);
    if (::unlink(real.c_str()) != 0)
        return errno == ENOENT;
    size_t slash = real.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : real.substr(0, slash));
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dfd.fd >= 0 && ::fsync(dfd.fd) == 0;
}

namespace {

const char kJournalHead[] = "commit 1\n";
const char kJournalEnd[] = "end\n";
// Tries at completing a step at once: a rename that failed may not fail again.
const int kCompleteTries = 3;

std::string Staged(std::string_view sysPath)
{
    return std::string(sysPath) + ".next";
}

void SyncFolderOf(const std::string& real)
{
    size_t slash = real.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : real.substr(0, slash));
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.fd >= 0)
        ::fsync(dfd.fd);
}

// Whether something other than a regular file (a folder, a FIFO, a link)
// stands at a path; it is removed, and its system path noted in refused.
// Reading or renaming it could hang or fail for ever.
bool RemoveForeign(std::string_view sysPath, std::vector<std::string>* refused)
{
    struct stat st;
    const std::string real = Path(sysPath);
    if (::lstat(real.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return false;
    std::error_code ec;
    std::filesystem::remove_all(real, ec);
    if (refused != nullptr)
        refused->push_back(std::string(sysPath));
    return true;
}

// The targets a journal names; false when it is not whole or names a file
// outside `known` (a rename there would replace a file no save writes).
bool ParseJournal(const std::string& text, const std::vector<std::string>& known, std::vector<std::string>& out)
{
    const size_t head = sizeof(kJournalHead) - 1, end = sizeof(kJournalEnd) - 1;
    if (text.size() < head + end || text.compare(0, head, kJournalHead) != 0 ||
        text.compare(text.size() - end, end, kJournalEnd) != 0)
        return false;
    size_t at = head;
    while (at < text.size() - end) {
        size_t nl = text.find('\n', at);
        std::string path = text.substr(at, nl - at);
        if (std::find(known.begin(), known.end(), path) == known.end())
            return false;
        out.push_back(path);
        at = nl + 1;
    }
    return !out.empty();
}

// The staged files of a journal renamed over their targets, then the
// journal removed; a staged file already renamed is gone, one that is no
// regular file is refused (removed, its target kept).
bool Complete(std::string_view journal, const std::vector<std::string>& targets, std::vector<std::string>* refused)
{
    bool ok = true;
    for (const std::string& t : targets) {
        std::string staged = Path(Staged(t));
        if (RemoveForeign(Staged(t), refused))
            continue;
        if (::access(staged.c_str(), F_OK) == 0 && ::rename(staged.c_str(), Path(t).c_str()) != 0)
            ok = false;
    }
    if (!targets.empty())
        SyncFolderOf(Path(targets.back()));
    if (!ok)
        return false;
    std::string j = Path(journal);
    ::unlink(j.c_str());
    SyncFolderOf(j);
    return true;
}

// Steps whose completion failed: each is completed before any later write
// of a file it names, or that write fails; the next start completes it too.
struct Pending {
    std::string journal;
    std::vector<std::string> targets;
};
std::mutex& PendingMutex()
{
    static std::mutex& m = *new std::mutex;  // never destroyed: saves may run at exit
    return m;
}
std::vector<Pending>& PendingSteps()
{
    static std::vector<Pending>& v = *new std::vector<Pending>;
    return v;
}
std::atomic<bool> s_bPending{false};

void NotePending(std::string_view journal, const std::vector<std::string>& targets)
{
    std::lock_guard<std::mutex> lock(PendingMutex());
    PendingSteps().push_back({std::string(journal), targets});
    s_bPending = true;
}

}  // namespace

bool SettlePending(std::string_view sysPath)
{
    if (!s_bPending)
        return true;
    std::lock_guard<std::mutex> lock(PendingMutex());
    std::vector<Pending>& steps = PendingSteps();
    for (auto it = steps.begin(); it != steps.end();) {
        bool named = sysPath == it->journal;
        for (const std::string& t : it->targets)
            named = named || sysPath == t || sysPath == Staged(t);
        if (!named) {
            ++it;
            continue;
        }
        if (!Complete(it->journal, it->targets, nullptr))
            return false;
        it = steps.erase(it);
    }
    s_bPending = !steps.empty();
    return true;
}

bool CommitFiles(std::string_view journal, const std::vector<FileImage>& files)
{
    std::string text = kJournalHead;
    for (const FileImage& f : files) {
        if (f.sysPath.empty() || f.sysPath[0] != '/' || f.sysPath.find('\n') != std::string::npos)
            return false;
        text += f.sysPath + "\n";
    }
    text += kJournalEnd;
    // An earlier step not yet completed goes first, whole, or this one is
    // not taken.
    if (!SettlePending(journal))
        return false;
    bool staged = true;
    for (const FileImage& f : files)
        staged = staged && WriteFileAtomic(Staged(f.sysPath), f.data, f.len, true);
    if (!staged || !WriteFileAtomic(journal, text.data(), text.size(), true)) {
        for (const FileImage& f : files)
            ::unlink(Path(Staged(f.sysPath)).c_str());
        return false;
    }
    std::vector<std::string> targets;
    for (const FileImage& f : files)
        targets.push_back(f.sysPath);
    // Past the journal the step is taken: it is completed now, or before
    // any later write of its files, or at the next start.
    for (int i = 0; i < kCompleteTries; i++)
        if (Complete(journal, targets, nullptr))
            return true;
    NotePending(journal, targets);
    return true;
}

int FinishCommit(std::string_view journal, const std::vector<std::string>& paths, std::vector<std::string>* refused)
{
    std::string text;
    int result = 0;
    if (!RemoveForeign(journal, refused) && ReadFile(journal, text, 1 << 16)) {
        std::vector<std::string> targets;
        if (ParseJournal(text, paths, targets)) {
            // A rename that fails keeps the journal: completed before any
            // later write of its files, or at the next start.
            if (!Complete(journal, targets, refused))
                NotePending(journal, targets);
            return 1;
        }
        std::string j = Path(journal);
        ::unlink(j.c_str());
        SyncFolderOf(j);
        result = -1;
    }
    for (const std::string& p : paths)
        if (!RemoveForeign(Staged(p), refused))
            ::unlink(Path(Staged(p)).c_str());
    return result;
}

bool ReadFile(std::string_view sysPath, std::string& out, size_t maxLen)
{
    out.clear();
    Fd fd(Open(sysPath, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
        return false;
    char buf[65536];
    while (out.size() < maxLen) {
        size_t want = std::min(sizeof(buf), maxLen - out.size());
        ssize_t n = ::read(fd.fd, buf, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, (size_t)n);
    }
    return true;
}

void SetSocketTimeouts(int fd, int recvMs, int sendMs)
{
    struct timeval tv;
    tv.tv_sec = recvMs / 1000;
    tv.tv_usec = (recvMs % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    tv.tv_sec = sendMs / 1000;
    tv.tv_usec = (sendMs % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

int MkTemp(std::string& sysPathTemplate)
{
    std::string real = Path(sysPathTemplate);
    if (real.size() < 6 || sysPathTemplate.size() < 6) {
        errno = EINVAL;
        return -1;
    }
    int fd = mkstemp(real.data());
    if (fd >= 0)
        sysPathTemplate.replace(sysPathTemplate.size() - 6, 6, real, real.size() - 6, 6);
    return fd;
}

bool SpawnLine(std::string_view cmd, const char* cwd, std::string& line);

pid_t SpawnPiped(std::string_view cmd, const char* cwd, const char* shell, int* inFd, int* outFd, int* errFd)
{
    std::string line;
    if (!SpawnLine(cmd, cwd, line)) {
        errno = EPERM;
        return -1;
    }
    int* ends[3] = {inFd, outFd, errFd};
    int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    auto closeAll = [&] {
        for (auto& p : fds)
            for (int fd : p)
                if (fd >= 0)
                    ::close(fd);
    };
    for (int i = 0; i < 3; ++i) {
        if (ends[i] && pipe2(fds[i], O_CLOEXEC) != 0) {
            int e = errno;
            closeAll();
            errno = e;
            return -1;
        }
    }
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        closeAll();
        errno = e;
        return -1;
    }
    if (pid == 0) {
        // stdin reads the pipe's read end; stdout and stderr write their write end.
        for (int i = 0; i < 3; ++i)
            if (ends[i])
                dup2(fds[i][i == 0 ? 0 : 1], i);
        execl(shell, shell, "-c", line.c_str(), (char*)nullptr);
        fprintf(stderr, "failed to execute shell: %s -c %s: %s\n", shell, line.c_str(), strerror(errno));
        _exit(127);
    }
    for (int i = 0; i < 3; ++i) {
        if (!ends[i])
            continue;
        *ends[i] = fds[i][i == 0 ? 1 : 0];
        ::close(fds[i][i == 0 ? 0 : 1]);
    }
    return pid;
}

int RunArgv(const std::vector<std::string>& argv, const char* cwd)
{
    if (argv.empty())
        return -1;
    // Every word single-quoted: the shell sees each as one literal word.
    std::string cmd;
    for (const auto& w : argv) {
        cmd += cmd.empty() ? "'" : " '";
        for (char c : w)
            cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += "'";
    }
    return System(cmd, cwd);
}

std::string RunCapture(std::string_view cmd, const char* cwd)
{
    std::string out;
    FILE* f = Popen(cmd, cwd);
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    Pclose(f);
    return out;
}

}  // namespace plat
