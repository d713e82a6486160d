// Firmware upgrade: an image is a 256-byte header and a tar archive. It is
// fetched or received, checked (header, CRC, version gate), unpacked, its
// own script is run, and the installed version is recorded and read back.
#include "Upgrade/upgrade.h"
#include "Common/commonfun.h"
#include "Common/oid/oiddata.h"
#include "Common/thread.h"
#include "Comm/ipcomm.h"
#include "Driver/FPGA/fpga.h"
#include "Driver/PHY/phy.h"
#include "Log/log.h"
#include "Platform/platform.h"
#include "StatusProcess/resource.h"
#include "StatusProcess/status.h"
#include <arpa/inet.h>
#include <cJSON.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Keeps one shared upgrade progress record and drives an upgrade from end to end. An image is
// fetched over FTP or received, its multipart envelope is stripped, and upgrade_UpgradeSystemWith
// runs upgrade_CheckUpgrade, which checks the header, the version gate and the CRC, rewrites the
// file as the bare archive, unpacks it, runs its run.sh, then stores the version and reads it
// back. The stage, the error and the record fields change under one mutex, written by the
// installation, the failure report and the time-out check. A detached reporter thread per upgrade
// polls the stage each second and sends it on.
st_ZR_UPGRADE UpgradeProFlag = {};
std::atomic<bool> g_isUpgrading{false};
std::atomic<bool> g_isFtpUpgrading{false};
// Raised by upgradeCheckSubTimeout. The installation reads it once, after the archive is written,
// and it is cleared when an installation ends and when an FTP fetch starts.
std::atomic<bool> g_isUpgardeTimeOut{false};
// While 1, upgradeCheckSubTimeout may fail the upgrade. The installation drops it to 0 once the
// archive is written and puts it back to 1 when it ends.
std::atomic<U8> g_isSendTimeOut{1};
// The floor that refused an image in the version gate. It is copied into the record's
// u32TmpVersion only when the installation fails, and is reset to 0 by ClearError.
U32 TmpVersion = 0;
const U32 Rollback_Version = 0x10201;
// An image whose packed version exceeds this is refused with ZR_ERR_UPGRADE_WITHOUT_TMP_VERSION.
const U32 Intermediate_Version = 0xFFFFFF;

#define UP_LOG(level, fmt, ...) log_printf(level, LOG_MODULE_UPGRADE, "%ld:%s:%d " fmt "\n", LOG_POS, ##__VA_ARGS__)

namespace {

// The record is written by the installation and the reporter and read by
// the sender: one lock keeps each change whole.
std::mutex s_recordMutex;
// Milliseconds in one "second", used by every wait and by the reporter's elapsed count. Tests
// lower it so the waits pass quickly.
std::atomic<U32> s_secondMs{1000};
// -1 means the chip type is read from the PHY driver; any other value overrides it.
std::atomic<int> s_testPhyType{-1};
// When set, it is called with each new stage after the record changes.
std::atomic<void (*)(U8)> s_stageObserver{nullptr};
// The reporter of the latest upgrade; an earlier one still running ends.
std::atomic<uintptr_t> s_reporterGen{0};

// The observer is called after the lock is released, so it may call Stage or upgrade_CopyRecord
// without locking the non-recursive mutex twice.
void SetStage(U8 stage)
{
    {
        std::lock_guard<std::mutex> lk(s_recordMutex);
        UpgradeProFlag.u8CurUpgradeProFlag = stage;
    }
    if (auto obs = s_stageObserver.load())
        obs(stage);
}

U8 Stage(void)
{
    std::lock_guard<std::mutex> lk(s_recordMutex);
    return UpgradeProFlag.u8CurUpgradeProFlag;
}

void SetError(U32 code)
{
    std::lock_guard<std::mutex> lk(s_recordMutex);
    UpgradeProFlag.u32ErrorCode = code;
}

// Each upgrade's records start from no error: nothing of an earlier failed
// or refused one carries over.
void ClearError(void)
{
    std::lock_guard<std::mutex> lk(s_recordMutex);
    TmpVersion = 0;
    UpgradeProFlag.u32TmpVersion = 0;
    UpgradeProFlag.u32ErrorCode = 0;
}

void WaitSeconds(U32 s)
{
    // Multiplied in 64 bits, so large counts or a large s_secondMs cannot wrap.
    std::this_thread::sleep_for(std::chrono::milliseconds((U64)s * s_secondMs.load()));
}

// Formats fmt with the single string argument and hands the result to plat::System, with cwd as
// given or nullptr by default.
void Run(const char* fmt, const char* arg = "", const char* cwd = nullptr)
{
    char cmd[256];
    snprintf(cmd, sizeof(cmd), fmt, arg);
    plat::System(cmd, cwd);
}

struct Version {
    int big = 0, mid = 0, min = 0;
    // Each part is masked to 8 bits and packed as big<<16 | mid<<8 | min. For example 2.3.4 gives
    // 0x020304, while a part of 256 keeps only its low byte, 0.
    U32 Number() const { return ((U32)big & 0xFF) << 16 | ((U32)mid & 0xFF) << 8 | ((U32)min & 0xFF); }
};

// The software version text of a header, terminated before it is parsed.
Version ParseVersion(const ImageHeader_t& h)
{
    // The header field need not end in NUL, so a terminated copy is parsed instead.
    char text[sizeof(h.ucSoftwareVersion) + 1];
    memcpy(text, h.ucSoftwareVersion, sizeof(h.ucSoftwareVersion));
    text[sizeof(h.ucSoftwareVersion)] = '\0';
    Version v;
    // sscanf fills only the parts it matched and the rest stay 0. "V1.2" gives 1.2.0, and text not
    // starting with 'V' gives 0.0.0.
    sscanf(text, "V%d.%d.%d", &v.big, &v.mid, &v.min);
    return v;
}

// An open image file with its size.
struct Image {
    FILE* f = nullptr;
    long size = 0;
    ~Image()
    {
        if (f != nullptr)
            fclose(f);
    }
};

bool OpenImage(const char* name, Image& img)
{
    img.f = plat::Fopen(name, "rb");
    if (img.f == nullptr)
        return false;
    struct stat st;
    // If fstat fails, size is 0, and ReadPayload then rejects the image as too short.
    img.size = fstat(fileno(img.f), &st) == 0 ? (long)st.st_size : 0;
    return true;
}

bool HeaderValid(const ImageHeader_t& h)
{
    // All three fields must match. The CRC is checked separately by the callers.
    return h.SyncFlag == UPGRADE_SYNC_FLAG && h.BoardType == UPGRADE_BOARD_TYPE &&
           h.MachineType == UPGRADE_MACHINE_TYPE;
}

// Reads the payload the header announces; 0, 7 (short) or 8 (no memory).
// The length is checked against the file before anything is allocated.
zrErrCode ReadPayload(const char* name, Image& img, const ImageHeader_t& h, U8** out)
{
    *out = nullptr;
    // Reads from the current position, which ReadHeader leaves just past the header. The first
    // test keeps the subtraction from going below zero, and the U64 comparison keeps a huge
    // DataLength from wrapping. With a 1000-byte file and a 256-byte header, 744 bytes pass and
    // 745 fail.
    if (img.size < UPGRADE_HEADER_LEN || (U64)h.DataLength > (U64)img.size - UPGRADE_HEADER_LEN) {
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] valid data can't be read!", name);
        return ZR_ERR_FILE_CAN_NOT_READE;
    }
    // At least one byte is allocated, so an empty payload still gives a non-null buffer that the
    // caller frees.
    U8* buf = static_cast<U8*>(malloc(h.DataLength ? h.DataLength : 1));
    if (buf == nullptr) {
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] malloc error!", name);
        return ZR_ERR_MALLOC_FALIURE;
    }
    if (fread(buf, 1, h.DataLength, img.f) != h.DataLength) {
        free(buf);
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] valid data can't be read!", name);
        return ZR_ERR_FILE_CAN_NOT_READE;
    }
    *out = buf;
    return ZR_SUCCESS;
}

bool ReadHeader(const char* name, Image& img, ImageHeader_t& h)
{
    // A short read and a failed read both count as failure.
    if (fread(&h, 1, sizeof(h), img.f) == sizeof(h))
        return true;
    UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] header can't be read error: %s(errno: %d)", name, strerror(errno),
           errno);
    return false;
}

bool OwnEntryExists(void)
{
    if (Resource_getSelfHandle() != nullptr)
        return true;
    UP_LOG(LOG_LEVEL_ERROR, "Slot-%d is invalid", Status_GetSlotID());
    return false;
}

// The image opened, on a card that knows its own slot record.
bool OpenOwnImage(const char* name, Image& img)
{
    if (!OpenImage(name, img)) {
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] open  error: %s(errno: %d)", name, strerror(errno), errno);
        return false;
    }
    // On false the image is still open; Image's destructor closes it.
    return OwnEntryExists();
}

void RemoveOldUnpack(void)
{
    // Clears what an earlier upgrade may have left unpacked before a new image is checked.
    Run("rm /var/upgrade -fr");
    Run("rm /var/upgrade.tar");
}

// The version file's object for a header.
char* VersionJson(const ImageHeader_t* h)
{
    // Returns cJSON_Print text that the caller releases with cJSON_free, or nullptr when the
    // object cannot be made. The version parts come from the header's text, not its numeric
    // fields.
    Version v = ParseVersion(*h);
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr)
        return nullptr;
    cJSON_AddNumberToObject(root, "MachineType", h->MachineType);
    cJSON_AddNumberToObject(root, "BoardType", h->BoardType);
    cJSON_AddNumberToObject(root, "BigVerNum", v.big);
    cJSON_AddNumberToObject(root, "MidVerNum", v.mid);
    cJSON_AddNumberToObject(root, "MinVerNum", v.min);
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    return text;
}

bool WriteVersionJson(const char* path, const ImageHeader_t* h)
{
    char* text = VersionJson(h);
    if (text == nullptr)
        return false;
    // The text is freed before the result is tested, so it is released on both paths.
    bool ok = plat::WriteFileAtomic(path, text, strlen(text), true);
    cJSON_free(text);
    if (!ok)
        UP_LOG(LOG_LEVEL_ERROR, "open file: %s failed", path);
    return ok;
}

}  // namespace

// Copies the whole record under the lock, so a reader never sees it half updated.
void upgrade_CopyRecord(st_ZR_UPGRADE* pstOut)
{
    std::lock_guard<std::mutex> lk(s_recordMutex);
    *pstOut = UpgradeProFlag;
}

void upgrade_SetCommStatus(U8 u8Status)
{
    std::lock_guard<std::mutex> lk(s_recordMutex);
    UpgradeProFlag.u8CommStatusFlag = u8Status;
}

// Test hooks; each value is picked up at its next load.
void upgrade_TestSetSecondMs(U32 u32Ms) { s_secondMs = u32Ms; }
void upgrade_TestSetPhyChipType(int type) { s_testPhyType = type; }
void upgrade_TestSetStageObserver(void (*observer)(U8)) { s_stageObserver = observer; }

// Zeroes the record, then fills its fixed fields. The slot fields come from this card's resource
// entry, which is looked up before the lock is taken. With no entry, they stay zero.
void FTP_UpgradeProfileInit(void)
{
    TResource_TS* self = Resource_getSelfHandle();
    std::lock_guard<std::mutex> lk(s_recordMutex);
    memset(&UpgradeProFlag, 0, sizeof(UpgradeProFlag));
    UpgradeProFlag.u16CMD = 0x0F07;
    UpgradeProFlag.u8SumUpgradeProFlag = UPGRADE_STAGE_DONE;
    UpgradeProFlag.u8CommStatusFlag = 1;
    UpgradeProFlag.u8UpgradeStatusFlag = 1;
    if (self == nullptr) {
        UP_LOG(LOG_LEVEL_ERROR, "Slot-%d is invalid", Status_GetSlotID());
        return;
    }
    UpgradeProFlag.u8SlotID = self->u8SlotID;
    UpgradeProFlag.u8BoardType = self->u8BoardType;
    UpgradeProFlag.u32BoardSoftVersion = self->u32SoftVersion;
    UpgradeProFlag.u32BoardLogicVersion = self->u32LogicVersion;
}

// Only a YT8521 PHY yields a floor and a major-version limit of 2. Any other type, or no PHY
// parameters, returns 0 and leaves *u8BigVerLimit untouched.
U32 GetMiniSwVersion_SupportCurrentHw(U8* u8BigVerLimit)
{
    int type = s_testPhyType.load();
    if (type < 0) {
        _PhyParams_st* phy = Phy_GetPhyParams();
        type = phy == nullptr ? -1 : (int)phy->chipType;
    }
    if (type != (int)PhyYT8521)
        return 0;
    if (u8BigVerLimit != nullptr)
        *u8BigVerLimit = 2;
    return 0x01041E;
}

// Reads the header alone: it checks neither the sync, board and machine fields nor the CRC. The
// result is the header's version text packed by Version::Number.
zrErrCode GetUpgradeFileSwVersion(const U8* UpgradeFileName, U32* pu32SwVersion)
{
    if (UpgradeFileName == nullptr || pu32SwVersion == nullptr) {
        UP_LOG(LOG_LEVEL_ERROR, "%s Param is NULL!", __func__);
        return ZR_ERR_PARAMS;
    }
    const char* name = reinterpret_cast<const char*>(UpgradeFileName);
    Image img;
    if (!OpenImage(name, img)) {
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] open  error: %s(errno: %d)", name, strerror(errno), errno);
        return ZR_ERR_FILE_CAN_NOT_READE;
    }
    ImageHeader_t h;
    if (!ReadHeader(name, img, h))
        return ZR_ERR_UPGRADE_CHECK_HEADER;
    *pu32SwVersion = ParseVersion(h).Number();
    return ZR_SUCCESS;
}

// Checks an image's header and CRC without installing it. upgrade_FTPUpgradeMode calls it after
// each fetch, once the previous unpack has been removed.
zrErrCode upgrade_CheckFile(const U8* UpgradeFileName)
{
    if (UpgradeFileName == nullptr) {
        UP_LOG(LOG_LEVEL_ERROR, "Param is NULL!");
        SetStage(UPGRADE_STAGE_FAILED);
        return ZR_ERR_PARAMS;
    }
    RemoveOldUnpack();
    return upgrade_CheckImageFile(reinterpret_cast<const char*>(UpgradeFileName));
}

// Returns ZR_SUCCESS, ZR_ERR_FILE_CAN_NOT_READE, ZR_ERR_UPGRADE_CHECK_HEADER,
// ZR_ERR_MALLOC_FALIURE or ZR_ERR_CRC. It applies no version gate and leaves the file unchanged.
zrErrCode upgrade_CheckImageFile(const char* name)
{
    Image img;
    if (!OpenOwnImage(name, img))
        return ZR_ERR_FILE_CAN_NOT_READE;
    ImageHeader_t h;
    if (!ReadHeader(name, img, h))
        return ZR_ERR_FILE_CAN_NOT_READE;
    if (!HeaderValid(h)) {
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] header info error!", name);
        return ZR_ERR_UPGRADE_CHECK_HEADER;
    }
    U8* payload = nullptr;
    zrErrCode rc = ReadPayload(name, img, h, &payload);
    if (rc != ZR_SUCCESS)
        return rc;
    // Uses seed 0, the same as upgrade_CheckUpgrade, so both agree on the same image.
    U32 crc = Common_CRCCalculate(payload, h.DataLength, 0);
    free(payload);
    return crc == h.DataCRC32 ? ZR_SUCCESS : ZR_ERR_CRC;
}

zrErrCode upgrade_CheckUpgrade(const U8* UpgradeFileName)
{
    // On the main chip the OID data is saved with its version mark first, even when the name is
    // null or a later check fails.
    if (FPGA_GetChipType() == CHIP_TYPE_MAIN) {
        // The configuration crosses the upgrade in the OID dump, read whole
        // while the frame server and the web may change it.
        CARD_STATE_LOCK();
        OID_ModifyVersionNumber(OID_VERSION_UPGRADE);
        OIDDATA_Save();
    }
    if (UpgradeFileName == nullptr) {
        UP_LOG(LOG_LEVEL_ERROR, "Param is NULL!");
        return ZR_ERR_PARAMS;
    }
    const char* name = reinterpret_cast<const char*>(UpgradeFileName);
    RemoveOldUnpack();
    Image img;
    if (!OpenOwnImage(name, img))
        return ZR_ERR_FILE_CAN_NOT_READE;

    // Each stage is published as it is reached, for the observer and for the reporter thread.
    SetStage(4);
    ImageHeader_t h;
    if (!ReadHeader(name, img, h))
        return ZR_ERR_UPGRADE_CHECK_HEADER;
    UP_LOG(LOG_LEVEL_INFO, "SyncFlag: 0x%x, BoardType: %u, MachineType: %u", h.SyncFlag, h.BoardType, h.MachineType);
    if (!HeaderValid(h)) {
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] header info error!", name);
        return ZR_ERR_UPGRADE_CHECK_HEADER;
    }
    UP_LOG(LOG_LEVEL_INFO, "Upgrade file [%s] header info correct!", name);

    // Version gate.
    U8 limit = 0;
    // limit stays 0 when the hardware gives none. Any image with major version 0, including text
    // that fails to parse, is then refused below with ZR_ERR_VER.
    U32 minimum = GetMiniSwVersion_SupportCurrentHw(&limit);
    // The floor is never below Rollback_Version.
    if (minimum < Rollback_Version)
        minimum = Rollback_Version;
    Version v = ParseVersion(h);
    // Splits the floor the same way Version::Number packs it.
    Version lo{(int)(minimum >> 16), (int)((minimum >> 8) & 0xFF), (int)(minimum & 0xFF)};
    if (v.big == (int)limit) {
        TmpVersion = minimum;
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] version in(2.x.x) %d.%d.%d,incompatible PhyYT8521!", name, v.big,
               v.mid, v.min);
        return ZR_ERR_VER;
    }
    // A lexicographic compare of whole ints in which equal counts as not above, so the image must
    // be strictly newer than the floor. With a floor of 1.4.0, images 1.4.0 and 1.3.9 are refused
    // and 1.4.1 passes.
    bool notAbove = v.big != lo.big ? v.big < lo.big : v.mid != lo.mid ? v.mid < lo.mid : v.min <= lo.min;
    if (notAbove) {
        TmpVersion = minimum;
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] version lower than %d.%d.%d!", name, lo.big, lo.mid, lo.min);
        return ZR_ERR_UPGRADE_TO_LOW_VERSION;
    }
    // Packed unmasked in 64 bits, so an oversized part cannot wrap below the limit. A major
    // version of 256 gives 0x1000000 and is refused.
    if (((U64)(U32)v.big << 16 | (U64)(U32)v.mid << 8 | (U32)v.min) > Intermediate_Version) {
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] version need to upgrade software %d.%d.%d!", name,
               (int)(Intermediate_Version >> 16), (int)((Intermediate_Version >> 8) & 0xFF),
               (int)(Intermediate_Version & 0xFF));
        return ZR_ERR_UPGRADE_WITHOUT_TMP_VERSION;
    }

    UP_LOG(LOG_LEVEL_INFO, "Upgrade file [%s] len: %d !", name, (int)h.DataLength);
    SetStage(5);
    U8* payload = nullptr;
    zrErrCode rc = ReadPayload(name, img, h, &payload);
    if (rc != ZR_SUCCESS)
        return rc;
    UP_LOG(LOG_LEVEL_INFO, "Upgrade file [%s] valid data have been read succefully!", name);
    U32 crc = Common_CRCCalculate(payload, h.DataLength, 0);
    UP_LOG(LOG_LEVEL_INFO, "Upgrade file CRC value: 0x%x!", h.DataCRC32);
    UP_LOG(LOG_LEVEL_INFO, "Upgrade file CRC ret: 0x%x!", crc);
    // The file is closed before it is replaced, and f is cleared so the destructor skips it.
    fclose(img.f);
    img.f = nullptr;
    SetStage(6);

    // The file keeps the archive alone, or nothing when the CRC is wrong.
    bool good = crc == h.DataCRC32;
    // On a CRC mismatch the file is rewritten empty, so the bad image cannot be unpacked later.
    bool written = plat::WriteFileAtomic(name, payload, good ? h.DataLength : 0, false);
    free(payload);
    if (!written) {
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] re-open fail!", name);
        return ZR_ERR_FILE_NOT_EXISTING;
    }
    if (!good) {
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] CRC failure!", name);
        return ZR_ERR_CRC;
    }
    UP_LOG(LOG_LEVEL_INFO, "Upgrade file [%s] CRC successfully!", name);
    UP_LOG(LOG_LEVEL_INFO, "Upgrade file [%s] valid data can been write successfully!", name);

    // From here on the reporter can no longer fail the upgrade. After the wait, a time-out that
    // arrived earlier still stops it.
    g_isSendTimeOut = 0;
    WaitSeconds(3);
    if (g_isUpgardeTimeOut) {
        UP_LOG(LOG_LEVEL_ERROR, "Get upgrade file time out,upgrade faile");
        return ZR_ERR_FTP_UPGRADE_TIME_OUT;
    }

    Run("mkdir /var/volatile/upgrade");
    // The archive is vetted before tar runs. A refused one loses both the image and the folder.
    if (!plat::ArchiveIsSafe(name)) {
        // A link, device file or climbing name could write outside the folder.
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] archive holds unsafe members, refused!", name);
        Run("rm -f %s", name);
        Run("rm /var/volatile/upgrade -fr");
        return ZR_ERR_TAR_UPGRADE_FILE_ERROR;
    }
    char cmd[256];
    snprintf(cmd, sizeof(cmd), "tar xvf %s -C /var/volatile/upgrade/", name);
    UP_LOG(LOG_LEVEL_INFO, "tar commdand:[%s]!", cmd);
    plat::System(cmd);
    // The image is removed whatever tar returned. The check for zz.zz and run.sh catches an
    // extraction that failed.
    Run("rm -f %s", name);
    SetStage(7);
    // An archive without its install script would record a version that
    // nothing installed.
    if (!plat::Exists("/var/volatile/upgrade/zz.zz") || !plat::Exists("/var/volatile/upgrade/run.sh")) {
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] archive lacks zz.zz or run.sh, refused!", name);
        Run("rm /var/volatile/upgrade -fr");
        return ZR_ERR_TAR_UPGRADE_FILE_ERROR;
    }

    SetStage(8);
    Run("ls -l /var/volatile/upgrade/");
    Run("chmod +x /var/volatile/upgrade/run.sh");
    Run("/var/volatile/upgrade/run.sh");
    WaitSeconds(3);
    // The data partition's ubifs.flag is removed before copy2jffs2.sh runs. It is set again
    // afterwards only when /var/upgrade holds one.
    bool stored = storeVersionFromHeader(&h);
    if (plat::Exists("/tarvex_data/ubifs.flag"))
        Run("rm /tarvex_data/ubifs.flag");
    Run("chmod +x /tarvex_app/app/copy2jffs2.sh");
    Run("/tarvex_app/app/copy2jffs2.sh");
    if (plat::Exists("/var/upgrade/ubifs.flag"))
        Run("touch /tarvex_data/ubifs.flag");
    // The read-back runs even when storing failed, so its JFFS2 repair still happens.
    bool readBack = upgrade_CheckSoftVersionModify(&h);
    if (!stored || !readBack) {
        // Installed, but the chip's record does not name the new version: the
        // card would report the old one, so the upgrade is not done.
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] installed, but %s does not record its version!", name,
               UPGRADE_VERSION_FILE);
        Run("rm /var/volatile/upgrade -fr");
        return ZR_ERR_NOT_SAVED;
    }
    SetStage(9);
    Run("rm /var/volatile/upgrade -fr");
    WaitSeconds(5);
    return ZR_SUCCESS;
}

// The same as upgrade_UpgradeSystemWith with no other chips to wait for.
zrErrCode upgrade_UpgradeSystem(const U8* u8UpgradeFileName) { return upgrade_UpgradeSystemWith(u8UpgradeFileName, {}); }

// Records the code and the failed stage, then deletes the received image. TmpVersion is left as it
// is.
void upgrade_ReportFailure(zrErrCode code)
{
    SetError((U32)code);
    SetStage(UPGRADE_STAGE_FAILED);
    ::unlink(plat::Path(UPGRADE_FILE).c_str());
}

zrErrCode upgrade_UpgradeSystemWith(const U8* u8UpgradeFileName, const std::function<zrErrCode()>& others)
{
    // One installation at a time: a second one (an image sent again) would
    // share the OID store's tree, the unpack folder and the progress record.
    static std::atomic<bool> s_installing{false};
    // exchange returns the earlier value. A second caller gets ZR_ERR_FAILURE without touching the
    // record or the flags, and Done's destructor frees the slot on every return.
    if (s_installing.exchange(true)) {
        UP_LOG(LOG_LEVEL_ERROR, "An upgrade is already being installed!");
        return ZR_ERR_FAILURE;
    }
    struct Done {
        ~Done() { s_installing = false; }
    } done;
    (void)done;
    g_isUpgrading = true;
    // The record is cleared before the null check, so even a refused call leaves no earlier error
    // behind.
    ClearError();
    if (u8UpgradeFileName == nullptr) {
        UP_LOG(LOG_LEVEL_ERROR, "Null pointer!");
        g_isUpgrading = false;
        g_isFtpUpgrading = false;
        SetStage(UPGRADE_STAGE_FAILED);
        return ZR_ERR_PARAMS;
    }
    const char* name = reinterpret_cast<const char*>(u8UpgradeFileName);
    UP_LOG(LOG_LEVEL_INFO, "Upgrade file name :[%s]!", name);
    zrErrCode rc = upgrade_CheckUpgrade(u8UpgradeFileName);
    // Done means done on every chip that took the image, not on this one alone.
    if (rc == ZR_SUCCESS && others)
        rc = others();
    if (rc != ZR_SUCCESS) {
        {
            std::lock_guard<std::mutex> lk(s_recordMutex);
            // TmpVersion is nonzero only when the version gate refused the image, because
            // ClearError reset it at the start.
            UpgradeProFlag.u32TmpVersion = TmpVersion;
            UpgradeProFlag.u32ErrorCode = (U32)rc;
        }
        SetStage(UPGRADE_STAGE_FAILED);
        UP_LOG(LOG_LEVEL_ERROR, " u32TmpVersion: 0x%x!", TmpVersion);
        UP_LOG(LOG_LEVEL_ERROR, " ret: %d!", (int)rc);
    } else {
        SetStage(UPGRADE_STAGE_DONE);
        UP_LOG(LOG_LEVEL_INFO, "Upgrade_success! ret: %d!", (int)rc);
    }
    ::unlink(plat::Path(name).c_str());
    g_isUpgrading = false;
    g_isFtpUpgrading = false;
    // A time-out belongs to this installation only; the next one starts clean.
    g_isUpgardeTimeOut = false;
    g_isSendTimeOut = 1;
    return rc;
}

// Thread entry point. arg must point to a NUL-terminated file name that stays valid for the whole
// upgrade.
void* upgrade_FileCasTask(void* arg)
{
    if (arg == nullptr) {
        UP_LOG(LOG_LEVEL_ERROR, "param = NULL");
        return nullptr;
    }
    upgrade_UpgradeSystem(static_cast<const U8*>(arg));
    return nullptr;
}

// Makes up to 7 fetches into /var/volatile/, each followed by a header and CRC check. It returns 0
// even when all of them fail; failure shows only in the record, as ZR_ERR_FTP_DOWNLOAD_FILE_FAIL.
S32 upgrade_FTPUpgradeMode(void)
{
    ClearError();
    SetStage(UPGRADE_STAGE_FETCH);
    UP_LOG(LOG_LEVEL_INFO, "3upgrade_CheckUpgrade_u8CurUpgradeProFlag = [%d] !", UPGRADE_STAGE_FETCH);
    g_isUpgardeTimeOut = false;
    g_isFtpUpgrading = true;
    struct in_addr bb;
    // The board address is given in host order and converted for inet_ntoa.
    bb.s_addr = htonl(Resource_getBoardIPAddress(SLOT_BB));
    char cmd[64];
    snprintf(cmd, sizeof(cmd), "ftpget %s upgradefile", inet_ntoa(bb));
    for (int attempt = 0; attempt < 7; attempt++) {
        plat::System(cmd, "/var/volatile/");
        if (upgrade_CheckFile(reinterpret_cast<const U8*>(UPGRADE_FILE)) == ZR_SUCCESS) {
            UP_LOG(LOG_LEVEL_INFO, "Ftpget upgrade file finish");
            return 0;
        }
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file error,redownload!!");
    }
    SetError(ZR_ERR_FTP_DOWNLOAD_FILE_FAIL);
    SetStage(UPGRADE_STAGE_FAILED);
    return 0;
}

zrErrCode upgrade_RecieveFile(const U8* fileData, U32 u32Datalen)
{
    UP_LOG(LOG_LEVEL_INFO, "u32Datalen %d", (int)u32Datalen);
    // The data is written whole and atomically. Null data or a failed write gives
    // ZR_ERR_FILE_NOT_EXISTING, and a length of 0 writes an empty file.
    if (fileData == nullptr || !plat::WriteFileAtomic(UPGRADE_FILE, fileData, u32Datalen, false)) {
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] re-open fail!", UPGRADE_FILE);
        return ZR_ERR_FILE_NOT_EXISTING;
    }
    return ZR_SUCCESS;
}

// Fires only when the elapsed time is strictly above the limit, the check is armed, and the stage
// is above UPGRADE_STAGE_FAILED. With a 300 s limit, 300 passes and 301 fails. The error is set
// under the lock, and the stage is set after it is released.
void upgradeCheckSubTimeout(U32 u32Time)
{
    if (u32Time <= UPGRADE_REPORT_TIMEOUT_S || !g_isSendTimeOut)
        return;
    {
        std::lock_guard<std::mutex> lk(s_recordMutex);
        if (UpgradeProFlag.u8CurUpgradeProFlag <= UPGRADE_STAGE_FAILED)
            return;
        UpgradeProFlag.u32ErrorCode = ZR_ERR_FTP_UPGRADE_TIME_OUT;
    }
    SetStage(UPGRADE_STAGE_FAILED);
    g_isUpgardeTimeOut = true;
    UP_LOG(LOG_LEVEL_ERROR, " SubUpgrade time out,upgrade stop");
}

void* Send_SubUpgradeProccessStatus(void* arg)
{
    UP_LOG(LOG_LEVEL_INFO, "Send Subboard upgrade status timely To BackBoard");
    // The generation given by SubUpgrade_TimeoutStart. With 0 the thread never yields to a later
    // reporter.
    const uintptr_t gen = reinterpret_cast<uintptr_t>(arg);
    auto start = std::chrono::steady_clock::now();
    // Passed by address and kept across the loop, so IPComm_SendUpProFlagToBackBoard sees the
    // value it left on the previous call.
    U8 oldFlag = 0xFF;
    for (;;) {
        if (gen != 0 && gen != s_reporterGen.load()) {
            // A later upgrade has its own reporter: two would each send every stage.
            UP_LOG(LOG_LEVEL_INFO, "the end of Send_SubUpgradeProccessStatus function");
            return nullptr;
        }
        U8 stage = Stage();
        UP_LOG(LOG_LEVEL_INFO, "Send_SubUpgradeProccessStatus_u8CurUpgradeProFlag = [%d]!", stage);
        if (stage == UPGRADE_STAGE_FAILED || stage == UPGRADE_STAGE_DONE)
            break;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Elapsed milliseconds are divided by s_secondMs, so the time-out counts the same scaled
        // seconds as WaitSeconds.
        upgradeCheckSubTimeout((U32)((U64)ms.count() / s_secondMs.load()));
        // During the loop a stage is sent only in an FTP upgrade. The final one after the loop is
        // always sent.
        if (g_isFtpUpgrading)
            IPComm_SendUpProFlagToBackBoard(&oldFlag);
        WaitSeconds(1);
    }
    IPComm_SendUpProFlagToBackBoard(&oldFlag);
    g_isFtpUpgrading = false;
    UP_LOG(LOG_LEVEL_INFO, "the end of Send_SubUpgradeProccessStatus function");
    return nullptr;
}

zrErrCode SubUpgrade_TimeoutStart(void)
{
    // The pre-increment gives this reporter a new generation, and any earlier reporter sees the
    // change and ends at its next poll. THREAD_NEW_DETACH returning 0 is treated as failure.
    void* gen = reinterpret_cast<void*>(++s_reporterGen);
    if (THREAD_NEW_DETACH(Send_SubUpgradeProccessStatus, gen, "Send_SubUpgradeProccessStatus") == 0) {
        UP_LOG(LOG_LEVEL_ERROR, "SubUpgrade timeout process thread create error :%s(errno: %d)", strerror(errno),
               errno);
        return ZR_ERR_COMM_PTHREAD_CREAT;
    }
    return ZR_SUCCESS;
}

// sync runs even when writing failed. The result is only the write's.
bool storeVersionFromHeader(ImageHeader_t* pstHeader)
{
    if (pstHeader == nullptr)
        return false;
    bool ok = WriteVersionJson(UPGRADE_VERSION_FILE, pstHeader);
    Run("sync");
    return ok;
}

bool upgrade_CheckSoftVersionModify(ImageHeader_t* pstHeader)
{
    if (pstHeader == nullptr)
        return false;
    int got[3] = {0, 0, 0};
    std::string text;
    bool ok = false;
    // Reads at most 1024 bytes. All three keys must be numbers, or the record counts as 0.0.0. A
    // record of 2.3.4 matches a header of "V2.3.4".
    if (!plat::ReadFile(UPGRADE_VERSION_FILE, text, 1024)) {
        UP_LOG(LOG_LEVEL_ERROR, "open file: %s failed", UPGRADE_VERSION_FILE);
    } else if (cJSON* root = cJSON_ParseWithLength(text.data(), text.size())) {
        const char* keys[3] = {"BigVerNum", "MidVerNum", "MinVerNum"};
        ok = true;
        for (int i = 0; i < 3; i++) {
            cJSON* item = cJSON_GetObjectItem(root, keys[i]);
            if (!cJSON_IsNumber(item)) {
                ok = false;
                break;
            }
            got[i] = item->valueint;
            UP_LOG(LOG_LEVEL_INFO, "%s = %d", keys[i], got[i]);
        }
        cJSON_Delete(root);
    }
    if (!ok) {
        got[0] = got[1] = got[2] = 0;
        UP_LOG(LOG_LEVEL_ERROR, "Error: The /tarvex_data/upgradeVersion.json is empty");
    }
    Version want = ParseVersion(*pstHeader);
    if (got[0] == want.big && got[1] == want.mid && got[2] == want.min) {
        UP_LOG(LOG_LEVEL_INFO, "SoftVersion has been changed successfully after upgrade");
        return true;
    }
    UP_LOG(LOG_LEVEL_ERROR, "SoftVersion changed has not changed");
    UP_LOG(LOG_LEVEL_ERROR, "The data partition probability becomes read-only, Start to recovery");
    UP_LOG(LOG_LEVEL_ERROR, "The data partition will be restored from JFFS2 partition side");
    // Rewrites the version record on the JFFS2 partition and unmounts it again. The call still
    // returns false.
    Run("mkdir /tmp/jffs2");
    Run("mount -t jffs2 /dev/mtdblock6 /tmp/jffs2");
    if (!WriteVersionJson("/tmp/jffs2/upgradeVersion.json", pstHeader))
        UP_LOG(LOG_LEVEL_ERROR, "The version record could not be repaired on the JFFS2 partition either");
    Run("sync");
    WaitSeconds(2);
    Run("umount /tmp/jffs2");
    Run("rmdir /tmp/jffs2");
    // The repair takes effect only when the data partition is restored from
    // it: until then this chip's record still names another version.
    return false;
}

// Strips a multipart upload envelope in place. The first line gives the boundary, a line holding
// "filename=" marks the part header, and the first blank line after it starts the data. The data
// runs up to the next boundary, less the two bytes just before it.
zrErrCode upgrade_DelNetHeader(const U8* u8UpgradeFileName)
{
    if (u8UpgradeFileName == nullptr) {
        UP_LOG(LOG_LEVEL_ERROR, "Null pointer!");
        return ZR_ERR_PARAMS;
    }
    const char* name = reinterpret_cast<const char*>(u8UpgradeFileName);
    std::string data;
    try {
        if (!plat::ReadFile(name, data)) {
            UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] can't open!", name);
            return ZR_ERR_FILE_CAN_NOT_READE;
        }
    } catch (const std::bad_alloc&) {
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade file [%s] malloc failed!", name);
        return ZR_ERR_MALLOC_FALIURE;
    }
    // Lines of the envelope: [pos, end) with end just behind the '\n'.
    size_t pos = 0;
    // Returns the next line including its '\n', or the rest of the data when there is none, cut to
    // maxLen bytes. It is false once the data is used up.
    auto nextLine = [&](size_t maxLen, std::string& line) {
        if (pos >= data.size())
            return false;
        size_t nl = data.find('\n', pos);
        size_t end = nl == std::string::npos ? data.size() : nl + 1;
        if (end - pos > maxLen)
            end = pos + maxLen;
        line.assign(data, pos, end - pos);
        pos = end;
        return true;
    };
    std::string first, line;
    // The first line must end in '\n' within 200 bytes, or it is taken as no envelope.
    if (!nextLine(200, first) || first.back() != '\n') {
        UP_LOG(LOG_LEVEL_ERROR, "Upgrade first can't read!");
        return ZR_ERR_UPGRADE_CHECK_NET_HEADER;
    }
    UP_LOG(LOG_LEVEL_INFO, "Upgrade original first line: [%s]!", first.c_str());
    // Drops the last two bytes, the line end; "--abc\r\n" gives "--abc".
    std::string boundary = first.substr(0, first.size() >= 2 ? first.size() - 2 : 0);
    bool header = false;
    while (nextLine(SIZE_MAX, line)) {
        if (line.find("filename=") != std::string::npos) {
            UP_LOG(LOG_LEVEL_INFO, "Find header:%s", line.c_str());
            header = true;
            break;
        }
    }
    bool space = false;
    while (header && nextLine(SIZE_MAX, line)) {
        // Both CRLF and bare LF count as the blank line.
        if (line == "\r\n" || line == "\n") {
            UP_LOG(LOG_LEVEL_INFO, "Find space: [%s]", line.c_str());
            space = true;
            break;
        }
    }
    if (!header || !space || boundary.empty()) {
        UP_LOG(LOG_LEVEL_ERROR, "Cant't find valid header!");
        return ZR_ERR_UPGRADE_CHECK_NET_HEADER;
    }
    size_t start = pos;
    // The search starts at the data, so a boundary inside the header lines is not found.
    size_t tail = data.find(boundary, start);  // never reads past the buffer
    UP_LOG(LOG_LEVEL_INFO, "Position : Cur %d  Total:%d  line_len:%d", (int)start, (int)data.size(),
           (int)boundary.size());
    if (tail == std::string::npos) {
        UP_LOG(LOG_LEVEL_ERROR, "===>Can't find tail line!");
        return ZR_ERR_UPGRADE_CHECK_NET_HEADER;
    }
    // Drops the line end before the closing boundary. With start 100 and tail 1102, 1000 bytes are
    // kept, and a gap under 2 bytes keeps nothing.
    size_t len = tail - start >= 2 ? tail - start - 2 : 0;
    UP_LOG(LOG_LEVEL_INFO, "===>Find tail line, valid len:%d!", (int)len);
    if (!plat::WriteFileAtomic(name, data.data() + start, len, false)) {
        UP_LOG(LOG_LEVEL_ERROR, "===>Can't re-open file:%s\n!", name);
        return ZR_ERR_FILE_CAN_NOT_READE;
    }
    return ZR_SUCCESS;
}
