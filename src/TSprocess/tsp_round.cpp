// The input cards' rounds: per slot, the record messages taken since its last
// apply, the staged set they make apart from the live database, their
// journal, and the merge of the set into the live database at the apply.
#include "TSprocess/tsp_round.h"
#include "Common/commonfun.h"
#include "Common/thread.h"
#include "Log/log.h"
#include "Parameter/parameters.h"
#include "Platform/platform.h"
#include "TSprocess/tsp_del.h"
#include "TSprocess/tsp_identity.h"
#include "TSprocess/tsp_mux.h"
#include "TSprocess/tsp_plan.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

#define ROUND_LOG(level, fmt, ...) log_printf(level, LOG_MODULE_TSPROCESS, "%ld:%s:%d " fmt, LOG_POS, ##__VA_ARGS__)

using Entry = TSP_JournalEntry;  // its word: the slot's round it belongs to
constexpr U32 kMagic = 0x314E4A52u;  // "RJN1"
constexpr U8 kTaken = 0, kRefused = 1, kNotWhole = 2;
// A journal is read whole: none grows past its bound, far below this.
constexpr size_t kReadMax = (size_t)1 << 30;

struct Message {
    U16 u16Cmd;
    std::vector<U8> data;
};

struct Round {
    bool bOpen = false;
    U32 u32Number = 0;
    bool bRefused = false;
    // A refusal of a message that never came whole: what it named is unknown.
    bool bBlind = false;
    std::vector<Message> vecTaken;
    std::set<U64> setHeld;   // programs a refused PID message named
    std::set<U64> setNamed;  // programs its taken messages named
    std::set<U64> setSent;   // programs its taken program messages or deletions named
    Output_TSInfo stSet{};
    bool bSet = false;
    U64 u64Digest = 0;
    U64 u64Base = 0;  // the live database's digest the set was built on
    size_t uJournal = 0;
};

Round s_arRound[TSP_ROUND_SLOTS];
// Per slot, the last round the stream file holds (applied or ended).
U32 s_arLast[TSP_ROUND_SLOTS];
// Per slot, whether its last round's apply left something out: an apply sent
// again (its sender did not take the answer) gets the same answer.
bool s_arPartial[TSP_ROUND_SLOTS];

U64 Key(U8 u8Slot, U16 u16SrcCh, U16 u16Ch, U16 u16Prog)
{
    return (U64)u8Slot << 48 | (U64)u16SrcCh << 32 | (U64)u16Ch << 16 | u16Prog;
}

U64 KeyOf(const Output_TSProgram& p)
{
    return Key(p.u8SourceSlotID, p.u16SourceChannelID, p.u16ChannelID, p.u16ProgramID);
}

template <typename T>
T At(const U8* p, U32 i)
{
    T t;
    memcpy(&t, p + (size_t)i * sizeof(T), sizeof(T));
    return t;
}

// Records of a message that each name a program, and their size (0: none).
U32 RecordSize(U16 u16Cmd)
{
    switch (u16Cmd) {
    case IPCOMM_SEND_PROGRAM: return sizeof(Output_TSProgram);
    case IPCOMM_SEND_PID: return sizeof(Output_TSPID);
    case IPCOMM_SEND_DESCRIPTOR: return sizeof(TSDescriptor);
    case IPCOMM_DEL_PROGRAM: return sizeof(Delete_TSProgramDescriptor);
    default: return 0;
    }
}

// The program owning a PID record of db with those fields (any kind).
bool OwnerOf(const Output_TSInfo* db, U8 u8Slot, U16 u16SrcCh, U16 u16Ch, U16 u16Id, U8 u8Kind, U64* pKey)
{
    for (U32 j = 0; db->pOutputPID != nullptr && j < db->u32OutputPIDNumber; j++) {
        const Output_TSPID& r = db->pOutputPID[j];
        if (r.u8ValidFlag != TSP_RECORD_VALID || r.u8SourceSlotID != u8Slot || r.u16SourceChannelID != u16SrcCh ||
            r.u16ChannelID != u16Ch || r.u16PIDID != u16Id || (u8Kind != 0 && r.u8PIDType != u8Kind))
            continue;
        const U32 g = r.u32ProgramIndex & 0xFFFF;
        if (g >= db->u32OutputProgramNumber || db->pOutputProgram[g].u8ValidFlag != TSP_RECORD_VALID)
            return false;
        *pKey = KeyOf(db->pOutputProgram[g]);
        return true;
    }
    return false;
}

// The program record i of a message names (an ES-ECM's through its ES in db).
bool Names(const Output_TSInfo* db, U16 u16Cmd, const U8* pu8Recs, U32 i, U64* pKey)
{
    switch (u16Cmd) {
    case IPCOMM_SEND_PROGRAM:
        *pKey = KeyOf(At<Output_TSProgram>(pu8Recs, i));
        return true;
    case IPCOMM_SEND_PID: {
        const Output_TSPID r = At<Output_TSPID>(pu8Recs, i);
        if (r.u8PIDType == PID_TYPE_ES_ECMPID)
            return OwnerOf(db, r.u8SourceSlotID, r.u16SourceChannelID, r.u16ChannelID, r.u16PIDID, PID_TYPE_ESPID,
                           pKey);
        *pKey = Key(r.u8SourceSlotID, r.u16SourceChannelID, r.u16ChannelID, r.u16ProgramID);
        return r.u8PIDType == PID_TYPE_PCRPID || r.u8PIDType == PID_TYPE_ESPID || r.u8PIDType == PID_TYPE_PS_ECMPID;
    }
    case IPCOMM_SEND_DESCRIPTOR: {
        const TSDescriptor r = At<TSDescriptor>(pu8Recs, i);
        *pKey = Key(r.u8SourceSlotID, r.u16SourceChannelID, r.u16ChannelID, r.u16ProgramIndex);
        return true;
    }
    case IPCOMM_DEL_PROGRAM: {
        const Delete_TSProgramDescriptor r = At<Delete_TSProgramDescriptor>(pu8Recs, i);
        *pKey = Key(r.u8SourceSlotID, r.u16SourceChannelID, r.u16ChannelID, r.u16ProgramID);
        return true;
    }
    default:
        return false;
    }
}

bool MonitorNames(const Output_TSInfo* db, const U8* pu8Data, U32 u32Length, U64* pKey)
{
    if (u32Length < sizeof(MonitorPID_t))
        return false;
    const MonitorPID_t r = At<MonitorPID_t>(pu8Data, 0);
    if (r.u8PIDType != PID_TYPE_PMTPID)
        return OwnerOf(db, r.u8SrcSlot, r.u16SrcChannel, r.u16DestChannel, r.u16PIDID, 0, pKey);
    *pKey = Key(r.u8SrcSlot, r.u16SrcChannel, r.u16DestChannel, r.u16PIDID);
    return true;
}

// The programs the whole records of a message (or of what came of it) name.
std::vector<U64> NamedBy(const Output_TSInfo* db, U16 u16Cmd, const U8* pu8Data, U32 u32Length)
{
    std::vector<U64> out;
    U64 k = 0;
    if (pu8Data == nullptr || u32Length == 0)
        return out;
    if (u16Cmd == IPCOMM_MONITOR_PID) {
        if (MonitorNames(db, pu8Data, u32Length, &k))
            out.push_back(k);
        return out;
    }
    const U32 u32Size = RecordSize(u16Cmd);
    for (U32 i = 0; u32Size != 0 && i < pu8Data[0] && 1 + (U64)(i + 1) * u32Size <= u32Length; i++)
        if (Names(db, u16Cmd, pu8Data + 1, i, &k))
            out.push_back(k);
    return out;
}

// A message without the records of held programs (a deletion stays: what is
// on air may go); empty when nothing is left.
std::vector<U8> WithoutHeld(const Output_TSInfo* db, const Message& m, const std::set<U64>& held, U32* pu32Dropped)
{
    U64 k = 0;
    if (held.empty() || m.u16Cmd == IPCOMM_DEL_PROGRAM)
        return m.data;
    if (m.u16Cmd == IPCOMM_MONITOR_PID) {
        if (!MonitorNames(db, m.data.data(), (U32)m.data.size(), &k) || held.count(k) == 0)
            return m.data;
        (*pu32Dropped)++;
        return {};
    }
    const U32 u32Size = RecordSize(m.u16Cmd);
    if (u32Size == 0 || m.data.empty())
        return m.data;
    std::vector<U8> out(1, 0);
    for (U32 i = 0; i < m.data[0] && 1 + (U64)(i + 1) * u32Size <= m.data.size(); i++) {
        if (Names(db, m.u16Cmd, m.data.data() + 1, i, &k) && held.count(k) != 0) {
            (*pu32Dropped)++;
            continue;
        }
        out.insert(out.end(), m.data.begin() + 1 + (size_t)i * u32Size, m.data.begin() + 1 + (size_t)(i + 1) * u32Size);
        out[0]++;
    }
    return out[0] == 0 ? std::vector<U8>() : out;
}

// Where a message's records keep their output channel: their size and the
// field's offset (size 0: no record of it names one).
std::pair<U32, size_t> ChannelField(U16 u16Cmd)
{
    switch (u16Cmd) {
    case IPCOMM_SEND_TS: return {sizeof(Output_TSStream), offsetof(Output_TSStream, u16ChannelID)};
    case IPCOMM_SEND_PROGRAM: return {sizeof(Output_TSProgram), offsetof(Output_TSProgram, u16ChannelID)};
    case IPCOMM_SEND_PID:
    case IPCOMM_CHANGE_PID: return {sizeof(Output_TSPID), offsetof(Output_TSPID, u16ChannelID)};
    case IPCOMM_SEND_DESCRIPTOR: return {sizeof(TSDescriptor), offsetof(TSDescriptor, u16ChannelID)};
    case IPCOMM_SEND_NIT_TABLE: return {sizeof(TSTable), offsetof(TSTable, u16ChannelID)};
    case IPCOMM_DEL_TS: return {sizeof(Delete_TSStream), offsetof(Delete_TSStream, u16ChannelID)};
    case IPCOMM_DEL_PROGRAM:
    case IPCOMM_DEL_DESCRIPTOR: return {sizeof(Delete_TSProgram), offsetof(Delete_TSProgram, u16ChannelID)};
    case IPCOMM_DEL_PID: return {sizeof(Delete_TSPID), offsetof(Delete_TSPID, u16ChannelID)};
    default: return {0, 0};
    }
}

// A message without its records of an output channel (*pbHad: it had
// some); empty when nothing is left.
std::vector<U8> WithoutChannel(U16 u16Cmd, const std::vector<U8>& d, U16 u16Ch, bool* pbHad)
{
    U16 ch = 0;
    *pbHad = false;
    if (u16Cmd == IPCOMM_MONITOR_PID) {  // one record, no count
        if (d.size() >= sizeof(MonitorPID_t))
            memcpy(&ch, d.data() + offsetof(MonitorPID_t, u16DestChannel), sizeof(ch));
        *pbHad = d.size() >= sizeof(MonitorPID_t) && ch == u16Ch;
        return *pbHad ? std::vector<U8>() : d;
    }
    const auto [u32Size, uAt] = ChannelField(u16Cmd);
    std::vector<U8> out(1, 0);
    for (U32 i = 0; u32Size != 0 && !d.empty() && i < d[0] && 1 + (U64)(i + 1) * u32Size <= d.size(); i++) {
        const U8* rec = d.data() + 1 + (size_t)i * u32Size;
        memcpy(&ch, rec + uAt, sizeof(ch));
        if (ch == u16Ch) {
            *pbHad = true;
            continue;
        }
        out.insert(out.end(), rec, rec + u32Size);
        out[0]++;
    }
    if (!*pbHad)
        return d;
    return out[0] == 0 ? std::vector<U8>() : out;
}

bool StagesChannel(const Round& r, U16 u16Ch)
{
    bool bHad = false;
    for (const Message& m : r.vecTaken)
        if (WithoutChannel(m.u16Cmd, m.data, u16Ch, &bHad), bHad)
            return true;
    return false;
}

// What a slot may stage: the stream file its set's database would make, and
// a quarter more for the entries' headers.
size_t Bound(const Output_TSInfo* db)
{
    const size_t image = PARAMS_TSP_HEADER_LEN + 4 + (size_t)db->u32OutputTSNumber * sizeof(Output_TSStream) +
                         (size_t)db->u32OutputProgramNumber * sizeof(Output_TSProgram) +
                         (size_t)db->u32OutputPIDNumber * sizeof(Output_TSPID) +
                         (size_t)db->u32OutputTableNumber * sizeof(TSTable) +
                         (size_t)db->u32OutputDescriptorNumber * sizeof(TSDescriptor);
    return image + image / 4;
}

U32 EntryCrc(std::vector<U8>& all)
{
    return Common_CRCCalculate(all.data(), (U32)all.size(), PARAMS_CRC_INIT);
}

std::vector<U8> EntryBytes(Entry e, const U8* pu8Data, U32 u32Length)
{
    e.u32Length = u32Length;
    e.u32Crc = 0;
    std::vector<U8> all(sizeof(e) + u32Length);
    memcpy(all.data(), &e, sizeof(e));
    if (u32Length != 0)
        memcpy(all.data() + sizeof(e), pu8Data, u32Length);
    e.u32Crc = EntryCrc(all);
    memcpy(all.data() + offsetof(Entry, u32Crc), &e.u32Crc, sizeof(e.u32Crc));
    return all;
}

bool Journal(U8 u8Slot, Round& r, U16 u16Cmd, U8 u8Refused, const U8* pu8Data, U32 u32Length)
{
    const std::vector<U8> all = EntryBytes({kMagic, r.u32Number, u8Slot, u8Refused, u16Cmd, 0, 0}, pu8Data, u32Length);
    const std::string path = TSP_RoundJournalPath(u8Slot);
    plat::MakeDirs("/tarvex_data");
    const bool ok = plat::AppendFileSync(path, all.data(), all.size());
    PARAMS_NoteSave(path.c_str(), ok, errno);
    if (ok)
        r.uJournal += all.size();
    return ok;
}

void Reset(Round& r)
{
    if (r.bSet)
        TSP_ReleaseTSInfo(&r.stSet);
    r = Round();
}

Round& Open(U8 u8Slot)
{
    Round& r = s_arRound[u8Slot];
    if (!r.bOpen) {
        Reset(r);
        s_arPartial[u8Slot] = false;
        r.bOpen = true;
        r.u32Number = s_arLast[u8Slot] + 1;
    }
    return r;
}

// The set starts as the live database when its round opens.
bool HaveSet(Round& r)
{
    if (r.bSet)
        return true;
    if (TSP_CloneTSInfo(TSP_GetTSParam(), &r.stSet) != 0)
        return false;
    r.bSet = true;
    r.u64Digest = r.u64Base = TSP_DigestTSInfo(&r.stSet);
    return true;
}

// Runs a message on the slot's set in the live database's place: every
// handler reads the live one.
U32 OnSet(Round& r, U16 u16Cmd, std::vector<U8> msg, bool bPlan, const std::function<U32()>& keep)
{
    Output_TSInfo* live = TSP_GetTSParam();
    std::swap(*live, r.stSet);
    const U32 rc = TSP_ConstructOutputTSWith(msg.data(), (IPCOMM_CMD)u16Cmd, (U16)msg.size(), bPlan, keep);
    std::swap(*live, r.stSet);
    return rc;
}

bool Held(const Output_TSInfo* db, U64 k)
{
    for (U32 i = 0; db->pOutputProgram != nullptr && i < db->u32OutputProgramNumber; i++)
        if (db->pOutputProgram[i].u8ValidFlag == TSP_RECORD_VALID && KeyOf(db->pOutputProgram[i]) == k)
            return true;
    return false;
}

void Taken(Round& r, U16 u16Cmd, const U8* pu8Data, U32 u32Length)
{
    r.vecTaken.push_back({u16Cmd, std::vector<U8>(pu8Data, pu8Data + u32Length)});
    for (U64 k : NamedBy(&r.stSet, u16Cmd, pu8Data, u32Length)) {
        r.setNamed.insert(k);
        if (u16Cmd == IPCOMM_SEND_PROGRAM || u16Cmd == IPCOMM_DEL_PROGRAM)
            r.setSent.insert(k);
        // A PID message of a held program taken: its streams came after all.
        if (u16Cmd == IPCOMM_SEND_PID)
            r.setHeld.erase(k);
    }
}

// A refusal, kept (journaled unless bJournal is false) when it tells
// something new: the round's first, the first of a message that never came
// whole, or a PID message naming a program not yet held back. A program is
// held back (its round brings none of it) when it is new, or sent anew, in
// the round: one on air takes the rest of its changes.
void Refused(U8 u8Slot, Round& r, U16 u16Cmd, U8 u8Kind, const U8* pu8Data, U32 u32Length, bool bJournal)
{
    // Past the bound a refusal keeps its word, not its bytes, nor what they
    // would hold back: a restart must find the round as it was.
    if (bJournal && !(r.bSet && r.uJournal + sizeof(Entry) + u32Length <= Bound(&r.stSet))) {
        pu8Data = nullptr;
        u32Length = 0;
    }
    bool bNew = !r.bRefused || (u8Kind == kNotWhole && !r.bBlind);
    r.bRefused = true;
    r.bBlind = r.bBlind || u8Kind == kNotWhole;
    if (u16Cmd == IPCOMM_SEND_PID && r.bSet) {
        for (U64 k : NamedBy(&r.stSet, u16Cmd, pu8Data, u32Length)) {
            if ((Held(TSP_GetTSParam(), k) && r.setSent.count(k) == 0) || !r.setHeld.insert(k).second)
                continue;
            bNew = true;
            ROUND_LOG(LOG_LEVEL_ERROR,
                      "slot %u: program %u of input channel %u on channel %u held back: a PID message of it was "
                      "refused\r\n\n",
                      u8Slot, (U32)(k & 0xFFFF), (U32)(k >> 32 & 0xFFFF), (U32)(k >> 16 & 0xFFFF));
        }
    }
    if (!bNew || !bJournal)
        return;
    if (!Journal(u8Slot, r, u16Cmd, u8Kind, pu8Data, u32Length))
        ROUND_LOG(LOG_LEVEL_ERROR, "slot %u: the refusal of message %u could not be journaled\r\n\n", u8Slot, u16Cmd);
}

// The set built again on the live database as it is now, the round's
// messages run on it (when live moved: an import, a web edit, another card's
// apply); false when it could not be.
bool Rebuilt(Round& r)
{
    Output_TSInfo st{};
    if (TSP_CloneTSInfo(TSP_GetTSParam(), &st) != 0)
        return false;
    TSP_ReleaseTSInfo(&r.stSet);
    r.stSet = st;
    r.u64Base = TSP_DigestTSInfo(&r.stSet);
    for (const Message& m : r.vecTaken)
        OnSet(r, m.u16Cmd, m.data, false, nullptr);
    r.u64Digest = TSP_DigestTSInfo(&r.stSet);
    return true;
}

// A message into the slot's round, journaled (synced) before it stays.
U32 Take(U8 u8Slot, U16 u16Cmd, const U8* pu8Data, U32 u32Length, bool bPlan)
{
    Round& r = Open(u8Slot);
    if (!HaveSet(r)) {
        Refused(u8Slot, r, u16Cmd, kRefused, pu8Data, u32Length, true);
        return TSP_ERR_NO_MEMORY;
    }
    bool bUnsaved = false;
    bool bChanged = false;
    const U32 rc = OnSet(r, u16Cmd, std::vector<U8>(pu8Data, pu8Data + u32Length), bPlan, [&]() -> U32 {
        const U64 u64Now = TSP_DigestTSInfo(TSP_GetTSParam());
        if (u64Now == r.u64Digest)
            return ZR_SUCCESS;  // it changes nothing: nothing to keep
        if (r.uJournal + sizeof(Entry) + u32Length > Bound(TSP_GetTSParam())) {
            ROUND_LOG(LOG_LEVEL_ERROR,
                      "slot %u: its round holds %zu bytes, as much as a database: message %u refused\r\n\n", u8Slot,
                      r.uJournal, u16Cmd);
            return TSP_ERR_ROUND_FULL;
        }
        if (!Journal(u8Slot, r, u16Cmd, kTaken, pu8Data, u32Length)) {
            bUnsaved = true;
            return TSP_ERR_NOT_SAVED;
        }
        r.u64Digest = u64Now;
        bChanged = true;
        return ZR_SUCCESS;
    });
    if (rc == ZR_SUCCESS) {
        if (bChanged) {
            Taken(r, u16Cmd, pu8Data, u32Length);
        } else if (r.u64Base != TSP_DigestTSInfo(TSP_GetTSParam())) {
            // It changes nothing of a set the live database moved past: it is
            // weighed again against what its apply will merge it into.
            if (Rebuilt(r))
                return Take(u8Slot, u16Cmd, pu8Data, u32Length, bPlan);
            Refused(u8Slot, r, u16Cmd, kRefused, pu8Data, u32Length, true);
            return TSP_ERR_NO_MEMORY;
        }
        return rc;
    }
    if (bUnsaved) {
        // The card is told the message was not taken; its round is not whole.
        r.bRefused = true;
        ROUND_LOG(LOG_LEVEL_ERROR, "slot %u: message %u not taken: its journal entry could not be saved\r\n\n", u8Slot,
                  u16Cmd);
        return rc;
    }
    Refused(u8Slot, r, u16Cmd, kRefused, pu8Data, u32Length, true);
    return rc;
}

// The round's journal and set go; the file's next save says it ended.
void Close(U8 u8Slot)
{
    if (!plat::RemoveFileSync(TSP_RoundJournalPath(u8Slot)))
        ROUND_LOG(LOG_LEVEL_ERROR, "slot %u: its round's journal could not be removed\r\n\n", u8Slot);
    Reset(s_arRound[u8Slot]);
}

void Discard(U8 u8Slot, const char* pcWhy)
{
    Round& r = s_arRound[u8Slot];
    ROUND_LOG(LOG_LEVEL_WARNING, "slot %u: its round ends (%s): %zu staged messages discarded\r\n\n", u8Slot, pcWhy,
              r.vecTaken.size());
    if (r.uJournal != 0)
        s_arLast[u8Slot] = r.u32Number;
    Close(u8Slot);
}

// New programs of a round that had a refusal and carry no stream: their PIDs
// did not all come, so they stay off air.
U32 LeaveOutBare(const Output_TSInfo* before, Output_TSInfo* live, U8 u8Slot)
{
    U32 n = 0;
    for (U32 i = 0; i < live->u32OutputProgramNumber && i < TSP_INVALID_INDEX; i++) {
        const Output_TSProgram& p = live->pOutputProgram[i];
        IndexInfoList_t es;
        if (p.u8ValidFlag != TSP_RECORD_VALID || p.u8SourceSlotID != u8Slot ||
            TSP_FindHeldProgram(before, p) != TSP_INVALID_INDEX ||
            TSP_GetOutProgESPIDIndexList((U16)i, live, &es) != 0 || es.u16IndexListNum != 0)
            continue;
        ROUND_LOG(LOG_LEVEL_ERROR, "channel[%u] program %u of slot %u left out: its PIDs did not all come\r\n\n",
                  p.u16ChannelID, p.u16ProgramID, u8Slot);
        if (TSP_DelOutputProg((U16)i, live) == ZR_SUCCESS)
            n++;
    }
    return n;
}

U64 Mix(U64 h, const void* p, size_t n)
{
    const U8* b = static_cast<const U8*>(p);
    for (size_t i = 0; i < n; i++) {
        h ^= b[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// A program as its card described it, with its PID records: not its links,
// nor what the apply derived (output PIDs and service id, versions).
U64 Content(const Output_TSInfo* db, U16 u16Prog)
{
    Output_TSProgram p = db->pOutputProgram[u16Prog];
    p.u8PMTVersionNumber = p.u8PMTChangeFlag = 0;
    p.u16TSIndex = p.u16ProgramIndex = p.u16NextProgramIndex = p.u16PSECMPIDIndex = p.u16PCRIndex = p.u16PIDIndex = 0;
    p.u16ServiceID = p.u16PCRPID = p.u16PMTPID = p.u16ChannelTSID = p.u16ProgramInfoDescriptorIndex = 0;
    U64 sum = 0;
    for (U32 j = 0; db->pOutputPID != nullptr && j < db->u32OutputPIDNumber; j++) {
        Output_TSPID r = db->pOutputPID[j];
        if (r.u8ValidFlag != TSP_RECORD_VALID || (r.u32ProgramIndex & 0xFFFF) != u16Prog ||
            (r.u8PIDType != PID_TYPE_PCRPID && r.u8PIDType != PID_TYPE_ESPID && r.u8PIDType != PID_TYPE_PS_ECMPID &&
             r.u8PIDType != PID_TYPE_ES_ECMPID))
            continue;
        r.u32TSIndex = r.u32ProgramIndex = r.u32PIDIndex = r.u32NextPIDIndex = 0;
        r.u16PID = r.u16ESPIDIndex = r.u16ESInfoDescriptorIndex = 0;
        if (r.u8PIDType == PID_TYPE_ESPID)
            r.u16ESECMPIDIndex = r.u16ESECMPIDNumber = 0;
        sum += Mix(0xCBF29CE484222325ull, &r, sizeof(r));
    }
    return Mix(0xCBF29CE484222325ull, &p, sizeof(p)) ^ sum * 0x9E3779B97F4A7C15ull;
}

constexpr U32 kNoChannel = 0x10000;

// The slot's round taken again from its journal's bytes, without the records
// of output channel u32Drop (below kNoChannel). The journal is rewritten to
// hold exactly what is taken, so that what follows is read: false when that
// failed.
bool Load(U8 s, const std::string& data, U32 u32Drop)
{
    const std::string path = TSP_RoundJournalPath(s);
    const U8* q = reinterpret_cast<const U8*>(data.data());
    std::vector<std::pair<Entry, std::vector<U8>>> kept;
    U32 number = 0, stale = 0;
    size_t at = 0;
    while (data.size() - at >= sizeof(Entry)) {
        Entry e;
        memcpy(&e, q + at, sizeof(e));
        if (e.u32Magic != kMagic || e.u8Slot != s || e.u32Length > 0xFFFFu ||
            data.size() - at - sizeof(e) < e.u32Length)
            break;
        std::vector<U8> all(q + at, q + at + sizeof(e) + e.u32Length);
        memset(all.data() + offsetof(Entry, u32Crc), 0, sizeof(e.u32Crc));
        if (EntryCrc(all) != e.u32Crc)
            break;
        at += sizeof(e) + e.u32Length;
        if (e.u32Word <= s_arLast[s]) {
            stale++;  // a round the file holds already
            continue;
        }
        if (e.u32Word != number)
            kept.clear();  // a later round of the slot began after it
        number = e.u32Word;
        std::vector<U8> d(all.begin() + sizeof(e), all.end());
        bool bHad = false;
        if (e.u8Refused == kTaken && u32Drop < kNoChannel)
            d = WithoutChannel(e.u16Cmd, d, (U16)u32Drop, &bHad);
        if (!bHad || !d.empty())
            kept.push_back({e, std::move(d)});
    }
    if (at != data.size())
        ROUND_LOG(LOG_LEVEL_ERROR, "slot %u: its round's journal is damaged or torn at byte %zu of %zu: the rest "
                  "dropped\r\n\n", s, at, data.size());
    if (stale != 0)
        ROUND_LOG(LOG_LEVEL_WARNING, "slot %u: %u journal entries of a round the stream file holds dropped\r\n\n", s,
                  stale);
    if (kept.empty())
        return plat::RemoveFileSync(path);
    std::string whole;
    for (const auto& [e, d] : kept) {
        const std::vector<U8> b = EntryBytes(e, d.data(), (U32)d.size());
        whole.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    const bool ok = whole.size() == data.size() || plat::WriteFileAtomic(path, whole.data(), whole.size());
    Round& r = s_arRound[s];
    r.bOpen = true;
    r.u32Number = number;
    r.uJournal = whole.size();
    if (!HaveSet(r))
        return ok;
    for (const auto& [e, d] : kept) {
        if (e.u8Refused != kTaken) {
            Refused(s, r, e.u16Cmd, e.u8Refused == kNotWhole ? kNotWhole : kRefused, d.data(), (U32)d.size(), false);
            continue;
        }
        if (OnSet(r, e.u16Cmd, d, false, nullptr) == 0)
            Taken(r, e.u16Cmd, d.data(), (U32)d.size());
        else
            r.bRefused = true;
    }
    r.u64Digest = TSP_DigestTSInfo(&r.stSet);
    log_printf(LOG_LEVEL_INFO, LOG_MODULE_TSPROCESS,
               "%ld:%s:%d slot %u: its round %u taken again from its journal: %zu messages staged%s\n", LOG_POS, s,
               number, r.vecTaken.size(), r.bRefused ? ", one refused" : "");
    return ok;
}

}  // namespace

std::string TSP_RoundJournalPath(U8 u8Slot)
{
    char ac[64];
    snprintf(ac, sizeof(ac), "/tarvex_data/K9_Round%02u.journal", u8Slot);
    return ac;
}

U32 TSP_RoundTake(U8 u8Slot, IPCOMM_CMD eCmd, const U8* pu8Data, U32 u32Length)
{
    if (u8Slot > TSP_MAX_SLOT_ID)
        return TSP_ERR_INPUT;
    CARD_STATE_LOCK();
    if (pu8Data == nullptr || u32Length == 0 || u32Length > 0xFFFFu) {
        Refused(u8Slot, Open(u8Slot), (U16)eCmd, kRefused, nullptr, 0, true);
        return TSP_ERR_INPUT;
    }
    return Take(u8Slot, (U16)eCmd, pu8Data, u32Length, true);
}

void TSP_RoundTakeEarlier(U8 u8Slot, IPCOMM_CMD eCmd, const U8* pu8Data, U32 u32Length, bool bRefused)
{
    if (u8Slot > TSP_MAX_SLOT_ID || u32Length > 0xFFFFu || (pu8Data == nullptr && u32Length != 0))
        return;
    CARD_STATE_LOCK();
    Round& r = Open(u8Slot);
    if (bRefused || u32Length == 0) {
        HaveSet(r);
        Refused(u8Slot, r, (U16)eCmd, kRefused, pu8Data, u32Length, true);
        return;
    }
    const U32 rc = Take(u8Slot, (U16)eCmd, pu8Data, u32Length, false);
    log_printf(LOG_LEVEL_INFO, LOG_MODULE_TSPROCESS,
               "%ld:%s:%d slot %u: message %u of a round an earlier firmware left open, staged (0x%x)\n", LOG_POS,
               u8Slot, (U32)eCmd, rc);
}

void TSP_RoundRefuse(U8 u8Slot, IPCOMM_CMD eCmd, const U8* pu8Data, U32 u32Length)
{
    if (u8Slot > TSP_MAX_SLOT_ID)
        return;
    CARD_STATE_LOCK();
    Round& r = Open(u8Slot);
    HaveSet(r);
    Refused(u8Slot, r, (U16)eCmd, kNotWhole, pu8Data, pu8Data != nullptr ? u32Length : 0, true);
}

bool TSP_RoundIsOpen(U8 u8Slot)
{
    CARD_STATE_LOCK();
    return u8Slot <= TSP_MAX_SLOT_ID && s_arRound[u8Slot].bOpen;
}

void TSP_RoundEnd(U8 u8Slot, const char* pcWhy)
{
    CARD_STATE_LOCK();
    if (u8Slot > TSP_MAX_SLOT_ID)
        return;
    s_arPartial[u8Slot] = false;  // its next round starts clean
    if (s_arRound[u8Slot].bOpen)
        Discard(u8Slot, pcWhy);
}

void TSP_RoundEndAll(const char* pcWhy, const std::function<TSP_Step()>& step)
{
    CARD_STATE_LOCK();
    U32 aru32Was[TSP_ROUND_SLOTS];
    memcpy(aru32Was, s_arLast, sizeof(s_arLast));
    for (U32 s = 0; s < TSP_ROUND_SLOTS; s++)
        if (s_arRound[s].bOpen && s_arRound[s].uJournal != 0)
            s_arLast[s] = s_arRound[s].u32Number;
    const TSP_Step done = step();
    if (done == TSP_Step::Unchanged) {
        memcpy(s_arLast, aru32Was, sizeof(s_arLast));
        return;
    }
    for (U8 s = 0; s < TSP_ROUND_SLOTS; s++) {
        s_arPartial[s] = false;
        if (!s_arRound[s].bOpen)
            continue;
        ROUND_LOG(LOG_LEVEL_WARNING, "slot %u: its round ends (%s): %zu staged messages discarded\r\n\n", s, pcWhy,
                  s_arRound[s].vecTaken.size());
        // Unsaved, the file still holds the journals' rounds: they stay with it.
        if (done == TSP_Step::Saved)
            Close(s);
        else
            Reset(s_arRound[s]);
    }
}

bool TSP_RoundApply(U8 u8Slot)
{
    CARD_STATE_LOCK();
    Output_TSInfo* live = TSP_GetTSParam();
    if (u8Slot > TSP_MAX_SLOT_ID)
        return TSP_MuxProcess() == 0;
    if (!s_arRound[u8Slot].bOpen)
        return TSP_MuxProcess() == 0 && !s_arPartial[u8Slot];
    Round& r = s_arRound[u8Slot];
    Output_TSInfo before{};
    if (TSP_CloneTSInfo(live, &before) != 0)
        return false;  // the round waits for its next apply
    // The set merged by identity: its messages again, in order, on the live
    // database, without what a held program's records would bring.
    U32 left = 0;
    for (const Message& m : r.vecTaken) {
        U32 dropped = 0;
        std::vector<U8> d = WithoutHeld(live, m, r.setHeld, &dropped);
        left += dropped;
        if (d.empty())
            continue;
        const U32 rc = TSP_ConstructOutputTSWith(d.data(), (IPCOMM_CMD)m.u16Cmd, (U16)d.size(), false, nullptr);
        if (rc != 0) {
            left++;
            ROUND_LOG(LOG_LEVEL_ERROR, "slot %u: message %u of its round left out at its apply (0x%x)\r\n\n", u8Slot,
                      m.u16Cmd, rc);
        }
    }
    if (r.bRefused)
        left += LeaveOutBare(&before, live, u8Slot);
    // The file this apply saves holds the round (said only of one journaled).
    const U32 u32Last = s_arLast[u8Slot];
    if (r.uJournal != 0)
        s_arLast[u8Slot] = r.u32Number;
    bool inForce = false;
    const U32 rc = TSP_MuxProcessInForce(&inForce);
    if (rc != 0) {
        std::swap(*live, before);
        TSP_ReleaseTSInfo(&before);
        if (!inForce && rc == TSP_ERR_DOES_NOT_FIT) {
            Discard(u8Slot, "its apply was refused whole, nothing changed");
            s_arPartial[u8Slot] = true;
            return false;
        }
        s_arLast[u8Slot] = u32Last;
        if (inForce)
            TSP_DeriveLive(TSP_PlanApply);  // what the file holds goes back on air
        ROUND_LOG(LOG_LEVEL_ERROR,
                  "slot %u: its round's apply failed (0x%x): what was on air stays, the round waits for its next "
                  "apply\r\n\n",
                  u8Slot, rc);
        return false;
    }
    TSP_ReleaseTSInfo(&before);
    s_arPartial[u8Slot] = r.bRefused || left != 0 || (TSP_PlanLeftOutSlots() >> u8Slot & 1u) != 0;
    Close(u8Slot);
    return !s_arPartial[u8Slot];
}

void TSP_RoundFileWords(U32 aru32Last[TSP_ROUND_SLOTS])
{
    CARD_STATE_LOCK();
    memcpy(aru32Last, s_arLast, sizeof(s_arLast));
}

void TSP_RoundStart(const U32* pu32Last)
{
    CARD_STATE_LOCK();
    for (U32 s = 0; s < TSP_ROUND_SLOTS; s++) {
        Reset(s_arRound[s]);
        s_arLast[s] = pu32Last != nullptr ? pu32Last[s] : 0;
    }
    for (U8 s = 0; s < TSP_ROUND_SLOTS; s++) {
        const std::string path = TSP_RoundJournalPath(s);
        if (!plat::Exists(path))
            continue;
        if (pu32Last == nullptr) {
            ROUND_LOG(LOG_LEVEL_WARNING,
                      "slot %u: its round's journal dropped: the stream file is not one it follows\r\n\n", s);
            plat::RemoveFileSync(path);
            continue;
        }
        std::string data;
        plat::ReadFile(path, data, kReadMax);
        Load(s, data, kNoChannel);
    }
}

U32 TSP_RoundSlotsOnChannel(U16 u16Channel)
{
    CARD_STATE_LOCK();
    U32 u32Mask = 0;
    for (U8 s = 0; s < TSP_ROUND_SLOTS; s++)
        if (s_arRound[s].bOpen && StagesChannel(s_arRound[s], u16Channel))
            u32Mask |= 1u << s;
    return u32Mask;
}

void TSP_RoundDropChannel(U16 u16Channel)
{
    CARD_STATE_LOCK();
    for (U8 s = 0; s < TSP_ROUND_SLOTS; s++) {
        Round& r = s_arRound[s];
        if (!r.bOpen || !StagesChannel(r, u16Channel))
            continue;
        const bool bRefused = r.bRefused, bBlind = r.bBlind;
        const U32 u32Number = r.u32Number;
        const size_t uBefore = r.vecTaken.size();
        std::string data;
        bool ok = plat::ReadFile(TSP_RoundJournalPath(s), data, kReadMax);
        if (ok) {
            Reset(r);
            ok = Load(s, data, u16Channel);
        }
        if (ok) {
            r.bRefused = r.bRefused || bRefused;  // a message it could not journal
            r.bBlind = r.bBlind || bBlind;
            log_printf(LOG_LEVEL_INFO, LOG_MODULE_TSPROCESS,
                       "%ld:%s:%d slot %u: channel %u deleted, its records dropped from the slot's round (%zu of %zu "
                       "messages left)\n", LOG_POS, s, u16Channel, r.vecTaken.size(), uBefore);
            continue;
        }
        // Its journal cannot lose them: the round ends, and its apply says
        // not all it sent is on air.
        ROUND_LOG(LOG_LEVEL_ERROR, "slot %u: channel %u deleted, its round's journal could not drop it: the round "
                  "ends\r\n\n", s, u16Channel);
        s_arLast[s] = u32Number;
        Close(s);
        s_arPartial[s] = true;
    }
}

void TSP_RoundStagedPrograms(U16 u16Channel, std::vector<TSP_RoundProgram>& out, Output_WebTSInfo* pstChannel)
{
    CARD_STATE_LOCK();
    const Output_TSInfo* live = TSP_GetTSParam();
    auto view = std::make_unique<Output_WebTSInfo>();
    bool bGiven = pstChannel == nullptr || TSP_FindStreamOfChannel(live, u16Channel) != TSP_INVALID_INDEX;
    for (Round& r : s_arRound) {
        const Output_TSInfo* set = &r.stSet;
        const U16 t = r.bSet ? TSP_FindStreamOfChannel(set, u16Channel) : TSP_INVALID_INDEX;
        IndexInfoList_t l;
        if (!r.bOpen || r.setNamed.empty() || t == TSP_INVALID_INDEX ||
            TSP_SendTSInfoToWeb(u16Channel, view.get(), set) != 0 || TSP_GetOutTSProgIndexList(t, set, &l) != 0)
            continue;
        size_t n = out.size();
        for (U32 i = 0; i < l.u16IndexListNum && i < TSP_WEB_PROGRAM_MAX; i++) {
            const U16 g = l.aru16IndexList[i];
            const Output_TSProgram& p = set->pOutputProgram[g];
            if (r.setNamed.count(KeyOf(p)) == 0)
                continue;
            const U16 held = TSP_FindHeldProgram(live, p);
            if (held != TSP_INVALID_INDEX && Content(live, held) == Content(set, g))
                continue;  // as on air: nothing of it waits
            out.push_back({view->arOutputProInfo[i], p.u8SourceSlotID, p.u16SourceChannelID, p.u16ProgramID});
        }
        if (!bGiven && out.size() != n) {
            *pstChannel = *view;
            pstChannel->u16ProgramNum = 0;  // the programs on air: none
            pstChannel->u16PIDNum = 0;
            bGiven = true;
        }
    }
}
