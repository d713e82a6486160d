/*
 * Builds and stages the DVB time tables TDT and TOT for output channels 0..7, and stores, reads
 * and converts user-edited TOTs for the web pages. On a master chip, each construct call asks
 * AdmittedChannels which channel streams get the table. It then builds one TDT section, or a
 * per-channel TOT model (the default, or one parsed from the stored edited sections), stamps it
 * with the current clock and stages it on TSP_TOT_PID. A slave instead stages channels 4..7 from
 * the global enable flags and TOT models; the master's Send functions post flags and models of
 * that same shape to the sub chip. Edited TOTs are kept as a chain of table records in the temp
 * parameter set, starting at the stream's u16TOTIndex and linked by u16NextIndex, and the fetch,
 * parse and store steps share one static buffer.
 */
#include "SIprocess/tdttot.h"
#include "Comm/maccomm.h"
#include "Common/thread.h"
#include "Driver/FPGA/fpga.h"
#include "Log/log.h"
#include "SIprocess/SIgenerate.h"
#include "SIprocess/SIsend.h"
#include "TSprocess/tsp.h"
#include <cstdio>
#include <cstring>

// Per-channel TDT enable flags; TSP_ConstructTDT reads them only on a slave and only for entries
// 4..7.
U8 u8TDTEnableFlag[8] = {0};
// Per-channel TOT enable flags, read the same way as the TDT flags by TSP_ConstructTOT on a slave.
U8 u8TOTEnableFlag[8] = {0};
// TOT models a slave stages for channels 4..7; TSP_ConstructTOT stamps a copy, so each entry keeps
// the UTC_time it was stored with.
TOTTable_t g_stTOTInfo[8];

namespace {

// Shared by the time step, the apply step and the web read; all of them run
// under the card-state lock.
TOTBuf_t s_stTOTBuf;
// Output of SIP_ConstructTDT/SIP_ConstructTOT. Stage hands it to the carousel, so a TDT built once
// here can be staged to several channels in turn.
U8 s_aru8Section[SIP_CONSTRUCT_BUF_LEN];

// Selects the generate flag of the stream and the name used in the logs.
enum class TimeTable { TDT, TOT };

// Bytes of the section starting here: section_length + 3.
U32 SectionBytes(const U8* sec) { return (((U32)sec[1] & 0x0F) << 8 | sec[2]) + 3; }

// Frees one table record of a stored TOT.
void FreeTableRecord(TSTable& rec)
{
    // Clears only the record passed in; the callers here pass the stream's head record.
    memset(rec.aru8TableInfo, 0, sizeof(rec.aru8TableInfo));
    rec.u8ValidFlag = 0xFF;
    rec.u16Index = TSP_INVALID_INDEX;
    rec.u16NextIndex = TSP_INVALID_INDEX;
}

// Whether a stream's edited TOT is the one section sec, but for the UTC_time
// (bytes 3..7) and the CRC_32 that covers it.
bool SameStoredTOT(const Output_TSInfo& db, U16 ts, const U8* sec)
{
    // The head record of the stream's stored TOT; an out-of-range index means nothing is stored.
    const U16 t = db.pOutputTS[ts].u16TOTIndex;
    if (t >= db.u32OutputTableNumber)
        return false;
    const TSTable& rec = db.pOutputTable[t];
    const U32 len = SectionBytes(sec);
    // len >= 12 (3 header + 5 UTC_time + 4 CRC bytes) keeps len - 12 from wrapping below. The
    // stored TOT must be a single record (no next index) so that one section is compared against
    // one record.
    if (rec.u8ValidFlag != 1 || rec.u8TableType != TSP_TABLE_TYPE_TOT || rec.u8IsChangedByUser != 1 ||
        rec.u16NextIndex != TSP_INVALID_INDEX || rec.u16TSIndex != ts || len < 12 ||
        len > sizeof(rec.aru8TableInfo) || SectionBytes(rec.aru8TableInfo) != len)
        return false;
    // Example: len 28 compares bytes 0..2 and the 16 bytes 8..23, skipping UTC_time 3..7 and the
    // CRC at 24..27.
    return memcmp(rec.aru8TableInfo, sec, 3) == 0 && memcmp(rec.aru8TableInfo + 8, sec + 8, len - 12) == 0;
}

// Per output channel 0..7: 1 when the channel's stream gets the table.
// A failed stream lookup ends the decision (its code is returned).
U32 AdmittedChannels(TimeTable kind, U8 flags[8], U16 tsIndex[8])
{
    Output_TSInfo* db = TSP_GetTSParam();
    // The flags are zeroed first, so after an early error return every channel from the failing
    // one on reads as not admitted; tsIndex is set only for channels already visited.
    memset(flags, 0, 8);
    for (U16 c = 0; c < 8; c++) {
        U16 idx = TSP_INVALID_INDEX;
        tsIndex[c] = TSP_INVALID_INDEX;
        U32 ret = TSP_GetOutputTSIndexByTS(c, &idx);
        if (ret != 0) {
            log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d TSP_GetOutputTSIndexByTS return error\r\n\n",
                       LOG_POS);
            return ret;
        }
        // A null parameter set or a channel without a stream only drops that channel; the lookup
        // still runs for every channel.
        if (db == nullptr || idx == TSP_INVALID_INDEX || idx >= db->u32OutputTSNumber)
            continue;
        const Output_TSStream& st = db->pOutputTS[idx];
        if (st.u8BypassFlag == 1)
            continue;
        // TDT and TOT are both staged on TSP_TOT_PID, so this check decides for both kinds. A
        // stream that already has such a table on another PID is skipped, unless its TOT was
        // edited by the user.
        if (IsPSITableInOtherPID(idx, TSP_TOT_PID) && !TSP_IsTOTTableChangedByUser(idx, db)) {
            log_printf(LOG_LEVEL_DEBUG, LOG_MODULE_SIP, "%ld:%s:%d OutTSIndex:%d  exist %s in other pid\r\n\n", LOG_POS,
                       idx, kind == TimeTable::TDT ? "TDT" : "TOT");
            continue;
        }
        U8 gen = kind == TimeTable::TDT ? st.u8TDTGenerate : st.u8TOTGenerate;
        if (gen != 1)
            continue;
        // gen is 1 here, so an admitted channel always reads exactly 1.
        flags[c] = gen;
        tsIndex[c] = idx;
    }
    return 0;
}

// Fetches the stored (edited) TOT sections of a stream into the buffer.
U32 FetchStoredTOT(U16 idx, const Output_TSInfo* db, TOTBuf_t* buf, int channel)
{
    // Clearing resets u32OutputTOTSectionOffset and u16TOTLength, which TSP_GetOutputTOTTable
    // appends to; without it, sections would pile up after the previous fetch.
    memset(buf, 0, sizeof(*buf));
    U32 ret = TSP_GetOutputTOTTable(idx, db, buf);
    if (ret != 0)
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d TSP_GetOutputTOTTable return Error,u16Channel[%d]\r\n\n",
                   LOG_POS, channel);
    return ret;
}

// Parses the fetched sections into the model; the model ends up as the last
// valid section.
U32 ParseStoredTOT(TOTBuf_t* buf, TOTTable_t* model, int channel, bool stopOnError)
{
    U16 cnt = TSP_GetOneTSTOTSectionCnt(buf);
    log_printf(LOG_LEVEL_DEBUG, LOG_MODULE_SIP, "%ld:%s:%d TOT section cnt:%d\r\n\n", LOG_POS, cnt);
    U32 offset = 0;
    for (U16 i = 0; i < cnt; i++) {
        // More sections counted than bytes fetched means the length fields disagree with the
        // buffer.
        if (offset >= buf->u16TOTLength) {
            log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d TSP_GetTOTTableInfo error:%d\r\n\n", LOG_POS,
                       TSP_ERR_MSG_LENGTH);
            return TSP_ERR_MSG_LENGTH;
        }
        U8* sec = buf->aru8OutputTOTSection + offset;
        // A zero length (wrong table_id) ends the walk but is not an error.
        U16 len = TSP_GetTOTSectionLen(sec);
        if (len == 0)
            break;
        // The parser gets the bytes left from this section to the end of the fetched data, plus
        // the section number i.
        zrErrCode pr = SIP_ParseTOT(sec, (U16)(buf->u16TOTLength - offset), model, (U8)i);
        if (pr != ZR_SUCCESS) {
            log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d SIP_ParseTOT return error,u16Channel[%d]\r\n\n",
                       LOG_POS, channel);
            // Without stopOnError, a section that fails to parse is skipped and the walk goes on
            // by its length.
            if (stopOnError)
                return pr;
        }
        offset += len;
    }
    return 0;
}

// The TOT model of a channel as the master sends it: default, or the edit.
bool BuildTOTModel(U16 c, U16 idx, TOTTable_t* model)
{
    Output_TSInfo* db = TSP_GetTSParam();
    // The default is filled first, so an unedited stream, or an edit whose sections partly fail to
    // parse, still yields a full model.
    TSP_InitTOT(model);
    if (TSP_IsTOTTableChangedByUser(idx, db)) {
        // Only a fetch failure or a length overrun rejects the model; parse errors in single
        // sections are tolerated. Uses the shared s_stTOTBuf.
        if (FetchStoredTOT(idx, db, &s_stTOTBuf, c) != 0 || ParseStoredTOT(&s_stTOTBuf, model, c, false) != 0)
            return false;
    }
    return true;
}

// A sub (slave) chip stages only channels 4..7, from the global flags and models.
bool IsSlave() { return FPGA_GetChipType() == CHIP_TYPE_SUB; }

void Stage(U16 c, U16 len)
{
    // The carousel stamps the continuity counter of PID 20 when it writes.
    SSD_AddTimeSITableTDT(s_aru8Section, len, (U8)c, TSP_TOT_PID, SSD_GetContinuityCounter((U8)c, TSP_TOT_PID));
}

// Serialises a TOT model with the current UTC_time and stages it.
void StageTOT(U16 c, TOTTable_t* model)
{
    // Writes the clock into the caller's model, so a slave's global model stays unchanged.
    TSP_GetUTCTime(model->aru8UTCTime);
    U16 len = 0;
    // On failure this channel gets no TOT in this round; the others are not affected.
    if (SIP_ConstructTOT(model, sizeof(s_aru8Section), s_aru8Section, &len) != ZR_SUCCESS) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d SIP_ConstructTOT return error,u16Channel[%d]\r\n\n",
                   LOG_POS, c);
        return;
    }
    Stage(c, len);
}

// February is 28 here; TSP_TOTTimeHex2W uses 29 in leap years.
const U8 kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Packs the last two decimal digits: Bcd(45) = 0x45, Bcd(123) = 0x23.
U8 Bcd(unsigned v) { return (U8)(((v / 10) % 10) << 4 | (v % 10)); }

}  // namespace

// Fills a TOT model with a default single-entry local time offset and the current UTC_time; a null
// model is accepted and left alone.
zrErrCode TSP_InitTOT(TOTTable_t* stTOTInfo)
{
    if (stTOTInfo == nullptr)
        return ZR_SUCCESS;
    memset(stTOTInfo, 0, sizeof(*stTOTInfo));
    // 26 = 5 UTC_time + 2 descriptor loop length + 15 descriptor (2 + 13) + 4 CRC bytes.
    stTOTInfo->u8SectionLen = 26;
    TSP_GetUTCTime(stTOTInfo->aru8UTCTime);
    // 0x58 is the DVB local_time_offset_descriptor; a length of 13 holds one 13-byte entry, the
    // one filled below.
    stTOTInfo->arstDescInfo.u8Tag = 0x58;
    stTOTInfo->arstDescInfo.u8DescLen = 13;
    TOTDesc_t& d = stTOTInfo->arstDescInfo.arstDes[0];
    d.u32CountryCode = 0x43484E;
    d.u8CountryRegID = 8;
    d.u8LocalTimeOffsetPol = 0;
    d.u16LocalTimeOffset = 0x0000;
    d.u8TimeOfChange[0] = 0xE8;
    d.u8TimeOfChange[1] = 0xBC;
    d.u16NextTimeOffset = 0x0000;
    return ZR_SUCCESS;
}

U32 TSP_ConstructTDT(void)
{
    // Only SI mode 0 builds time tables here; any other mode returns success without staging.
    if (SIP_GetCurrentSIMode() != 0)
        return 0;
    TDTTable_t tdt;
    // A TDT body is the 5-byte UTC_time alone.
    tdt.u8SectionLen = 5;
    TSP_GetUTCTime(tdt.aru8UTCTime);
    U16 len = 0;
    U32 ret = SIP_ConstructTDT(&tdt, sizeof(s_aru8Section), s_aru8Section, &len);
    if (ret != 0) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d SIP_ConstructTDT return error\r\n\n", LOG_POS);
        return ret;
    }
    // The slave does not check streams itself; it follows the enable flags it holds for channels
    // 4..7.
    if (IsSlave()) {
        for (U16 c = 4; c < 8; c++)
            if (u8TDTEnableFlag[c] == 1)
                Stage(c, len);
        return 0;
    }
    U8 flags[8];
    U16 ts[8];
    // A stream lookup error stops the whole round, and no channel gets the TDT.
    ret = AdmittedChannels(TimeTable::TDT, flags, ts);
    if (ret != 0)
        return ret;
    for (U16 c = 0; c < 8; c++)
        if (flags[c] == 1)
            Stage(c, len);
    return 0;
}

U32 TSP_ConstructTOT(void)
{
    if (SIP_GetCurrentSIMode() != 0)
        return 0;
    if (IsSlave()) {
        for (U16 c = 4; c < 8; c++) {
            if (u8TOTEnableFlag[c] != 1)
                continue;
            // The model was made at the last apply: its clock is stale.
            TOTTable_t model = g_stTOTInfo[c];
            StageTOT(c, &model);
        }
        return 0;
    }
    U8 flags[8];
    U16 ts[8];
    U32 ret = AdmittedChannels(TimeTable::TOT, flags, ts);
    if (ret != 0)
        return ret;
    // Each admitted channel gets its own model, because edited offsets differ per stream.
    for (U16 c = 0; c < 8; c++) {
        if (flags[c] != 1)
            continue;
        TOTTable_t model;
        // If the edited model cannot be built, the channel gets no TOT in this round instead of
        // falling back to the default.
        if (!BuildTOTModel(c, ts[c], &model))
            continue;
        // An edited TOT keeps its offsets; its UTC_time is that of the edit,
        // so it is taken from the clock like the default's.
        StageTOT(c, &model);
    }
    return 0;
}

// The slave's per-channel enable flags of one time table.
static void SendSubEnableFlags(TimeTable kind, ZR_COM_MAC_CMD emCmd)
{
    U8 flags[8];
    U16 ts[8];
    // If a stream lookup fails, nothing is posted.
    if (AdmittedChannels(kind, flags, ts) != 0)
        return;
    log_printf(LOG_LEVEL_INFO, LOG_MODULE_SIP, "%ld:%s:%d %s Enable flag send to sub FPGA\r\n\n", LOG_POS,
               kind == TimeTable::TDT ? "TDT" : "TOT");
    // All eight flags are posted.
    SSD_PostSubMessage(emCmd, flags, sizeof(flags));
}

void TSP_SendSubTDTEnableFlag(void) { SendSubEnableFlags(TimeTable::TDT, ZR_COM_MAC_CMD_TDT_ENABLE_FLAG); }

void TSP_SendSubTOTEnableFlag(void) { SendSubEnableFlags(TimeTable::TOT, ZR_COM_MAC_CMD_TOT_ENABLE_FLAG); }

void TSP_SendSubTOTTableInfo(void)
{
    U8 flags[8];
    U16 ts[8];
    if (AdmittedChannels(TimeTable::TOT, flags, ts) != 0)
        return;
    TOTTable_t models[8];
    // Channels that are not admitted are sent as all-zero models.
    memset(models, 0, sizeof(models));
    for (U16 c = 0; c < 8; c++) {
        if (flags[c] == 1 && !BuildTOTModel(c, ts[c], &models[c]))
            memset(&models[c], 0, sizeof(models[c]));
    }
    log_printf(LOG_LEVEL_INFO, LOG_MODULE_SIP, "%ld:%s:%d TOT Table Info send to sub FPGA\r\n\n", LOG_POS);
    // The models go out as raw bytes, so the receiver must use the same TOTTable_t layout.
    SSD_PostSubMessage(ZR_COM_MAC_CMD_TOT_TABLE_INFO, reinterpret_cast<U8*>(models), sizeof(models));
}

BOOL TSP_IsTOTTableChangedByUser(U16 u16OutTSIndex, const Output_TSInfo* pstParamTS)
{
    if (pstParamTS == nullptr) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d Input Error\r\n\n", LOG_POS);
        // 0 means "not changed", so a null parameter set behaves like an unedited stream.
        return 0;
    }
    IndexInfoList_t list;
    if (TSP_GetOutTSTOTTableIndexList(u16OutTSIndex, pstParamTS, &list) != 0)
        return 0;
    for (U16 i = 0; i < list.u16IndexListNum; i++) {
        U16 t = list.aru16IndexList[i];
        // Any one record of the list with the user flag makes the whole TOT count as edited;
        // indexes past the table are ignored.
        if (t < pstParamTS->u32OutputTableNumber && pstParamTS->pOutputTable[t].u8IsChangedByUser == 1)
            return 1;
    }
    return 0;
}

U16 TSP_GetTOTSectionLen(const U8* pu8Section)
{
    // Returns 0 for null or for another table_id, which the section walks take as the end.
    if (pu8Section == nullptr || pu8Section[0] != TSP_TOT_TABLE_ID)
        return 0;
    return (U16)SectionBytes(pu8Section);
}

U16 TSP_GetOneTSTOTSectionCnt(TOTBuf_t* pstTOTBuf)
{
    if (pstTOTBuf == nullptr)
        return 0;
    U16 cnt = 0;
    U32 off = 0;
    // The walk stops once a section header would pass either the filled length or the buffer size.
    while (off + 3 <= pstTOTBuf->u16TOTLength && off + 3 <= TSP_TOTBUF_LEN) {
        U16 len = TSP_GetTOTSectionLen(pstTOTBuf->aru8OutputTOTSection + off);
        if (len == 0)
            break;
        cnt++;
        off += len;
    }
    return cnt;
}

U16 TSP_GetOneTSTOTSectionCnt_OneSectionBuf(TOTBuf_t* pstTOTBuf)
{
    if (pstTOTBuf == nullptr)
        return 0;
    // Counts from the first section only: 28 bytes gives (28 >> 10) + 1 = 1, and 1024 bytes or
    // more gives 2 or more.
    return (U16)((SectionBytes(pstTOTBuf->aru8OutputTOTSection) >> 10) + 1);
}

U32 TSP_GetOutputTOTTable(U16 u16OutTSIndex, const Output_TSInfo* pstParamTS, TOTBuf_t* pstTOTBuf)
{
    if (pstParamTS == nullptr || pstTOTBuf == nullptr || u16OutTSIndex >= pstParamTS->u32OutputTSNumber) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d TSP_GetOutputTOTTable input error,TSIndex:%d\r\n\n",
                   LOG_POS, u16OutTSIndex);
        return TSP_ERR_INPUT;
    }
    U16 t = pstParamTS->pOutputTS[u16OutTSIndex].u16TOTIndex;
    if (t >= pstParamTS->u32OutputTableNumber) {
        log_printf(LOG_LEVEL_DEBUG, LOG_MODULE_SIP, "%ld:%s:%d TS dont have any TOT table\r\n\n", LOG_POS);
        // Returns 1 rather than an error code when there is no TOT; callers treat any nonzero
        // value as failure.
        return 1;
    }
    if (pstParamTS->pOutputTable[t].aru8TableInfo[0] != TSP_TOT_TABLE_ID) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d not a TOT table,table tag:0x%x\r\n\n", LOG_POS,
                   pstParamTS->pOutputTable[t].aru8TableInfo[0]);
        return 1;
    }
    U32 guard = 0;
    // The guard limits the walk to the number of table records, so a chain that loops back ends.
    // The walk also ends once the next index leaves the table.
    while (t < pstParamTS->u32OutputTableNumber && guard++ < pstParamTS->u32OutputTableNumber) {
        const TSTable& rec = pstParamTS->pOutputTable[t];
        if (rec.u8TableType != TSP_TABLE_TYPE_TOT) {
            log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d Error !!!! The table not a TOT table!!!\r\n\n",
                       LOG_POS);
            return TSP_ERR_NOT_ENOUGH;
        }
        U32 len = SectionBytes(rec.aru8TableInfo);
        // Each section must fit both the record size and the space left in the buffer.
        if (len > TSP_TABLE_INFO_MAX_LEN || pstTOTBuf->u32OutputTOTSectionOffset + len > TSP_TOTBUF_LEN) {
            log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d TOT buffer too small\r\n\n", LOG_POS);
            return TSP_ERR_LIST_RANGE;
        }
        memcpy(pstTOTBuf->aru8OutputTOTSection + pstTOTBuf->u32OutputTOTSectionOffset, rec.aru8TableInfo, len);
        pstTOTBuf->u32OutputTOTSectionOffset += len;
        // The length grows by the same amount as the offset, since the buffer is expected cleared
        // before the first call.
        pstTOTBuf->u16TOTLength = (U16)(pstTOTBuf->u16TOTLength + len);
        t = rec.u16NextIndex;
    }
    return 0;
}

U32 TSP_DelActualTOT(int nSelectOutTSIndex)
{
    Output_TSInfo* db = TSP_GetTempTSParam();
    if (db == nullptr || nSelectOutTSIndex < 0 || (U32)nSelectOutTSIndex >= db->u32OutputTSNumber) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d TSP_DelActualTOT input param error\r\n\n", LOG_POS);
        return TSP_ERR_INPUT;
    }
    // Only the head record is freed; the stream's u16TOTIndex is left as it was.
    U16 t = db->pOutputTS[nSelectOutTSIndex].u16TOTIndex;
    if (t < db->u32OutputTableNumber)
        FreeTableRecord(db->pOutputTable[t]);
    return 0;
}

U32 TSP_TOTBuf2TSOutputTable(int nSelectOutTSIndex, TOTBuf_t* pstTOTBuf)
{
    if (pstTOTBuf == nullptr) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d TSP_TOTBuf2TSOutputTable input error\r\n\n", LOG_POS);
        return TSP_ERR_INPUT;
    }
    // Everything below changes the temp parameter set under the card-state lock.
    CARD_STATE_LOCK();
    Output_TSInfo* db = TSP_GetTempTSParam();
    if (db == nullptr || nSelectOutTSIndex < 0 || (U32)nSelectOutTSIndex >= db->u32OutputTSNumber) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d TSP_TOTBuf2TSOutputTable input param error\r\n\n",
                   LOG_POS);
        return TSP_ERR_INPUT;
    }
    // Check the sections before anything is changed.
    U16 n = TSP_GetOneTSTOTSectionCnt_OneSectionBuf(pstTOTBuf);
    log_printf(LOG_LEVEL_DEBUG, LOG_MODULE_SIP, "%ld:%s:%d TOT Section cnt[%d]\r\n\n", LOG_POS, n);
    U32 off = 0;
    // slen is the 12-bit section_length. Values of 1022 and above are rejected, as is a section
    // running past the buffer.
    for (U16 i = 0; i < n; i++) {
        if (off + 3 > TSP_TOTBUF_LEN)
            return TSP_ERR_LIST_RANGE;
        U32 slen = SectionBytes(pstTOTBuf->aru8OutputTOTSection + off) - 3;
        if (slen >= 1022 || off + slen + 3 > TSP_TOTBUF_LEN) {
            log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d TSP_TOTBuf2TSOutputTable error\r\n\n", LOG_POS);
            return TSP_ERR_LIST_RANGE;
        }
        off += slen + 3;
    }
    // The same TOT again keeps its record: only its UTC_time, which every
    // sending takes from the clock anew, would differ, and no page shows it.
    if (n == 1 && SameStoredTOT(*db, (U16)nSelectOutTSIndex, pstTOTBuf->aru8OutputTOTSection))
        return 0;
    // The old TOT is freed before new records are requested.
    TSP_DelActualTOT(nSelectOutTSIndex);
    IndexInfoList_t free;
    zrErrCode fr = TSP_GetUnusedOutputTableIndexList(&free, db, n);
    if (fr != ZR_SUCCESS)
        return fr;
    // All n records must be available; a partial store is not made.
    if (free.u16IndexListNum < n)
        return TSP_ERR_NOT_ENOUGH;
    off = 0;
    for (U16 i = 0; i < n; i++) {
        U16 t = free.aru16IndexList[i];
        TSTable& rec = db->pOutputTable[t];
        const U8* s = pstTOTBuf->aru8OutputTOTSection + off;
        U32 len = SectionBytes(s);
        TSP_InitOneOutputTable(&rec);
        memset(rec.aru8TableInfo, 0, sizeof(rec.aru8TableInfo));
        memcpy(rec.aru8TableInfo, s, len);
        rec.u16Index = t;
        // The records are linked in the order the free indexes came back; the last one ends the
        // chain.
        rec.u16NextIndex = i + 1 < n ? free.aru16IndexList[i + 1] : TSP_INVALID_INDEX;
        rec.u16TSIndex = (U16)nSelectOutTSIndex; // its stream, so deleting the stream releases it
        rec.u8TableType = TSP_TABLE_TYPE_TOT;
        rec.u8ValidFlag = 1;
        rec.u8IsChangedByUser = 1;
        // The stream points at the first new record, so TSP_GetOutputTOTTable walks the sections
        // in buffer order.
        if (i == 0)
            db->pOutputTS[nSelectOutTSIndex].u16TOTIndex = t;
        log_printf(LOG_LEVEL_DEBUG, LOG_MODULE_SIP, "%ld:%s:%d Temp TSTable Index: [%d] and Flag: [%d]\r\n\n", LOG_POS,
                   t, rec.u8ValidFlag);
        off += len;
    }
    return 0;
}

zrErrCode TSP_EditTOT_LTODescriptor(U16 u16Channel, TOTBuf_t* stTOTBuf)
{
    CARD_STATE_LOCK();
    U16 idx = TSP_INVALID_INDEX;
    if (TSP_GetOutputTSIndexByTS(u16Channel, &idx) != 0 || idx == TSP_INVALID_INDEX) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "[%s:%d]Input Error,u16Channel[%u]\r\n", __func__, __LINE__,
                   u16Channel);
        return ZR_ERR_PARAMS;
    }
    // The channel is mapped to its output stream, and the store is done under the lock.
    return (zrErrCode)TSP_TOTBuf2TSOutputTable(idx, stTOTBuf);
}

U32 TSP_DelTOT(int nChannel)
{
    CARD_STATE_LOCK();
    U16 idx = TSP_INVALID_INDEX;
    U32 ret = TSP_GetOutputTSIndexByTS((U16)nChannel, &idx);
    if (ret != 0) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d TSP_GetOutputTSIndexByTS return error\r\n\n", LOG_POS);
        return ret;
    }
    Output_TSInfo* db = TSP_GetTempTSParam();
    if (db == nullptr || idx >= db->u32OutputTSNumber)
        return TSP_ERR_INPUT;
    U16 t = db->pOutputTS[idx].u16TOTIndex;
    // Frees the head record and unlinks it from the stream, so later lookups see no stored TOT.
    if (t < db->u32OutputTableNumber) {
        FreeTableRecord(db->pOutputTable[t]);
        db->pOutputTS[idx].u16TOTIndex = TSP_INVALID_INDEX;
    }
    return 0;
}

U32 TSP_GetTOTTableInfo(int nChannel, TOTTable_t* pstTOTTable)
{
    if (pstTOTTable == nullptr)
        return TSP_ERR_INPUT;
    CARD_STATE_LOCK();
    U16 idx = TSP_INVALID_INDEX;
    U32 ret = TSP_GetOutputTSIndexByTS((U16)nChannel, &idx);
    if (ret != 0)
        return ret;
    // Reads the temp parameter set, that is, the values the web pages edit.
    printf("nChannel:%d,nSelectOutTSIndex:%d\n", nChannel, idx);
    Output_TSInfo* db = TSP_GetTempTSParam();
    if (db == nullptr || idx >= db->u32OutputTSNumber)
        return TSP_ERR_INPUT;
    ret = FetchStoredTOT(idx, db, &s_stTOTBuf, nChannel);
    if (ret != 0)
        return ret;
    // With no TOT section, success is returned and the caller's table is left untouched.
    if (TSP_GetOneTSTOTSectionCnt(&s_stTOTBuf) == 0)
        return 0;
    // Unlike the send path, this stops at the first section that fails to parse.
    return ParseStoredTOT(&s_stTOTBuf, pstTOTTable, nChannel, true);
}

void TSP_TOTTimeW2Hex(U8* pTimeWeb, U8* aru8UTCTime)
{
    if (pTimeWeb == nullptr || aru8UTCTime == nullptr) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d Param is NULL!\r\n\n", LOG_POS);
        return;
    }
    // "yyyy/mm/dd hh:mm:ss"
    char text[20];
    memset(text, 0, sizeof(text));
    // At most 19 characters go into the zeroed 20-byte buffer, so a short input reads as '\0'
    // there, and num counts any non-digit as 0.
    strncpy(text, reinterpret_cast<const char*>(pTimeWeb), 19);
    auto num = [&](int at, int digits) {
        unsigned v = 0;
        for (int i = 0; i < digits; i++) {
            char ch = text[at + i];
            v = v * 10 + ((ch >= '0' && ch <= '9') ? (unsigned)(ch - '0') : 0);
        }
        return v;
    };
    unsigned year = num(0, 4), month = num(5, 2), day = num(8, 2);
    unsigned hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    // Years before 1900 give MJD 0; otherwise TSP_CalMJD gets the year counted from 1900.
    U16 mjd = year >= 1900 ? TSP_CalMJD((U16)(year - 1900), (U16)month, (U16)day) : 0;
    aru8UTCTime[0] = (U8)(mjd >> 8);
    aru8UTCTime[1] = (U8)mjd;
    // The time digits are stored as BCD: "12:34:56" gives 0x12, 0x34, 0x56.
    aru8UTCTime[2] = Bcd(hour);
    aru8UTCTime[3] = Bcd(minute);
    aru8UTCTime[4] = Bcd(second);
}

void TSP_TOTTimeHex2W(U8* pTimeWeb, U8* aru8UTCTime)
{
    if (pTimeWeb == nullptr || aru8UTCTime == nullptr) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d Param is NULL!\r\n\n", LOG_POS);
        return;
    }
    // MJD is the first two bytes, high byte first.
    double mjd = (double)((aru8UTCTime[0] << 8) | aru8UTCTime[1]);
    // The 16-bit field wraps after 2038-04-22; values below 1900-03-01, where
    // the conversion does not hold anyway, are dates after the wrap.
    if (mjd < 15079)
        mjd += 65536;
    // Worked example: MJD 49273 gives yp 93, mp 11 and day 13, hence 1993/10/13.
    int yp = (int)((mjd - 15078.2) / 365.25);
    int mp = (int)((mjd - 14956.1 - (int)(yp * 365.25)) / 30.6001);
    int day = (int)mjd - 14956 - (int)(yp * 365.25) - (int)(mp * 30.6001);
    // mp values of 14 and 15 stand for January and February of the next year, so k moves the year
    // up by one and the month back by 12.
    int k = (mp == 14 || mp == 15) ? 1 : 0;
    int year = yp + k + 1900;
    int month = mp - 1 - k * 12;
    if (month < 1 || month > 12) {
        month = 1;
    }
    int mdays = kMonthDays[month - 1];
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        mdays = 29;
    // A day past the month's end is carried into the next month, and into the next year after
    // December.
    if (day > mdays) {
        day -= mdays;
        if (++month > 12) {
            month = 1;
            year++;
        }
    }
    // The time bytes are BCD, so printing them as hex shows the decimal digits: 0x09 gives "09".
    // The output takes at most 32 bytes including the terminator.
    snprintf(reinterpret_cast<char*>(pTimeWeb), 32, "%04d/%02d/%02d %02x:%02x:%02x", year, month, day,
             aru8UTCTime[2], aru8UTCTime[3], aru8UTCTime[4]);
}

U32 TSP_CountryCodeW2Hex(U8* pCountryCodeStr)
{
    if (pCountryCodeStr == nullptr) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SIP, "%ld:%s:%d Param is NULL!\r\n\n", LOG_POS);
        return 4;
    }
    // Packs three characters high byte first: 'A', 'B', 'C' gives 0x414243. Null returns 4.
    return (U32)pCountryCodeStr[0] << 16 | (U32)pCountryCodeStr[1] << 8 | pCountryCodeStr[2];
}

U32 TSP_CountryCodeHex2W(U32 u32CountryCode, U8* pCountryCodeStr)
{
    if (pCountryCodeStr == nullptr)
        return 4;
    // Prints six hex digits, not letters: 0x414243 gives "414243".
    snprintf(reinterpret_cast<char*>(pCountryCodeStr), 32, "%02x%02x%02x", (u32CountryCode >> 16) & 0xFF,
             (u32CountryCode >> 8) & 0xFF, u32CountryCode & 0xFF);
    return 0;
}

U16 TSP_TimeOffsetW2Hex(U8* pTimeWeb)
{
    if (pTimeWeb == nullptr)
        return 0;
    auto d = [](U8 ch) { return (ch >= '0' && ch <= '9') ? (unsigned)(ch - '0') : 0u; };
    // Reads "hh:mm" as digits, taking non-digits as 0; the second hour digit is read only if the
    // first character is not the terminator.
    unsigned hh = d(pTimeWeb[0]) * 10 + (pTimeWeb[0] ? d(pTimeWeb[1]) : 0);
    unsigned mm = 0;
    // Minutes are read only when the first four characters are all present, so "08" alone gives
    // minutes 0.
    if (pTimeWeb[0] && pTimeWeb[1] && pTimeWeb[2] && pTimeWeb[3])
        mm = d(pTimeWeb[3]) * 10 + (pTimeWeb[4] ? d(pTimeWeb[4]) : 0);
    // Example: "08:30" gives 0x0830, hours in the high byte.
    return (U16)(Bcd(hh) << 8 | Bcd(mm));
}

void TSP_TimeOffsetHex2W(U16 u16TimeOffset, U8* pTimeWeb)
{
    if (pTimeWeb == nullptr)
        return;
    // Prints the two BCD bytes as hex, so 0x0830 gives "08:30".
    snprintf(reinterpret_cast<char*>(pTimeWeb), 32, "%02x:%02x", (u16TimeOffset >> 8) & 0xFF, u16TimeOffset & 0xFF);
}
