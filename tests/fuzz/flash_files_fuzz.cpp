// Files the card reads from flash as it starts, each as any bytes: the first
// input byte picks the file (low two bits), whether the output-stream
// journal's entries are made to pass their checks (bit 2) and whether it is
// an input-card round's journal rather than an earlier firmware's (bit 3); the rest is the
// file. A loaded file gives values in range, a refused one changes nothing,
// and the commit journal never touches a path it was not given.
#include "Comm/ipcomm.h"
#include "Common/commonfun.h"
#include "Common/oid/oiddata.h"
#include "Parameter/parameters.h"
#include "Parameter/recoverdata.h"
#include "Platform/platform.h"
#include "SIprocess/SIgenerate.h"
#include "TSprocess/tsp.h"
#include "TSprocess/tsp_round.h"
#include "support/fuzz_support.h"
#include "support/tsp_wire.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace {

constexpr const char* kLedgerFile = "/tarvex_data/K9_TableVersions.bin";
constexpr const char* kRevisionFile = "/tarvex_data/K9_PageRevision.bin";
const char* const kCommitTargets[] = {PARAMS_CONFIG_FILE, TARVEX_OID_JSON_FILE, TARVEX_OID_FILE};

// The output-stream file every journal run starts from, as its writer saved it.
std::string g_streams;

U32 Le32(const U8* p) { return (U32)p[0] | (U32)p[1] << 8 | (U32)p[2] << 16 | (U32)p[3] << 24; }
void PutLe32(U8* p, U32 v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (U8)(v >> (8 * i));
}

void Put(const char* path, const void* data, size_t len) { plat::WriteFileAtomic(path, data, len, false); }

// A regular file's content; of anything else (none, a folder, a device
// model) its kind only, as reading one could block.
std::string Read(const std::string& path)
{
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(plat::Path(path), ec);
    std::string s;
    if (st.type() != std::filesystem::file_type::regular || !plat::ReadFile(path, s, 1 << 20))
        return std::string(1, '\0') + std::to_string((int)st.type());
    return s;
}

// Gives each journal entry its magic, the word after it (the stream file's
// CRC, or a round's number), a slot (when one is given), a length that fits
// and its own CRC, so that the messages inside reach the replay.
void SealJournal(FuzzInput& j, U32 u32Magic, U32 u32Word, int iSlot)
{
    size_t at = 0;
    while (j.size() - at >= 20) {
        U8* e = j.data() + at;
        PutLe32(e, u32Magic);
        PutLe32(e + 4, u32Word);
        if (iSlot >= 0)
            e[8] = (U8)iSlot;
        const U32 len = std::min<U32>(Le32(e + 12) & 0xFFFF, (U32)(j.size() - at - 20));
        PutLe32(e + 12, len);
        PutLe32(e + 16, 0);
        PutLe32(e + 16, Common_CRCCalculate(e, 20 + len, PARAMS_CRC_INIT));
        at += 20 + len;
    }
}

void StreamJournal(FuzzInput journal, bool seal, bool rounds)
{
    const U32 fileCrc = Le32(reinterpret_cast<const U8*>(g_streams.data()) + g_streams.size() - 4);
    if (seal)
        SealJournal(journal, rounds ? 0x314E4A52u : 0x4C4E524Au, rounds ? 1 : fileCrc, rounds ? 3 : -1);
    TSP_FreeOutputTSInfo();
    for (U8 s = 0; s < TSP_ROUND_SLOTS; s++)
        plat::RemoveFileSync(TSP_RoundJournalPath(s));
    Put(PARAMS_TSP_CONFIG_FILE, g_streams.data(), g_streams.size());
    Put(rounds ? TSP_RoundJournalPath(3).c_str() : PARAMS_TSP_JOURNAL_FILE, journal.data(), journal.size());
    // The file itself is sound: no journal may cost the card its streams.
    if (PARAMS_TSP_Load() != ZR_SUCCESS)
        abort();
    std::string err = tspwire::CheckInvariants(TSP_GetTSParam());
    if (!err.empty()) {
        fprintf(stderr, "database broken by the journal: %s\n", err.c_str());
        abort();
    }
    if (PARAMS_TSPParametersSave() != ZR_SUCCESS || PARAMS_VerifyTSPConfigFiles() != ZR_SUCCESS ||
        plat::Exists(PARAMS_TSP_JOURNAL_FILE))
        abort();  // the save ends an earlier firmware's journal
    TSP_FreeOutputTSInfo();
}

// A path given, or the staged twin of one (which a refused journal removes).
bool Allowed(const std::string& p)
{
    const std::string n = std::filesystem::path(p).lexically_normal().string();
    for (const char* t : kCommitTargets)
        if (n == t || n == std::string(t) + ".next")
            return true;
    return n == PARAMS_COMMIT_FILE;
}

void CommitJournal(const FuzzInput& journal)
{
    Put(PARAMS_COMMIT_FILE, journal.data(), journal.size());
    for (const char* t : kCommitTargets)
        Put((std::string(t) + ".next").c_str(), "new", 3);
    // Every other path the journal names, and its staged twin (planted for a
    // plain name in the data folder), must come through as they were.
    const std::string text(journal.begin(), journal.end());
    std::map<std::string, std::string> before;
    std::vector<std::string> planted;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string p = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (p.size() < 2 || p.size() > 200 || p[0] != '/' || p.find("..") != std::string::npos ||
            p.find('\0') != std::string::npos || Allowed(p))
            continue;
        if (p.rfind("/tarvex_data/", 0) == 0 && p.find('/', 13) == std::string::npos && p.size() > 13) {
            Put((p + ".next").c_str(), "staged", 6);
            planted.push_back(p + ".next");
        }
        before[p] = Read(p);
        if (!Allowed(p + ".next"))
            before[p + ".next"] = Read(p + ".next");
    }
    const int rc = PARAMS_FinishCommit();
    if (rc < -1 || rc > 1)
        abort();
    for (const auto& [p, was] : before)
        if (Read(p) != was) {
            fprintf(stderr, "the commit journal changed %s\n", p.c_str());
            abort();
        }
    // Without a completed step no staged file of the given paths stays.
    for (const char* t : kCommitTargets)
        if (rc != 1 && plat::Exists(std::string(t) + ".next"))
            abort();
    std::error_code ec;
    for (const std::string& p : planted)
        std::filesystem::remove(plat::Path(p), ec);
    ::unlink(plat::Path(PARAMS_COMMIT_FILE).c_str());
}

void TableVersions(const FuzzInput& file)
{
    Put(kLedgerFile, file.data(), file.size());
    const U32 n = SIP_LoadContentHistory();
    const size_t records = file.size() >= 8 ? (file.size() - 8) / 16 : 0;
    const bool whole = file.size() >= 8 && memcmp(file.data(), "TVER", 4) == 0 &&
                       (size_t)Le32(file.data() + 4) * 16 + 8 == file.size();
    if ((!whole && n != 0) || n > records)
        abort();
    if (Read(kLedgerFile) != std::string(file.begin(), file.end()))
        abort();  // reading the file never rewrites it
    SIP_ResetContentHistory();
}

void PageRevision(const FuzzInput& file)
{
    Put(kRevisionFile, file.data(), file.size());
    const U32 first = TSP_RestartTempRevisions();
    if (file.size() == 8 && memcmp(file.data(), "PREV", 4) == 0 && first != Le32(file.data() + 4))
        abort();  // a kept mark is where the run starts
    // Every revision given stays below the mark kept for the next run.
    const U32 given = TSP_GetTempRevision();
    const std::string mark = Read(kRevisionFile);
    if (mark.size() != 8 || mark.compare(0, 4, "PREV") != 0)
        abort();
    const U32 m = Le32(reinterpret_cast<const U8*>(mark.data()) + 4);
    if ((U32)(m - given) - 1u >= 4096u || (U32)(m - first) - 1u >= 4096u)
        abort();
}

}  // namespace

void FuzzSetUp()
{
    using namespace tspwire;
    plat::MakeDirs("/tarvex_data");
    FreshStreams(2, true);
    Pid d;
    Send(IPCOMM_SEND_PID, Msg({PID(d)}));
    PARAMS_TSPParametersSave();
    plat::ReadFile(PARAMS_TSP_CONFIG_FILE, g_streams);
    if (g_streams.size() < PARAMS_TSP_HEADER_LEN) {
        fprintf(stderr, "no output-stream file to start from\n");
        exit(1);
    }
}

void FuzzSeeds(std::vector<FuzzInput>& seeds)
{
    using namespace tspwire;
    auto add = [&seeds](U8 selector, const char* path) {
        std::string s;
        plat::ReadFile(path, s);
        FuzzInput in{selector};
        in.insert(in.end(), s.begin(), s.end());
        seeds.push_back(in);
    };
    // Input-card messages as a round journals them, one refused.
    Prog p;
    p.ch = 1;
    p.progId = 9;
    Pid d;
    const Bytes program = Msg({Program(p)}), pid = Msg({PID(d)});
    TSP_RoundTake(3, IPCOMM_SEND_PROGRAM, program.data(), (U32)program.size());
    TSP_RoundTake(3, IPCOMM_SEND_PID, pid.data(), (U32)pid.size());
    TSP_RoundRefuse(3, IPCOMM_SEND_PID, pid.data(), (U32)pid.size());
    add(8, TSP_RoundJournalPath(3).c_str());
    add(12, TSP_RoundJournalPath(3).c_str());
    // A commit whose first rename fails (a folder stands at the target)
    // keeps its journal.
    std::filesystem::remove(plat::Path(PARAMS_CONFIG_FILE));
    plat::MakeDirs(std::string(PARAMS_CONFIG_FILE) + "/x");
    plat::CommitFiles(PARAMS_COMMIT_FILE, {{PARAMS_CONFIG_FILE, "a", 1},
                                           {TARVEX_OID_JSON_FILE, "{}", 2},
                                           {TARVEX_OID_FILE, "b", 1}});
    add(1, PARAMS_COMMIT_FILE);
    // The tables a stream's build carried.
    TSP_MuxProcess();
    add(2, kLedgerFile);
    TSP_RestartTempRevisions();
    add(3, kRevisionFile);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const FuzzInput file(data + 1, data + size);
    switch (data[0] & 3) {
    case 0: StreamJournal(file, data[0] & 4, data[0] & 8); break;
    case 1: CommitJournal(file); break;
    case 2: TableVersions(file); break;
    default: PageRevision(file); break;
    }
    return 0;
}
