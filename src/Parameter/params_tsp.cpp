// The output-stream file "/tarvex_data/K9_OutPutTSP.conf": save, start-up
// check, load and the factory rebuild of the output-stream database. Only the
// master chip has the file.
#include "Comm/ipcomm.h"
#include "Common/commonfun.h"
#include "Common/thread.h"
#include "Driver/FPGA/fpga.h"
#include "Log/log.h"
#include "Parameter/parameters.h"
#include "Parameter/params_whole.h"
#include "Parameter/recoverdata.h"
#include "Platform/platform.h"
#include "TSprocess/tsp.h"
#include "TSprocess/tsp_del.h"
#include "TSprocess/tsp_identity.h"
#include "TSprocess/tsp_mux.h"
#include "TSprocess/tsp_plan.h"
#include "TSprocess/tsp_round.h"
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr U32 kSizes[5] = {sizeof(Output_TSStream), sizeof(Output_TSProgram), sizeof(Output_TSPID), sizeof(TSTable),
                           sizeof(TSDescriptor)};
static_assert(sizeof(Output_TSStream) == 448 && sizeof(Output_TSProgram) == 920 && sizeof(Output_TSPID) == 372 &&
                  sizeof(TSTable) == 1184 && sizeof(TSDescriptor) == 1168,
              "output-stream file record sizes");
// Links are 16-bit, so no array may hold more records than this.
constexpr U32 kMaxCount = 0xFFFFu;
constexpr size_t kMaxFile = PARAMS_TSP_HEADER_LEN + (size_t)kMaxCount * (448 + 920 + 372 + 1184 + 1168) + 4;
// Header words after the counts, zero in files of earlier firmware: a tag
// naming the firmware that wrote the file. This one's: then, per slot, the
// last input-card round the file holds (applied or ended). The previous
// firmware's: then the slots whose rounds were open and those of them that
// had a message refused, and its programs new in an open round carry a mark.
constexpr size_t kRoundsTagAt = 28, kRoundsOpenAt = 32, kRoundsRefusedAt = 36, kRoundsLastAt = 40;
constexpr U32 kRoundsTag = 0x32444E52u;         // "RND2"
constexpr U32 kMarkedRoundsTag = 0x31444E52u;   // "RND1"
static_assert(kRoundsLastAt + 4 * TSP_ROUND_SLOTS <= PARAMS_TSP_HEADER_LEN, "output-stream file header");
constexpr U32 kRoundWaitMagic = 0x52575400u;  // a mark: "RWT", bit 0 a PID message of it refused
bool IsRoundWaitMark(U32 u32Word) { return (u32Word & ~1u) == kRoundWaitMagic; }

// The previous firmware's journal: the record messages taken after its
// file, each entry's word the CRC of the file it follows (one of another
// file is stale).
using JournalEntry = TSP_JournalEntry;
constexpr U32 kJournalMagic = 0x4C4E524Au;  // "JRNL"

U32 JournalCrc(JournalEntry e, const U8* pu8Data)
{
    e.u32Crc = 0;
    std::vector<U8> all(sizeof(e) + e.u32Length);
    memcpy(all.data(), &e, sizeof(e));
    if (e.u32Length != 0)
        memcpy(all.data() + sizeof(e), pu8Data, e.u32Length);
    return Common_CRCCalculate(all.data(), (U32)all.size(), PARAMS_CRC_INIT);
}

// The previous firmware's journal: the messages that follow the file loaded
// (its CRC), in order, up to the first entry that is torn or damaged, taken
// into their slots' rounds as that firmware held them (in its database, its
// rounds open until their apply).
void TakeEarlierJournal(U32 u32FileCrc)
{
    std::string data;
    if (!plat::ReadFile(PARAMS_TSP_JOURNAL_FILE, data, (size_t)1 << 30))
        return;
    const U8* q = reinterpret_cast<const U8*>(data.data());
    size_t at = 0;
    U32 stale = 0;
    while (data.size() - at >= sizeof(JournalEntry)) {
        JournalEntry e;
        memcpy(&e, q + at, sizeof(e));
        if (e.u32Magic != kJournalMagic || e.u32Length > 0xFFFFu || data.size() - at - sizeof(e) < e.u32Length ||
            JournalCrc(e, q + at + sizeof(e)) != e.u32Crc)
            break;
        const U8* msg = q + at + sizeof(e);
        at += sizeof(e) + e.u32Length;
        if (e.u32Word != u32FileCrc || e.u8Slot > TSP_MAX_SLOT_ID) {
            stale++;
            continue;
        }
        TSP_RoundTakeEarlier(e.u8Slot, (IPCOMM_CMD)e.u16Cmd, msg, e.u32Length, e.u8Refused != 0);
    }
    if (at != data.size() || stale != 0)
        log_printf(LOG_LEVEL_WARNING, LOG_MODULE_PARAM,
                   "%ld:%s:%d earlier journal: %u entries of another file dropped, %zu damaged or torn bytes\n",
                   LOG_POS, stale, data.size() - at);
}

void PutRecords(std::vector<std::vector<U8>>& out, const std::vector<Output_TSPID>& recs)
{
    // At most as many records as a count byte and a message's length allow.
    const size_t per = 0xFFFFu / sizeof(Output_TSPID) < 255 ? 0xFFFFu / sizeof(Output_TSPID) : 255;
    for (size_t k = 0; k < recs.size(); k += per) {
        const size_t n = std::min(per, recs.size() - k);
        std::vector<U8> m(1 + n * sizeof(Output_TSPID));
        m[0] = (U8)n;
        memcpy(m.data() + 1, &recs[k], n * sizeof(Output_TSPID));
        out.push_back(std::move(m));
    }
}

// A round the previous firmware kept open: each program it marked (new in
// the round, kept off air) leaves the database for the round's staged set,
// as the messages that brought it: its program, its PID records (the ES
// before its ES-ECMs), its long information; one whose PID message was
// refused held back as it was. A round with a refusal stays refused.
void TakeMarkedPrograms(Output_TSInfo* p, U32 u32Open, U32 u32Refused)
{
    struct Staged {
        U8 u8Slot;
        U16 u16Cmd;
        bool bRefused;
        std::vector<U8> data;
    };
    std::vector<Staged> staged;
    for (U32 s = 0; s <= TSP_MAX_SLOT_ID; s++)
        if ((u32Open & u32Refused) >> s & 1u)
            staged.push_back({(U8)s, IPCOMM_CHANGE_PROGRAM, true, {}});
    for (U32 i = 0; p->pOutputProgram != nullptr && i < p->u32OutputProgramNumber; i++) {
        Output_TSProgram prog = p->pOutputProgram[i];
        const U32 mark = prog.u32RoundWait;
        if (!IsRoundWaitMark(mark))
            continue;
        p->pOutputProgram[i].u32RoundWait = prog.u32RoundWait = 0;
        if (prog.u8ValidFlag != TSP_RECORD_VALID || prog.u8SourceSlotID > TSP_MAX_SLOT_ID)
            continue;
        const U8 slot = prog.u8SourceSlotID;
        std::vector<U8> m(1 + sizeof(prog), 1);
        memcpy(m.data() + 1, &prog, sizeof(prog));
        staged.push_back({slot, IPCOMM_SEND_PROGRAM, false, m});
        std::vector<Output_TSPID> first, ecm;
        for (U32 j = 0; p->pOutputPID != nullptr && j < p->u32OutputPIDNumber; j++) {
            const Output_TSPID& r = p->pOutputPID[j];
            if (r.u8ValidFlag == TSP_RECORD_VALID && (r.u32ProgramIndex & 0xFFFF) == i &&
                r.u8PIDType >= PID_TYPE_PCRPID && r.u8PIDType <= PID_TYPE_ES_ECMPID && r.u8PIDType != PID_TYPE_EMMPID)
                (r.u8PIDType == PID_TYPE_ES_ECMPID ? ecm : first).push_back(r);
        }
        first.insert(first.end(), ecm.begin(), ecm.end());
        std::vector<std::vector<U8>> msgs;
        PutRecords(msgs, first);
        for (auto& d : msgs)
            staged.push_back({slot, IPCOMM_SEND_PID, false, std::move(d)});
        const U16 desc = prog.u16ProgramInfoDescriptorIndex;
        if (desc < p->u32OutputDescriptorNumber && p->pDescriptor[desc].u8ValidFlag == TSP_RECORD_VALID) {
            TSDescriptor d = p->pDescriptor[desc];
            d.u16ProgramIndex = prog.u16ProgramID;  // on the wire, the program's identifier
            std::vector<U8> dm(1 + sizeof(d), 1);
            memcpy(dm.data() + 1, &d, sizeof(d));
            staged.push_back({slot, IPCOMM_SEND_DESCRIPTOR, false, dm});
        }
        if ((mark & 1u) != 0) {
            Output_TSPID pcr{};
            pcr.u8SourceSlotID = slot;
            pcr.u16SourceChannelID = prog.u16SourceChannelID;
            pcr.u16ChannelID = prog.u16ChannelID;
            pcr.u16ProgramID = prog.u16ProgramID;
            pcr.u8PIDType = PID_TYPE_PCRPID;
            std::vector<std::vector<U8>> held;
            PutRecords(held, {pcr});
            staged.push_back({slot, IPCOMM_SEND_PID, true, held[0]});
        }
        TSP_DelOutputProg((U16)i, p);
        log_printf(LOG_LEVEL_WARNING, LOG_MODULE_PARAM,
                   "%ld:%s:%d channel[%u] program %u of slot %u: new in a round an earlier firmware kept open, "
                   "staged until its input card's apply\n",
                   LOG_POS, prog.u16ChannelID, prog.u16ProgramID, slot);
    }
    for (const Staged& m : staged)
        TSP_RoundTakeEarlier(m.u8Slot, (IPCOMM_CMD)m.u16Cmd, m.data.data(), (U32)m.data.size(), m.bRefused);
}

U32 Word(const U8* p, size_t off)
{
    return (U32)p[off] | (U32)p[off + 1] << 8 | (U32)p[off + 2] << 16 | (U32)p[off + 3] << 24;
}

void PutWord(U8* p, size_t off, U32 v)
{
    for (int i = 0; i < 4; i++)
        p[off + i] = (U8)(v >> (8 * i));
}

bool IsSlave() { return FPGA_GetChipType() == CHIP_TYPE_SUB; }

void DeleteFile(const std::string& path)
{
    if (unlink(path.c_str()) != 0)
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Delete file [%s] failed!\n\n", LOG_POS,
                   PARAMS_TSP_CONFIG_FILE);
}

template <typename T>
void CopyArray(U8*& pu8Dst, const T* pSrc, U32 u32Num)
{
    if (u32Num != 0 && pSrc != nullptr)
        memcpy(pu8Dst, pSrc, (size_t)u32Num * sizeof(T));
    pu8Dst += (size_t)u32Num * sizeof(T);
}

// The records of an image, copied into arrays of their own, walked as the
// database's lists are.
bool LinksAreChains(const U8* pu8Buf, const U32 aru32Count[5])
{
    std::vector<Output_TSStream> ts(aru32Count[0]);
    std::vector<Output_TSProgram> prog(aru32Count[1]);
    std::vector<Output_TSPID> pid(aru32Count[2]);
    std::vector<TSTable> table(aru32Count[3]);
    std::vector<TSDescriptor> desc(aru32Count[4]);
    const U8* q = pu8Buf + PARAMS_TSP_HEADER_LEN;
    auto take = [&q](auto& v) {
        if (v.empty())
            return;  // memcpy must not see the empty vector's null data
        memcpy(v.data(), q, v.size() * sizeof(v[0]));
        q += v.size() * sizeof(v[0]);
    };
    take(ts);
    take(prog);
    take(pid);
    take(table);
    take(desc);
    Output_TSInfo view{};
    view.pOutputTS = ts.data();
    view.u32OutputTSNumber = aru32Count[0];
    view.pOutputProgram = prog.data();
    view.u32OutputProgramNumber = aru32Count[1];
    view.pOutputPID = pid.data();
    view.u32OutputPIDNumber = aru32Count[2];
    view.pOutputTable = table.data();
    view.u32OutputTableNumber = aru32Count[3];
    view.pDescriptor = desc.data();
    view.u32OutputDescriptorNumber = aru32Count[4];
    return TSP_CheckLinks(&view) == 0;
}

} // namespace

zrErrCode PARAMS_TSPCheckImage(const U8* pu8Buf, size_t len, U32 aru32Count[5])
{
    if (pu8Buf == nullptr || len < 12)
        return ZR_ERR_FAILURE;
    const U32 u32Crc = Common_CRCCalculate(const_cast<U8*>(pu8Buf), (U32)(len - 4), PARAMS_CRC_INIT);
    const U32 u32Stored = Word(pu8Buf, len - 4);
    if (u32Crc != u32Stored) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Config file [%s] CRC fail [0x%x] vs [0x%x]!\n\n",
                   LOG_POS, PARAMS_TSP_CONFIG_FILE, u32Crc, u32Stored);
        return ZR_ERR_FAILURE;
    }
    if (Word(pu8Buf, 4) != len) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Config file size [%d] vs [%d]!\n\n", LOG_POS,
                   (int)len, (int)Word(pu8Buf, 4));
        return ZR_ERR_PARAMS_MIGRATION;
    }
    if (Word(pu8Buf, 0) != PARAMS_TSP_FILE_VERSION) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Config file version [%d] vs [%d]!\n\n", LOG_POS,
                   (int)PARAMS_TSP_FILE_VERSION, (int)Word(pu8Buf, 0));
        return ZR_ERR_PARAMS_MIGRATION;
    }
    // The counts must describe exactly the bytes the file holds.
    if (len < PARAMS_TSP_HEADER_LEN + 4)
        return ZR_ERR_PARAMS_MIGRATION;
    size_t sum = PARAMS_TSP_HEADER_LEN + 4;
    for (int i = 0; i < 5; i++) {
        aru32Count[i] = Word(pu8Buf, 8 + 4 * i);
        if (aru32Count[i] > kMaxCount) {
            log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Config file count[%d] %u out of range\n\n",
                       LOG_POS, i, aru32Count[i]);
            return ZR_ERR_PARAMS_MIGRATION;
        }
        sum += (size_t)aru32Count[i] * kSizes[i];
    }
    if (sum != len) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Config file counts give [%zu] bytes vs [%zu]\n\n",
                   LOG_POS, sum, len);
        return ZR_ERR_PARAMS_MIGRATION;
    }
    // A record list that loops or leaves its array would drop its channel
    // from every view: such a file is as corrupt as one failing its CRC.
    bool chains = false;
    try {
        chains = LinksAreChains(pu8Buf, aru32Count);
    } catch (const std::bad_alloc&) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d malloc memory error\n\n", LOG_POS);
        return ZR_ERR_FAILURE;
    }
    if (!chains) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Config file [%s] links are no chain!\n\n", LOG_POS,
                   PARAMS_TSP_CONFIG_FILE);
        return ZR_ERR_FAILURE;
    }
    return ZR_SUCCESS;
}

zrErrCode PARAMS_TSPImage(std::vector<U8>* pBuf)
{
    std::vector<U8>& buf = *pBuf;
    // Whole under the lock: the file says which rounds it holds as it holds them.
    CARD_STATE_LOCK();
    {
        const Output_TSInfo* p = TSP_GetTSParam();
        const U32 n[5] = {p->u32OutputTSNumber, p->u32OutputProgramNumber, p->u32OutputPIDNumber,
                          p->u32OutputTableNumber, p->u32OutputDescriptorNumber};
        size_t len = PARAMS_TSP_HEADER_LEN + 4;
        for (int i = 0; i < 5; i++)
            len += (size_t)n[i] * kSizes[i];
        try {
            buf.assign(len, 0);
        } catch (const std::bad_alloc&) {
            log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d malloc memory error\n\n", LOG_POS);
            return ZR_ERR_FAILURE;
        }
        PutWord(buf.data(), 0, PARAMS_TSP_FILE_VERSION);
        PutWord(buf.data(), 4, (U32)len);
        for (int i = 0; i < 5; i++)
            PutWord(buf.data(), 8 + 4 * i, n[i]);
        // Only what was applied: a round's staged set is in its journal,
        // which no earlier firmware reads.
        U32 last[TSP_ROUND_SLOTS];
        TSP_RoundFileWords(last);
        PutWord(buf.data(), kRoundsTagAt, kRoundsTag);
        for (U32 s = 0; s < TSP_ROUND_SLOTS; s++)
            PutWord(buf.data(), kRoundsLastAt + 4 * s, last[s]);
        U8* q = buf.data() + PARAMS_TSP_HEADER_LEN;
        CopyArray(q, p->pOutputTS, n[0]);
        CopyArray(q, p->pOutputProgram, n[1]);
        CopyArray(q, p->pOutputPID, n[2]);
        CopyArray(q, p->pOutputTable, n[3]);
        CopyArray(q, p->pDescriptor, n[4]);
        PutWord(buf.data(), len - 4, Common_CRCCalculate(buf.data(), (U32)(len - 4), PARAMS_CRC_INIT));
    }
    return ZR_SUCCESS;
}

void PARAMS_TSPNoteSaved(const std::vector<U8>& buf)
{
    (void)buf;
    // An earlier firmware's journal followed the file this one replaces: its
    // messages are in the rounds' journals now.
    CARD_STATE_LOCK();
    unlink(plat::Path(PARAMS_TSP_JOURNAL_FILE).c_str());
}

zrErrCode PARAMS_TSPParametersSave(void)
{
    if (IsSlave())
        return ZR_SUCCESS; // the slave's streams come from the master
    std::vector<U8> buf;
    CARD_STATE_LOCK();
    if (PARAMS_TSPImage(&buf) != ZR_SUCCESS)
        return ZR_ERR_FAILURE;
    plat::MakeDirs("/tarvex_data");
    // The database stays as it is when the file is not written: the next
    // save that succeeds writes all of it.
    bool saved = plat::WriteFileAtomic(PARAMS_TSP_CONFIG_FILE, buf.data(), buf.size(), true);
    PARAMS_NoteSave(PARAMS_TSP_CONFIG_FILE, saved, errno);
    if (!saved)
        return ZR_ERR_FAILURE;
    PARAMS_TSPNoteSaved(buf);
    return ZR_SUCCESS;
}

zrErrCode PARAMS_VerifyTSPConfigFiles(void)
{
    // Frees what an earlier load held rather than dropping the pointers.
    TSP_FreeOutputTSInfo();
    const std::string path = plat::Path(PARAMS_TSP_CONFIG_FILE);
    if (!plat::Exists(PARAMS_TSP_CONFIG_FILE)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Config file [%s] is not exist!\n\n", LOG_POS,
                   PARAMS_TSP_CONFIG_FILE);
        return ZR_ERR_FAILURE;
    }
    FILE* f = plat::Fopen(PARAMS_TSP_CONFIG_FILE, "rb");
    if (f == nullptr) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Can't open config file [%s]!\n\n", LOG_POS,
                   PARAMS_TSP_CONFIG_FILE);
        DeleteFile(path);
        return ZR_ERR_FAILURE;
    }
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    if (size < 12) {
        fclose(f);
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d config file len %d too less[%s]!\n\n", LOG_POS,
                   (int)size, PARAMS_TSP_CONFIG_FILE);
        // A file that cannot be deleted is replaced by the next save.
        DeleteFile(path);
        return ZR_ERR_FAILURE;
    }
    if ((size_t)size > kMaxFile) {
        fclose(f);
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Config file size [%d] vs [%d]!\n\n", LOG_POS,
                   (int)size, -1);
        DeleteFile(path);
        return ZR_ERR_PARAMS_MIGRATION;
    }
    std::vector<U8> buf;
    try {
        buf.resize((size_t)size);
    } catch (const std::bad_alloc&) {
        fclose(f);
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d malloc memory error\n\n", LOG_POS);
        return ZR_ERR_FAILURE;
    }
    const size_t got = fread(buf.data(), 1, buf.size(), f);
    fclose(f);
    U32 n[5];
    zrErrCode rc = got == buf.size() ? PARAMS_TSPCheckImage(buf.data(), buf.size(), n) : ZR_ERR_FAILURE;
    if (rc != ZR_SUCCESS)
        DeleteFile(path);
    return rc;
}

// The records of a checked file image into a database of its counts.
static bool Fill(const U8* pu8Buf, const U32 n[5], Output_TSInfo* p)
{
    TSInfoInitNum st = {n[0], n[1], n[2], n[3], n[4], 0};
    if (TSP_InitTSInfo(p, &st) != ZR_SUCCESS) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d malloc TS memory error\n\n", LOG_POS);
        return false;
    }
    const U8* q = pu8Buf + PARAMS_TSP_HEADER_LEN;
    auto take = [&q](void* dst, U32 count, U32 size) {
        if (count != 0)
            memcpy(dst, q, (size_t)count * size);
        q += (size_t)count * size;
    };
    take(p->pOutputTS, n[0], kSizes[0]);
    take(p->pOutputProgram, n[1], kSizes[1]);
    take(p->pOutputPID, n[2], kSizes[2]);
    take(p->pOutputTable, n[3], kSizes[3]);
    take(p->pDescriptor, n[4], kSizes[4]);
    // A stream of a channel the card does not have would go on the air and
    // into the routing of the channel its low bits name: it is left behind.
    TSP_ClearStreamsBeyondChannels(p);
    // Earlier firmware appended records sent again: one of each is read back.
    TSP_MergeRepeatedRecords(p);
    return true;
}

zrErrCode PARAMS_TSPBuildImage(const U8* pu8Buf, size_t len, Output_TSInfo* pstOut)
{
    U32 n[5];
    if (PARAMS_TSPCheckImage(pu8Buf, len, n) != ZR_SUCCESS)
        return ZR_ERR_FAILURE;
    if (Fill(pu8Buf, n, pstOut))
        return ZR_SUCCESS;
    TSP_ReleaseTSInfo(pstOut);
    return ZR_ERR_MALLOC_FALIURE;
}

// Builds the live database from a checked file image; *pu32Tag, its tag.
static zrErrCode LoadImage(const U8* pu8Buf, size_t len, U32* pu32Tag = nullptr)
{
    U32 n[5];
    if (PARAMS_TSPCheckImage(pu8Buf, len, n) != ZR_SUCCESS)
        return ZR_ERR_FAILURE;
    printf("u32TSNumber[%u]\n", n[0]);
    printf("u32ProgramNumber[%u]\n", n[1]);
    printf("u32PIDNumber[%u]\n", n[2]);
    printf("u32TableNumber[%u]\n", n[3]);
    printf("u32DescriptorNumber[%u]\n", n[4]);
    CARD_STATE_LOCK();
    TSP_FreeOutputTSInfo();
    Output_TSInfo* p = TSP_GetTSParam();
    if (!Fill(pu8Buf, n, p)) {
        TSP_FreeOutputTSInfo();
        return ZR_ERR_FAILURE;
    }
    TSP_PlanNoteStored(p);
    if (pu32Tag != nullptr)
        *pu32Tag = Word(pu8Buf, kRoundsTagAt);
    return ZR_SUCCESS;
}

zrErrCode PARAMS_TSPLoadImage(const U8* pu8Buf, size_t len)
{
    return LoadImage(pu8Buf, len);
}

zrErrCode PARAMS_TSP_Load(void)
{
    log_printf(LOG_LEVEL_INFO, LOG_MODULE_PARAM, "%ld:%s:%d Load TSP config files !\n", LOG_POS);
    if (IsSlave())
        return ZR_ERR_FAILURE;
    std::string data;
    if (!plat::ReadFile(PARAMS_TSP_CONFIG_FILE, data, kMaxFile + 1)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Open config files failure!\n", LOG_POS);
        return ZR_ERR_FAILURE;
    }
    if (data.size() < PARAMS_TSP_HEADER_LEN) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Read Structure TSIndex failure!\n", LOG_POS);
        return ZR_ERR_FAILURE;
    }
    U32 tag = 0;
    if (LoadImage(reinterpret_cast<const U8*>(data.data()), data.size(), &tag) != ZR_SUCCESS) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Read Structure Out_TS failure ret[%u]!\n", LOG_POS,
                   (U32)data.size());
        TSP_FreeOutputTSInfo();
        return ZR_ERR_FAILURE;
    }
    CARD_STATE_LOCK();
    const U8* head = reinterpret_cast<const U8*>(data.data());
    // The rounds' journals follow a file of this firmware only: another's
    // ran since they were written. Its own rounds: the previous firmware's
    // marked programs, then its journal's messages, each staged in its round.
    if (tag == kRoundsTag) {
        U32 last[TSP_ROUND_SLOTS];
        for (U32 s = 0; s < TSP_ROUND_SLOTS; s++)
            last[s] = Word(head, kRoundsLastAt + 4 * s);
        TSP_RoundStart(last);
    } else {
        TSP_RoundStart(nullptr);
    }
    if (tag == kMarkedRoundsTag) {
        const U32 slots = (1u << TSP_ROUND_SLOTS) - 1;
        TakeMarkedPrograms(TSP_GetTSParam(), Word(head, kRoundsOpenAt) & slots, Word(head, kRoundsRefusedAt) & slots);
        TSP_PlanNoteStored(TSP_GetTSParam());
    }
    TakeEarlierJournal(Word(head, data.size() - 4));
    TSP_MuxProcess();
    TSP_UpdateResourceInfo();
    return ZR_SUCCESS;
}

zrErrCode PARAMS_TSP_Factory(void)
{
    log_printf(LOG_LEVEL_INFO, LOG_MODULE_PARAM, "[%s]%d: Parameters factory!\r\n", __func__, __LINE__);
    U8 slots[TSP_MAX_SLOT_ID + 1] = {};
    U32 applied;
    {
        CARD_STATE_LOCK();
        // The input cards that fed the database are told once it is gone.
        GetInputSlot(slots);
        Output_TSInfo fresh{};
        if (TSP_BuildFactoryTSInfo(&fresh) != 0) {
            log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d pstTS is NULL\n", LOG_POS);
            return ZR_ERR_PARAMS;
        }
        // Streams, routes and tables go off air together, or nothing changes;
        // the rounds open end with them.
        bool inForce = false;
        TSP_RoundEndAll("the card's streams were cleared", [&]() {
            applied = TSP_ReplaceProcess(&fresh, "factory reset", &inForce);
            return !inForce ? TSP_Step::Unchanged : applied == 0 ? TSP_Step::Saved : TSP_Step::InForce;
        });
        TSP_ReleaseTSInfo(&fresh);
        if (!inForce)
            return ZR_ERR_FAILURE;
        TSP_UpdateResourceInfo();
    }
    const zrErrCode told = TSP_SendClearCmdToSlots(slots);
    // The slave's routing tables too, or channels 4-7 go on routing the
    // cleared streams' PIDs.
    TSP_SendSubFPGAMuxLUTInfo();
    TSP_SendSubFPGABypassLUTInfo();
    IPComm_SendEITInfo();
    // The factory database is in force; an apply that stopped did not save
    // it, nor a clear that would not outlive a restart its input cards' clear.
    return applied == 0 && told == ZR_SUCCESS ? ZR_SUCCESS : ZR_ERR_NOT_SAVED;
}

namespace {

// Default.w: the factory streams, modulation, IP-monitor values, PSI
// interval and log settings, in force on both chips and stored in one step,
// or nothing changes.
zrErrCode WholeFactory(void)
{
    log_printf(LOG_LEVEL_INFO, LOG_MODULE_PARAM, "%ld:%s:%d Parameters factory!\r\n\n", LOG_POS);
    U8 slots[TSP_MAX_SLOT_ID + 1] = {};
    {
        CARD_STATE_LOCK();
        GetInputSlot(slots);
        Output_TSInfo fresh{};
        if (TSP_BuildFactoryTSInfo(&fresh) != 0)
            return ZR_ERR_MALLOC_FALIURE;
        ST_ZR_PARAMS rec;
        PARAMS_MasterFactoryRecord(&rec);
        zrErrCode rc = ZR_ERR_PARAMS;
        TSP_RoundEndAll("a factory reset", [&]() {
            rc = PARAMS_CommitWhole(&rec, &fresh, true, "factory reset");
            return rc == ZR_SUCCESS ? TSP_Step::Saved : TSP_Step::Unchanged;
        });
        TSP_ReleaseTSInfo(&fresh);
        if (rc != ZR_SUCCESS)
            return rc;
    }
    // The input cards that fed the database are told once it is gone.
    const zrErrCode told = TSP_SendClearCmdToSlots(slots);
    IPComm_SendEITInfo();
    PARAMS_RunWhole();
    return told;
}

}  // namespace

zrErrCode PARAMS_WEB_Factory(U8 u8Mode)
{
    if (u8Mode == 0)
        return WholeFactory();
    // A clear of the streams alone, one file. The factory database's save
    // replaces the file whole, so it is not truncated first (a crash in
    // between would leave an empty file).
    if (plat::Exists(PARAMS_TSP_CONFIG_FILE)) {
        int fd = plat::Open(PARAMS_TSP_CONFIG_FILE, O_WRONLY);
        if (fd < 0) {
            log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Open TSP config files error: %s(errno: %d)\n\n",
                       LOG_POS, strerror(errno), errno);
            return ZR_ERR_FAILURE;
        }
        close(fd);
    }
    // A save that fails does not stop it: the factory database goes into
    // force and the result says it was not saved.
    return PARAMS_TSP_Factory();
}
