// The master's frame server on port 8000 and its dispatcher: one frame per
// accepted connection, acted on and answered with one reply frame.
#include "Comm/ipcomm.h"
#include "Comm/ipserver_loop.h"
#include "Comm/maccomm.h"
#include "Comm/outbox.h"
#include "Common/thread.h"
#include "Driver/Socket/socket.h"
#include "Log/log.h"
#include "MNG/bmn.h"
#include "Parameter/parameters.h"
#include "Platform/platform.h"
#include "StatusProcess/resource.h"
#include "StatusProcess/status.h"
#include "TSprocess/tsp.h"
#include "TSprocess/tsp_db.h"
#include "TSprocess/tsp_del.h"
#include "TSprocess/tsp_mux.h"
#include "TSprocess/tsp_plan.h"
#include "TSprocess/tsp_round.h"
#include "Upgrade/upgrade.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

#define SRV_LOG(level, fmt, ...) log_printf(level, LOG_MODULE_SOCKET, "%ld:%s:%d " fmt, LOG_POS, ##__VA_ARGS__)

// An upgrade image larger than this is not taken (the flash holds less).
constexpr U64 kUpgradeMaxBytes = 64ull << 20;

// Reception state of a framed upgrade image, kept between frames.
struct UpgradeRx {
    std::vector<U8> buf;
    U32 u32Total = 0;             // frames, fixed by frame 0
    U32 u32shouldRecPackIndex = 0;
    U64 u64Bytes = 0;
    bool bWhole = false;          // every frame so far arrived in order and was stored
    bool bDropLogged = false;     // frames out of their transfer were logged once
};
UpgradeRx s_upgrade;

// Set by a 514: the server binds its socket again (the own address changed).
bool s_bRebind = false;

// How long a returning card's frame waits for what its outbox held to reach
// it (the card's own reply wait is 10 s), and how many of its frames wait
// at once (a card may send from more than one thread).
constexpr int kReturnAnswerWaitMs = 2000;
constexpr size_t kReturnFramesWaiting = 8;

bool IsTSCommand(U16 c)
{
    switch (c) {
    case IPCOMM_SEND_TS: case IPCOMM_SEND_PROGRAM: case IPCOMM_SEND_PID: case IPCOMM_DEL_TS:
    case IPCOMM_DEL_PROGRAM: case IPCOMM_CHANGE_PROGRAM: case IPCOMM_CHANGE_PID: case IPCOMM_PROG_SET_DESCRAMBLE:
    case IPCOMM_DEL_SCR: case IPCOMM_SEND_NIT_TABLE: case IPCOMM_DEL_PID: case IPCOMM_MONITOR_PID:
    case IPCOMM_SEND_DESCRIPTOR: case IPCOMM_DEL_DESCRIPTOR:
        return true;
    default:
        return false;
    }
}

void FreeEntry(ST_ZR_IPCOMM_TMPData* e)
{
    if (e != nullptr)
        e->u8OccupyFlag = 0;
}

// Whether a resource record says its slot's card started afresh: another
// card sits there, or the same one after a start with other firmware or
// logic. A record of the same card may as well be a resource update (a new
// address, its channels' status), which ends nothing.
bool StartedAfresh(const TResource_TS& held, const TResource_TS& now)
{
    static const U8 none[6] = {};
    if (memcmp(held.u8MACAddress, none, sizeof(none)) == 0 && held.u32SoftVersion == 0)
        return false;  // nothing known of the slot's card
    return memcmp(held.u8MACAddress, now.u8MACAddress, sizeof(now.u8MACAddress)) != 0 ||
           held.u8BoardType != now.u8BoardType || held.u32SoftVersion != now.u32SoftVersion ||
           held.u32SoftBuildVersion != now.u32SoftBuildVersion || held.u32LogicVersion != now.u32LogicVersion ||
           held.u32HardVersion != now.u32HardVersion;
}

void HandleTSCommand(S32 fd, ST_ZR_IPCOMM* rec)
{
    IPCOMM_CMD cmd = (IPCOMM_CMD)rec->u16CMD;
    if (rec->u32SumTansNum == 0)
        return;  // no reply: the sender tries again
    // Records come from the chassis's slots and the back board only.
    if (rec->u8SlotID > TSP_MAX_SLOT_ID) {
        SRV_LOG(LOG_LEVEL_ERROR, "record message %u from slot %u refused: no such slot\n", (unsigned)cmd,
                rec->u8SlotID);
        IPComm_ResponseError(fd);
        return;
    }
    // A frame after the first that is refused loses its message: its round
    // keeps the refusal (and what came of the message), journaled first.
    auto lost = [rec, cmd](const ST_ZR_IPCOMM_TMPData* e) {
        if (rec->u32CurTansNum > 0)
            TSP_RoundRefuse(rec->u8SlotID, cmd, e != nullptr ? e->pu8Data : nullptr,
                            e != nullptr ? std::min<U32>(e->u32Length, sizeof(e->pu8Data)) : 0);
    };
    if (rec->u32SumTansNum == 1) {
        // Answered 1 whatever the result, a refusal told at the apply; but a
        // message its round could not keep was not taken.
        const U32 rc = TSP_RoundTake(rec->u8SlotID, cmd, rec->pu8Data, rec->u32Length);
        if (rc == TSP_ERR_NOT_SAVED)
            IPComm_ResponseErrorCode(fd, IPCOMM_CONSTRUCT_OUTPUT_TS_ERROR);
        else
            IPComm_ResponseSuccess(fd);
        SRV_LOG(LOG_LEVEL_INFO, "u32Length : %d\n", rec->u32Length);
        return;
    }
    if (IPComm_LastCombineResult() == ZR_ERR_COMM_COMBINEPACK) {
        // A message too long to join is refused whole; a program it named
        // is held back rather than go on air half-made.
        const ST_ZR_IPCOMM_TMPData* o = IPComm_LastOverflow();
        TSP_RoundRefuse(rec->u8SlotID, cmd, o != nullptr ? o->pu8Data : nullptr,
                        o != nullptr ? std::min<U32>(o->u32Length, sizeof(o->pu8Data)) : 0);
        IPComm_ResponseErrorCode(fd, IPCOMM_COMBINEPACK_ERROR);
        return;
    }
    ST_ZR_IPCOMM_TMPData* e = nullptr;
    for (ST_ZR_IPCOMM_TMPData& t : g_IPComm_Tmpdata)
        if (t.u8OccupyFlag && t.u16CMD == rec->u16CMD && t.u8SlotID == rec->u8SlotID) {
            e = &t;
            break;
        }
    if (e == nullptr) {
        lost(nullptr);
        IPComm_ResponseErrorCode(fd, IPCOMM_IP_TEMP_FULL);
        return;
    }
    if (e->u32curPacket != rec->u32CurTansNum) {
        lost(e);
        IPComm_ResponseErrorCode(fd, IPCOMM_COMBINEPACK_ERROR);
        FreeEntry(e);
        return;
    }
    if (e->u32curPacket == rec->u32SumTansNum - 1) {
        const U32 rc = TSP_RoundTake(rec->u8SlotID, cmd, e->pu8Data, e->u32Length);
        if (rc == 0) {
            IPComm_ResponseSuccess(fd);
            SRV_LOG(LOG_LEVEL_INFO, "u32Length : %d\n", e->u32Length);
        } else {
            IPComm_ResponseErrorCode(fd, IPCOMM_CONSTRUCT_OUTPUT_TS_ERROR);
        }
        FreeEntry(e);
        return;
    }
    IPComm_ResponseSuccess(fd);
}

// How long the master waits, after its own installation, for the slave to
// report the image's version: the slave started its installation first, and
// both take the same steps.
constexpr int kSlaveInstallWaitMs = 10000;

enum class SlaveStep { Skipped, Sent, Failed };

// Sends the image to the slave chip when it is present and the image passes
// the version rules; *pu32FileVer gets the image's version.
SlaveStep UpgradeSlaveStep(U32* pu32FileVer)
{
    U32 fileVer = 0;
    if (GetUpgradeFileSwVersion((const U8*)UPGRADE_FILE, &fileVer) != ZR_SUCCESS)
        fileVer = 0;
    *pu32FileVer = fileVer;
    U8 hwLimit = 0;
    U32 minVer = GetMiniSwVersion_SupportCurrentHw(&hwLimit);
    if (__atomic_load_n(&SLAVE_CHIP_IS_EXIST, __ATOMIC_RELAXED) != 1 || !(minVer < fileVer) || hwLimit == (U8)(fileVer >> 16))
        return SlaveStep::Skipped;
    SRV_LOG(LOG_LEVEL_INFO, "Master send upgrade file to slave and upgrade slave chip\n");
    SRV_LOG(LOG_LEVEL_INFO, "Please wait......\n");
    if (MACMasterCom_SendFile(ZR_COM_MAC_CMD_FILE_UPGRADE, (const U8*)UPGRADE_FILE) == 0)
        return SlaveStep::Sent;
    return SlaveStep::Failed;
}

// Installs the image on the master; success only once the slave, when the
// image went to it, reports the image's version as well.
void UpgradeMaster(SlaveStep step, U32 fileVer)
{
    SRV_LOG(LOG_LEVEL_INFO, "Enter mater chip upgrade...\n");
    auto slaveDone = [step, fileVer]() -> zrErrCode {
        if (step == SlaveStep::Skipped)
            return ZR_SUCCESS;
        U32 slave = 0;
        if (step == SlaveStep::Sent && MACComm_WaitSlaveVersion(fileVer, kSlaveInstallWaitMs, &slave))
            return ZR_SUCCESS;
        SRV_LOG(LOG_LEVEL_ERROR, "Slave chip did not install the image\n");
        MACComm_LogVersionsDiffer(slave);
        return ZR_ERR_SEND_UPGRADE_FILE_TO_SUBMODULE_FAIL;
    };
    if (upgrade_UpgradeSystemWith((const U8*)UPGRADE_FILE, slaveDone) == ZR_SUCCESS)
        SRV_LOG(LOG_LEVEL_INFO, "Master chip upgrade successfully\n");
    else
        SRV_LOG(LOG_LEVEL_ERROR, "Master chip upgrade failed\n");
}

// A thread that runs one job at a time, for actions that wait on a peer or
// take long: none of them may hold the frame server for other senders.
class Worker {
public:
    explicit Worker(const char* what) : what_(what) {}

    // False when a job runs already (logged) or no thread could be started.
    bool Start(std::function<void()> job)
    {
        return StartWithLastWord([job = std::move(job)]() -> std::function<void()> {
            job();
            return nullptr;
        });
    }

    // The job may leave a last word (an answer), said once the worker is free
    // again: a sender told the job is over finds it over.
    bool StartWithLastWord(std::function<std::function<void()>()> job)
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            if (running_) {
                SRV_LOG(LOG_LEVEL_ERROR, "%s is already running\n", what_);
                return false;
            }
            running_ = true;
        }
        auto* arg = new std::pair<Worker*, std::function<std::function<void()>()>>(this, std::move(job));
        if (THREAD_NEW_DETACH(Run, arg, what_) != 0)
            return true;
        delete arg;
        std::lock_guard<std::mutex> lk(m_);
        running_ = false;
        return false;
    }

    bool Busy(void)
    {
        std::lock_guard<std::mutex> lk(m_);
        if (running_)
            SRV_LOG(LOG_LEVEL_ERROR, "%s is already running\n", what_);
        return running_;
    }

    // A reboot never cuts the job off: requested meanwhile, it follows the
    // job's end. False when none runs.
    bool RebootWhenDone(void)
    {
        std::lock_guard<std::mutex> lk(m_);
        if (running_)
            rebootWhenDone_ = true;
        return running_;
    }

private:
    static void* Run(void* p)
    {
        std::unique_ptr<std::pair<Worker*, std::function<std::function<void()>()>>> arg(
            static_cast<std::pair<Worker*, std::function<std::function<void()>()>>*>(p));
        Worker& w = *arg->first;
        std::function<void()> last = arg->second();
        bool reboot;
        {
            std::lock_guard<std::mutex> lk(w.m_);
            w.running_ = false;
            reboot = w.rebootWhenDone_;
            w.rebootWhenDone_ = false;
        }
        if (last)
            last();
        if (reboot)
            BMN_RebootAfter(5000);
        return nullptr;
    }

    const char* what_;
    std::mutex m_;
    bool running_ = false;
    bool rebootWhenDone_ = false;
};

// Never destroyed: a job may still run while the program exits.
// An image's installation: its fetch, the slave's transfer and version and
// its own pauses.
Worker& s_install = *new Worker("An upgrade");
// A configuration import or export: an FTP transfer with the back board, in
// fixed files of /var/volatile/.
Worker& s_transfer = *new Worker("A configuration transfer");
// The network test's runs, as long as the far end takes.
Worker& s_networkTest = *new Worker("A network test");

void HandleUpgradeFrame(S32 fd, const ST_ZR_IPCOMM* rec)
{
    // Refused while an image installs: the reception keeps its place, so a
    // transfer never completes from frames it did not take.
    if (s_install.Busy()) {
        IPComm_ResponseError(fd);
        return;
    }
    UpgradeRx& u = s_upgrade;
    U32 idx = rec->u32CurTansNum;
    if (idx == 0) {
        // Frame 0 starts (or restarts) a transfer and fixes its frame count.
        g_isUpgrading = 1;
        SRV_LOG(LOG_LEVEL_INFO, "##### Receive upgrade total packet %d\n", rec->u32SumTansNum);
        u = UpgradeRx();
        u.u32Total = rec->u32SumTansNum;
        U64 size = (U64)u.u32Total * IPCOMM_MAX_DATA_LEN;
        u.bWhole = u.u32Total > 0 && size <= kUpgradeMaxBytes;
        if (u.bWhole) {
            try {
                u.buf.resize((size_t)size);
            } catch (const std::bad_alloc&) {
                u.bWhole = false;
            }
        }
        if (!u.bWhole)
            SRV_LOG(LOG_LEVEL_ERROR, "##### IPCOMM UPGRADE CMD malloc fail\n");
    }
    if (idx != u.u32shouldRecPackIndex || idx >= u.u32Total) {
        if (u.bWhole || !u.buf.empty()) {
            g_isUpgrading = 0;
            SRV_LOG(LOG_LEVEL_ERROR, "##### IPCOMM_SEND_UPGRADE Receive packet index error sould rec %d, rec %d\n",
                    u.u32shouldRecPackIndex, idx);
        } else if (!u.bDropLogged) {
            // Frames of a transfer whose start this program never saw (it
            // restarted in between): answered, dropped, said once.
            SRV_LOG(LOG_LEVEL_ERROR,
                    "##### upgrade frame %u of %u without the frames before it (the card restarted?): the transfer's "
                    "frames are dropped up to the next frame 0\n",
                    idx, rec->u32SumTansNum);
        }
        u.bDropLogged = true;
        u.bWhole = false;
        std::vector<U8>().swap(u.buf);
    } else if (u.bWhole) {
        U64 off = (U64)idx * IPCOMM_MAX_DATA_LEN;
        memcpy(u.buf.data() + off, rec->pu8Data, rec->u32Length);
        u.u64Bytes = off + rec->u32Length;
        // Only the last frame may be short.
        if (rec->u32Length != IPCOMM_MAX_DATA_LEN && idx + 1 != u.u32Total)
            u.bWhole = false;
    }
    u.u32shouldRecPackIndex++;
    if (u.bWhole && u.u64Bytes == 0 && idx + 1 == u.u32Total) {
        // A transfer that carried no byte holds no image: nothing starts.
        SRV_LOG(LOG_LEVEL_ERROR, "##### upgrade transfer of 0 bytes: nothing installed\n");
        g_isUpgrading = 0;
        u = UpgradeRx();
        IPComm_ResponseError(fd);
        return;
    }
    if (u.u32Total == 0 || idx != u.u32Total - 1) {
        IPComm_ResponseSuccess(fd);
        return;
    }
    g_isUpgrading = 0;
    if (u.bWhole) {
        SRV_LOG(LOG_LEVEL_INFO, "##### Receive upgrade file finish\n");
        auto image = std::make_shared<std::vector<U8>>(std::move(u.buf));
        U32 bytes = (U32)u.u64Bytes;
        bool started = s_install.Start([image, bytes]() {
            upgrade_RecieveFile(image->data(), bytes);
            std::vector<U8>().swap(*image);
            U32 fileVer = 0;
            SlaveStep step = UpgradeSlaveStep(&fileVer);
            if (step == SlaveStep::Failed)
                SRV_LOG(LOG_LEVEL_ERROR, "send Upgrade File Failed\n");
            UpgradeMaster(step, fileVer);
        });
        if (started)
            IPComm_ResponseSuccess(fd);
        else
            IPComm_ResponseError(fd);
    } else {
        SRV_LOG(LOG_LEVEL_ERROR, "##### upgrade image incomplete: not installed\n");
        IPComm_ResponseSuccess(fd);
    }
    u = UpgradeRx();
}

// The FTP upgrade after its answer, on the installation's worker.
void FtpUpgrade(void)
{
    upgrade_FTPUpgradeMode();
    SubUpgrade_TimeoutStart();
    U32 fileVer = 0;
    SlaveStep step = UpgradeSlaveStep(&fileVer);
    if (step == SlaveStep::Failed) {
        // Neither chip installs; the reporter sends the failure and ends.
        SRV_LOG(LOG_LEVEL_ERROR, "send Upgrade File Failed!\n");
        upgrade_ReportFailure(ZR_ERR_SEND_UPGRADE_FILE_TO_SUBMODULE_FAIL);
        return;
    }
    U8 ftp = 0;
    {
        CARD_STATE_LOCK();
        TResource_TS* self = Resource_getSelfHandle();
        ftp = self ? self->u8FTPUpgrade : 0;
    }
    st_ZR_UPGRADE record;
    upgrade_CopyRecord(&record);
    if (!(record.u8CurUpgradeProFlag == UPGRADE_STAGE_FAILED && ftp > 1))
        UpgradeMaster(step, fileVer);
    else
        SRV_LOG(LOG_LEVEL_INFO, "Enter mater chip upgrade...\n");
    g_isFtpUpgrading = 0;
}

void HandleFtpUpgrade(S32 fd, const ST_ZR_IPCOMM* rec)
{
    const U8* d = rec->pu8Data;
    U32 size = (U32)d[0] << 24 | (U32)d[1] << 16 | (U32)d[2] << 8 | d[3];
    SRV_LOG(LOG_LEVEL_INFO, "Upgrade file size: %d\n", size);
    // Answered 1 once the upgrade is under way; refused while one runs.
    if (s_install.Start(FtpUpgrade))
        IPComm_ResponseSuccess(fd);
    else
        IPComm_ResponseError(fd);
}

// A peer's resource record says it is back: what waits in its outbox goes
// to it before the record is answered, so that what it sends after its
// return is taken after it (a channel deleted while it was away stays
// deleted). Answered on a copy of the connection once that is done; a
// record sent again while its return is awaited is answered at once.
void AnswerOnceOutboxSent(S32 fd, U8 u8Slot)
{
    const S32 own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0 && Outbox_WhenSent(u8Slot, kReturnAnswerWaitMs * (int)plat::Slowness(), [own](bool) {
            IPComm_ResponseSuccess(own);
            close(own);
        }, 1) == OutboxWait::Waiting)
        return;
    if (own >= 0)
        close(own);
    IPComm_ResponseSuccess(fd);
}

// Resource record of the sender: each slot (the back board too) gives its
// own record only, and none gives the card's own.
bool ResourceRecordOk(const ST_ZR_IPCOMM* rec)
{
    if (rec->u32Length < sizeof(TResource_TS) || rec->u8SlotID > SLOT_BB)
        return false;
    U8 recordSlot = rec->pu8Data[offsetof(TResource_TS, u8SlotID)];
    return recordSlot == rec->u8SlotID && recordSlot != Status_GetSlotID();
}

}  // namespace

void IPComm_Response(S32 s32Socket, ST_ZR_IPCOMM* pstIPComm)
{
    if (pstIPComm == nullptr) {
        SRV_LOG(LOG_LEVEL_ERROR, "Input Param NULL\n");
        return;
    }
    ST_ZR_IPCOMM* rec = pstIPComm;
    const S32 fd = s32Socket;
    const U16 cmd = rec->u16CMD;
    const U8 slot = rec->u8SlotID;
    const U32 len = rec->u32Length;
    if (!IPComm_IsKnownCmd(cmd)) {
        IPComm_ResponseError(fd);
    } else if (IsTSCommand(cmd)) {
        HandleTSCommand(fd, rec);
    } else {
        switch (cmd) {
        case IPCOMM_SEND_RESOUR: {
            if (!ResourceRecordOk(rec)) {
                IPComm_ResponseError(fd);
                break;
            }
            TResource_TS now;
            memcpy(&now, rec->pu8Data, sizeof(now));
            {
                CARD_STATE_LOCK();
                const TResource_TS* held = Resource_GetHandle(now.u8SlotID);
                if (held != nullptr && now.u8SlotID <= TSP_MAX_SLOT_ID && StartedAfresh(*held, now))
                    TSP_RoundEnd(now.u8SlotID, "its card started afresh");
            }
            Resource_SetSlotResource(slot, rec->pu8Data);
            // The EIT board's return gets the EIT information as it is now:
            // what it missed, also across a restart of this card.
            bool eitBoard;
            {
                CARD_STATE_LOCK();
                eitBoard = Resource_GetEITBoardSlot() == slot;
            }
            if (eitBoard)
                IPComm_SendEITInfo();
            AnswerOnceOutboxSent(fd, slot);
            break;
        }
        case IPCOMM_SEND_DATA:
            IPComm_ResponseSuccess(fd);
            break;
        case IPCOMM_SEND_OVER:
            TSP_UpdateResourceInfo();
            IPComm_ResponseSuccess(fd);
            break;
        case IPCOMM_CLEAR_INPUT:
            ClearOneSlotInfoFromInput(slot);
            IPComm_ResponseSuccess(fd);
            TSP_SendSubFPGAMuxLUTInfo();
            TSP_SendSubFPGABypassLUTInfo();
            break;
        case IPCOMM_SEND_TSP_MUX_PROCESS: {
            // Success only when everything the sender gave in this round is
            // on air: a refused message or a record left out says 2067.
            // The sender's round merged and applied as one commit, and saved.
            if (TSP_RoundApply(slot))
                IPComm_ResponseSuccess(fd);
            else
                IPComm_ResponseErrorCode(fd, IPCOMM_CONSTRUCT_OUTPUT_TS_ERROR);
            TSP_SendSubFPGAMuxLUTInfo();
            TSP_SendSubFPGABypassLUTInfo();
            {
                CARD_STATE_LOCK();
                if (g_DelDestChannelNum > 0)
                    g_DelDestChannelNum--;
            }
            TSP_NoteDelDestAnswer(slot);
            IPComm_SendEITInfo();
            break;
        }
        case IPCOMM_SEND_EITINFO:
            IPComm_SendEITInfo();
            IPComm_ResponseSuccess(fd);
            break;
        case IPCOMM_SEND_SUBPLUGFLAG: {
            // Only the back board knows which slots hold a card.
            if (len < 2 || slot != SLOT_BB) {
                IPComm_ResponseError(fd);
                break;
            }
            U16 plug = (U16)(rec->pu8Data[0] | rec->pu8Data[1] << 8);
            SRV_LOG(LOG_LEVEL_INFO, "Get subplugflag 0x%02x\n", plug);
            {
                // One step for the handlers that read both under the lock:
                // the new map never meets the records of slots it emptied.
                CARD_STATE_LOCK();
                Status_SetSubBoardPlugStatus(plug);
                Resource_Refresh();
                // A card that left ends its round.
                for (U8 s = 0; s < 16; s++)
                    if ((plug >> s & 1u) == 0 && s != Status_GetSlotID())
                        TSP_RoundEnd(s, "its card left the chassis");
            }
            IPComm_ResponseSuccess(fd);
            // The back board and the cards it finds plugged are there: what
            // waits for them goes now.
            Outbox_PeerBack(SLOT_BB);
            for (U8 s = 0; s < SLOT_BB; s++)
                if (plug & (1u << s))
                    Outbox_PeerBack(s);
            break;
        }
        case IPCOMM_SEND_IP:
            // Only the back board gives the card its addresses.
            if (len < 16 || slot != SLOT_BB) {
                IPComm_ResponseError(fd);
                break;
            }
            IPComm_ResponseSuccess(fd);
            IPComm_ChangeIP(slot, rec->pu8Data);
            s_bRebind = true;
            break;
        case IPCOMM_SEND_BACKUPPARA: {
            SRV_LOG(LOG_LEVEL_INFO, "start to import the conf file\n");
            // Answered once the archive is checked: a refusal reaches the
            // back board with its code; an accepted import is answered once
            // it is saved and in force (1), or with the code of its failure.
            // The fetch and the check run on the worker, which answers on a
            // copy of the connection.
            // A refused archive is answered once the worker is free, so the
            // back board's next 516 is not refused as one that comes meanwhile.
            S32 own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            bool started = own >= 0 && s_transfer.StartWithLastWord([own]() -> std::function<void()> {
                auto backup = std::make_unique<ST_BACKUPPARA>();
                zrErrCode rc = IPComm_GetTheConfParam(backup.get());
                if (rc != ZR_SUCCESS)
                    return [own, rc]() {
                        IPComm_ResponseErrorCode(own, (U16)rc);
                        close(own);
                    };
                const zrErrCode taken = IPComm_SetTheConfParam();
                if (taken == ZR_SUCCESS)
                    IPComm_ResponseSuccess(own);
                else
                    IPComm_ResponseErrorCode(own, (U16)taken);
                close(own);
                return nullptr;
            });
            if (!started) {
                if (own >= 0)
                    close(own);
                IPComm_ResponseError(fd);
            }
            break;
        }
        case IPCOMM_SEND_EXPORTPARA:
            if (s_transfer.Start([] { FTP_SendBackUpPara(); }))
                IPComm_ResponseSuccess(fd);
            else
                IPComm_ResponseError(fd);
            break;
        case IPCOMM_SEND_UPGRADE:
            HandleUpgradeFrame(fd, rec);
            break;
        case IPCOMM_REQ_REBOOT:
            // The pause and the reboot run off this thread: other frames are
            // answered meanwhile.
            IPComm_ResponseSuccess(fd);
            if (!s_install.RebootWhenDone())
                BMN_RebootAfter(5000);
            break;
        case IPCOMM_FTP_UPGRADE:
            if (len < 4) {
                IPComm_ResponseError(fd);
                break;
            }
            HandleFtpUpgrade(fd, rec);
            break;
        case IPCOMM_SEND_IPERF3_TO_SUBB: {
            char text[IPCOMM_MAX_DATA_LEN + 1];
            memcpy(text, rec->pu8Data, len);
            text[len] = '\0';
            log_printf(LOG_LEVEL_DEBUG, LOG_MODULE_SOCKET, "%ld:%s:%d start to test the network quality\n", LOG_POS);
            std::string line(text);
            if (s_networkTest.Start([line]() mutable { NetWorkQualityTest(reinterpret_cast<U8*>(line.data())); }))
                IPComm_ResponseSuccess(fd);
            else
                IPComm_ResponseError(fd);
            break;
        }
        default:
            IPComm_ResponseError(fd);
            break;
        }
    }
    IPComm_ClearTmpData(rec);
}

struct FrameServerLoop::Conn {
    S32 fd;
    U64 u64DeadlineMs;  // the frame's whole read wait ends here
    U64 u64OpenedMs;    // accepted
    U64 u64LastMs;      // accepted, or bytes last read
    U32 u32Peer;        // the sender's address (0: not IPv4)
    U32 u32Got;
    bool bClosed;       // the peer closed or failed: take what came
    U8 buf[4096];
};

namespace {

// Tries (1 s apart) to listen on a new address before keeping the old one.
constexpr int kRebindTries = 5;

U64 NowMs()
{
    return (U64)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool OpenListener(void)
{
    if (socketS_open() == ZR_SOCKETS_SUCCESS && socketS_bind() == ZR_SOCKETS_SUCCESS &&
        socketS_listen() == ZR_SOCKETS_SUCCESS) {
        // Accepted by the event loop only when a client waits.
        fcntl(socketSfd, F_SETFL, fcntl(socketSfd, F_GETFL) | O_NONBLOCK);
        return true;
    }
    socketS_close();
    return false;
}

bool AddressOf(int fd, U32& addr)
{
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
        return false;
    addr = ntohl(a.sin_addr.s_addr);
    return true;
}

// The address a listener bound now would get (any address on the card, the
// own address in the simulation), found with a throw-away socket.
bool NextListenAddress(U32& addr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = plat::Bind(fd, &a) == 0 && AddressOf(fd, addr);
    close(fd);
    return ok;
}

// After a 514: one try to listen on the new address; true when the server
// listens there (or already did). A failed try leaves the old listener.
bool RebindOnce(void)
{
    // An unchanged address (a 514 repeating it, or one not taken) keeps the
    // listener: a second one on the address it holds could never be bound.
    U32 held = 0, next = 0;
    if (socketSfd >= 0 && AddressOf(socketSfd, held) && NextListenAddress(next) && held == next)
        return true;
    int old = socketSfd;
    socketSfd = -1;
    if (OpenListener()) {
        if (old >= 0)
            close(old);
        return true;
    }
    socketSfd = old;
    return false;
}

// Frames are acted on one at a time: on the server thread, or on the
// outbox's for a frame that waited for its sender's outbox.
std::mutex s_dispatch;

void Dispatch(S32 fd, U8* frame, U32 len)
{
    static ST_ZR_IPCOMM rec;
    std::lock_guard<std::mutex> lk(s_dispatch);
    // A failed check leaves no earlier frame behind: a cleared record gets 2.
    memset(&rec, 0, sizeof(rec));
    IPComm_ParseData(frame, (S32)len, &rec);
    IPComm_Response(fd, &rec);
}

// A frame of a card slot whose outbox holds messages is the card's return:
// what waits goes first, and the frame is acted on once the card has taken
// it, so that nothing the card sends again is taken as current before (a
// channel deleted while it was away stays deleted). A frame whose card did
// not take it within the wait, or that comes while eight of the card's
// wait, is refused with 1287, which the card sends again. True when the
// frame was seen to here.
bool AfterOutboxSent(S32 fd, const U8* frame, U32 len)
{
    ST_ZR_IPCOMM head;
    if (FrameCodec_Decode(frame, len, &head) != ZR_SUCCESS || head.u8SlotID >= SLOT_BB ||
        head.u16CMD == IPCOMM_SEND_RESOUR)
        return false;
    const U8 slot = head.u8SlotID;
    const U16 cmd = head.u16CMD;
    const S32 own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        IPComm_ResponseErrorCode(fd, IPCOMM_IP_TEMP_FULL);
        return true;
    }
    auto bytes = std::make_shared<std::vector<U8>>(frame, frame + len);
    const OutboxWait w = Outbox_WhenSent(slot, kReturnAnswerWaitMs * (int)plat::Slowness(),
                                         [own, bytes, slot, cmd](bool bSent) {
        if (bSent) {
            Dispatch(own, bytes->data(), (U32)bytes->size());
        } else {
            SRV_LOG(LOG_LEVEL_WARNING, "frame %u of slot %u refused: what waits for its card is not taken\n",
                    (unsigned)cmd, (unsigned)slot);
            IPComm_ResponseErrorCode(own, IPCOMM_IP_TEMP_FULL);
        }
        close(own);
    }, kReturnFramesWaiting);
    if (w == OutboxWait::Busy) {
        SRV_LOG(LOG_LEVEL_WARNING, "frame %u of slot %u refused: more of its card's frames await its return\n",
                (unsigned)cmd, (unsigned)slot);
        IPComm_ResponseErrorCode(fd, IPCOMM_IP_TEMP_FULL);
    }
    if (w != OutboxWait::Waiting)
        close(own);
    return w != OutboxWait::None;
}

// One whole frame (or what came before the peer closed or the wait ended).
void ServeFrame(S32 fd, U8* frame, U32 len)
{
    if (!AfterOutboxSent(fd, frame, len))
        Dispatch(fd, frame, len);
}

}  // namespace

FrameServerLoop::FrameServerLoop(ServeFn serve, ClockFn clock) : serve_(serve), clock_(clock) {}

FrameServerLoop::~FrameServerLoop()
{
    for (auto& c : conns_)
        close(c->fd);
}

void FrameServerLoop::Read(Conn& c, U64 now)
{
    ssize_t n = recv(c.fd, c.buf + c.u32Got, sizeof(c.buf) - c.u32Got, MSG_DONTWAIT);
    if (n > 0) {
        c.u32Got += (U32)n;
        c.u64LastMs = now;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        c.bClosed = true;
    }
}

// Its frame is whole, its peer closed or its wait ended: served now.
bool FrameServerLoop::Due(const Conn& c, U64 now)
{
    return c.bClosed || now >= c.u64DeadlineMs || IPComm_FrameWhole(c.buf, c.u32Got, sizeof(c.buf));
}

size_t FrameServerLoop::Held(U32 u32Peer) const
{
    size_t n = 0;
    for (const auto& o : conns_)
        n += o->u32Peer == u32Peer;
    return n;
}

// When a connection whose frame is not whole counts as slow.
U64 FrameServerLoop::SlowAt(const Conn& c) const
{
    if (Held(c.u32Peer) <= kMaxPerPeer)
        return c.u64OpenedMs + kIdleMs;
    // Part of a frame, then silence: senders send a frame whole at once, so
    // such a host's places turn over as fast as it takes them and the backlog
    // keeps moving for the other slots' cards.
    if (c.u32Got > 0)
        return c.u64LastMs + kPartGraceMs;
    return c.u64OpenedMs + kPeerGraceMs;
}

// Some address holds more than its bound.
bool FrameServerLoop::Crowded() const
{
    for (const auto& c : conns_)
        if (Held(c->u32Peer) > kMaxPerPeer)
            return true;
    return false;
}

// Whether a connection may be closed to make room. While an address holds
// more than its bound, room comes from it, or from a connection that sent
// nothing: after a stalled round a crowd's bytes are all read at once and
// look fresh, and another slot's frame on its way must not pay for that.
bool FrameServerLoop::MayGo(const Conn& c, U64 now, bool crowded) const
{
    return now >= SlowAt(c) && (!crowded || c.u32Got == 0 || Held(c.u32Peer) > kMaxPerPeer);
}

// All connections open and a client waits: of the slow connections, one of
// the source that holds the most connections goes, the one that has sent
// nothing for longest. False when no one goes.
bool FrameServerLoop::MakeRoom(U64 now)
{
    size_t at = conns_.size(), atShare = 0;
    const bool crowded = Crowded();
    for (size_t i = 0; i < conns_.size(); i++) {
        const Conn& c = *conns_[i];
        if (Due(c, now))
            return false;  // served in this round: room without closing anyone
        if (!MayGo(c, now, crowded))
            continue;
        const size_t share = Held(c.u32Peer);
        const Conn* a = at == conns_.size() ? nullptr : conns_[at].get();
        if (a == nullptr || share > atShare ||
            (share == atShare && (c.u64LastMs < a->u64LastMs || (c.u64LastMs == a->u64LastMs && c.u32Got < a->u32Got)))) {
            at = i;
            atShare = share;
        }
    }
    if (at == conns_.size())
        return false;
    Conn& c = *conns_[at];
    Read(c, now);  // what came since the poll still counts
    if (Due(c, now))
        return false;
    close(c.fd);
    spare_.push_back(std::move(conns_[at]));
    conns_.erase(conns_.begin() + (long)at);
    return true;
}

void FrameServerLoop::Accept(S32 listenFd, U64 now)
{
    // Non-blocking for the replies too: a peer that stops reading cannot hold
    // the server, and a reply (a 20-byte frame) always fits the empty buffer.
    struct sockaddr_in peer;
    socklen_t peerLen = sizeof(peer);
    S32 fd = accept4(listenFd, reinterpret_cast<struct sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ECONNABORTED) {
            SRV_LOG(LOG_LEVEL_ERROR, "accept socket error: %s(errno: %d)\n", strerror(e), e);
            usleep(100000);
        }
        return;
    }
    std::unique_ptr<Conn> c;
    if (spare_.empty()) {
        c.reset(new Conn);  // the buffer is filled by reads, not cleared
    } else {
        c = std::move(spare_.back());
        spare_.pop_back();
    }
    c->fd = fd;
    c->u64DeadlineMs = now + IPCOMM_SERVER_READ_WAIT_MS;
    c->u64OpenedMs = now;
    c->u64LastMs = now;
    c->u32Peer = peerLen >= sizeof(peer) && peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0;
    c->u32Got = 0;
    c->bClosed = false;
    Read(*c, now);  // the frame is often there already
    KeepPeerBound(c->u32Peer, now);
    conns_.push_back(std::move(c));
}

// Before a new connection of an address is kept: when that address holds
// kMaxPerPeer already, of its connections that have sent nothing for
// kPeerGraceMs or more and whose frame is not due, the one silent longest
// goes: a frame on its way keeps its place.
void FrameServerLoop::KeepPeerBound(U32 u32Peer, U64 now)
{
    if (Held(u32Peer) < kMaxPerPeer)
        return;
    size_t at = conns_.size();
    for (size_t i = 0; i < conns_.size(); i++) {
        Conn& c = *conns_[i];
        if (c.u32Peer != u32Peer || now - c.u64LastMs < kPeerGraceMs || Due(c, now))
            continue;
        if (at == conns_.size() || c.u64LastMs < conns_[at]->u64LastMs)
            at = i;
    }
    if (at == conns_.size())
        return;
    Conn& c = *conns_[at];
    Read(c, now);  // what came since the poll still counts
    if (Due(c, now))
        return;
    close(c.fd);
    spare_.push_back(std::move(conns_[at]));
    conns_.erase(conns_.begin() + (long)at);
}

void FrameServerLoop::Round(S32 listenFd, int maxWaitMs)
{
    U64 now = clock_();
    const bool full = conns_.size() >= kMaxOpen;
    const bool crowded = full && Crowded();
    bool slow = false;
    int wait = maxWaitMs;
    auto until = [&](U64 t) {
        U64 left = t > now ? t - now : 0;
        if (wait < 0 || left < (U64)wait)
            wait = (int)left;
    };
    fds_.assign(1, {listenFd, POLLIN, 0});
    for (auto& c : conns_) {
        fds_.push_back({c->fd, POLLIN, 0});
        until(c->u64DeadlineMs);
        if (full && MayGo(*c, now, crowded))
            slow = true;
        else if (full && SlowAt(*c) > now)
            until(SlowAt(*c));
    }
    // Full with every frame still within its time: waiting clients stay in
    // the listen backlog.
    if (full && !slow)
        fds_[0].fd = -1;
    int r = poll(fds_.data(), fds_.size(), wait);
    if (r < 0) {
        int e = errno;
        if (e != EINTR) {
            SRV_LOG(LOG_LEVEL_ERROR, "poll error: %s(errno: %d)\n", strerror(e), e);
            usleep(100000);
        }
        return;
    }
    now = clock_();
    for (size_t i = 0; r > 0 && i < conns_.size(); i++)
        if (fds_[i + 1].revents != 0)
            Read(*conns_[i], now);
    // Room is made only from what was just read: after a long dispatch every
    // connection would look idle.
    if (fds_[0].fd >= 0 && fds_[0].revents != 0 && (conns_.size() < kMaxOpen || MakeRoom(now)))
        Accept(listenFd, now);
    for (size_t i = 0; i < conns_.size();) {
        Conn& c = *conns_[i];
        if (!Due(c, now)) {
            i++;
            continue;
        }
        if (!c.bClosed && !IPComm_FrameWhole(c.buf, c.u32Got, sizeof(c.buf)))
            Read(c, now);  // the wait ended: what came while others were served counts
        std::unique_ptr<Conn> d = std::move(conns_[i]);
        conns_.erase(conns_.begin() + (long)i);
        serve_(d->fd, d->buf, d->u32Got);
        close(d->fd);
        spare_.push_back(std::move(d));
        now = clock_();
    }
}

// Reads the frames of all open connections side by side, so that clients
// that send slowly or not at all delay no one; each whole frame is then
// dispatched on this thread, one after the other.
void* IPComm_Server_Service(void* arg)
{
    (void)arg;
    while (!OpenListener())
        sleep(1);
    FrameServerLoop loop(ServeFrame, NowMs);
    // Tries left, 1 s apart, to listen on a new address; frames are served
    // on the old one meanwhile.
    int rebindLeft = 0;
    U64 nextTry = 0;
    for (;;) {
        int wait = -1;
        if (rebindLeft > 0) {
            U64 now = NowMs();
            wait = nextTry > now ? (int)(nextTry - now) : 0;
        }
        loop.Round(socketSfd, wait);
        if (s_bRebind) {
            s_bRebind = false;
            rebindLeft = kRebindTries;
            nextTry = 0;
        }
        if (rebindLeft > 0 && NowMs() >= nextTry) {
            if (RebindOnce()) {
                rebindLeft = 0;
            } else if (--rebindLeft == 0) {
                SRV_LOG(LOG_LEVEL_ERROR,
                        "frame server cannot bind its new address: listening on the previous address again\n");
            }
            nextTry = NowMs() + 1000;
        }
    }
    return nullptr;
}


zrErrCode IPServer_Start(void)
{
    pthread_t tid;
    // Created with the control signals blocked: the SNMP agent's loop takes them.
    int rc = Thread_Create(&tid, nullptr, IPComm_Server_Service, nullptr);
    if (rc != 0) {
        SRV_LOG(LOG_LEVEL_ERROR, "IP communication thread create error :%s(errno: %d)\n", strerror(rc), rc);
        return ZR_ERR_COMM_PTHREAD_CREAT;
    }
    SRV_LOG(LOG_LEVEL_INFO, "IP communication create successfully!\n");
    rc = pthread_detach(tid);
    if (rc != 0) {
        SRV_LOG(LOG_LEVEL_ERROR, "IP communication thread detach error :%s(errno: %d)\n", strerror(rc), rc);
        return ZR_ERR_COMM_PTHREAD_CREAT;
    }
    SRV_LOG(LOG_LEVEL_INFO, "IP communication pthread detach successfully!\n");
    return ZR_SUCCESS;
}
