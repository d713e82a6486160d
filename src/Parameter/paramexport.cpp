// Export of the configuration to the back board, the checks of an imported
// one, and the raw backup of the two parameter files with its restore.
#include "Parameter/paramexport.h"
#include "Common/commonfun.h"
#include "Common/oid/oiddata.h"
#include "Log/log.h"
#include "Parameter/parameters.h"
#include "Parameter/params_whole.h"
#include "Common/thread.h"
#include "DTMB/dtmb_check.h"
#include "Parameter/recoverdata.h"
#include "Platform/platform.h"
#include "Web/web.h"
#include <cJSON.h>
#include "StatusProcess/resource.h"
#include "StatusProcess/status.h"
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set by PARAM_InitConfigPara and freed by PARAM_CompressConfigFile, so Init must come before each
// Compress. It holds the JSON file's bytes followed by the OID file's bytes, plus one zero byte
// that calloc adds and the CRC does not cover.
U8* pu8SavedConfig = nullptr;  // the export's payload between header and file
// PARAM_CompressBackUpPara packs the whole structure, both areas in full, whatever the files' real
// lengths.
const size_t kBackupSize = sizeof(ST_BACKUPPARA);

// Gives 0 when the card has no resource of its own, so the import check then compares the
// archive's board byte with 0.
U8 OwnBoardType(void)
{
    TResource_TS* self = Resource_getSelfHandle();
    return self == nullptr ? 0 : self->u8BoardType;
}

// Names the numbers PARAMS_GetModulationMod gives, for the refusal texts. 2 and any other number
// fall to "unknown standard".
const char* ModeName(U32 mode)
{
    switch (mode) {
    case 0: return "DTMB";
    case 1: return "DVB-T";
    case 3: return "DVB-C";
    case 4: return "J.83 Annex B";
    case 5: return "ISDB-T";
    case 6: return "ATSC 8VSB";
    default: return "unknown standard";
    }
}

// The standards a modulation section's members name (by web type).
const char* FamilyName(int type)
{
    // Takes the same numbers as DATA_StandardOfDocument and the folded Web_GetBoardType. 0 and
    // anything else name the three standards that share members.
    switch (type) {
    case 3: return "DVB-C";
    case 4: return "J.83 Annex B";
    case 5: return "ISDB-T";
    default: return "DTMB, DVB-T or ATSC 8VSB";
    }
}

// Fills a refusal and gives the function's result.
zrErrCode Refuse(PARAM_Refusal* why, zrErrCode result, zrErrCode code, const char* reason)
{
    // The result and the recorded code may differ: PARAM_CheckConfigData always returns
    // ZR_ERR_FAILURE but records the precise code. A reason longer than acReason is cut by
    // snprintf. A null why only drops the record.
    if (why != nullptr) {
        why->enCode = code;
        snprintf(why->acReason, sizeof(why->acReason), "%s", reason);
    }
    return result;
}

// Sizes above 0x7FFFFFFF are refused, so two sizes add up to at most 0xFFFFFFFE and u32TotalSize
// cannot wrap.
bool FileSize(const char* name, U32* out)
{
    struct stat st;
    if (::stat(plat::Path(name).c_str(), &st) != 0 || st.st_size > 0x7FFFFFFF)
        return false;
    *out = (U32)st.st_size;
    return true;
}

// what is a log format that takes LOG_POS and then the name. A failed unlink is only logged, and
// the caller's result does not change.
void DeleteFile(const char* name, const char* what)
{
    if (::unlink(plat::Path(name).c_str()) != 0)
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SYS, what, LOG_POS, name);
}

// Packs one file of "/var/volatile/" into "%dconf.tar" and removes it.
zrErrCode PackFile(const char* pcFile, const char* pcSysPath, const U8* pu8Head, size_t headLen,
                   const U8* pu8Body, size_t bodyLen)
{
    // The header and the optional body go into the file in that order. A null body writes the
    // header alone, as the backup does.
    std::string data(reinterpret_cast<const char*>(pu8Head), headLen);
    if (pu8Body != nullptr)
        data.append(reinterpret_cast<const char*>(pu8Body), bodyLen);
    if (!plat::WriteFileAtomic(pcSysPath, data.data(), data.size(), false)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SYS, "%ld:%s:%d [PARAM_CompressBackUpPara] open file error\n",
                   LOG_POS);
        return ZR_ERR_FAILURE;
    }
    char tarName[32], cmd[128];
    // The archive name carries the slot: slot 3 gives "3conf.tar".
    snprintf(tarName, sizeof(tarName), "%dconf.tar", Status_GetSlotID());
    // An archive of an earlier export must not pass for this one.
    ::unlink(plat::Path(std::string(PARAM_EXPORT_DIR) + tarName).c_str());
    // tar runs in PARAM_EXPORT_DIR with pcFile as its argument, while pcSysPath is the path
    // written above and removed below. The stale archive is already removed, so its existence
    // afterwards is the only test of success.
    snprintf(cmd, sizeof(cmd), "tar -zcvf %s %s", tarName, pcFile);
    plat::System(cmd, PARAM_EXPORT_DIR);
    if (!plat::Exists(std::string(PARAM_EXPORT_DIR) + tarName)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SYS, "%ld:%s:%d [PARAM_CompressBackUpPara] tar error\n", LOG_POS);
        return ZR_ERR_FAILURE;
    }
    // The plain file is removed once packed, and the outcome of rm does not change the result.
    snprintf(cmd, sizeof(cmd), "rm %s -f ", pcSysPath);
    plat::System(cmd);
    return ZR_SUCCESS;
}

// Copies one file into a backup area of len bytes.
zrErrCode BackUpFile(const char* name, U8* area, U32 areaLen, const char* tooLong)
{
    // A missing file is left alone, but a file that cannot be read is deleted. A file that is too
    // long is kept and reported with its size from stat, or with 0 when stat fails.
    if (!plat::Exists(name)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Config file [%s] is not exist!\n\n", LOG_POS, name);
        return ZR_ERR_FAILURE;
    }
    std::string data;
    // Asking for one byte more than the area lets a file that would not fit come back longer than
    // areaLen instead of cut to fit.
    if (!plat::ReadFile(name, data, (size_t)areaLen + 1)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d Can't open config file [%s]\n\n", LOG_POS, name);
        DeleteFile(name, "%ld:%s:%d Delete file %s failed!\n\n");
        return ZR_ERR_FAILURE;
    }
    if (data.size() > areaLen) {
        U32 size = 0;
        FileSize(name, &size);
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, tooLong, LOG_POS, size, areaLen);
        return ZR_ERR_FAILURE;
    }
    // Bytes of the area past the file's length keep whatever the caller had in them.
    memcpy(area, data.data(), data.size());
    return ZR_SUCCESS;
}

}  // namespace

// The header is zeroed first, so the unused fields go out as zero. The payload is the JSON file
// followed by the OID file, with their lengths taken from stat before reading.
zrErrCode PARAM_InitConfigPara(ST_CONFIGPARA* pstConfigPara)
{
    if (pstConfigPara == nullptr)
        return ZR_ERR_PARAMS;
    memset(pstConfigPara, 0, sizeof(*pstConfigPara));
    memcpy(&pstConfigPara->u32StructStartTag, "ARAP", 4);
    pstConfigPara->u8BoardType = OwnBoardType();
    // The board type is the same on every card: the standard rides beside it.
    pstConfigPara->u8res[0] = (U8)(PARAMS_GetModulationMod() + 1);
    log_printf(LOG_LEVEL_INFO, LOG_MODULE_SYS, "%ld:%s:%d Export config file's BoardType is 0x%x\n\n", LOG_POS,
               pstConfigPara->u8BoardType);
    U32 sysLen = 0, tsLen = 0;
    if (!FileSize(TARVEX_OID_JSON_FILE, &sysLen)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SYS, "%ld:%s:%d Get TARVEX_OID_JSON_FILE len error:%x!\n\n", LOG_POS,
                   (unsigned)-1);
        return ZR_ERR_END;
    }
    if (!FileSize(TARVEX_OID_FILE, &tsLen)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SYS, "%ld:%s:%d Get TARVEX_OID_FILE len error:%x!\n\n", LOG_POS,
                   (unsigned)-1);
        return ZR_ERR_END;
    }
    pstConfigPara->u32SysParamsLen = sysLen;
    pstConfigPara->u32TsParamsLen = tsLen;
    pstConfigPara->u32TotalSize = sysLen + tsLen;
    // A buffer left by an earlier export is freed here, and free of null does nothing.
    free(pu8SavedConfig);
    pu8SavedConfig = static_cast<U8*>(calloc(1, (size_t)sysLen + tsLen + 1));
    if (pu8SavedConfig == nullptr) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SYS, "%ld:%s:%d malloc memory error\n\n", LOG_POS);
        return ZR_ERR_MALLOC_FALIURE;
    }
    if (PARAM_ReadFile(TARVEX_OID_JSON_FILE, pu8SavedConfig, sysLen) != ZR_SUCCESS ||
        PARAM_ReadFile(TARVEX_OID_FILE, pu8SavedConfig + sysLen, tsLen) != ZR_SUCCESS) {
        // The buffer is cleared on a failed read so that PARAM_CompressConfigFile refuses rather
        // than packing half-read data.
        free(pu8SavedConfig);
        pu8SavedConfig = nullptr;
        return ZR_ERR_FILE_CAN_NOT_READE;
    }
    // The CRC covers only the u32TotalSize bytes of payload. The header stays outside it, which is
    // why the check of an import tests the header's lengths by hand.
    pstConfigPara->u32FileCRC = Common_CRCCalculate(pu8SavedConfig, pstConfigPara->u32TotalSize, PARAMS_CRC_INIT);
    memcpy(&pstConfigPara->u32StructEndTag, "DNET", 4);
    return ZR_SUCCESS;
}

// The buffer is freed whatever the packing gives, so every export needs a new
// PARAM_InitConfigPara.
zrErrCode PARAM_CompressConfigFile(ST_CONFIGPARA* pstConfigPara)
{
    if (pstConfigPara == nullptr || pu8SavedConfig == nullptr)
        return ZR_ERR_FAILURE;
    zrErrCode rc = PackFile("param_new.conf", PARAM_EXPORT_FILE, reinterpret_cast<const U8*>(pstConfigPara),
                            sizeof(*pstConfigPara), pu8SavedConfig, pstConfigPara->u32TotalSize);
    free(pu8SavedConfig);
    pu8SavedConfig = nullptr;
    return rc;
}

// The board type at byte 4 is checked before the length, so a short file from another board is
// reported as a board mismatch. Every refusal returns ZR_ERR_FAILURE, with the precise code left
// in pstWhy.
zrErrCode PARAM_CheckConfigData(const U8* pu8Data, size_t len, PARAM_Refusal* pstWhy)
{
    if (pu8Data == nullptr)
        return Refuse(pstWhy, ZR_ERR_FAILURE, ZR_ERR_PARAMS_MIGRATION, "no file");
    U8 own = OwnBoardType();
    if (len < 5 || pu8Data[4] != own) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SYS, "%ld:%s:%d BoardType not same! [0x%x] vs [0x%x]\n\n", LOG_POS,
                   len >= 5 ? pu8Data[4] : 0, own);
        return Refuse(pstWhy, ZR_ERR_FAILURE, ZR_ERR_HARDWAREVER, "made by a card of another board type");
    }
    if (len < sizeof(ST_CONFIGPARA)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SYS, "%ld:%s:%d config file len %d too less!\n\n", LOG_POS, (int)len);
        return Refuse(pstWhy, ZR_ERR_FAILURE, ZR_ERR_PARAMS_MIGRATION, "damaged: shorter than its header");
    }
    ST_CONFIGPARA head;
    memcpy(&head, pu8Data, sizeof(head));
    // In 32-bit arithmetic, a total near 0xFFFFFFFF plus the header would wrap to a small number
    // and could match a short file. The cast to U64 prevents that.
    if (len != (U64)head.u32TotalSize + sizeof(head)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SYS,
                   "%ld:%s:%d file length error! current's length[%d] vs need's length[%d] \n\n", LOG_POS, (int)len,
                   (int)(head.u32TotalSize + sizeof(head)));
        return Refuse(pstWhy, ZR_ERR_FAILURE, ZR_ERR_PARAMS_MIGRATION, "damaged: its length is not the header's");
    }
    // The header is outside the CRC: its two lengths must cover the payload.
    if ((U64)head.u32SysParamsLen + head.u32TsParamsLen != head.u32TotalSize) {
        // Summed in 32 bits, 0x80000000 + 0x80000000 would wrap to 0 and match a total of 0.
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SYS, "%ld:%s:%d part lengths %u + %u vs total %u\n\n", LOG_POS,
                   head.u32SysParamsLen, head.u32TsParamsLen, head.u32TotalSize);
        return Refuse(pstWhy, ZR_ERR_FAILURE, ZR_ERR_PARAMS_MIGRATION, "damaged: its part lengths are not its total");
    }
    // Reached only when the header, total and parts all agree, so the CRC reads exactly the
    // payload.
    U32 crc = Common_CRC_Calculate(pu8Data + sizeof(head), head.u32TotalSize, PARAMS_CRC_INIT);
    if (crc != head.u32FileCRC) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SYS, "%ld:%s:%d Config file param.conf CRC fail [0x%x] vs [0x%x]!\n\n",
                   LOG_POS, crc, head.u32FileCRC);
        return Refuse(pstWhy, ZR_ERR_FAILURE, ZR_ERR_CRC, "damaged: its CRC does not match");
    }
    return ZR_SUCCESS;
}

// Any refusal of the content deletes the file, but a file that cannot be read is kept. No refusal
// detail is asked for.
zrErrCode PARAM_CheckConfigFile(const char* pcFileName)
{
    if (pcFileName == nullptr)
        return ZR_ERR_FAILURE;
    std::string data;
    if (!plat::ReadFile(pcFileName, data))
        return ZR_ERR_FAILURE;
    if (PARAM_CheckConfigData(reinterpret_cast<const U8*>(data.data()), data.size()) != ZR_SUCCESS) {
        DeleteFile(pcFileName, "%ld:%s:%d Delete file [%s] failed!\n\n");
        return ZR_ERR_FAILURE;
    }
    return ZR_SUCCESS;
}

// The checks run from cheapest to costliest: header and CRC, the named standard, the JSON, the
// family, the legacy modes, then every value and the stream dump. A failed header check returns
// the code it recorded, or ZR_ERR_PARAMS_MIGRATION when there is no pstWhy.
zrErrCode PARAM_CheckImport(const U8* pu8Data, size_t len, PARAM_Refusal* pstWhy)
{
    if (PARAM_CheckConfigData(pu8Data, len, pstWhy) != ZR_SUCCESS)
        return pstWhy ? pstWhy->enCode : ZR_ERR_PARAMS_MIGRATION;
    ST_CONFIGPARA head;
    memcpy(&head, pu8Data, sizeof(head));
    U32 mode = PARAMS_GetModulationMod();
    // An archive made here names its standard; one made before that is
    // known by the members its modulation section carries.
    if (head.u8res[0] != 0 && head.u8res[0] != mode + 1) {
        char text[96];
        // A stored 4 names ModeName(3), "DVB-C".
        snprintf(text, sizeof(text), "made by a %s card, this card is %s", ModeName(head.u8res[0] - 1u),
                 ModeName(mode));
        return Refuse(pstWhy, ZR_ERR_HARDWAREVER, ZR_ERR_HARDWAREVER, text);
    }
    // Only u32SysParamsLen bytes are parsed, so the stream dump after the JSON is not read as
    // JSON.
    cJSON* doc = cJSON_ParseWithLength(reinterpret_cast<const char*>(pu8Data) + sizeof(head), head.u32SysParamsLen);
    if (doc == nullptr)
        return Refuse(pstWhy, ZR_ERR_PARAMS_MIGRATION, ZR_ERR_PARAMS_MIGRATION, "its modulation section is not JSON");
    int own = Web_GetBoardType();
    // Board types other than 3, 4 and 5 fold to 0, the shared family, which matches the default of
    // FamilyName.
    own = own == 3 || own == 4 || own == 5 ? own : 0;
    int found = DATA_StandardOfDocument(doc);
    // DTMB, DVB-T and ATSC 8VSB write the same members: an archive that names
    // no standard is told by what they hold, where that tells it.
    const U32 modes = found == 0 && own == 0 && head.u8res[0] == 0 ? DATA_ModesOfDocument(doc) : 1u << mode;
    // Unless the header names no standard and both families are the shared one, modes is exactly
    // the card's own bit (mode 6 gives 0x40), so the modes branch cannot refuse.
    zrErrCode rc = ZR_SUCCESS;
    char text[192];
    if (found < 0) {
        // Names are read in exact letter case, as the web reads them.
        rc = Refuse(pstWhy, ZR_ERR_PARAMS_MIGRATION, ZR_ERR_PARAMS_MIGRATION,
                    "its modulation section holds no channel of any standard under the names the card reads");
    } else if (found != own) {
        snprintf(text, sizeof(text), "its modulation section holds the settings of %s, this card is %s",
                 FamilyName(found), ModeName(mode));
        rc = Refuse(pstWhy, ZR_ERR_HARDWAREVER, ZR_ERR_HARDWAREVER, text);
    } else if (modes != 1u << mode) {
        // Only DTMB, DVB-T and ATSC 8VSB can be listed: modes 0x41 gives "DTMB or ATSC 8VSB".
        std::string names;
        for (U32 m : {0u, 1u, 6u})
            if (modes & 1u << m)
                names += std::string(names.empty() ? "" : " or ") + ModeName(m);
        if (modes == 0)
            snprintf(text, sizeof(text),
                     "made before archives named their standard, and its settings are those of DTMB and DVB-T at "
                     "once: which standard made it cannot be told");
        else if ((modes & 1u << mode) == 0)
            snprintf(text, sizeof(text), "its modulation section holds the settings of %s, this card is %s",
                     names.c_str(), ModeName(mode));
        else
            snprintf(text, sizeof(text),
                     "made before archives named their standard, and its settings fit %s alike: which standard made "
                     "it cannot be told",
                     names.c_str());
        // Settings that fit only other standards are a hardware refusal. Settings that fit none,
        // or fit the card's standard among others, are a migration refusal.
        const zrErrCode code = modes != 0 && (modes & 1u << mode) == 0 ? ZR_ERR_HARDWAREVER : ZR_ERR_PARAMS_MIGRATION;
        rc = Refuse(pstWhy, code, code, text);
    } else {
        // Every value as the web would check it, against the set in force.
        DATA_Restore restore;
        char why[160];
        rc = DATA_CheckDTMBParameter(doc, &restore, why, sizeof(why));
        // rc already holds the result, so the return of Refuse is not needed here.
        if (rc != ZR_SUCCESS)
            Refuse(pstWhy, rc, rc, why);
        else if (!OID_DumpHoldsRecord(pu8Data + sizeof(head) + head.u32SysParamsLen, head.u32TsParamsLen))
            // A start would refuse these streams: the modulation is not taken alone.
            rc = Refuse(pstWhy, ZR_ERR_PARAMS_MIGRATION, ZR_ERR_PARAMS_MIGRATION,
                        "damaged: its output streams hold no complete record");
    }
    // Every branch after a successful parse falls through to here, so the document is freed once
    // on each path.
    cJSON_Delete(doc);
    return rc;
}

zrErrCode PARAM_ImportConfigFile(const char* pcFileName, PARAM_Refusal* pstWhy)
{
    std::string data;
    if (pcFileName == nullptr || !plat::ReadFile(pcFileName, data))
        return Refuse(pstWhy, ZR_ERR_FILE_NOT_EXISTING, ZR_ERR_FILE_NOT_EXISTING, "no file to import");
    // A refusal deletes the file. A failure later, in DATA_ImportWith, keeps it.
    zrErrCode rc = PARAM_CheckImport(reinterpret_cast<const U8*>(data.data()), data.size(), pstWhy);
    if (rc != ZR_SUCCESS) {
        DeleteFile(pcFileName, "%ld:%s:%d Delete file [%s] failed!\n\n");
        return rc;
    }
    ST_CONFIGPARA head;
    memcpy(&head, data.data(), sizeof(head));
    U8* payload = reinterpret_cast<U8*>(data.data()) + sizeof(head);
    // The document parsed by PARAM_CheckImport has already been freed, so the JSON section is
    // parsed again here.
    cJSON* doc = cJSON_ParseWithLength(reinterpret_cast<const char*>(payload), head.u32SysParamsLen);
    if (doc == nullptr)
        return Refuse(pstWhy, ZR_ERR_PARAMS_MIGRATION, ZR_ERR_PARAMS_MIGRATION, "its modulation section is not JSON");
    // The values checked again against the set in force now, then put on
    // air and saved with the output streams in one step (a power cut leaves
    // the old configuration or the archive's, whole).
    char reason[192] = "";
    rc = DATA_ImportWith(doc, payload + head.u32SysParamsLen, head.u32TsParamsLen, reason, sizeof(reason));
    cJSON_Delete(doc);
    if (rc != ZR_SUCCESS)
        return Refuse(pstWhy, rc, rc, reason[0] != '\0' ? reason : "its modulation values are refused");
    return rc;
}

// Nothing on the card changes until both images have passed the checks that a start applies.
zrErrCode PARAM_WriteParaFile(ST_BACKUPPARA* pstBackUpPara)
{
    if (pstBackUpPara == nullptr)
        return ZR_ERR_FAILURE;
    U32 tsLen;
    // The TS image's length is read from bytes 4 to 7 of its area in host byte order. memcpy
    // avoids an unaligned load.
    memcpy(&tsLen, pstBackUpPara->u8TsPara + 4, 4);
    if (tsLen > PARAM_TS_PARA_SIZE) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d TS config file lenth 0x%x out of para size 0x%x\n\n",
                   LOG_POS, tsLen, PARAM_TS_PARA_SIZE);
        return ZR_ERR_FAILURE;
    }
    // Both images pass the start-up checks before anything changes.
    Output_TSInfo streams{};
    // The record is checked at sizeof(ST_ZR_PARAMS), so its CRC is read eight bytes before that
    // length, and a record of another layout or version is refused.
    if (PARAMS_CheckRecord(pstBackUpPara->u8SysPara, sizeof(ST_ZR_PARAMS), PARAMS_CONFIG_FILE) != ZR_SUCCESS ||
        PARAMS_TSPBuildImage(pstBackUpPara->u8TsPara, tsLen, &streams) != ZR_SUCCESS) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d backup refused: config files kept\n\n", LOG_POS);
        return ZR_ERR_FAILURE;
    }
    // Read as a start reads the files it holds, then in force and stored
    // in one step, the card's own files replaced only by it.
    ST_ZR_PARAMS rec;
    memcpy(&rec, pstBackUpPara->u8SysPara, sizeof(rec));
    zrErrCode rc;
    {
        // The braces end the scope of CARD_STATE_LOCK before the streams are released and the new
        // set is run.
        CARD_STATE_LOCK();
        DTMB_CheckParaRange(&rec.st_DTMBParams.stDTMBParams, "backup");
        DTMB_ReadStoredSet(GetDTMBPara_Handle(), &rec.st_DTMBParams.stDTMBParams, nullptr, true, "backup", nullptr);
        rc = PARAMS_CommitWhole(&rec, &streams, false, "backup restore");
    }
    // The streams built from the image are released on success and on failure alike.
    TSP_ReleaseTSInfo(&streams);
    if (rc != ZR_SUCCESS) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d backup %s: config files kept\n\n", LOG_POS,
                   rc == ZR_ERR_NOT_SAVED ? "not saved" : "refused, its streams do not fit beside what is on air");
        return rc;
    }
    // Runs only after PARAMS_CommitWhole succeeded, so the card never runs a set that was not
    // stored.
    PARAMS_RunWhole();
    log_printf(LOG_LEVEL_INFO, LOG_MODULE_PARAM, "%ld:%s:%d Write config file success!!!\n\n", LOG_POS);
    return ZR_SUCCESS;
}

zrErrCode PARAM_BackUpPara(ST_BACKUPPARA* pstBackUpPara)
{
    if (pstBackUpPara == nullptr)
        return ZR_ERR_FAILURE;
    // The TS file is copied before the system file, so a failure on the TS file leaves the system
    // area untouched. An unreadable system file is deleted by BackUpFile.
    if (BackUpFile(PARAM_TSP_CONFIG_FILE, pstBackUpPara->u8TsPara, PARAM_TS_PARA_SIZE,
                   "%ld:%s:%d TS config file lenth 0x%x out of para size 0x%x\n\n") != ZR_SUCCESS ||
        BackUpFile(PARAMS_CONFIG_FILE, pstBackUpPara->u8SysPara, PARAM_SYS_PARA_SIZE,
                   "%ld:%s:%d Sys config file lenth 0x%x out of para size 0x%x\n\n") != ZR_SUCCESS)
        return ZR_ERR_FAILURE;
    log_printf(LOG_LEVEL_INFO, LOG_MODULE_PARAM, "%ld:%s:%d Send config file success!!!\n\n", LOG_POS);
    return ZR_SUCCESS;
}

zrErrCode PARAM_CompressBackUpPara(ST_BACKUPPARA* pstBackUpPara)
{
    if (pstBackUpPara == nullptr)
        return ZR_ERR_FAILURE;
    // No body is given: the whole backup structure is the content of param.conf.
    return PackFile("param.conf", PARAM_BACKUP_FILE, reinterpret_cast<const U8*>(pstBackUpPara), kBackupSize,
                    nullptr, 0);
}
