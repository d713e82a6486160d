// Input-slot bookkeeping of the live database: clearing what one input slot
// feeds, the channel clear towards the feeding input cards (2068), the factory
// clear (266) and moving every reference from one slot to another.
#include "Comm/outbox.h"
#include "Comm/outbox_kept.h"
#include "Common/thread.h"
#include "Log/log.h"
#include "SIprocess/SIsend.h"
#include "StatusProcess/status.h"
#include "TSprocess/tsp.h"
#include "TSprocess/tsp_del.h"
#include "TSprocess/tsp_lut.h"
#include "TSprocess/tsp_mux.h"
#include "TSprocess/tsp_identity.h"
#include "TSprocess/tsp_plan.h"
#include "TSprocess/tsp_round.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

// Declared here rather than taken from a header; its result is what ApplyAndSave and
// TSP_ChangeSrcSlotID hand back to their callers.
zrErrCode PARAMS_TSPParametersSave(void);

namespace {

// LOG_POS goes in as the first variadic argument, so each format's leading "%ld:%s:%d" takes the
// position and the caller's own arguments follow it. For example, SLOT_LOG(L, "...%u", u8Slot)
// becomes log_printf(L, LOG_MODULE_TSPROCESS, fmt, LOG_POS, u8Slot). The ## drops the comma when
// the caller passes no arguments.
#define SLOT_LOG(level, fmt, ...) log_printf(level, LOG_MODULE_TSPROCESS, fmt, LOG_POS, ##__VA_ARGS__)

// The bound is checked first, so an index at or past u32OutputTSNumber never reads pOutputTS. A
// record counts only when its flag is exactly 1.
bool Valid(const Output_TSInfo* p, U32 i) { return i < p->u32OutputTSNumber && p->pOutputTS[i].u8ValidFlag == 1; }

// Apply, publish and save; the result is the save's (a failed save logs
// itself, once while the store stays unwritable).
U32 ApplyAndSave()
{
    {
        // The lock covers only the mux and resource update. It ends at the closing brace, so the
        // EIT send and the save run without it.
        CARD_STATE_LOCK();
        TSP_MuxProcess();
        TSP_UpdateResourceInfo();
    }
    IPComm_SendEITInfo();
    return PARAMS_TSPParametersSave();
}

// Deletes everything of one stream fed from the slot; the lists are taken
// before the deletions, records already gone read as not valid.
U32 ClearSlotInStream(Output_TSInfo* p, U16 u16TS, U8 u8Slot)
{
    // One list serves all three walks, and each getter overwrites it.
    IndexInfoList_t l;
    // Kind 0 walks the stream's other PIDs and kind 1 its EMM PIDs. Programs follow after both.
    for (int kind = 0; kind < 2; kind++) {
        const bool bEMM = kind == 1;
        U32 ret = bEMM ? TSP_GetOutTSEMMPIDIndexList(u16TS, p, &l) : TSP_GetOutTSOtherPIDIndexList(u16TS, p, &l);
        if (ret != 0) {
            SLOT_LOG(LOG_LEVEL_ERROR, bEMM ? "%ld:%s:%d TSP_GetOutTSEMMPIDIndexList return error\r\n\n"
                                           : "%ld:%s:%d TSP_GetOutTSOtherPIDIndexList return error\r\n\n");
            return ret;
        }
        for (U32 i = 0; i < l.u16IndexListNum; i++) {
            // A copy, so the arguments passed below stay as they were read, whatever the deletion
            // does to the table entry.
            const Output_TSPID r = p->pOutputPID[l.aru16IndexList[i]];
            // Records of the same stream that come from other slots stay.
            if (r.u8ValidFlag != 1 || r.u8SourceSlotID != u8Slot)
                continue;
            // The record is deleted by its input identity (slot, source channel, channel, PID,
            // filter flag) rather than by its index.
            ret = TSP_DelPIDInfoByInput(u8Slot, r.u16SourceChannelID, r.u16ChannelID, r.u16PIDID, r.u8PIDFilterFlag);
            if (ret != 0) {
                SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d TSP_DelPIDInfoByInput return error\r\n\n");
                return ret;
            }
        }
    }
    // Programs go after the PID records.
    U32 ret = TSP_GetOutTSProgIndexList(u16TS, p, &l);
    if (ret != 0) {
        SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d TSP_GetOutTSProgIndexList return error\r\n\n");
        return ret;
    }
    for (U32 i = 0; i < l.u16IndexListNum; i++) {
        const Output_TSProgram r = p->pOutputProgram[l.aru16IndexList[i]];
        if (r.u8ValidFlag != 1 || r.u8SourceSlotID != u8Slot)
            continue;
        ret = TSP_DelProgramInfoByInput(u8Slot, r.u16SourceChannelID, r.u16ChannelID, r.u16ProgramID);
        if (ret != 0) {
            SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d TSP_DelProgramInfoByInput return error\r\n\n");
            return ret;
        }
    }
    // Also 0 when no record of the slot was found.
    return 0;
}

// Slot ids above TSP_MAX_SLOT_ID are dropped, so a stray id sets no bit. Slot 3, for example, ORs
// in 0x8.
void Mark(U32& u32Mask, U8 u8Slot)
{
    if (u8Slot <= TSP_MAX_SLOT_ID)
        u32Mask |= 1u << u8Slot;
}

// ORs the slot of everything feeding the stream into *pu32Mask without clearing it first, so the
// caller starts from 0. It stops at the first index-list failure, and bits marked until then stay
// set.
U32 CollectSourceSlots(const Output_TSInfo* p, U16 u16TS, U32* pu32Mask)
{
    const Output_TSStream& ts = p->pOutputTS[u16TS];
    // A bypass stream comes whole from one slot, so no records are walked.
    if (ts.u8BypassFlag == 1) {
        Mark(*pu32Mask, ts.u8SrcSlotID);
        return 0;
    }
    IndexInfoList_t progs, l;
    U32 ret = TSP_GetOutTSProgIndexList(u16TS, p, &progs);
    if (ret != 0) {
        SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d TSP_GetOutTSProgIndexList return error\r\n\n");
        return ret;
    }
    for (U32 i = 0; i < progs.u16IndexListNum; i++) {
        Mark(*pu32Mask, p->pOutputProgram[progs.aru16IndexList[i]].u8SourceSlotID);
        // l is refilled with each program's ES list, while progs keeps the program list.
        ret = TSP_GetOutProgESPIDIndexList(progs.aru16IndexList[i], p, &l);
        if (ret != 0) {
            SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d TSP_GetOutProgESPIDIndexList return error\r\n\n");
            return ret;
        }
        for (U32 j = 0; j < l.u16IndexListNum; j++)
            Mark(*pu32Mask, p->pOutputPID[l.aru16IndexList[j]].u8SourceSlotID);
    }
    // The order is the reverse of ClearSlotInStream: kind 0 is EMM and kind 1 is the other PIDs.
    for (int kind = 0; kind < 2; kind++) {
        ret = kind ? TSP_GetOutTSOtherPIDIndexList(u16TS, p, &l) : TSP_GetOutTSEMMPIDIndexList(u16TS, p, &l);
        if (ret != 0) {
            SLOT_LOG(LOG_LEVEL_ERROR, kind ? "%ld:%s:%d TSP_GetOutTSOtherPIDIndexList return error\r\n\n"
                                           : "%ld:%s:%d TSP_GetOutTSEMMPIDIndexList return error\r\n\n");
            return ret;
        }
        for (U32 j = 0; j < l.u16IndexListNum; j++)
            Mark(*pu32Mask, p->pOutputPID[l.aru16IndexList[j]].u8SourceSlotID);
    }
    return 0;
}

// Puts one message in an input slot's outbox; its lane delivers it holding
// no lock, and keeps it until the card has answered it (its record on flash
// too, when it has one).
void PostToSlot(U8 u8Slot, U32 u32Cmd, std::vector<U8> data, U32 u32Object = 0)
{
    // The key combines command, slot and object. The same three values go to OutboxKept_Taken once
    // the card has taken the message.
    const U32 u32Key = TSP_SlotMessageKey(u32Cmd, u8Slot, u32Object);
    // Only a label handed to Outbox_Post. snprintf cuts it off at 47 characters.
    char what[48];
    if (u32Cmd == IPCOMM_SEND_DEL_DESTCHANNEL)
        snprintf(what, sizeof(what), "%u (drop channel %u)", (unsigned)u32Cmd, (unsigned)u32Object);
    else
        snprintf(what, sizeof(what), "%u", (unsigned)u32Cmd);
    // The lambda captures by value, so it can run after PostToSlot has returned. d is the payload
    // moved into the outbox.
    Outbox_Post(u8Slot, u32Key, std::move(data), [u8Slot, u32Cmd, u32Object](std::vector<U8>& d) {
        bool taken = false;
        // The clear command has its own sender and does not use the payload.
        if (u32Cmd == IPCOMM_CLEAR_OUTPUT)
            IPComm_SendClearCmd2Slot(u8Slot, &taken);
        else
            IPComm_SendData2Slot(u8Slot, u32Cmd, d.data(), (U32)d.size(), &taken);
        // An untaken message reports Kept, so the outbox holds it.
        if (!taken)
            return OutboxDelivery::Kept;
        // Only a message the card took has its flash record removed.
        OutboxKept_Taken({u8Slot, (U16)u32Cmd, u32Object});
        return OutboxDelivery::Taken;
    }, what);
}

// Little-endian, low byte first. Channel 0x00010203 becomes {0x03, 0x02, 0x01, 0x00}, and channel
// 5 becomes {5, 0, 0, 0}.
std::vector<U8> ChannelBytes(U32 u32Channel)
{
    std::vector<U8> data(4);
    for (int i = 0; i < 4; i++)
        data[i] = (U8)(u32Channel >> (8 * i));
    return data;
}

// Slots whose answer (271) the channel clear still waits for.
std::atomic<U32> s_u32DelDestWaiting{0};

} // namespace

// Deletes every program and PID record that the slot feeds in any valid stream, then applies and
// saves even after a failure, and ends the slot's round. It returns the first deletion failure if
// there was one, else the save's result.
U32 ClearOneSlotInfoFromInput(U8 u8Slot)
{
    if (u8Slot > TSP_MAX_SLOT_ID) {
        SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d Input u8Slot %u error\r\n\n", u8Slot);
        return TSP_ERR_INPUT;
    }
    SLOT_LOG(LOG_LEVEL_INFO, "%ld:%s:%d u8Slot %u clear infomation\n\n", u8Slot);
    U32 u32Fail = 0;
    {
        CARD_STATE_LOCK();
        Output_TSInfo* p = TSP_GetTSParam();
        // The second bound keeps the (U16) index below TSP_INVALID_INDEX.
        for (U32 s = 0; s < p->u32OutputTSNumber && s < TSP_INVALID_INDEX; s++) {
            if (!Valid(p, s))
                continue;
            u32Fail = ClearSlotInStream(p, (U16)s, u8Slot);
            // Stops at the first stream whose clear fails. Streams after it keep their records of
            // the slot.
            if (u32Fail != 0)
                break;
        }
    }
    // What was deleted before a failure reaches the outputs and the file too.
    U32 ret = ApplyAndSave();
    // The slot's round ends with what it fed.
    TSP_RoundEnd(u8Slot, "its slot was cleared");
    // A deletion failure outranks a save failure.
    return u32Fail != 0 ? u32Fail : ret;
}

// Finds the slots that feed the channel or stage it in their round, then keeps the messages on
// flash and posts a channel drop to each plugged card. The channel's low 16 bits select the output
// stream, but the full value is what gets kept and sent.
zrErrCode TSP_SendDelDestChannelNumToInputBoard(U32 u32DestChannel)
{
    U32 u32Mask = 0;
    {
        CARD_STATE_LOCK();
        Output_TSInfo* p = TSP_GetTSParam();
        U16 u16TS = TSP_INVALID_INDEX;
        // Only the low 16 bits name the stream.
        U32 ret = TSP_GetOutputTSIndexByTS((U16)(u32DestChannel & 0xFFFF), &u16TS);
        if (ret != 0) {
            SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d TSP_GetOutputTSIndexByTS return error\r\n\n");
            return (zrErrCode)ret;
        }
        // With no stream for the channel, only the round slots below can be told.
        if (u16TS != TSP_INVALID_INDEX && (ret = CollectSourceSlots(p, u16TS, &u32Mask)) != 0)
            return (zrErrCode)ret;
        // A slot whose round stages records of the channel is told too: the
        // deletion drops them from its round.
        u32Mask |= TSP_RoundSlotsOnChannel((U16)u32DestChannel);
        // When no slot is involved, the counters are left as they were.
        if (u32Mask == 0)
            return ZR_SUCCESS;
        // Both counters restart under the lock, before any message can be answered.
        g_DelDestChannelNum = 0;
        s_u32DelDestWaiting = 0;
    }
    // This card's own slot is never messaged.
    const U8 u8Self = Status_GetSlotID();
    std::vector<OutboxKept> told;
    for (U8 slot = 0; slot <= TSP_MAX_SLOT_ID; slot++) {
        if (!(u32Mask & (1u << slot)) || slot == u8Self)
            continue;
        // Without a plug map the slot may well be plugged: it is asked.
        if (slot < TSP_MAX_SLOT_ID && Status_IsSubBoardPlugMapKnown() &&
            !Status_CheckSubBoardPlugExist((SLOT_ID)slot)) {
            SLOT_LOG(LOG_LEVEL_INFO, "%ld:%s:%d slot[%u] is not exist, So clear this slot all configure\n\n", slot);
            // A slot known to be empty gets no message; its records are cleared here instead,
            // after the locked block has ended.
            ClearOneSlotInfoFromInput(slot);
            continue;
        }
        told.push_back({slot, IPCOMM_SEND_DEL_DESTCHANNEL, u32DestChannel});
    }
    // On flash before any goes, so that a restart of this card meanwhile
    // still tells each card: a deletion whose messages cannot be kept is refused.
    if (!told.empty() && !OutboxKept_Add(told))
        return ZR_ERR_NOT_SAVED;
    for (const OutboxKept& k : told) {
        // Counted before it can be sent, so that no answer arrives uncounted.
        g_DelDestChannelNum++;
        // TSP_NoteDelDestAnswer clears this bit when the slot answers.
        s_u32DelDestWaiting |= 1u << k.u8Slot;
        // The outbox object is the channel's low 16 bits.
        PostToSlot(k.u8Slot, IPCOMM_SEND_DEL_DESTCHANNEL, ChannelBytes(u32DestChannel), u32DestChannel & 0xFFFF);
    }
    return ZR_SUCCESS;
}

// Slots above TSP_MAX_SLOT_ID are ignored. Only the waiting mask changes; g_DelDestChannelNum is
// not touched here.
void TSP_NoteDelDestAnswer(U8 u8Slot)
{
    if (u8Slot <= TSP_MAX_SLOT_ID)
        s_u32DelDestWaiting &= ~(1u << u8Slot);
}

// True only when some slot still waits and every waiting slot is unreachable. Example: with mask
// 0x6, where slot 1 is unreachable and slot 2 is reachable, it returns false. An empty mask
// returns false.
bool TSP_DelDestWaitsOnlyOnUnreachable(void)
{
    // Read once, so the loop and the log see the same mask even while answers clear bits.
    const U32 mask = s_u32DelDestWaiting;
    for (U8 slot = 0; slot <= TSP_MAX_SLOT_ID; slot++)
        if ((mask & (1u << slot)) && !Outbox_PeerUnreachable(slot, IPComm_ReplyWaitMs()))
            return false;
    if (mask != 0)
        SLOT_LOG(LOG_LEVEL_WARNING, "%ld:%s:%d input cards of slots 0x%x do not answer: the channel clear waits in "
                 "their outboxes until they do, the deletion does not wait for them\r\n\n", (unsigned)mask);
    return mask != 0;
}

// Sets pu8Slot[s] to 1 for each slot that feeds a valid program or other-PID record, and never
// clears entries. The array must hold TSP_MAX_SLOT_ID+1 entries, zeroed by the caller. EMM records
// are not scanned.
U32 GetInputSlot(U8* pu8Slot)
{
    if (pu8Slot == nullptr) {
        SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d pu8Slot is null\r\n\n");
        return TSP_ERR_INPUT;
    }
    // Held until the function returns.
    CARD_STATE_LOCK();
    const Output_TSInfo* p = TSP_GetTSParam();
    IndexInfoList_t l;
    for (U32 s = 0; s < p->u32OutputTSNumber && s < TSP_INVALID_INDEX; s++) {
        if (!Valid(p, s))
            continue;
        U32 ret = TSP_GetOutTSProgIndexList((U16)s, p, &l);
        if (ret != 0) {
            SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d TSP_GetOutTSProgIndexList return error\r\n\n");
            return ret;
        }
        for (U32 i = 0; i < l.u16IndexListNum; i++) {
            const Output_TSProgram& r = p->pOutputProgram[l.aru16IndexList[i]];
            if (r.u8ValidFlag == 1 && r.u8SourceSlotID <= TSP_MAX_SLOT_ID)
                pu8Slot[r.u8SourceSlotID] = 1;
        }
        ret = TSP_GetOutTSOtherPIDIndexList((U16)s, p, &l);
        if (ret != 0) {
            SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d TSP_GetOutTSOtherPIDIndexList return error\r\n\n");
            return ret;
        }
        for (U32 i = 0; i < l.u16IndexListNum; i++) {
            const Output_TSPID& r = p->pOutputPID[l.aru16IndexList[i]];
            if (r.u8ValidFlag == 1 && r.u8SourceSlotID <= TSP_MAX_SLOT_ID)
                pu8Slot[r.u8SourceSlotID] = 1;
        }
    }
    return 0;
}

U32 TSP_SendClearCmd(void)
{
    // Zeroed, because GetInputSlot only sets entries.
    U8 slots[TSP_MAX_SLOT_ID + 1] = {};
    U32 ret = GetInputSlot(slots);
    if (ret != 0) {
        SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d GetInputSlot return error\r\n\n");
        return ret;
    }
    return TSP_SendClearCmdToSlots(slots);
}

// Each nonzero entry of pu8Slots, from 0 to TSP_MAX_SLOT_ID, becomes one clear message. The array
// has no null check.
zrErrCode TSP_SendClearCmdToSlots(const U8* pu8Slots)
{
    std::vector<OutboxKept> told;
    for (U8 slot = 0; slot <= TSP_MAX_SLOT_ID; slot++)
        if (pu8Slots[slot])
            told.push_back({slot, IPCOMM_CLEAR_OUTPUT, 0});
    // What is cleared is in force already: the cards are told while this
    // card runs, even when a restart would not tell them.
    const bool kept = told.empty() || OutboxKept_Add(told);
    for (const OutboxKept& k : told) {
        SLOT_LOG(LOG_LEVEL_INFO, "%ld:%s:%d clear slot %u TS \n\n", k.u8Slot);
        // The payload is empty and the object 0, matching the kept record {slot,
        // IPCOMM_CLEAR_OUTPUT, 0}.
        PostToSlot(k.u8Slot, IPCOMM_CLEAR_OUTPUT, {});
    }
    return kept ? ZR_SUCCESS : ZR_ERR_NOT_SAVED;
}

// Posts each message loaded from flash again. Clears get an empty payload; the others get their
// channel rebuilt as four bytes. Each record leaves flash only when its message is taken.
void TSP_PostKeptSlotMessages(void)
{
    for (const OutboxKept& k : OutboxKept_Load()) {
        SLOT_LOG(LOG_LEVEL_INFO, "%ld:%s:%d %u for slot %u kept from the last run\n", (unsigned)k.u16Cmd,
                 (unsigned)k.u8Slot);
        PostToSlot(k.u8Slot, k.u16Cmd, k.u16Cmd == IPCOMM_CLEAR_OUTPUT ? std::vector<U8>() : ChannelBytes(k.u32Channel),
                   k.u32Channel & 0xFFFF);
    }
}

// Re-points the listed PID records from the old slot to the new one, under the lock. An invalid
// index stops it with TSP_ERR_NOT_ENOUGH, and records before that index stay changed. *pu8Changed
// is only ever set to 1, never cleared.
U32 TSP_ChangePIDSrcSlotID(IndexInfoList_t* pstIndexInfoList, U8 u8OldSlot, U8 u8NewSlot, U8* pu8Changed)
{
    if (pstIndexInfoList == nullptr) {
        SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d pstIndexInfoList is NULL\r\n\n");
        return TSP_ERR_INPUT;
    }
    if (u8OldSlot > TSP_MAX_SLOT_ID || u8NewSlot > TSP_MAX_SLOT_ID) {
        SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d u8OldSlot[%u] u8NewSlot[%u] is error\r\n\n", u8OldSlot, u8NewSlot);
        return TSP_ERR_INPUT;
    }
    if (u8OldSlot == u8NewSlot)
        return 0;
    CARD_STATE_LOCK();
    Output_TSInfo* p = TSP_GetTSParam();
    // At most TSP_INDEX_LIST_MAX entries are read, whatever count the list claims.
    for (U32 i = 0; i < pstIndexInfoList->u16IndexListNum && i < TSP_INDEX_LIST_MAX; i++) {
        const U16 idx = pstIndexInfoList->aru16IndexList[i];
        if (idx >= p->u32OutputPIDNumber || p->pOutputPID[idx].u8ValidFlag != 1) {
            SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d PID index %u invalid\r\n\n", idx);
            return TSP_ERR_NOT_ENOUGH;
        }
        if (p->pOutputPID[idx].u8SourceSlotID == u8OldSlot) {
            p->pOutputPID[idx].u8SourceSlotID = u8NewSlot;
            if (pu8Changed != nullptr)
                *pu8Changed = 1;
        }
    }
    return 0;
}

namespace {

// The new slot's records that the old slot's replace once moved: the same
// identity but for the slot. The moved card's description is the newest; a
// program it replaces goes whole, with its PID records and information.
U32 DropReplacedBy(Output_TSInfo* p, U8 u8OldSlot, U8 u8NewSlot, U8* pu8Changed)
{
    for (U32 i = 0; i < p->u32OutputProgramNumber && i < TSP_INVALID_INDEX; i++) {
        // A copy used as a search key: with the old slot swapped for the new one, it finds the new
        // slot's record of the same identity.
        Output_TSProgram key = p->pOutputProgram[i];
        if (key.u8ValidFlag != 1 || key.u8SourceSlotID != u8OldSlot)
            continue;
        key.u8SourceSlotID = u8NewSlot;
        const U16 held = TSP_FindHeldProgram(p, key);
        if (held == TSP_INVALID_INDEX)
            continue;
        // Read before the deletion, so the stream can still be flagged afterwards.
        const U16 ts = p->pOutputProgram[held].u16TSIndex;
        SLOT_LOG(LOG_LEVEL_WARNING, "%ld:%s:%d program %u of slot %u (input channel %u, channel %u) replaced by slot %u's\r\n\n",
                 key.u16ProgramID, u8NewSlot, key.u16SourceChannelID, key.u16ChannelID, u8OldSlot);
        // Only the held new-slot program is deleted; the old slot's program stays and is
        // re-pointed later by Repoint.
        const U32 ret = TSP_DelOutputProg(held, p);
        if (ret != 0)
            return ret;
        // The stream's PAT and SDT are flagged only if the stream is still valid.
        if (Valid(p, ts)) {
            p->pOutputTS[ts].u8PATChangeFlag = 1;
            p->pOutputTS[ts].u8SDTChangeFlag = 1;
        }
        *pu8Changed = 1;
    }
    // A PCR goes with its program; the other records by their own identity.
    for (U32 i = 0; i < p->u32OutputPIDNumber && i < TSP_INVALID_INDEX; i++) {
        Output_TSPID key = p->pOutputPID[i];
        if (key.u8ValidFlag != 1 || key.u8SourceSlotID != u8OldSlot || key.u8PIDType == PID_TYPE_PCRPID)
            continue;
        key.u8SourceSlotID = u8NewSlot;
        const U16 held = TSP_FindHeldPID(p, key);
        if (held == TSP_INVALID_INDEX)
            continue;
        // A copy, because its fields are needed after TSP_DelOutputPID.
        const Output_TSPID gone = p->pOutputPID[held];
        SLOT_LOG(LOG_LEVEL_WARNING, "%ld:%s:%d PID record %u of slot %u (input channel %u, channel %u) replaced by slot %u's\r\n\n",
                 gone.u16PIDID, u8NewSlot, gone.u16SourceChannelID, gone.u16ChannelID, u8OldSlot);
        const U32 ret = TSP_DelOutputPID(held, p);
        if (ret != 0)
            return ret;
        // The record's program index counts only in its low 16 bits.
        const U32 g = gone.u32ProgramIndex & 0xFFFF;
        // A program-level record flags its program's PMT, while an EMM record flags its stream's
        // CAT. Other-PID records flag neither.
        if (gone.u8PIDType != PID_TYPE_EMMPID && gone.u8PIDType != PID_TYPE_OTHERPID && g < p->u32OutputProgramNumber &&
            p->pOutputProgram[g].u8ValidFlag == 1)
            p->pOutputProgram[g].u8PMTChangeFlag = 1;
        if (gone.u8PIDType == PID_TYPE_EMMPID && Valid(p, gone.u32TSIndex))
            p->pOutputTS[gone.u32TSIndex].u8CATChangeFlag = 1;
        *pu8Changed = 1;
    }
    // Each new-slot bypass record with the same source channel as an old-slot one is zeroed, which
    // also sets its valid flag to 0.
    for (U32 i = 0; p->pOutputBypassTS != nullptr && i < p->u32OutputBypassTSNumber; i++) {
        const Passthrough_TSStream& r = p->pOutputBypassTS[i];
        if (r.u8ValidFlag != 1 || r.u8SourceSlotID != u8OldSlot)
            continue;
        for (U32 j = 0; j < p->u32OutputBypassTSNumber; j++) {
            Passthrough_TSStream& h = p->pOutputBypassTS[j];
            if (h.u8ValidFlag == 1 && h.u8SourceSlotID == u8NewSlot && h.u16SourceChannelID == r.u16SourceChannelID) {
                memset(&h, 0, sizeof(h));
                *pu8Changed = 1;
            }
        }
    }
    return 0;
}

// Re-points every reference from the old slot to the new one.
U32 Repoint(Output_TSInfo* p, U8 u8OldSlot, U8 u8NewSlot, U8* pu8Changed)
{
    // Changes the field only when it holds the old slot, and notes the change.
    auto move = [&](U8& u8Field) {
        if (u8Field == u8OldSlot) {
            u8Field = u8NewSlot;
            *pu8Changed = 1;
        }
    };
    IndexInfoList_t progs, l, ecm;
    // Passes on a failed getter's result. On success it re-points whatever the getter left in l.
    auto pids = [&](U32 ret, const char* pcWalker) -> U32 {
        if (ret != 0) {
            SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d %s return error\r\n\n", pcWalker);
            return ret;
        }
        ret = TSP_ChangePIDSrcSlotID(&l, u8OldSlot, u8NewSlot, pu8Changed);
        if (ret != 0)
            SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d TSP_ChangePIDSrcSlotID return error\r\n\n");
        return ret;
    };
    for (U32 s = 0; s < p->u32OutputTSNumber && s < TSP_INVALID_INDEX; s++) {
        if (!Valid(p, s))
            continue;
        // The stream's own source slot moves too, whether or not it is a bypass stream.
        move(p->pOutputTS[s].u8SrcSlotID);
        U32 ret = pids(TSP_GetOutTSEMMPIDIndexList((U16)s, p, &l), "TSP_GetOutTSEMMPIDIndexList");
        if (ret == 0)
            ret = pids(TSP_GetOutTSOtherPIDIndexList((U16)s, p, &l), "TSP_GetOutTSOtherPIDIndexList");
        if (ret != 0)
            return ret;
        ret = TSP_GetOutTSProgIndexList((U16)s, p, &progs);
        if (ret != 0) {
            SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d TSP_GetOutTSProgIndexList return error\r\n\n");
            return ret;
        }
        for (U32 i = 0; i < progs.u16IndexListNum; i++) {
            const U16 g = progs.aru16IndexList[i];
            Output_TSProgram& pr = p->pOutputProgram[g];
            if (pr.u8ValidFlag != 1)
                continue;
            move(pr.u8SourceSlotID);
            // The PCR record is reached through the program's index, guarded by bound and valid
            // checks.
            if (pr.u16PCRIndex < p->u32OutputPIDNumber && p->pOutputPID[pr.u16PCRIndex].u8ValidFlag == 1)
                move(p->pOutputPID[pr.u16PCRIndex].u8SourceSlotID);
            ret = pids(TSP_GetOutProgPSECMPIDIndexList(g, p, &l), "TSP_GetOutProgPSECMPIDIndexList");
            if (ret == 0)
                ret = pids(TSP_GetOutProgAllESPIDIndexList(g, p, &l), "TSP_GetOutProgESPIDIndexList");
            if (ret != 0)
                return ret;
            // A copy of the ES list, because each ECM lookup below overwrites l.
            ecm = l;
            for (U32 j = 0; j < ecm.u16IndexListNum; j++) {
                ret = pids(TSP_GetOutESECMPIDIndexList(ecm.aru16IndexList[j], p, &l), "TSP_GetOutESECMPIDIndexList");
                if (ret != 0)
                    return ret;
            }
        }
    }
    for (U32 i = 0; i < p->u32OutputDescriptorNumber; i++)
        if (p->pDescriptor[i].u8ValidFlag == 1)
            move(p->pDescriptor[i].u8SourceSlotID);
    // Tables marked as changed by the user keep their slot.
    for (U32 i = 0; i < p->u32OutputTableNumber; i++)
        if (p->pOutputTable[i].u8ValidFlag == 1 && p->pOutputTable[i].u8IsChangedByUser != 1)
            move(p->pOutputTable[i].u8SlotID);
    for (U32 i = 0; p->pOutputBypassTS != nullptr && i < p->u32OutputBypassTSNumber; i++)
        if (p->pOutputBypassTS[i].u8ValidFlag == 1)
            move(p->pOutputBypassTS[i].u8SourceSlotID);
    return 0;
}

} // namespace

// Moves every reference from the old slot to the new one under the lock. New-slot duplicates are
// dropped, records re-pointed, repeats merged and the plan applied. Any failure restores the
// clone. When something changed, it ends both rounds, sends both LUTs and returns the save's
// result; with no change it returns 0 unsaved.
U32 TSP_ChangeSrcSlotID(U8 u8OldSlot, U8 u8NewSlot)
{
    if (u8OldSlot > TSP_MAX_SLOT_ID || u8NewSlot > TSP_MAX_SLOT_ID) {
        SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d u8OldSlot[%u] u8NewSlot[%u] is error\r\n\n", u8OldSlot, u8NewSlot);
        return TSP_ERR_INPUT;
    }
    if (u8OldSlot == u8NewSlot)
        return 0;
    SLOT_LOG(LOG_LEVEL_INFO, "%ld:%s:%d Input subboard change slot u8OldSlot[%u] u8NewSlot[%u]\n\n", u8OldSlot,
             u8NewSlot);
    {
        CARD_STATE_LOCK();
        Output_TSInfo* p = TSP_GetTSParam();
        // The move is planned whole: a refusal or a failure on the way puts
        // the database back as it was.
        Output_TSInfo before{};
        // A failed clone returns before anything has been touched.
        U32 ret = TSP_CloneTSInfo(p, &before);
        if (ret != 0)
            return ret;
        U8 u8Changed = 0;
        ret = DropReplacedBy(p, u8OldSlot, u8NewSlot, &u8Changed);
        if (ret == 0)
            ret = Repoint(p, u8OldSlot, u8NewSlot, &u8Changed);
        // With nothing changed, the merge and plan are skipped, and so are the rounds, LUTs and
        // save.
        if (ret == 0 && u8Changed) {
            // One record per identity, whatever the slots held before.
            TSP_MergeRepeatedRecords(p);
            ret = TSP_PlanApplySlotMove(u8OldSlot, u8NewSlot);
        }
        if (ret != 0) {
            // The swap puts the clone back into the live database and leaves the altered tables in
            // before.
            std::swap(*p, before);
            SLOT_LOG(LOG_LEVEL_ERROR, "%ld:%s:%d slot %u to %u not moved (0x%x): nothing changed\r\n\n", u8OldSlot,
                     u8NewSlot, ret);
        }
        // Releases whichever copy before holds: the clone on success, the altered tables after a
        // failure.
        TSP_ReleaseTSInfo(&before);
        if (ret != 0 || !u8Changed)
            return ret;
        // The card announced itself anew: neither slot's round goes on.
        TSP_RoundEnd(u8OldSlot, "its card moved to another slot");
        TSP_RoundEnd(u8NewSlot, "a card moved into its slot");
    }
    // Both chips route the moved records.
    TSP_SendSubFPGAMuxLUTInfo();
    TSP_SendSubFPGABypassLUTInfo();
    return PARAMS_TSPParametersSave();
}
