// Frame link: send routines (one TCP connection per frame, four attempts,
// bounded waits), reply frames, frame checking and the reassembly table of
// multi-frame transport-stream records.
#include "Comm/ipcomm.h"
#include "Common/commonfun.h"
#include "Driver/Socket/socket.h"
#include "Log/log.h"
#include "Platform/platform.h"
#include "StatusProcess/resource.h"
#include "StatusProcess/status.h"
#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Sends framed commands and payloads to peers over TCP and joins multi-frame records received from
// them. Outgoing payloads are split into frames of at most IPCOMM_MAX_DATA_LEN bytes, each on its
// own connection. SendFrame retries a frame on fresh connections, up to four times. DeliverFrame
// instead waits up to twelve reply waits on one connection, and parks an exchange left unanswered,
// one per address, so a repeat of the same frame resumes it rather than send a copy. Incoming
// frames go through IPComm_ParseData, which checks each one and joins most multi-frame records
// into g_IPComm_Tmpdata, a fixed table keyed by slot and command. The join result and any
// overflowed entry are read through IPComm_LastCombineResult and IPComm_LastOverflow until the
// next ParseData call.
ST_ZR_IPCOMM_TMPData g_IPComm_Tmpdata[IPCOMM_TMP_NUM];

namespace {

// Atomic so IPComm_SetReplyWaitMs can change it while other threads read it in the send routines;
// it is the per-exchange wait used when no explicit wait is given.
std::atomic<int> s_replyWaitMs{IPCOMM_REPLY_WAIT_MS};
// Result of joining the frame last passed to IPComm_ParseData; reset to success on every ParseData
// call, so it only describes that frame.
zrErrCode s_lastCombine = ZR_SUCCESS;
// The entry a frame overflowed and freed, its joined data still in place.
const ST_ZR_IPCOMM_TMPData* s_pstLastOverflow = nullptr;
// Exchanges per frame, both in SendFrame and DeliverFrame, and resource requests per connection in
// IPComm_Request_SendResource.
constexpr int kAttempts = 4;

// Steady clock, so the table's idle ages and the reply waits are unaffected by changes to the wall
// clock.
U64 NowMs()
{
    return (U64)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Both macros prefix the message with LOG_POS, so the format's first three conversions are taken
// by that position and the caller's arguments follow.
#define SOCK_ERR(fmt, ...) log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SOCKET, "%ld:%s:%d " fmt, LOG_POS, ##__VA_ARGS__)
#define SOCK_INFO(fmt, ...) log_printf(LOG_LEVEL_INFO, LOG_MODULE_SOCKET, "%ld:%s:%d " fmt, LOG_POS, ##__VA_ARGS__)

// One attempt: a fresh connection, one frame, one reply. Returns 0 with the
// reply's command in *reply (0 when no valid reply came), or 1538/1539
// when the connection could not be made.
zrErrCode Attempt(U32 ip, U16 cmd, const U8* data, U32 len, U32 idx, U32 total, U16* reply, int waitMs)
{
    *reply = 0;
    // A slot whose address is not known has 0, which would reach this very host.
    if (ip == 0) {
        // Logged as a connect failure and returned as one, so callers see the same code as when
        // the peer cannot be reached.
        SOCK_ERR("IP communication socket connect failed!\n");
        return ZR_ERR_SOCKET_CONNECT_FAIL;
    }
    S32 fd = -1;
    if (socketC_open(&fd) != ZR_SOCKETC_SUCCESS) {
        SOCK_ERR("IP communication socket open failed!\n");
        return ZR_ERR_SOCKET_OPEN_FAIL;
    }
    // The connect wait is bounded by IPCOMM_CONNECT_WAIT_MS, independent of the reply wait.
    if (socketC_connectTimed(fd, ip, IPCOMM_CONNECT_WAIT_MS) != ZR_SOCKETC_SUCCESS) {
        SOCK_ERR("IP communication socket connect failed!\n");
        close(fd);
        return ZR_ERR_SOCKET_CONNECT_FAIL;
    }
    // Send and receive timeouts both equal the reply wait, so a blocked send cannot outlast the
    // wait either.
    plat::SetSocketTimeouts(fd, waitMs, waitMs);
    // A short or failed send is only logged inside IPComm_SendTo; the attempt still waits for a
    // reply and then reports *reply 0.
    IPComm_SendTo(fd, cmd, data, len, idx, total);
    U8 buf[4096];
    // The whole wait is shared by all reads of the reply; a partial frame after the deadline fails
    // to decode and leaves *reply at 0.
    S32 n = IPComm_RecvFrame(fd, buf, sizeof(buf), waitMs);
    ST_ZR_IPCOMM rec;
    // Replies never reach the reassembly table: they are checked only.
    if (n > 0 && FrameCodec_Decode(buf, (size_t)n, &rec) == ZR_SUCCESS)
        *reply = rec.u16CMD;
    close(fd);
    return ZR_SUCCESS;
}

// First occupied entry with both the command and the slot; used for frames after the first, which
// must continue the same record.
ST_ZR_IPCOMM_TMPData* FindEntry(U16 cmd, U8 slot)
{
    for (ST_ZR_IPCOMM_TMPData& e : g_IPComm_Tmpdata)
        if (e.u8OccupyFlag && e.u16CMD == cmd && e.u8SlotID == slot)
            return &e;
    return nullptr;
}

// Frees every occupied entry idle for more than IPCOMM_TMP_IDLE_MS since its last joined frame, so
// a sender that stopped midway does not hold its entry for ever. Both times come from NowMs, so
// now is never below u64LastUseMs and the unsigned difference cannot wrap.
void AgeOut(U64 now)
{
    for (ST_ZR_IPCOMM_TMPData& e : g_IPComm_Tmpdata)
        if (e.u8OccupyFlag && now - e.u64LastUseMs > IPCOMM_TMP_IDLE_MS) {
            log_printf(LOG_LEVEL_WARNING, LOG_MODULE_SYS, "%ld:%s:%d Temp data slot[%d] cmd[0x%x] aged out\n",
                       LOG_POS, e.u8SlotID, e.u16CMD);
            e.u8OccupyFlag = 0;
        }
}

// Address of a slot's card; 0 (unreachable) for a number that is no slot,
// rather than the slot its low byte would name.
U32 SlotAddress(U32 slot) { return slot < MAX_SLOT_NUM ? Resource_getBoardIPAddress((U8)slot) : 0; }

}  // namespace

// True only for the command codes listed; any other value, including an unlisted error code, is
// unknown.
bool IPComm_IsKnownCmd(U16 c)
{
    switch (c) {
    case IPCOMM_SUCCESS_CMD: case IPCOMM_DATA_ERROR:
    case IPCOMM_SEND_RESOUR: case IPCOMM_SEND_DATA: case IPCOMM_SEND_TS: case IPCOMM_SEND_PROGRAM:
    case IPCOMM_SEND_PID: case IPCOMM_DEL_TS: case IPCOMM_DEL_PROGRAM: case IPCOMM_SEND_OVER:
    case IPCOMM_CLEAR_INPUT: case IPCOMM_CLEAR_OUTPUT: case IPCOMM_CHANGE_PROGRAM: case IPCOMM_CHANGE_PID:
    case IPCOMM_PROG_SET_DESCRAMBLE: case IPCOMM_DEL_SCR: case IPCOMM_SEND_TSP_MUX_PROCESS:
    case IPCOMM_SEND_NIT_TABLE: case IPCOMM_DEL_PID: case IPCOMM_MONITOR_PID: case IPCOMM_SEND_EITINFO:
    case IPCOMM_SEND_EITINFO_OVER: case IPCOMM_SEND_DESCRIPTOR: case IPCOMM_DEL_DESCRIPTOR:
    case IPCOMM_SEND_SUBPLUGFLAG: case IPCOMM_SEND_IP: case IPCOMM_SEND_INDSTATUS: case IPCOMM_SEND_BACKUPPARA:
    case IPCOMM_SEND_EXPORTPARA: case IPCOMM_IP_TEMP_FULL: case IPCOMM_COMBINEPACK_ERROR:
    case IPCOMM_CONSTRUCT_OUTPUT_TS_ERROR: case IPCOMM_SEND_DEL_DESTCHANNEL: case IPCOMM_SEND_UPGRADE:
    case IPCOMM_REQ_REBOOT: case IPCOMM_FTP_UPGRADE: case IPCOMM_SEND_IPERF3_TO_SUBB:
    case IPCOMM_SEND_PROCESS_UPGRADE:
        return true;
    default:
        return false;
    }
}

// Affects exchanges started after the call; one already waiting keeps the wait it read.
void IPComm_SetReplyWaitMs(int ms) { s_replyWaitMs = ms; }

// Fills the frame header with this card's own slot number, from Status_GetSlotID, and the frame's
// place: u32CurNum is its zero-based index and u32SumNum the frame count.
void IPComm_SetStruct(ST_ZR_IPCOMM* pstIPComm, U16 u16Cmd, U32 u32CurNum, U32 u32SumNum)
{
    if (pstIPComm == nullptr) {
        SOCK_ERR("Input Param NULL\n");
        return;
    }
    pstIPComm->u8SlotID = Status_GetSlotID();
    pstIPComm->u16CMD = u16Cmd;
    pstIPComm->u32CurTansNum = u32CurNum;
    pstIPComm->u32SumTansNum = u32SumNum;
}

// *pu32Len is the encoded frame length that FrameCodec_Encode returns; pu8Buf must hold a whole
// frame (IPCOMM_MAX_FRAME_LEN).
void IPComm_LoadData(ST_ZR_IPCOMM* pstIPComm, U8* pu8Buf, U32* pu32Len)
{
    if (pstIPComm == nullptr || pu8Buf == nullptr || pu32Len == nullptr) {
        SOCK_ERR("Param NULL\n");
        return;
    }
    *pu32Len = (U32)FrameCodec_Encode(pstIPComm, pu8Buf);
}

// Sets the given slot and command; only IPCOMM_SEND_RESOUR carries a payload.
void IPComm_SetCommST(ST_ZR_IPCOMM* pstIPComm, U8 u8SlotID, U16 u16Cmd)
{
    if (pstIPComm == nullptr) {
        SOCK_ERR("Param NULL\n");
        return;
    }
    pstIPComm->u8SlotID = u8SlotID;
    pstIPComm->u16CMD = u16Cmd;
    if (u16Cmd == IPCOMM_SEND_RESOUR) {
        pstIPComm->u32Length = 5;
        memcpy(pstIPComm->pu8Data, "text", 4);
    } else {
        pstIPComm->u32Length = 0;
    }
    U8 frame[IPCOMM_MAX_FRAME_LEN];
    FrameCodec_Encode(pstIPComm, frame);
}

// Builds one frame from a zeroed record, so unused payload bytes are encoded as zeros, then sends
// it with a single send call. MSG_NOSIGNAL makes a peer that already closed return an error here
// instead of raising SIGPIPE. Oversized or inconsistent input sends nothing, and no result is
// returned; failures show only in the log.
void IPComm_SendTo(S32 s32Socket, U16 u16Cmd, const U8* pu8Data, U32 u32DataLen, U32 u32CurNum, U32 u32SumNum)
{
    if (u32DataLen > IPCOMM_MAX_DATA_LEN) {
        SOCK_ERR("### Over flow datalen > 1400\n");
        return;
    }
    if (u32DataLen > 0 && pu8Data == nullptr) {
        SOCK_ERR("bad param, u32DataLen>0 while data point null\n");
        return;
    }
    ST_ZR_IPCOMM rec;
    memset(&rec, 0, sizeof(rec));
    IPComm_SetStruct(&rec, u16Cmd, u32CurNum, u32SumNum);
    rec.u32Length = u32DataLen;
    if (u32DataLen > 0)
        memcpy(rec.pu8Data, pu8Data, u32DataLen);
    U8 frame[IPCOMM_MAX_FRAME_LEN];
    U32 len = 0;
    IPComm_LoadData(&rec, frame, &len);
    if (send(s32Socket, frame, len, MSG_NOSIGNAL) != (ssize_t)len) {
        int e = errno;
        SOCK_ERR("send to client error: %s(errno: %d)\n", strerror(e), e);
    }
}

// Replies are one frame, index 0 of 1, with no payload; the peer's Attempt or DeliverFrame reads
// only its command.
void IPComm_ResponseSuccess(S32 s32Socket) { IPComm_SendTo(s32Socket, IPCOMM_SUCCESS_CMD, nullptr, 0, 0, 1); }
void IPComm_ResponseError(S32 s32Socket) { IPComm_SendTo(s32Socket, IPCOMM_DATA_ERROR, nullptr, 0, 0, 1); }
void IPComm_ResponseErrorCode(S32 s32Socket, U16 u16Code) { IPComm_SendTo(s32Socket, u16Code, nullptr, 0, 0, 1); }

// Tells the read loops when to stop: the buffer is full, or at least a header arrived and the
// frame's expected length is reached. With fewer bytes than a header the length is not yet known,
// so reading goes on.
bool IPComm_FrameWhole(const U8* pu8Buf, U32 u32Got, U32 u32BufLen)
{
    if (u32Got >= u32BufLen)
        return true;
    if (u32Got < IPCOMM_HEADER_LEN)
        return false;
    // A length field above 1,400 can never make a frame: stop here.
    size_t want = FrameCodec_ExpectedLen(pu8Buf);
    return want == 0 || u32Got >= want;
}

// Reads until IPComm_FrameWhole is satisfied or waitMs has passed in all, recomputing the time
// left before each poll; for example with 500 ms and a first chunk after 300 ms, the next poll
// waits at most about 200 ms. Signals restart the poll or read without ending the wait. A closed
// peer, an error or the deadline ends it, and the bytes read so far are returned, possibly a
// partial frame.
S32 IPComm_RecvFrame(S32 s32Socket, U8* pu8Buf, U32 u32BufLen, int waitMs)
{
    U32 got = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!IPComm_FrameWhole(pu8Buf, got, u32BufLen)) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0)
            break;
        struct pollfd p = {s32Socket, POLLIN, 0};
        int pr = poll(&p, 1, left);
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0)
            break;
        ssize_t n = recv(s32Socket, pu8Buf + got, u32BufLen - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (U32)n;
    }
    return (S32)got;
}

// Joins one frame of a multi-frame record into the table. A frame with index 0 starts a record,
// anything else must carry the next index of an existing record. All refusals other than bad
// parameters and overflow share ZR_ERR_COMM_IP_TEMP_FULL.
zrErrCode IPComm_CombinePack(ST_ZR_IPCOMM* pstIPComm)
{
    if (pstIPComm == nullptr)
        return ZR_ERR_PARAMS;
    U64 now = NowMs();
    // Aging runs before the lookup, so an entry idle past its limit is free for this frame and
    // cannot be continued by it.
    AgeOut(now);
    for (U32 i = 0; i < IPCOMM_TMP_NUM; i++)
        if (g_IPComm_Tmpdata[i].u8OccupyFlag)
            log_printf(LOG_LEVEL_INFO, LOG_MODULE_SYS, "%ld:%s:%d Temp data cnt[%d] is occupied!\n", LOG_POS, i);
    U32 len = pstIPComm->u32Length;
    // Checked before any copy, so a single frame can never write more than IPCOMM_MAX_DATA_LEN
    // bytes into an entry.
    if (len > IPCOMM_MAX_DATA_LEN)
        return ZR_ERR_PARAMS;
    // Only the chassis's slots and the back board send records: a frame of
    // another slot number takes no entry.
    if (pstIPComm->u8SlotID >= MAX_SLOT_NUM) {
        SOCK_ERR("Temp data refused: slot %u is not one of the chassis\n", pstIPComm->u8SlotID);
        return ZR_ERR_COMM_IP_TEMP_FULL;
    }
    if (pstIPComm->u32CurTansNum == 0) {
        // A sender joins one message at a time: a new first frame replaces
        // its message that never completed, whatever its command, so that no
        // sender holds more than its one entry.
        ST_ZR_IPCOMM_TMPData* e = nullptr;
        // The scan keeps the last occupied entry of this slot. If none is found the first free
        // entry is taken below.
        for (ST_ZR_IPCOMM_TMPData& t : g_IPComm_Tmpdata)
            if (t.u8OccupyFlag && t.u8SlotID == pstIPComm->u8SlotID)
                e = &t;
        if (e != nullptr && e->u16CMD != pstIPComm->u16CMD)
            log_printf(LOG_LEVEL_WARNING, LOG_MODULE_SYS,
                       "%ld:%s:%d Temp data slot[%d] cmd[0x%x] replaced by a message of cmd[0x%x]\n", LOG_POS,
                       e->u8SlotID, e->u16CMD, pstIPComm->u16CMD);
        for (U32 i = 0; e == nullptr && i < IPCOMM_TMP_NUM; i++)
            if (!g_IPComm_Tmpdata[i].u8OccupyFlag)
                e = &g_IPComm_Tmpdata[i];
        if (e == nullptr) {
            SOCK_ERR("Temp data is full!\n");
            return ZR_ERR_COMM_IP_TEMP_FULL;
        }
        // The entry is zeroed, so u32curPacket restarts at 0 and matches this first frame's index.
        memset(e, 0, sizeof(*e));
        e->u8OccupyFlag = 1;
        e->u8SlotID = pstIPComm->u8SlotID;
        e->u16CMD = pstIPComm->u16CMD;
        e->u32Length = len;
        e->u64LastUseMs = now;
        memcpy(e->pu8Data, pstIPComm->pu8Data, len);
        SOCK_INFO("Temp data combine %d success!\n", 0);
        SOCK_INFO("Temp data len = %d\n", len);
        SOCK_INFO("cnt = %d\nu8OccupyFlag = %d \nu16CMD = %d \nu8SlotID = %d \nu32curPacket = %d \n\n",
                  (int)(e - g_IPComm_Tmpdata), e->u8OccupyFlag, e->u16CMD, e->u8SlotID, e->u32curPacket);
        return ZR_SUCCESS;
    }
    // The next frame must have index u32curPacket + 1. For example after frames 0, 1 and 2,
    // u32curPacket is 2: frame 3 is joined, while a repeated frame 2 or a skipped frame 4 is
    // refused and the entry is left as it was.
    ST_ZR_IPCOMM_TMPData* e = FindEntry(pstIPComm->u16CMD, pstIPComm->u8SlotID);
    if (e == nullptr || e->u32curPacket + 1 != pstIPComm->u32CurTansNum) {
        SOCK_ERR("Temp data is not exist!\n");
        return ZR_ERR_COMM_IP_TEMP_FULL;
    }
    // On overflow the entry is freed but not cleared, and its address is kept in
    // s_pstLastOverflow, so IPComm_LastOverflow still shows the data joined so far until a new
    // first frame reuses the entry.
    if (e->u32Length + len > IPCOMM_TMP_DATA_LEN) {
        SOCK_ERR("Temp data overflow: %d + %d > %d\n", e->u32Length, len, IPCOMM_TMP_DATA_LEN);
        e->u8OccupyFlag = 0;
        s_pstLastOverflow = e;
        return ZR_ERR_COMM_COMBINEPACK;
    }
    memcpy(e->pu8Data + e->u32Length, pstIPComm->pu8Data, len);
    e->u32Length += len;
    e->u32curPacket = pstIPComm->u32CurTansNum;
    e->u64LastUseMs = now;
    SOCK_INFO("Temp data combine %d success!\n", pstIPComm->u32CurTansNum);
    SOCK_INFO("Temp data len = %d\n", len);
    return ZR_SUCCESS;
}

// Frees the entry of a multi-frame record once its final frame has been joined, matched by slot
// and command and by u32curPacket equal to the last index. For example with u32SumTansNum 3 only
// an entry at u32curPacket 2 is freed. Single-frame records never take an entry, so they return at
// once.
void IPComm_ClearTmpData(ST_ZR_IPCOMM* pstIPComm)
{
    if (pstIPComm == nullptr || pstIPComm->u32SumTansNum < 2)
        return;
    for (U32 i = 0; i < IPCOMM_TMP_NUM; i++) {
        ST_ZR_IPCOMM_TMPData& e = g_IPComm_Tmpdata[i];
        if (e.u8OccupyFlag && e.u16CMD == pstIPComm->u16CMD && e.u8SlotID == pstIPComm->u8SlotID &&
            e.u32curPacket == pstIPComm->u32SumTansNum - 1) {
            e.u8OccupyFlag = 0;
            log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SYS, "%ld:%s:%d Clear temp data slot[%d] cmd[0x%x] cnt[%d]\n",
                       LOG_POS, e.u8SlotID, e.u16CMD, i);
            return;
        }
    }
}

zrErrCode IPComm_LastCombineResult(void) { return s_lastCombine; }

const ST_ZR_IPCOMM_TMPData* IPComm_LastOverflow(void) { return s_pstLastOverflow; }

// Shared check of both parse routines; func only feeds the log position.
static zrErrCode CheckFrame(const char* func, U8* buf, S32 len, ST_ZR_IPCOMM* rec)
{
    if (buf == nullptr || rec == nullptr) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SOCKET, "%ld:%s:%d Input Param NULL\n", LOG_POS_OF(func));
        return ZR_ERR_PARAMS;
    }
    // Frames shorter than IPCOMM_MIN_FRAME_LEN are refused before decoding, which is why the CRC
    // log below can read the last four bytes and the header.
    if (len < IPCOMM_MIN_FRAME_LEN) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SOCKET, "%ld:%s:%d Receive IP data too less, %d\n", LOG_POS_OF(func),
                   len);
        return ZR_ERR_COMM_IP_RECV_MISS;
    }
    zrErrCode rc = FrameCodec_Decode(buf, (size_t)len, rec);
    if (rc == ZR_ERR_COMM_IP_RECV_MISS)
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SOCKET, "%ld:%s:%d Receive ip data len error, %d\n", LOG_POS_OF(func),
                   len);
    else if (rc == ZR_ERR_CRC) {
        // For the CRC log, reads the little-endian length at bytes 12 to 15 and the received CRC
        // from the frame's last four bytes, then recomputes the CRC over header plus that length
        // to show both values.
        U32 l = (U32)buf[12] | (U32)buf[13] << 8 | (U32)buf[14] << 16 | (U32)buf[15] << 24;
        U32 got = (U32)buf[len - 4] | (U32)buf[len - 3] << 8 | (U32)buf[len - 2] << 16 | (U32)buf[len - 1] << 24;
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SOCKET, "%ld:%s:%d Receive IP data CRC error [%d:%d]\n",
                   LOG_POS_OF(func), got, Common_CRC_Calculate(buf, IPCOMM_HEADER_LEN + l, IPCOMM_CRC_INIT));
    }
    return rc;
}

// Checks a received frame and, for multi-frame records other than upgrade and backup-parameter
// frames, joins it into the table. The returned code reflects only the check; the join result must
// be read through IPComm_LastCombineResult, and an overflowed entry through IPComm_LastOverflow,
// before the next call resets both.
zrErrCode IPComm_ParseData(U8* pu8Buf, S32 s32Len, ST_ZR_IPCOMM* pstIPComm)
{
    s_lastCombine = ZR_SUCCESS;
    s_pstLastOverflow = nullptr;
    zrErrCode rc = CheckFrame(__func__, pu8Buf, s32Len, pstIPComm);
    if (rc != ZR_SUCCESS)
        return rc;
    if (pstIPComm->u32SumTansNum > 1 && pstIPComm->u16CMD != IPCOMM_SEND_UPGRADE &&
        pstIPComm->u16CMD != IPCOMM_SEND_BACKUPPARA) {
        log_printf(LOG_LEVEL_INFO, LOG_MODULE_SOCKET, "%ld:%s:%d u16CMD = %d \nu8SlotID = %d \nu32curPacket = %d \n\n",
                   LOG_POS, pstIPComm->u16CMD, pstIPComm->u8SlotID, pstIPComm->u32CurTansNum);
        s_lastCombine = IPComm_CombinePack(pstIPComm);
    }
    return ZR_SUCCESS;
}

// Checks the frame the same way as IPComm_ParseData but never joins it into the table and leaves
// the last join result untouched; multi-frame records of most commands are only logged.
zrErrCode IPComm_MACParseData(U8* pu8Buf, S32 s32Len, ST_ZR_IPCOMM* pstIPComm)
{
    zrErrCode rc = CheckFrame(__func__, pu8Buf, s32Len, pstIPComm);
    if (rc != ZR_SUCCESS)
        return rc;
    if (pstIPComm->u32SumTansNum >= 2 && pstIPComm->u16CMD != IPCOMM_SEND_UPGRADE && pstIPComm->u16CMD != 785 &&
        pstIPComm->u16CMD != 787)
        log_printf(LOG_LEVEL_INFO, LOG_MODULE_SOCKET, "%ld:%s:%d u16CMD = %d \nu8SlotID = %d \nu32curPacket = %d \n\n",
                   LOG_POS, pstIPComm->u16CMD, pstIPComm->u8SlotID, pstIPComm->u32CurTansNum);
    return ZR_SUCCESS;
}

namespace {

// Up to four attempts of one frame; with bSilentEnds a peer that let a whole
// reply wait pass ends them, as it would let the next wait pass too.
zrErrCode SendFrame(U32 ip, U16 cmd, const U8* data, U32 len, U32 idx, U32 total, int waitMs, bool bSilentEnds,
                    U16* reply)
{
    *reply = 0;
    // A connection failure ends the loop at once with its code; only an exchange that connected
    // but got no success reply is tried again.
    for (int a = 0; a < kAttempts; a++) {
        U64 start = NowMs();
        zrErrCode rc = Attempt(ip, cmd, data, len, idx, total, reply, waitMs);
        if (rc != ZR_SUCCESS)
            return rc;
        if (*reply == IPCOMM_SUCCESS_CMD)
            break;
        // With bSilentEnds, a wait that ran to within 10 ms of its full length counts as silence
        // and ends the retries. For example with waitMs 500, an attempt that took 495 ms stops
        // them (495 + 10 >= 500), while one that failed after 100 ms is retried.
        if (*reply == 0 && bSilentEnds && NowMs() - start + 10 >= (U64)waitMs)
            break;
    }
    return ZR_SUCCESS;
}

// Sends the payload as consecutive frames and stops at the first frame without a success reply. It
// returns that peer's reply command, or ZR_ERR_IPCOMM_TIME_OUT when none came; earlier frames stay
// sent.
S32 SendData(U32 ip, U32 cmd, U8* data, U32 len, int waitMs, bool bSilentEnds)
{
    if (data == nullptr) {
        SOCK_ERR("Input Param NULL\n");
        return ZR_ERR_PARAMS;
    }
    // Rounds up to whole frames. For example with a limit of 1,400 bytes, 3,000 bytes give 3
    // frames of 1,400, 1,400 and 200 bytes, sent with indexes 0 to 2 and total 3.
    U32 frames = (len + IPCOMM_MAX_DATA_LEN - 1) / IPCOMM_MAX_DATA_LEN;
    for (U32 i = 0; i < frames; i++) {
        U32 off = i * IPCOMM_MAX_DATA_LEN;
        U32 n = len - off < IPCOMM_MAX_DATA_LEN ? len - off : IPCOMM_MAX_DATA_LEN;
        U16 reply = 0;
        zrErrCode rc = SendFrame(ip, (U16)cmd, data + off, n, i, frames, waitMs, bSilentEnds, &reply);
        if (rc != ZR_SUCCESS)
            return rc;
        if (reply != IPCOMM_SUCCESS_CMD)
            // No valid reply at all is a time-out, not the cleared record's 0.
            return reply != 0 ? (S32)reply : (S32)ZR_ERR_IPCOMM_TIME_OUT;
    }
    return ZR_SUCCESS;
}

}  // namespace

// One frame with no payload, index 0 of 1, at the shared reply wait. All four attempts are used
// even when the peer is silent; any reply other than success is reported as a time-out.
S32 IPComm_SendCmd(U32 u32IpAddr, U32 u32cmd)
{
    U16 reply = 0;
    zrErrCode rc = SendFrame(u32IpAddr, (U16)u32cmd, nullptr, 0, 0, 1, s_replyWaitMs, false, &reply);
    if (rc != ZR_SUCCESS)
        return rc;
    return reply == IPCOMM_SUCCESS_CMD ? ZR_SUCCESS : ZR_ERR_IPCOMM_TIME_OUT;
}

// As IPComm_SendCmd but with its own wait, and a peer silent for a whole wait ends the attempts
// early.
S32 IPComm_SendCmdWithin(U32 u32IpAddr, U32 u32cmd, int waitMs)
{
    U16 reply = 0;
    zrErrCode rc = SendFrame(u32IpAddr, (U16)u32cmd, nullptr, 0, 0, 1, waitMs, true, &reply);
    if (rc != ZR_SUCCESS)
        return rc;
    return reply == IPCOMM_SUCCESS_CMD ? ZR_SUCCESS : ZR_ERR_IPCOMM_TIME_OUT;
}

S32 IPComm_SendData(U32 u32IpAddr, U32 u32cmd, U8* u8Data, U32 u32DataLen)
{
    return IPComm_SendDataTo(u32IpAddr, u32cmd, u8Data, u32DataLen, false);
}

// bSilentEnds selects whether a peer silent for a whole wait stops the retries of a frame (see
// SendFrame).
S32 IPComm_SendDataTo(U32 u32IpAddr, U32 u32cmd, U8* u8Data, U32 u32DataLen, bool bSilentEnds)
{
    return SendData(u32IpAddr, u32cmd, u8Data, u32DataLen, s_replyWaitMs, bSilentEnds);
}

S32 IPComm_SendDataWithin(U32 u32IpAddr, U32 u32cmd, U8* u8Data, U32 u32DataLen, int waitMs)
{
    return SendData(u32IpAddr, u32cmd, u8Data, u32DataLen, waitMs, true);
}

namespace {

// A peer that has not answered an exchange within this many reply waits
// is given up on for now (the message stays with its sender).
constexpr int kExchangeWaits = 12;

// The reply on an exchange's own connection. A peer slower than the reply
// wait is waited for there: a copy on a new connection would reach it too,
// and it would act on each. *pbClosed when the peer closed or failed first.
S32 AwaitReply(S32 fd, U32 ip, U8* buf, U32 cap, int waitMs, bool* pbClosed)
{
    *pbClosed = false;
    U32 got = 0;
    const U64 start = NowMs();
    const U64 maxMs = (U64)waitMs * kExchangeWaits;
    bool told = false;
    while (!IPComm_FrameWhole(buf, got, cap)) {
        const U64 spent = NowMs() - start;
        if (spent >= maxMs)
            break;
        if (!told && spent >= (U64)waitMs) {
            told = true;
            SOCK_INFO("no reply from 0x%x within %d ms: waiting on the same connection\n", ip, waitMs);
        }
        // Before the notice, the poll is capped at the first wait so the notice is logged on time;
        // after it, at the overall limit.
        const U64 until = told ? maxMs : (U64)waitMs;
        struct pollfd p = {fd, POLLIN, 0};
        int pr = poll(&p, 1, (int)(until - spent));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr == 0)
            continue;
        ssize_t n = pr < 0 ? -1 : recv(fd, buf + got, cap - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *pbClosed = true;
            break;
        }
        got += (U32)n;
    }
    return (S32)got;
}

// An exchange its peer left unanswered past its wait (a stopped card: the
// frame waits in its backlog) is parked, one per address, open: the next
// delivery of the same frame there waits on it again rather than send a
// copy the peer would act on too. A frame's mark: its command, place and bytes.
struct Parked {
    // Address the exchange was made with; at most one entry per address.
    U32 ip;
    // FrameMark of the frame sent on fd, so only the same frame resumes it.
    U32 mark;
    // Open connection owned by the list until TakeParked hands it out or Park or TakeParked closes
    // it.
    S32 fd;
};
// Guards s_parked, which several delivering threads may share.
std::mutex s_parkedMutex;
std::vector<Parked> s_parked;

// Chains the CRC over command, index and total, taken as three U32 values, into the CRC of the
// payload. The same payload sent as another frame index, or under another command, therefore gets
// a different mark. A frame without data is marked by its header fields alone.
U32 FrameMark(U16 cmd, const U8* data, U32 len, U32 idx, U32 total)
{
    const U32 head[3] = {cmd, idx, total};
    const U32 crc = Common_CRC_Calculate(reinterpret_cast<const U8*>(head), sizeof(head), IPCOMM_CRC_INIT);
    return data != nullptr ? Common_CRC_Calculate(data, len, crc) : crc;
}

// The parked exchange of the frame at ip (-1: none); one of another frame
// there is closed.
S32 TakeParked(U32 ip, U32 mark)
{
    std::lock_guard<std::mutex> lk(s_parkedMutex);
    auto it = std::find_if(s_parked.begin(), s_parked.end(), [ip](const Parked& p) { return p.ip == ip; });
    if (it == s_parked.end())
        return -1;
    const Parked p = *it;
    s_parked.erase(it);
    if (p.mark == mark)
        return p.fd;
    close(p.fd);
    return -1;
}

// Replaces any earlier exchange at the same address and closes its connection, keeping one parked
// connection per address.
void Park(U32 ip, U32 mark, S32 fd)
{
    std::lock_guard<std::mutex> lk(s_parkedMutex);
    for (Parked& p : s_parked) {
        if (p.ip == ip) {
            close(p.fd);
            p = {ip, mark, fd};
            return;
        }
    }
    s_parked.push_back({ip, mark, fd});
}

// One frame until its peer answers it, one exchange at a time: an answer
// other than 1 is tried again on a new exchange (four in all) and then kept
// as the answer. *pbTaken false when no exchange could be made, or the peer
// closed it or left it unanswered past its wait.
zrErrCode DeliverFrame(U32 ip, U16 cmd, const U8* data, U32 len, U32 idx, U32 total, int waitMs, U16* reply,
                       bool* pbTaken)
{
    *reply = 0;
    *pbTaken = false;
    const U32 mark = FrameMark(cmd, data, len, idx, total);
    // Only the first pass can resume: parked is cleared after it, so later passes always open a
    // new exchange.
    S32 parked = TakeParked(ip, mark);
    for (int a = 0; a < kAttempts; a++) {
        S32 fd = parked;
        parked = -1;
        const bool resumed = fd >= 0;
        if (!resumed && (ip == 0 || socketC_open(&fd) != ZR_SOCKETC_SUCCESS)) {
            SOCK_ERR("IP communication socket %s failed!\n", ip == 0 ? "connect" : "open");
            return ip == 0 ? ZR_ERR_SOCKET_CONNECT_FAIL : ZR_ERR_SOCKET_OPEN_FAIL;
        }
        if (!resumed && socketC_connectTimed(fd, ip, IPCOMM_CONNECT_WAIT_MS) != ZR_SOCKETC_SUCCESS) {
            SOCK_ERR("IP communication socket connect failed!\n");
            close(fd);
            return ZR_ERR_SOCKET_CONNECT_FAIL;
        }
        if (!resumed) {
            plat::SetSocketTimeouts(fd, waitMs, waitMs);
            IPComm_SendTo(fd, cmd, data, len, idx, total);
        }
        U8 buf[4096];
        bool closed = false;
        S32 n = AwaitReply(fd, ip, buf, sizeof(buf), waitMs, &closed);
        ST_ZR_IPCOMM rec;
        if (!(n > 0 && FrameCodec_Decode(buf, (size_t)n, &rec) == ZR_SUCCESS)) {
            SOCK_ERR("0x%x %s frame %u of command %u unanswered\n", ip, closed ? "closed" : "left", idx, cmd);
            // A peer that neither answered nor closed still holds the frame, so the connection is
            // parked for the next delivery of this frame and *pbTaken stays false.
            if (!closed && n == 0) {
                Park(ip, mark, fd);
                return ZR_ERR_IPCOMM_TIME_OUT;
            }
            close(fd);
            // Does not count as an attempt; since only the first pass resumes, this happens at
            // most once per call.
            if (resumed && closed) {
                a--;  // the peer ended the parked exchange: the frame goes on a new one
                continue;
            }
            // Partial or undecodable bytes give a time-out; a connection the peer closed gives a
            // connect failure.
            return closed ? ZR_ERR_SOCKET_CONNECT_FAIL : ZR_ERR_IPCOMM_TIME_OUT;
        }
        // Any valid reply counts as taken; a reply other than success is tried again on a new
        // exchange, and the last reply is kept once all four attempts are used.
        close(fd);
        *reply = rec.u16CMD;
        *pbTaken = true;
        if (*reply == IPCOMM_SUCCESS_CMD)
            break;
    }
    return ZR_SUCCESS;
}

// A slot number outside the chassis maps to address 0, which DeliverFrame refuses with a connect
// failure and without sending anything. pbTaken may be null here.
S32 DeliverToSlot(U32 u32Slot, U32 u32cmd, const U8* data, U32 len, bool* pbTaken)
{
    bool taken = false;
    S32 rc = IPComm_Deliver(SlotAddress(u32Slot), u32cmd, data, len, s_replyWaitMs, &taken);
    if (pbTaken != nullptr)
        *pbTaken = taken;
    return rc;
}

}  // namespace

// Delivers the payload frame by frame and stops at the first frame not taken (returning
// DeliverFrame's code) or not acknowledged (returning the peer's reply command). pbTaken must not
// be null; it ends as the last frame's result. An empty payload still makes one frame with no
// data, e.g. for commands.
S32 IPComm_Deliver(U32 u32IpAddr, U32 u32cmd, const U8* pu8Data, U32 u32DataLen, int waitMs, bool* pbTaken)
{
    *pbTaken = false;
    if (pu8Data == nullptr && u32DataLen != 0)
        return ZR_ERR_PARAMS;
    const U32 frames = u32DataLen == 0 ? 1 : (u32DataLen + IPCOMM_MAX_DATA_LEN - 1) / IPCOMM_MAX_DATA_LEN;
    for (U32 i = 0; i < frames; i++) {
        const U32 off = i * IPCOMM_MAX_DATA_LEN;
        // Only the last frame can be shorter; e.g. 3,000 bytes at 1,400 give 1,400, 1,400 and 200.
        const U32 n = std::min<U32>(u32DataLen - off, IPCOMM_MAX_DATA_LEN);
        U16 reply = 0;
        zrErrCode rc = DeliverFrame(u32IpAddr, (U16)u32cmd, n ? pu8Data + off : nullptr, n, i, frames, waitMs, &reply,
                                    pbTaken);
        if (!*pbTaken)
            return rc;
        if (reply != IPCOMM_SUCCESS_CMD)
            return reply;
    }
    return ZR_SUCCESS;
}

int IPComm_ReplyWaitMs(void) { return s_replyWaitMs; }

// Data is required here even when u32DataLen is 0; a command without payload goes through
// IPComm_SendCmd2Slot.
S32 IPComm_SendData2Slot(U32 u32Slot, U32 u32cmd, U8* u8Data, U32 u32DataLen, bool* pbTaken)
{
    if (u8Data == nullptr) {
        SOCK_ERR("Input Param NULL\n");
        return ZR_ERR_PARAMS;
    }
    return DeliverToSlot(u32Slot, u32cmd, u8Data, u32DataLen, pbTaken);
}

S32 IPComm_SendCmd2Slot(U32 u32Slot, U32 u32cmd, bool* pbTaken)
{
    return DeliverToSlot(u32Slot, u32cmd, nullptr, 0, pbTaken);
}

// The slot number widens to U32, so every U8 value reaches SlotAddress and numbers past the
// chassis are refused there.
zrErrCode IPComm_SendClearCmd2Slot(U8 u8Slot, bool* pbTaken)
{
    return (zrErrCode)IPComm_SendCmd2Slot(u8Slot, IPCOMM_CLEAR_OUTPUT, pbTaken);
}

// A resource frame with no payload, sent on an existing connection without waiting for a reply.
void IPComm_SendResource(S32 s32Socket) { IPComm_SendTo(s32Socket, IPCOMM_SEND_RESOUR, nullptr, 0, 0, 0); }

// Opens one connection to a fixed address with a bounded connect wait and repeats the resource
// request on it, up to four times, until a success reply decodes. Nothing is reported back;
// failures end the request quietly.
void IPComm_Request_SendResource(void)
{
    S32 fd = -1;
    if (socketC_open(&fd) != ZR_SOCKETC_SUCCESS)
        return;
    if (socketC_connectTimed(fd, 0xC0A8030A, IPCOMM_CONNECT_WAIT_MS) == ZR_SOCKETC_SUCCESS) {
        plat::SetSocketTimeouts(fd, s_replyWaitMs, s_replyWaitMs);
        for (int a = 0; a < kAttempts; a++) {
            IPComm_SendResource(fd);
            U8 buf[4096];
            S32 n = IPComm_RecvFrame(fd, buf, sizeof(buf), s_replyWaitMs);
            ST_ZR_IPCOMM rec;
            if (n > 0 && FrameCodec_Decode(buf, (size_t)n, &rec) == ZR_SUCCESS && rec.u16CMD == IPCOMM_SUCCESS_CMD)
                break;
        }
    }
    // Reached both after the attempts and after a failed connect, so the socket is closed in
    // either case.
    close(fd);
}
