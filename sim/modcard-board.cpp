// Creates the board root of a simulated card chip; --help lists the options.
#include "Platform/board_state.h"
#include <filesystem>
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// The SNMP agent's configuration: the chip's own address, managers and the
// trap receiver on loopback only.
static bool WriteSnmpdConf(const std::string& root, U32 slot, U32 port)
{
    char conf[512];
    int n = snprintf(conf, sizeof(conf),
                     "agentaddress udp:127.168.1.%u:%u\n"
                     "rocommunity public 127.0.0.0/8\n"
                     "rwcommunity private 127.0.0.0/8\n"
                     "trap2sink 127.0.0.1:16162 public\n",
                     11 + slot, port);
    std::string file = root + "/tarvex_app/app/snmpd.conf";
    // The file is truncated first, so the whole configuration is replaced. A short write counts as
    // failure, and the descriptor is closed either way.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && write(fd, conf, (size_t)n) == n;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Follows the same replace-whole-file rule for any text. The result is false on an open failure or
// a short write.
static bool WriteFile(const std::string& file, const std::string& text)
{
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
    if (fd >= 0)
        close(fd);
    return ok;
}

// The port of an existing root's SNMP agent (0: none found).
static U32 SnmpPortOf(const std::string& root)
{
    U32 port = 0;
    // Only the file's first line is parsed, which is where WriteSnmpdConf puts agentaddress;
    // %*[0-9.] skips the dotted address before the port.
    if (FILE* f = fopen((root + "/tarvex_app/app/snmpd.conf").c_str(), "r")) {
        if (fscanf(f, "agentaddress udp:%*[0-9.]:%u", &port) != 1)
            port = 0;
        fclose(f);
    }
    // A missing file, an unparsed line or a port above 65535 all give 0, which main treats as no
    // port found.
    return port <= 65535 ? port : 0;
}

// The HTTP server of the card: its configuration (the port, the document
// folder with a placeholder index, the modules, mime types, request-size
// limit, uploads that expect 100 Continue and error log) and its module files. Modules that a running chip may
// have loaded are only replaced when the root is made anew (replace).
static bool WriteHttpd(const std::string& root, U32 port, bool replace)
{
    namespace fs = std::filesystem;
    // Directory errors go to ec and are not checked. A missing folder shows up when WriteFile
    // below fails to open.
    std::error_code ec;
    for (const char* dir : {"/tarvex_app/tools/httpd/config", "/tarvex_app/tools/httpd/lib", "/tarvex_app/web",
                            "/var/volatile"})
        fs::create_directories(root + dir, ec);
    // Paths inside the configuration are the ones the card sees on its own filesystem, not paths
    // under root.
    std::string conf = "# HTTP server of the card\n"
                       "server.document-root = \"/tarvex_app/web\"\n"
                       "server.port = " + std::to_string(port) + "\n"
                       "server.errorlog = \"/var/volatile/httpd_error.log\"\n"
                       "server.max-request-size = 65536\n"
                       // Uploads that ask leave first (curl does past 1 MiB) get 100 Continue.
                       "server.reject-expect-100-with-417 = \"disable\"\n"
                       "server.upload-dirs = ( \"/var/volatile\" )\n"
                       "index-file.names = ( \"index.html\" )\n"
                       "mimetype.assign = (\n"
                       "  \".html\" => \"text/html\",\n"
                       "  \".htm\" => \"text/html\",\n"
                       "  \".css\" => \"text/css\",\n"
                       "  \".js\" => \"application/javascript\",\n"
                       "  \".json\" => \"application/json\",\n"
                       "  \".txt\" => \"text/plain\",\n"
                       "  \".xml\" => \"text/xml\",\n"
                       "  \".png\" => \"image/png\",\n"
                       "  \".jpg\" => \"image/jpeg\",\n"
                       "  \".gif\" => \"image/gif\",\n"
                       "  \".svg\" => \"image/svg+xml\",\n"
                       "  \".ico\" => \"image/x-icon\",\n"
                       "  \".conf\" => \"text/plain\",\n"
                       "  \".gz\" => \"application/x-gzip\",\n"
                       "  \".tar\" => \"application/x-tar\",\n"
                       "  \".bin\" => \"application/octet-stream\"\n"
                       ")\n";
    // The configuration is rewritten on every call, so a new port always reaches it.
    if (!WriteFile(root + "/tarvex_app/tools/httpd/config/httpd.conf", conf))
        return false;
    std::string index = root + "/tarvex_app/web/index.html";
    // The placeholder index is written only when none exists, so pages already in the web folder
    // stay.
    if (!fs::exists(index) &&
        !WriteFile(index, "<!DOCTYPE html>\n<html><head><title>modcard</title></head>"
                          "<body><h1>modcard</h1></body></html>\n"))
        return false;
    for (const char* mod : {"mod_index", "mod_dirlist", "mod_static"}) {
        std::string from = std::string(MODCARD_HTTPD_MODULE_DIR) + "/" + mod + ".so";
        std::string to = root + "/tarvex_app/tools/httpd/lib/" + mod + ".so";
        // Without replace an existing module is kept, while a missing one is still copied.
        if (!replace && fs::exists(to, ec))
            continue;
        // copy_file reports failure through ec as well as its return value; the source path and
        // the message go to stderr.
        if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
            fprintf(stderr, "modcard-board: %s: %s\n", from.c_str(), ec.message().c_str());
            return false;
        }
    }
    return true;
}

// The port of an existing root's HTTP server (0: none found).
static U32 HttpPortOf(const std::string& root)
{
    U32 port = 0;
    if (FILE* f = fopen((root + "/tarvex_app/tools/httpd/config/httpd.conf").c_str(), "r")) {
        char line[256];
        // Lines are read until one begins with 'server.port = ' followed by a number. A line
        // longer than 255 characters is read in pieces.
        while (fgets(line, sizeof(line), f))
            if (sscanf(line, "server.port = %u", &port) == 1)
                break;
        fclose(f);
    }
    return port <= 65535 ? port : 0;
}

// The card MIB's text where the application image keeps it, once for each
// slot position 1..17 the web's MIB export names; a root made before has it
// added.
static bool WriteMibs(const std::string& root, bool replace)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(root + "/tarvex_app/app/MIBs", ec);
    // Seventeen copies, QV_MIB1.txt to QV_MIB17.txt. With replace every one is copied; otherwise
    // only missing files are, so an older root gains them without losing existing ones.
    for (int n = 1; n <= 17; n++) {
        std::string to = root + "/tarvex_app/app/MIBs/QV_MIB" + std::to_string(n) + ".txt";
        if ((replace || !fs::exists(to, ec)) &&
            !fs::copy_file(MODCARD_MIB_FILE, to, fs::copy_options::overwrite_existing, ec)) {
            fprintf(stderr, "modcard-board: %s: %s\n", MODCARD_MIB_FILE, ec.message().c_str());
            return false;
        }
    }
    return true;
}

static const char kOptions[] =
    "usage: modcard-board ROOT [options]\n"
    "Creates the board root ROOT of one simulated chip. On a root that has its\n"
    "register file (ROOT/board.state) already, changes only what the options given\n"
    "name, in place, and a chip running on it goes on. What the card saved under\n"
    "ROOT stays. Every option is checked before anything is written.\n"
    "  --power-up       the register file is made anew, as when the board is powered up\n"
    "                   (what the device models held is gone), and the files of the\n"
    "                   board tool written again; the root's profile and ports are\n"
    "                   kept, with the changes the other options name\n"
    "  --board-type N   FPGA board type: 0 DTMB, 1 or 10 DVB-T, 2 DVB-C,\n"
    "                   3 J.83 Annex B, 4 ISDB-T, 5 ATSC 8VSB (default 0)\n"
    "  --chip 0|1       chip type: 0 master, channels 0-3 (default); 1 slave, channels 4-7\n"
    "  --slot N         chassis slot the FPGA reports, 0..15 (default 3)\n"
    "  --slave-chip 0|1 1: the card carries the slave chip, 8 channels (default); 0: master alone\n"
    "  --logic V        FPGA logic version (register 0), a 32-bit number (0x for hexadecimal)\n"
    "  --hw-pins A,B,C  levels (0 or 1) of the three hardware-version pins\n"
    "  --phy NAME       Ethernet PHY: 88E1510 (default), 88E1111, YT8521 or unknown\n"
    "  --mdio-never-idle 0|1  1: the PHY management interface never goes idle\n"
    "  --snmp-port N    UDP port of the SNMP agent, 1..65535 (default 16161)\n"
    "  --http-port N    TCP port of the HTTP server, 1..65535 (default 8080)\n"
    "  --mac XX:XX:XX:XX:XX:XX  the card's MAC address\n"
    "  --packets N      packets per gate the bit-rate counters report on every channel\n"
    "  --channel-packets CH:N    packets per gate of one channel's counter (CH 0..7)\n"
    "  --pid-packets CH:PID:N    packets per gate of one PID (0..8191) on one channel (up to 32)\n"
    "  --trace-limit N  bytes past which a file of trace/ (a capture, a log) moves to\n"
    "                   <name>.0, one older generation kept; at least 4096 (default 8 MiB)\n"
    "  --spi-peer DIR   the SPI chip link's wire: this chip's spidev master reaches the\n"
    "                   SPI controller of the board root DIR (the other chip)\n"
    "  --help           this text\n";

[[noreturn]] static void Usage()
{
    // Exit status 2 marks a usage error. --help instead prints the same text to stdout and exits
    // 0.
    fputs(kOptions, stderr);
    exit(2);
}

// Every option error ends the program during parsing, before any file is written.
[[noreturn]] static void Refuse(const std::string& opt, const char* takes, const char* v)
{
    fprintf(stderr, "modcard-board: %s takes %s, not '%s'\n", opt.c_str(), takes, v);
    exit(2);
}

// A whole decimal or 0x-hexadecimal number of at most max; false for
// anything else (signs, spaces, trailing text, overflow).
static bool Number(const char* v, U32 max, U32* out)
{
    // Only a 0x or 0X prefix selects hexadecimal, and a leading zero alone stays decimal, so '010'
    // is ten.
    const bool hex = v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
    const char* d = hex ? v + 2 : v;
    // An empty string, or '0x' with no digits after it, is refused.
    if (*d == '\0')
        return false;
    unsigned long long n = 0;
    for (; *d; d++) {
        int k = *d >= '0' && *d <= '9' ? *d - '0'
                : hex && *d >= 'a' && *d <= 'f' ? *d - 'a' + 10
                : hex && *d >= 'A' && *d <= 'F' ? *d - 'A' + 10
                                                : -1;
        if (k < 0)
            return false;
        n = n * (hex ? 16 : 10) + (unsigned)k;
        // The bound is tested after each digit, so n stays at most 0xFFFFFFFF before the next
        // multiply and the 64-bit accumulator cannot overflow. With max 15, '16' fails at its
        // second digit.
        if (n > max)
            return false;
    }
    *out = (U32)n;
    return true;
}

// Fields of a list "A<sep>B<sep>C", each a Number of at most its max.
static bool Fields(const char* v, char sep, std::initializer_list<U32> max, U32* out)
{
    std::string s = v;
    size_t k = 0, pos = 0;
    for (U32 m : max) {
        // Every field but the last ends at the next separator, and the last runs to the string's
        // end, so an extra separator makes it fail Number. With max {1,1,1}, '1,0,1' gives 1, 0,
        // 1, while '1,0' fails because the second separator is missing.
        size_t end = k + 1 < max.size() ? s.find(sep, pos) : s.size();
        if (end == std::string::npos || !Number(s.substr(pos, end - pos).c_str(), m, &out[k]))
            return false;
        pos = end + 1;
        k++;
    }
    return true;
}

static bool Mac(const char* v, U8* mac)
{
    // Exactly 17 characters are taken: six two-digit hexadecimal pairs joined by five colons.
    if (strlen(v) != 17)
        return false;
    for (int k = 0; k < 6; k++) {
        const char* h = v + 3 * k;
        if (!isxdigit((unsigned char)h[0]) || !isxdigit((unsigned char)h[1]) || (k < 5 && h[2] != ':'))
            return false;
        // Each pair was checked to be two hexadecimal digits, so strtoul converts it whole.
        mac[k] = (U8)strtoul(std::string(h, 2).c_str(), nullptr, 16);
    }
    return true;
}

int main(int argc, char** argv)
{
    // --help or -h anywhere prints the usage to stdout and exits 0 before the root is looked at.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kOptions, stdout);
            return 0;
        }
    }
    // The root must be the first argument and must not begin with '-'.
    if (argc < 2 || argv[1][0] == '-')
        Usage();
    std::string root = argv[1];
    simboard::Profile p = simboard::DefaultProfile();
    // An existing root's profile is the base the options change, while a new root starts from the
    // defaults.
    const bool existing = simboard::ReadBoardProfile(root, &p);
    U32 snmpPort = 16161;
    U32 httpPort = 8080;
    std::string spiPeer;
    bool powerUp = false;
    // Which of the files beside the register file the options touch.
    bool slotAsked = false, snmpPortAsked = false, httpAsked = false, cardAsked = false;
    // All options are parsed and checked before anything is written. Only --power-up takes no
    // value.
    for (int i = 2; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "--power-up") {
            powerUp = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "modcard-board: %s needs a value\n", opt.c_str());
            Usage();
        }
        const char* v = argv[++i];
        // f holds up to three parsed fields for the current option and is cleared for each one.
        U32 f[3] = {0, 0, 0};
        if (opt == "--board-type") {
            // Number caps the value at 10, and 6 to 9 are then refused, leaving 0-5 and 10.
            if (!Number(v, 10, &f[0]) || (f[0] > 5 && f[0] != 10))
                Refuse(opt, "0, 1, 10, 2, 3, 4 or 5", v);
            p.boardType = f[0];
        } else if (opt == "--chip") {
            if (!Number(v, 1, &p.chipType))
                Refuse(opt, "0 or 1", v);
        } else if (opt == "--slot") {
            if (!Number(v, 15, &p.slotId))
                Refuse(opt, "a card slot 0..15", v);
            slotAsked = true;
        } else if (opt == "--logic") {
            if (!Number(v, 0xFFFFFFFFu, &p.logicVersion))
                Refuse(opt, "a 32-bit number", v);
        } else if (opt == "--hw-pins") {
            if (!Fields(v, ',', {1, 1, 1}, f))
                Refuse(opt, "three levels 0 or 1, as A,B,C", v);
            memcpy(p.hwVersionPins, f, sizeof(p.hwVersionPins));
        } else if (opt == "--phy") {
            std::string s = v;
            if (s == "88E1510")
                p.phyType = simboard::PHY_88E1510;
            else if (s == "88E1111")
                p.phyType = simboard::PHY_88E1111;
            else if (s == "YT8521")
                p.phyType = simboard::PHY_YT8521;
            else if (s == "unknown")
                p.phyType = simboard::PHY_UNKNOWN;
            else
                Refuse(opt, "88E1510, 88E1111, YT8521 or unknown", v);
        } else if (opt == "--slave-chip") {
            if (!Number(v, 1, &p.hasSlave))
                Refuse(opt, "0 or 1", v);
            cardAsked = true;
        } else if (opt == "--mac") {
            if (!Mac(v, p.mac))
                Refuse(opt, "six hexadecimal bytes XX:XX:XX:XX:XX:XX", v);
            cardAsked = true;
        } else if (opt == "--packets") {
            if (!Number(v, 0xFFFFFFFFu, &f[0]))
                Refuse(opt, "a 32-bit number", v);
            // Sets every channel's counter. Options apply in order, so a later --channel-packets
            // overrides one channel.
            for (U32& c : p.channelPackets)
                c = f[0];
        } else if (opt == "--mdio-never-idle") {
            if (!Number(v, 1, &p.mdioNeverIdle))
                Refuse(opt, "0 or 1", v);
        } else if (opt == "--snmp-port") {
            if (!Number(v, 65535, &snmpPort) || snmpPort == 0)
                Refuse(opt, "a port 1..65535", v);
            snmpPortAsked = true;
        } else if (opt == "--channel-packets") {  // CH:N, one channel's counter
            if (!Fields(v, ':', {7, 0xFFFFFFFFu}, f))
                Refuse(opt, "CH:N (CH 0..7)", v);
            // After Fields, f[0] is 0..7, so it indexes the channel counters directly.
            p.channelPackets[f[0]] = f[1];
        } else if (opt == "--pid-packets") {  // CH:PID:N, one PID's counter
            if (!Fields(v, ':', {7, 0x1FFF, 0xFFFFFFFFu}, f))
                Refuse(opt, "CH:PID:N (CH 0..7, PID 0..8191)", v);
            // A PID that has a counter already gets the new count in its entry.
            unsigned k = 0;
            // The search stops at the first unused entry or at the entry already holding this
            // channel and PID.
            while (k < 32 && p.pidRates[k].used && !(p.pidRates[k].channel == f[0] && p.pidRates[k].pid == f[1]))
                k++;
            // With all 32 entries used by other PIDs the option is refused.
            if (k == 32)
                Refuse(opt, "at most 32 PIDs", v);
            // The found entry is filled from the three parsed fields.
            p.pidRates[k] = {(U16)f[0], (U16)f[1], f[2], 1, {0, 0, 0}};
        } else if (opt == "--trace-limit") {
            // Number first bounds the value to 32 bits; anything under kTraceLimitMin is then
            // refused.
            if (!Number(v, 0xFFFFFFFFu, &p.traceLimit) || p.traceLimit < simboard::kTraceLimitMin)
                Refuse(opt, "a size of 4096 bytes or more", v);
        } else if (opt == "--spi-peer") {
            // Only an empty folder name is refused here; the path is made absolute when it is
            // written.
            if (*v == '\0')
                Refuse(opt, "a folder", v);
            spiPeer = v;
        } else if (opt == "--http-port") {
            if (!Number(v, 65535, &httpPort) || httpPort == 0)
                Refuse(opt, "a port 1..65535", v);
            httpAsked = true;
        } else {
            fprintf(stderr, "modcard-board: unknown option %s\n", opt.c_str());
            Usage();
        }
    }
    // The ports a root's files name are kept unless new ones are given.
    if (!snmpPortAsked && SnmpPortOf(root) != 0)
        snmpPort = SnmpPortOf(root);
    // For a new root both lookups give 0, so the defaults 16161 and 8080 stay.
    if (!httpAsked && HttpPortOf(root) != 0)
        httpPort = HttpPortOf(root);
    // A root made anew, or powered up, gets every file; else only what the options name.
    const bool all = !existing || powerUp;
    // An existing root without --power-up is updated in place and keeps its register file;
    // otherwise the board is created anew. Either failure is reported through perror.
    if (existing && !powerUp ? !simboard::UpdateBoard(root, p) : !simboard::CreateBoard(root, p)) {
        perror("modcard-board");
        return 1;
    }
    // What the application image ships about the card: its MAC address and
    // whether the slave chip is fitted.
    char conf[128];
    int n = snprintf(conf, sizeof(conf), "mac=%02x:%02x:%02x:%02x:%02x:%02x\nslave_chip=%u\n", p.mac[0], p.mac[1],
                     p.mac[2], p.mac[3], p.mac[4], p.mac[5], p.hasSlave);
    std::string file = root + "/tarvex_app/app/card.conf";
    // card.conf is rewritten only for a full write or when --slave-chip or --mac was given.
    if (all || cardAsked) {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, conf, (size_t)n) != n) {
            perror("modcard-board: card.conf");
            return 1;
        }
        close(fd);
    }
    // Whenever --spi-peer is given, the other root's absolute path and a newline are written to
    // ROOT/dev/spidev1.0.
    if (!spiPeer.empty()) {
        std::error_code ec;
        std::string peer = std::filesystem::absolute(spiPeer, ec).string() + "\n";
        std::string dev = root + "/dev/spidev1.0";
        int sfd = open(dev.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A failure to make the path absolute is caught through ec as well as a failed open or
        // short write.
        if (ec || sfd < 0 || write(sfd, peer.data(), peer.size()) != (ssize_t)peer.size()) {
            perror("modcard-board: spidev");
            return 1;
        }
        close(sfd);
    }
    // snmpd.conf is written for a full write or when --slot or --snmp-port changed what it names;
    // the port is the one kept or given above.
    if ((all || slotAsked || snmpPortAsked) && !WriteSnmpdConf(root, p.slotId, snmpPort)) {
        fprintf(stderr, "modcard-board: snmpd.conf: slot %u\n", p.slotId);
        return 1;
    }
    // MIB files are handled on every run: replaced when all is set, otherwise only missing ones
    // are added.
    if (!WriteMibs(root, all))
        return 1;
    // At power-up no chip runs on the root yet: its modules may be replaced.
    if ((all || httpAsked) && !WriteHttpd(root, httpPort, all)) {
        fprintf(stderr, "modcard-board: httpd set-up failed\n");
        return 1;
    }
    // The printed trace limit falls back to kTraceLimit when the profile holds less than
    // kTraceLimitMin.
    printf("board root %s: board type %u, chip %u, slot %u, slave chip %u, http port %u, snmp port %u, "
           "trace limit %zu\n",
           root.c_str(), p.boardType, p.chipType, p.slotId, p.hasSlave, httpPort, snmpPort,
           p.traceLimit >= simboard::kTraceLimitMin ? (size_t)p.traceLimit : simboard::kTraceLimit);
    return 0;
}
