// The platform layer's simulated board: paths, network confinement and the
// shell runner's rules.
#include "Platform/board_state.h"
#include "Platform/platform.h"
#include "support/testboard.h"
#include <arpa/inet.h>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

std::string Root() { return TestBoardRoot(); }

std::string ShellLog() { return Slurp(Root() + "/trace/shell.log"); }

bool Logged(const std::string& verdict, const std::string& cmd)
{
    return ShellLog().find(verdict + " " + cmd + "\n") != std::string::npos;
}

// A name in the machine's /tmp that the tests own; cleaned up at the end.
class ShellTest : public ::testing::Test {
protected:
    std::string name_ = "modcard-probe-" + std::to_string(getpid());
    std::string outside_ = "/tmp/" + name_;
    std::string inside_ = Root() + "/tmp/" + name_;
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + outside_ + "' '" + inside_ + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cleanup";
    }
};

sockaddr_in Addr(const char* ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

std::string Dotted(U32 hostOrder)
{
    in_addr a{htonl(hostOrder)};
    return inet_ntoa(a);
}

}  // namespace

TEST(PlatformPaths, SystemPathsLiveUnderTheBoardRoot)
{
    EXPECT_TRUE(plat::Simulated());
    EXPECT_EQ(plat::Root(), Root());
    EXPECT_EQ(plat::Path("/tarvex_data/K9_DTMB.conf"), Root() + "/tarvex_data/K9_DTMB.conf");
    EXPECT_EQ(plat::Path("relative/x"), "relative/x");
    ASSERT_TRUE(plat::MakeDirs("/var/volatile/a/b"));
    EXPECT_TRUE(FileExists(Root() + "/var/volatile/a/b"));
    ASSERT_TRUE(plat::WriteFileAtomic("/var/volatile/a/b/f", "data", 4));
    std::string got;
    ASSERT_TRUE(plat::ReadFile("/var/volatile/a/b/f", got));
    EXPECT_EQ(got, "data");
    EXPECT_TRUE(plat::Exists("/var/volatile/a/b/f"));
    EXPECT_FALSE(FileExists("/var/volatile/a/b/f"));
}

// ---- network ------------------------------------------------------------------------

TEST(PlatformNet, ChassisAddressesMapToLoopback)
{
    // The chip link is private to the card: the test board sits in slot 3.
    EXPECT_EQ(Dotted(plat::MapIPv4(0xC0A8BC6Eu)), "127.188.3.110");
    EXPECT_EQ(Dotted(plat::MapIPv4(0xC0A8BC6Fu)), "127.188.3.111");
    EXPECT_EQ(Dotted(plat::MapIPv4(0xC0A8010Du)), "127.168.1.13");
    EXPECT_EQ(plat::MapIPv4(0x7F000001u), 0x7F000001u);
    EXPECT_EQ(plat::MapIPv4(0x0A000001u), 0u);   // 10.0.0.1
    EXPECT_EQ(plat::MapIPv4(0x08080808u), 0u);   // 8.8.8.8
    EXPECT_EQ(plat::MapIPv4(0xC0A90101u), 0u);   // 192.169.1.1
    EXPECT_EQ(plat::MapIPv4(0u), 0u);
}

TEST(PlatformNet, ConnectionsOffLoopbackAreRefusedAtOnce)
{
    for (const char* ip : {"8.8.8.8", "10.1.2.3", "172.16.0.1", "0.0.0.0", "192.169.1.1"}) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to = Addr(ip, 80);
        auto t0 = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(plat::Connect(fd, &to), -1) << ip;
        EXPECT_EQ(errno, ENETUNREACH) << ip;
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.2);
        close(fd);
    }
    EXPECT_NE(Slurp(Root() + "/trace/net.log").find("REFUSED connect to 8.8.8.8:80"), std::string::npos);
}

TEST(PlatformNet, ServerAndClientMeetOnTheMappedAddress)
{
    int srv = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(srv, 0);
    sockaddr_in at = Addr("192.168.188.110", 0);
    ASSERT_EQ(plat::Bind(srv, &at), 0) << strerror(errno);
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_STREQ(inet_ntoa(bound.sin_addr), "127.188.3.110");
    ASSERT_EQ(listen(srv, 1), 0);

    int cli = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = Addr("192.168.188.110", ntohs(bound.sin_port));
    ASSERT_EQ(plat::Connect(cli, &to, 2000, 1500), 0) << strerror(errno);
    timeval tv{};
    len = sizeof(tv);
    getsockopt(cli, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    if (const char* emu = getenv("MODCARD_EMULATED")) {
        // qemu-user 7.2 reads the 64-bit-time form of this option back wrongly.
        printf("[ SKIPPED  ] socket time-out read-back under %s\n", emu);
    } else {
        EXPECT_EQ(tv.tv_sec, 1);
        EXPECT_EQ(tv.tv_usec, 500000) << "a silent peer cannot hold a reader for ever";
    }
    close(cli);
    close(srv);

    // Unmapped addresses cannot be bound; the wildcard is the chip's own address.
    int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in far = Addr("10.0.0.5", 0);
    EXPECT_EQ(plat::Bind(other, &far), -1);
    close(other);
    ASSERT_EQ(plat::System("ifconfig eth0 192.168.77.9 netmask 255.255.255.0"), 0);
    EXPECT_EQ(plat::OwnAddress("eth0"), 0xC0A84D09u);
    int any = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in wild = Addr("0.0.0.0", 0);
    ASSERT_EQ(plat::Bind(any, &wild), 0);
    len = sizeof(bound);
    getsockname(any, reinterpret_cast<sockaddr*>(&bound), &len);
    EXPECT_STREQ(inet_ntoa(bound.sin_addr), "127.168.77.9");
    close(any);
}

// ---- shell -------------------------------------------------------------------------

TEST_F(ShellTest, FileToolsWorkInsideTheBoardRootOnly)
{
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(inside_.c_str(), 0755), 0);
    Spill(outside_ + "/keep", "machine");
    Spill(inside_ + "/gone", "board");
    std::string cmd = "rm -rf /tmp/" + name_;
    EXPECT_EQ(plat::System(cmd), 0);
    EXPECT_FALSE(FileExists(inside_));
    EXPECT_EQ(Slurp(outside_ + "/keep"), "machine");
    EXPECT_TRUE(Logged("RUN", cmd));

    EXPECT_EQ(plat::System("mkdir -p /tmp/" + name_ + "/d && echo hello > /tmp/" + name_ + "/d/f"), 0);
    EXPECT_EQ(Slurp(inside_ + "/d/f"), "hello\n");
    EXPECT_FALSE(FileExists(outside_ + "/d"));
    EXPECT_EQ(plat::RunCapture("cat /tmp/" + name_ + "/d/f"), "hello\n");
    // Working folders are system paths, or relative to the board root.
    EXPECT_EQ(plat::System("cp f g", ("/tmp/" + name_ + "/d").c_str()), 0);
    EXPECT_TRUE(FileExists(inside_ + "/d/g"));
    EXPECT_EQ(plat::System("touch h", ("tmp/" + name_ + "/d").c_str()), 0);
    EXPECT_TRUE(FileExists(inside_ + "/d/h"));
    // Archives too: tar's folder option is moved like any path.
    EXPECT_EQ(plat::System("tar -czf /tmp/" + name_ + "/a.tgz -C /tmp/" + name_ + " d"), 0);
    EXPECT_EQ(plat::System("mkdir /tmp/" + name_ + "/x && tar -xzf /tmp/" + name_ + "/a.tgz -C/tmp/" + name_ + "/x"), 0);
    EXPECT_EQ(Slurp(inside_ + "/x/d/f"), "hello\n");
    EXPECT_FALSE(FileExists(outside_ + "/a.tgz"));
    // The pipeline of the log export: find, then xargs on the paths it printed.
    Spill(inside_ + "/d/K9_a.log", "by tarvex\n");
    EXPECT_EQ(plat::System("find . -name \"K9*\" | xargs grep \"tarvex\" -l| xargs sed -i \"s/tarvex/tarv/g\"",
                           ("/tmp/" + name_).c_str()),
              0);
    EXPECT_EQ(Slurp(inside_ + "/d/K9_a.log"), "by tarv\n");
}

TEST_F(ShellTest, TheFirmwaresOwnCommandsAreAccepted)
{
    plat::MakeDirs("/var/volatile/upgrade");
    const char* cmds[] = {
        "ps |grep \"dropbear\" |grep -v \"grep\" > /tmp/psTmp",
        "rm /var/upgrade -fr",
        "rm /var/volatile/param_new.conf -f ",
        "tar xvf /var/volatile/none.tar -C /var/volatile/upgrade/ 2>/dev/null",
        "tar -zcvf 3conf.tar param_new.conf 2>/dev/null",
        "chmod +x /tarvex_app/app/copy2jffs2.sh 2>/dev/null",
        "rm /tarvex_data/log/nothing*",
        "ln -sf '/tmp/QV_MIB.tar.gz' '/tarvex_app/web/download/mib'",
    };
    for (const char* c : cmds) {
        EXPECT_NE(plat::System(c, "/var/volatile/"), -1) << c;
        EXPECT_FALSE(Logged("REFUSED", c)) << c;
    }
    EXPECT_TRUE(FileExists(Root() + "/tmp/psTmp"));
}

TEST_F(ShellTest, MachineWideCommandsAreOnlyRecorded)
{
    for (const char* cmd : {"ifconfig eth1 192.168.188.110 netmask 255.255.255.0 up", "route add default gw 10.0.0.1",
                            "date -s \"2020-01-01 00:00:00\"", "date 010100002020", "date --set=@0",
                            "mount -t jffs2 /dev/mtdblock6 /mnt", "umount /mnt", "/etc/init.d/dropbear start",
                            "kill -9 1", "pidof modcard", "syslogd -s 0", "ubidetach -p /dev/mtd5", "sync"}) {
        EXPECT_EQ(plat::System(cmd), 0) << cmd;
        EXPECT_TRUE(Logged("RECORD", cmd)) << cmd;
    }
    // Reading the clock is harmless and runs. Read here with the clock date
    // reads: time() takes a coarse clock that can still show the second
    // before.
    auto seconds = [] {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return (long long)ts.tv_sec;
    };
    long long from = seconds();
    std::string now = plat::RunCapture("date +%s");
    long long by = seconds();
    EXPECT_GE(atoll(now.c_str()), from);
    EXPECT_LE(atoll(now.c_str()), by);
}

TEST_F(ShellTest, RebootEndsTheProcessWithItsOwnStatus)
{
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this board root
    EXPECT_EXIT(plat::System("sync; reboot"), ::testing::ExitedWithCode(plat::kRebootExitStatus), "");
    EXPECT_NE(ShellLog().find("RECORD reboot (process ends with status 77)"), std::string::npos);
}

TEST_F(ShellTest, EverythingElseIsRefusedAndLogged)
{
    const std::string probe = "/tmp/" + name_;
    const std::string cmds[] = {
        "dd if=/dev/zero of=" + probe + " count=1",       // not an allowed tool
        "/bin/touch " + probe,                            // a program named by path
        "touch " + probe + "; useradd intruder",          // one refused part refuses all
        "touch " + probe + "/`id`",                       // command substitution
        "touch $HOME/" + name_,                           // expansions
        "FOO=1 touch " + probe,                           // environment assignments
        "rm -rf /tmp/../" + name_,                        // climbing out
        "rm -rf /tmp/.*/" + name_,                        // a glob that could climb out
        "cp --target-directory=.. /tmp/x",                // climbing out through an option's value
        "tar -xf /tmp/a.tar -C..",
        "tar -xzvf/tmp/a.tgz",                            // a path hidden in an option cluster
        "tar --to-command=sh -xf /tmp/a.tar",             // tar running programs
        "tar -xf /tmp/a.tar -I sh",
        "cd",                                             // $HOME
        "cat /etc/passwd | xargs rm -f",                  // xargs on paths nobody confined
        "find /tmp -name x -exec rm {} +",                // find running programs
        "sh -c 'touch " + probe + "'",
        "touch " + probe + " <<EOF",
        "python3 -c 1",
    };
    for (const std::string& c : cmds) {
        EXPECT_EQ(plat::System(c), -1) << c;
        EXPECT_TRUE(Logged("REFUSED", c)) << c;
        FILE* f = plat::Popen(c);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fgetc(f), EOF) << "a refused command gives no output: " << c;
        plat::Pclose(f);
    }
    EXPECT_FALSE(FileExists(outside_));
    EXPECT_FALSE(FileExists(inside_));
    EXPECT_FALSE(FileExists(Root() + "/tmp/a.tgz"));
}

TEST_F(ShellTest, SedScriptsCannotWriteOrRunAnything)
{
    Spill(Root() + "/tmp/sedin", "a\n");
    std::string cmd = "sed 's/a/b/w " + outside_ + "' /tmp/sedin";
    EXPECT_NE(plat::System(cmd), 0);
    EXPECT_NE(plat::System("sed '1e touch " + outside_ + "' /tmp/sedin"), 0);
    EXPECT_FALSE(FileExists(outside_));
    remove((Root() + "/tmp/sedin").c_str());
}

TEST_F(ShellTest, FtpGoesToTheBackBoardFolder)
{
    Spill(Root() + "/var/volatile/3conf.tar", "archive");
    EXPECT_EQ(plat::System("ftpput 192.168.1.1 3conf.tar", "/var/volatile/"), 0);
    EXPECT_EQ(Slurp(Root() + "/backboard_ftp/3conf.tar"), "archive");
    Spill(Root() + "/backboard_ftp/upgradefile", "image");
    EXPECT_EQ(plat::System("ftpget 192.168.1.1 upgradefile", "/var/volatile/"), 0);
    EXPECT_EQ(Slurp(Root() + "/var/volatile/upgradefile"), "image");
    EXPECT_EQ(plat::System("ftpget 192.168.1.1 ../../etc/passwd", "/var/volatile/"), -1);
}

TEST(PlatformPaths, ClimbingComponentsStayInsideTheBoardRoot)
{
    // Names that reach the platform from requests must not lead out of the board.
    EXPECT_EQ(plat::Path("/tarvex_data/../../etc/passwd"), Root() + "/etc/passwd");
    EXPECT_EQ(plat::Path("/../../../tmp/x"), Root() + "/tmp/x");
    EXPECT_EQ(plat::Path("/var/volatile/./a/../b"), Root() + "/var/volatile/b");
    EXPECT_EQ(plat::Path("/tarvex_data/..a/b"), Root() + "/tarvex_data/..a/b");
}

TEST(PlatformFiles, ConcurrentReplacementsNeverMixTwoFiles)
{
    // Two threads replacing one file, a third reading it: every read sees one
    // writer's whole contents.
    const std::string a(40000, 'a'), b(90000, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            std::string got;
            if (plat::ReadFile("/var/volatile/race.bin", got) && !got.empty() && got != a && got != b)
                torn++;
        }
    });
    auto writer = [](const std::string& s) {
        for (int k = 0; k < 300; k++)
            plat::WriteFileAtomic("/var/volatile/race.bin", s.data(), s.size(), false);
    };
    std::thread wa(writer, a), wb(writer, b);
    wa.join();
    wb.join();
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    std::string last;
    ASSERT_TRUE(plat::ReadFile("/var/volatile/race.bin", last));
    EXPECT_TRUE(last == a || last == b);
}

// A step whose rename failed is completed before a later write of a file it
// names, or that write fails: the step must not replace it at the next start.
TEST(PlatformFiles, AWriteWaitsForAnEarlierStepOfItsFile)
{
    const std::string a = "/var/volatile/step_a.bin", b = "/var/volatile/step_b.bin";
    ASSERT_EQ(0, mkdir(plat::Path(a).c_str(), 0755));  // a folder in its place: its rename fails
    ASSERT_TRUE(plat::WriteFileAtomic(a + "/x", "x", 1, false));
    ASSERT_TRUE(plat::CommitFiles("/var/volatile/step.journal", {{a, "1", 1}, {b, "2", 1}}));
    // Steps noted while another thread's writes walk the pending steps.
    std::thread other([] {
        for (int i = 0; i < 300; i++)
            EXPECT_TRUE(plat::WriteFileAtomic("/var/volatile/free.bin", "f", 1, false));
    });
    for (int i = 0; i < 30; i++) {
        const std::string c = "/var/volatile/step_c" + std::to_string(i);
        ASSERT_EQ(0, mkdir(plat::Path(c).c_str(), 0755));
        EXPECT_TRUE(plat::CommitFiles(c + ".journal", {{c, "4", 1}}));
    }
    other.join();
    EXPECT_FALSE(plat::WriteFileAtomic(b, "3", 1, true));
    ASSERT_EQ(0, unlink(plat::Path(a + "/x").c_str()));
    ASSERT_EQ(0, rmdir(plat::Path(a).c_str()));
    EXPECT_TRUE(plat::WriteFileAtomic(b, "3", 1, true));
    std::string got;
    EXPECT_TRUE(plat::ReadFile(a, got) && got == "1");
    EXPECT_TRUE(plat::ReadFile(b, got) && got == "3");
    // A step a cut left, whose rename fails at the start, holds its files too.
    const std::string d = "/var/volatile/start_d.bin", e = "/var/volatile/start_e.bin", j = "/var/volatile/start.jnl";
    const std::string text = "commit 1\n" + d + "\n" + e + "\nend\n";
    ASSERT_EQ(0, mkdir(plat::Path(d).c_str(), 0755));
    ASSERT_TRUE(plat::WriteFileAtomic(d + ".next", "5", 1, true) && plat::WriteFileAtomic(e + ".next", "5", 1, true));
    ASSERT_TRUE(plat::WriteFileAtomic(j, text.data(), text.size(), true));
    EXPECT_EQ(plat::FinishCommit(j, {d, e}), 1);
    EXPECT_FALSE(plat::WriteFileAtomic(e, "6", 1, true));
    // A staged copy that cannot be written: no step, none of its files moves.
    const std::string f = "/var/volatile/stage_f.bin", g = "/var/volatile/stage_g.bin";
    ASSERT_EQ(0, mkdir(plat::Path(g + ".next").c_str(), 0755));
    ASSERT_TRUE(plat::WriteFileAtomic(g + ".next/x", "x", 1, false));
    EXPECT_FALSE(plat::CommitFiles("/var/volatile/stage.journal", {{f, "1", 1}, {g, "2", 1}}));
    EXPECT_FALSE(plat::Exists(f) || plat::Exists("/var/volatile/stage.journal"));
}

TEST_F(ShellTest, FileOperandsAfterAnOptionPatternAreConfined)
{
    // The pattern given by an option: every word after it is a file and is
    // moved into the board root like any other.
    Spill(outside_, "machine secret\n");
    for (const std::string& c : {"grep --regexp=secret " + outside_, "grep -esecret " + outside_,
                                 "grep -ie secret " + outside_, "sed --expression=p " + outside_,
                                 "grep --file=/tmp/none " + outside_}) {
        EXPECT_EQ(plat::RunCapture(c).find("machine"), std::string::npos) << c;
    }
}

TEST_F(ShellTest, ArchivesCannotExtractOutsideTheBoardRoot)
{
    // An archive whose member names are absolute: only tar's absolute-names
    // option would write them where they say.
    std::string evil = Root() + "/tmp/evil.tar";
    std::string py = "/usr/bin/python3 -c \"import tarfile,io;t=tarfile.open('" + evil +
                     "','w');d=b'x';i=tarfile.TarInfo('" + outside_ + "');i.size=1;t.addfile(i,io.BytesIO(d));t.close()\"";
    ASSERT_EQ(system(py.c_str()), 0);
    for (const char* c : {"tar -xPf /tmp/evil.tar", "tar xPf /tmp/evil.tar", "tar --absolute-names -xf /tmp/evil.tar",
                          "tar -xf /tmp/evil.tar -P"}) {
        plat::System(c, "/tmp");
        EXPECT_FALSE(FileExists(outside_)) << c;
    }
    // Member lists name files of the machine.
    EXPECT_EQ(plat::System("tar -cf /tmp/l.tar -T /tmp/list"), -1);
    remove(evil.c_str());
}

TEST(PlatformLog, TheProgramLogKeepsOneOldGenerationBelowItsLimit)
{
    const std::string log = Root() + "/tarvex_data/log/K9_Modulate.log", old = log + ".0";
    const std::string text(900, 'x');
    auto size = [](const std::string& f) {
        struct stat st;
        return stat(f.c_str(), &st) == 0 ? (size_t)st.st_size : 0;
    };
    // Two rotations: the second generation replaces the first.
    size_t n = 0;
    for (int rotations = 0; rotations < 2 && n < 100000; n++) {
        const size_t before = size(log);
        plat::Syslog(6, (text + " " + std::to_string(n)).c_str());
        rotations += size(log) < before ? 1 : 0;
    }
    EXPECT_LT(n, 100000u) << "never rotated";
    // The line that took the log past its limit went with it; the next starts a new file.
    plat::Syslog(6, "after the rotation");
    EXPECT_GT(size(old), simboard::kProgramLogLimit);
    EXPECT_LT(size(old), simboard::kProgramLogLimit + 1024);
    EXPECT_FALSE(FileExists(log + ".1"));
    const std::string now = Slurp(log), prev = Slurp(old);
    EXPECT_NE(prev.find(text + " " + std::to_string(n - 1) + "\n"), std::string::npos);
    EXPECT_NE(now.find("after the rotation\n"), std::string::npos);
    EXPECT_EQ(now.find(text), std::string::npos) << now.substr(0, 300);
    remove(old.c_str());
}

TEST(PlatformLog, TraceFilesAreCutBetweenRecordsKeepingOneOldGeneration)
{
    simboard::Profile* prof = simboard::GetProfile();
    ASSERT_NE(prof, nullptr);
    const U32 kept = prof->traceLimit;
    const size_t limit = 44 * 188;  // a whole number of packets: the packet that reaches it is not yet past it
    prof->traceLimit = limit;
    const std::string cap = Root() + "/trace/si_cut.ts", lines = Root() + "/trace/cut.log";
    // Two writers of each: a cut never closes the file under another's write.
    auto packets = [&](U8 tag) {
        for (int n = 0; n < 400; n++) {
            U8 p[188];
            memset(p, tag, sizeof(p));
            p[0] = 0x47;
            simboard::AppendTrace("si_cut.ts", p, sizeof(p), sizeof(p));
            plat::Trace("cut.log", "writer %u line %d %s", (unsigned)tag, n, std::string(60, 'y').c_str());
        }
    };
    std::thread a(packets, 1), b(packets, 2);
    a.join();
    b.join();
    prof->traceLimit = kept;
    for (const std::string& f : {cap, lines}) {
        const std::string now = Slurp(f), old = Slurp(f + ".0");
        EXPECT_LE(now.size(), limit) << f;
        EXPECT_GT(old.size(), limit) << f;
        EXPECT_LT(old.size(), limit + 200) << f;
        EXPECT_FALSE(FileExists(f + ".1")) << f;
    }
    EXPECT_EQ(Slurp(cap + ".0").size(), limit + 188);
    for (const std::string& f : {cap, cap + ".0"}) {
        const std::string s = Slurp(f);
        EXPECT_EQ(s.size() % 188, 0u) << f;
        for (size_t i = 0; i + 188 <= s.size(); i += 188) {
            EXPECT_TRUE(s[i] == 0x47 && s[i + 1] == s[i + 187] && (s[i + 1] == 1 || s[i + 1] == 2)) << f << " at " << i;
        }
    }
    for (const std::string& f : {lines, lines + ".0"}) {
        std::istringstream in(Slurp(f));
        std::string line;
        int n = 0;
        while (std::getline(in, line) && ++n) {
            EXPECT_TRUE(line.size() > 60 && line.find("writer") == line.rfind("writer") &&
                        line.find("writer") != std::string::npos &&
                        line.compare(line.size() - 60, 60, std::string(60, 'y')) == 0)
                << f << ": " << line;
        }
        EXPECT_GT(n, 10) << f;
    }
    for (const std::string& f : {cap, cap + ".0", lines, lines + ".0"})
        remove(f.c_str());
}
