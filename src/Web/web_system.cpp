// Web system handlers: heartbeat, factory defaults, reboot, versions, the
// numbered debug commands, the device log (view, filter, clear, export), MIB
// export, SSH switch, reboot schedule and the data-partition erase mark.
#include "Comm/maccomm.h"
#include "Comm/slavelink.h"
#include "Common/thread.h"
#include "CommonModules/System/system.h"
#include "Driver/FPGA/fpga.h"
#include "Log/log.h"
#include "Platform/platform.h"
#include "StatusProcess/status.h"
#include "Web/web.h"
#include "Web/web_json.h"
#include <chrono>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>

// Serves the web interface's system requests. Each web_process handler checks the reply buffer,
// parses the body through WebBody, acts, and answers through web_ReplyData, web_Refuse or
// web_processSuccess. With 8 output channels, log clear and log export first go to the slave chip
// as confirmed sends, and a slave that did not confirm becomes a refusal or a note on the reply.
// Log and MIB exports build gzip archives with shell commands run through plat::System, link them
// under the web download directory and hand back the relative path. Numbered debug commands reach
// chip registers, the SSH service, the reboot schedule and the erase flag.
static const char* const kDownloadDir = "/tarvex_app/web/download/";
static const char* const kWebDir = "/tarvex_app/web/";
static const char* const kLogDir = "/tarvex_data/log/";
static const char* const kLogFile = "/tarvex_data/log/K9_Modulate.log";
// Upper bound for the register index p[1] of debug commands 11 and 12: indices 0 to 65535 pass,
// and 65536 or more makes the command do nothing.
static const U32 kFpgaRegCount = 65536;
// Beside the code of an answer whose slave chip took the go and did not
// confirm: not the same as nothing done.
static const char* const kSlaveMayHaveWritten =
    "the slave chip took the write and did not confirm it: the register may have been written";
// Note for a refused log clear whose slave send failed while the slave may still have acted.
static const char* const kSlaveMayHaveCleared =
    "the slave chip took the clear and did not confirm it: the master chip's logs were not cleared, the slave "
    "chip's may have been";
// Note added to a successful export reply when the slave archive was left out; the reply is still
// a success.
static const char* const kSlaveLogsLeftOut =
    "the slave chip did not send its logs in time: the export holds the master chip's logs alone";
static const char* const kSlaveMayReboot =
    "the slave chip took the reboot and did not confirm it: the master chip does not reboot, the slave chip may";

// The text must carry a %s and then a %d, which receive the calling function's name and this line
// number.
#define WEB_ACTION(text) log_printf(LOG_LEVEL_INFO, LOG_MODULE_WEB, text, __func__, __LINE__)

static void web_Sleep(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

zrErrCode web_processBeat(buffer* reply)
{
    if (reply == nullptr)
        return ZR_ERR_WEB_BAD_PARAM;
    // An empty object is the whole answer, so the request body is never read.
    return web_ReplyData(reply, cJSON_CreateObject());
}

zrErrCode web_processDefault(buffer* reply)
{
    if (reply == nullptr)
        return ZR_ERR_WEB_BAD_PARAM;
    WebBody body;
    if (body.Status() != ZR_SUCCESS)
        return body.Status();
    WEB_ACTION("[%s:%d] WEB: System Operation > click Factory Settings button!(Web_SetFactory)\r\n");
    // Any failure code from the factory reset is returned as it stands, with no reply data built.
    zrErrCode rc = PARAMS_WEB_Factory(0);
    if (rc != ZR_SUCCESS)
        return rc;
    cJSON* data = cJSON_CreateObject();
    // The reply carries a fixed defaultDelay of 2.
    web_AddNum(data, "defaultDelay", 2);
    return web_ReplyData(reply, data);
}

zrErrCode web_processReboot(buffer* reply)
{
    if (reply == nullptr)
        return ZR_ERR_WEB_BAD_PARAM;
    WebBody body;
    if (body.Status() != ZR_SUCCESS)
        return body.Status();
    WEB_ACTION("[%s:%d] WEB: System Operation > click Reboot button!(Web_Reboot)\r\n");
    // Answered once the slave chip took the reboot (bounded) or did not; the
    // card goes after the reply has left.
    bool may = false;
    zrErrCode rc = Web_Reboot(&may);
    if (rc != ZR_SUCCESS)
        return may ? web_Refuse(rc, kSlaveMayReboot) : rc;
    cJSON* data = cJSON_CreateObject();
    // A fixed delay of 70 is sent back on success.
    web_AddNum(data, "delay", 70);
    return web_ReplyData(reply, data);
}

zrErrCode web_processGetVersion(buffer* reply)
{
    if (reply == nullptr)
        return ZR_ERR_WEB_BAD_PARAM;
    WebBody body;
    if (body.Status() != ZR_SUCCESS)
        return body.Status();
    ST_VERSION_INFO v{};
    Web_VerCmpFlag(&v);
    // One buffer serves all four conversions; each result is copied into the JSON by
    // cJSON_AddStringToObject before the next conversion overwrites it.
    char s[20];
    cJSON* data = cJSON_CreateObject();
    // The comparison flag from Web_VerCmpFlag goes out as the number "version".
    web_AddNum(data, "version", v.bISSameFlg);
    web_getStringVersionFromNumber(v.u32MasterBuildSoftVer, s);
    cJSON_AddStringToObject(data, "mastersoftware", s);
    web_getStringLogicVersionFromNumber(v.u32MasterLogVer, s);
    cJSON_AddStringToObject(data, "masterlogicfirmware", s);
    web_getStringVersionFromNumber(v.u32SlaveBuildSoftVer, s);
    cJSON_AddStringToObject(data, "slavesoftware", s);
    web_getStringLogicVersionFromNumber(v.u32SlaveLogVer, s);
    cJSON_AddStringToObject(data, "slavelogicfirmware", s);
    return web_ReplyData(reply, data);
}

// Runs one numbered debug command; results go to r.
static void web_RunDebugCommand(U8 type, const U32* p, U32* r)
{
    // Byte-wide readers fill v8, which is then widened into r[0]; codes without a case, such as 2
    // or 13, leave r at zero.
    U8 v8 = 0;
    switch (type) {
    case 0:
        Web_DebugPrintMuxLUT();
        break;
    case 1:
        Web_DebugPrintBypassLUT();
        break;
    case 7:
        Web_ReadRFDA0016Debug(p[0], p[1], &v8);
        r[0] = v8;
        break;
    case 8:
        Web_WriteRFDA0016Debug(p[0], p[1], p[2]);
        break;
    case 9:
        Web_ReadAD9789Debug(p[0], p[1], &v8);
        r[0] = v8;
        break;
    case 10:
        Web_WriteAD9789Debug(p[0], p[1], p[2]);
        break;
    case 11:
        // p[1] is checked here because these two commands index the FPGA register space, e.g.
        // 70000 is dropped silently.
        if (p[1] < kFpgaRegCount)
            web_LogRegReadDebug(p[0], p[1], &r[0]);
        break;
    case 12:
        if (p[1] < kFpgaRegCount)
            web_LogRegWriteDebug(p[0], p[1], p[2]);
        break;
    case 14:
        Web_ConnectService((U8)p[0]);
        break;
    case 15:
        Web_GetConnectService(&r[0]);
        break;
    case 17:
        Web_ReadADF4351Debug(p[0], p[1], &v8);
        r[0] = v8;
        break;
    case 18:
        Web_WriteADF4351Debug(p[0], p[1], p[2]);
        break;
    case 19: {
        U16 v16 = 0;
        Web_ReadAD5321Debug(p[0], &v16);
        r[0] = v16;
        break;
    }
    case 20:
        Web_WriteAD5321Debug(p[0], p[1]);
        break;
    case 21: {
        U8 gap[2] = {0, 0};
        {
            // The lock lasts only for the read of the saved values; copying into r happens after
            // it is released.
            CARD_STATE_LOCK();
            Web_GetRebootTimeGap(gap);
        }
        r[0] = gap[0];
        r[1] = gap[1];
        break;
    }
    case 22: {
        // The lock is held for the whole setter, which writes both the live block and the saved
        // record.
        CARD_STATE_LOCK();
        Web_SetRebootTimeGap((U8)p[0], (U8)p[1]);
        break;
    }
    case 24:
        Web_EraseData();
        break;
    default:
        break;
    }
}

// The command's chip accesses answer nothing of their own; an access of the
// slave chip that it did not take is the answer's code.
static zrErrCode web_RunDebug(U8 type, const U32* p, U32* r)
{
    // The slave register code is cleared first so that the code read afterwards reflects only the
    // accesses of this command.
    MACComm_ResetSlaveRegCode();
    web_RunDebugCommand(type, p, r);
    return MACComm_SlaveRegCode();
}

zrErrCode web_processDebug(buffer* reply)
{
    if (reply == nullptr)
        return ZR_ERR_WEB_BAD_PARAM;
    WebBody body;
    if (body.Status() != ZR_SUCCESS)
        return body.Status();
    const cJSON* type = body.Get("type");
    if (!cJSON_IsNumber(type))
        return ZR_ERR_WEB_POST_PARAM;
    // Both arrays start at zero: missing params read as 0 and unused results are sent as 0.
    U32 p[16] = {0}, r[16] = {0};
    const cJSON* params = body.Get("params");
    if (cJSON_IsArray(params)) {
        int n = 0;
        const cJSON* e = nullptr;
        cJSON_ArrayForEach(e, params)
        {
            // At most 16 params are taken; any further array elements are ignored.
            if (n >= 16)
                break;
            // Out-of-range numbers count as 0 rather than wrapping.
            U32 v = 0;
            web_JsonU32(e, &v);
            p[n++] = v;
        }
    }
    zrErrCode rc = web_RunDebug((U8)type->valueint, p, r);
    // A failure is refused with the may-have-written text only when the slave may have acted;
    // otherwise the bare code goes back.
    if (rc != ZR_SUCCESS && MACComm_SlaveRegMayHaveActed())
        return web_Refuse(rc, kSlaveMayHaveWritten);
    if (rc != ZR_SUCCESS)
        return rc;
    cJSON* data = cJSON_CreateArray();
    // The reply is always an array of all 16 result slots, e.g. command 21 fills slots 0 and 1 and
    // the other 14 stay 0.
    for (U32 v : r)
        cJSON_AddItemToArray(data, cJSON_CreateNumber(v));
    return web_ReplyData(reply, data);
}

U32 Web_CharacterReplace(const U8* in, U8* out, U32 character, U32 replacement)
{
    // Both characters must be 7-bit; on bad input nothing is written and 1 is returned, otherwise
    // 0.
    if (in == nullptr || out == nullptr || character > 127 || replacement > 127) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SYS, "%ld:%s:%d Web_StringReplace Input error!\n", LOG_POS);
        return 1;
    }
    // Copies until in's terminator, so out must have room for in's length plus one byte.
    for (; *in; in++, out++)
        *out = (*in == character) ? (U8)replacement : *in;
    *out = 0;
    return 0;
}

// Board name for file names: the 20-byte descriptor, terminated, "/" as "-",
// and anything outside [A-Za-z0-9._-] as "-" so no text from the network
// reaches a shell command.
static std::string web_BoardFileName(void)
{
    U8 desc[21] = {0};
    web_GetSelfBoardDescriptor(desc);
    // The descriptor is forced to end at byte 20, so the copy into the 21-byte name cannot
    // overrun.
    desc[20] = 0;
    U8 name[21] = {0};
    Web_CharacterReplace(desc, name, '/', '-');
    std::string s((const char*)name);
    for (char& c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok)
            c = '-';
    }
    return s;
}

bool web_EnsureDir(const char* dir)
{
    // An existing directory is accepted as it is, and its mode is left alone.
    if (plat::Exists(dir))
        return true;
    // A new directory is made world-writable; false if either the creation or the chmod fails.
    return plat::MakeDirs(dir) && chmod(plat::Path(dir).c_str(), 0777) == 0;
}

void web_RunLogged(const std::string& cmd, const char* cwd, const char* func)
{
    // The caller's function name is logged in place of this one; the command's exit status is not
    // checked.
    log_printf(LOG_LEVEL_INFO, LOG_MODULE_WEB, "%ld:%s:%d Command : %s\n", LOG_POS_OF(func), cmd.c_str());
    plat::System(cmd, cwd);
}

zrErrCode Web_ExportLogs(char* uri, bool* pbSlaveLeftOut)
{
    if (pbSlaveLeftOut != nullptr)
        *pbSlaveLeftOut = false;
    if (uri == nullptr) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_WEB, "%ld:%s:%d Param is NULL!\n", LOG_POS);
        return ZR_ERR_PARAMS;
    }
    if (!plat::Exists(kLogFile)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_WEB, "%ld:%s:%d Can't find %s file!\n", LOG_POS, kLogFile);
        return ZR_ERR_FILE_NOT_EXISTING;
    }
    if (!web_EnsureDir(kDownloadDir)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_WEB, "%ld:%s:%d Create dir %s fail!\n", LOG_POS, kDownloadDir);
        return ZR_ERR_WEB_DIRCREATFAIL;
    }
    std::string b = web_BoardFileName();
    // uri is written with a 512-byte bound, so callers pass a buffer of at least that size; e.g.
    // board "K9-A" gives "download/K9-A_log.tar.gz".
    snprintf(uri, 512, "%s%s_log.tar.gz", "download/", b.c_str());
    std::string link = std::string(kWebDir) + uri;
    std::string archive = "/tmp/" + b + "_log.tar.gz";
    // The slave chip's archive is made and sent for this export, within the
    // bound of a request's wait; one that does not come in time is left out
    // (and so is any archive of an earlier export): the export holds the
    // master's logs alone.
    if (Web_GetOutputChannelNum() == 8) {
        MACComm_LogArchiveOpen();
        // The confirmation gets two thirds of the ask wait and the remainder of the take wait goes
        // to completion, so both together stay within SLAVELINK_TAKE_WAIT_MS; e.g. an ask wait of
        // 3000 ms gives 2000 ms here.
        const int ask = MACCOMM_ASK_WAIT_MS * 2 / 3;
        const int done = SLAVELINK_TAKE_WAIT_MS - ask;
        const auto start = std::chrono::steady_clock::now();
        zrErrCode asked = (zrErrCode)MACMasterComm_SendConfirmed(ZR_COM_MAC_CMD_FILE_LOG, nullptr, 0, ask, done,
                                                                 nullptr, nullptr);
        // An earlier slave sends its archive before it replies 1; what is
        // still on its way gets the rest of the wait.
        while (asked == ZR_SUCCESS && GetLogRecieveEndFlag() == 0 &&
               std::chrono::steady_clock::now() - start < std::chrono::milliseconds(SLAVELINK_TAKE_WAIT_MS))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!MACComm_LogArchiveClose()) {
            if (asked == ZR_SUCCESS)
                log_printf(LOG_LEVEL_ERROR, LOG_MODULE_WEB, "%ld:%s:%d Recieve Slave log file timeout\n", LOG_POS);
            // The code recorded is a timeout when the slave did confirm, and otherwise the send's
            // own failure code.
            SlaveLink_LogNotTaken("ExportLogs.w", asked == ZR_SUCCESS ? ZR_ERR_IPCOMM_TIME_OUT : asked,
                                  "the export holds the master's logs alone");
            if (pbSlaveLeftOut != nullptr)
                *pbSlaveLeftOut = true;
        }
    }
    // Removes tarvex.log and its numbered siblings before archiving, so they are not part of the
    // export.
    if (plat::Exists("/tarvex_data/log/tarvex.log"))
        plat::System("rm /tarvex_data/log/tarvex.log*");
    if (!plat::Exists(kLogDir)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_WEB, "%ld:%s:%d Can't cd /tarvex_data/log/!\n", LOG_POS);
        return ZR_ERR_FILE_NOT_EXISTING;
    }
    // Rewrites the text "tarvex" as "tarv" inside every K9* log file that contains it, before the
    // files are archived.
    web_RunLogged("find . -name \"K9*\" | xargs grep \"tarvex\" -l| xargs sed -i \"s/tarvex/tarv/g\"", kLogDir,
                  __func__);
    // Archives the whole log directory into /tmp, so the archive never lies inside the directory
    // it archives.
    web_RunLogged("tar -czvf '" + archive + "' ./*", kLogDir, __func__);
    web_RunLogged("ln -sf '" + archive + "' '" + link + "'", kLogDir, __func__);
    // The shell steps report nothing back; the archive's existence is the only check that they
    // worked.
    if (!plat::Exists(archive)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_WEB, "%ld:%s:%d tar %s fail!\n", LOG_POS, archive.c_str());
        return ZR_ERR_WEB_TARFAIL;
    }
    return ZR_SUCCESS;
}

// The two export handlers share this path and differ only in the action text logged and the key,
// "uri" or "url", that carries the path.
static zrErrCode web_ExportLogsReply(buffer* reply, const char* action, const char* key)
{
    if (reply == nullptr)
        return ZR_ERR_WEB_BAD_PARAM;
    WebBody body;
    if (body.Status() != ZR_SUCCESS)
        return body.Status();
    log_printf(LOG_LEVEL_INFO, LOG_MODULE_WEB, action, __func__, __LINE__);
    char uri[512] = {0};
    bool slaveLeftOut = false;
    zrErrCode rc = Web_ExportLogs(uri, &slaveLeftOut);
    if (rc != ZR_SUCCESS)
        return rc;
    cJSON* data = cJSON_CreateObject();
    cJSON_AddStringToObject(data, key, uri);
    // A slave archive that was left out still gives a success, with the left-out note attached.
    return web_ReplyData(reply, data, slaveLeftOut ? kSlaveLogsLeftOut : nullptr);
}

zrErrCode web_processExportLogs(buffer* reply)
{
    return web_ExportLogsReply(reply, "[%s:%d] WEB: System Operation > click Log Export button!(Web_ExportLogs)\r\n",
                               "uri");
}

zrErrCode web_saveLog(buffer* reply)
{
    return web_ExportLogsReply(
        reply, "[%s:%d] WEB: System Settings > System > click Log Export button!(Log_Download)\r\n", "url");
}

zrErrCode Web_ClearLog(bool* pbSlaveMay)
{
    if (pbSlaveMay != nullptr)
        *pbSlaveMay = false;
    U8 zero = 0;
    // The slave chip first: one that does not take it leaves both chips' logs
    // as they were, and the answer says why.
    // It clears them only while this request still waits for it (confirmed).
    if (Web_GetOutputChannelNum() == 8) {
        // may is set by the send when the slave could have carried out the clear despite the
        // failure.
        bool may = false;
        zrErrCode rc = (zrErrCode)MACMasterComm_SendConfirmed(ZR_COM_MAC_CMD_FILE_CLEAR_LOG, &zero, 1,
                                                              MACCOMM_ASK_WAIT_MS, MACCOMM_DONE_WAIT_MS, nullptr, &may);
        if (rc != ZR_SUCCESS) {
            if (pbSlaveMay != nullptr)
                *pbSlaveMay = may;
            SlaveLink_LogNotTaken("ClearLogs.w", rc,
                                  may ? "the master chip's logs were not cleared; the slave chip's may have been"
                                      : "neither chip's logs were cleared");
            // Returns before any local removal, so the master's logs stay as they were whenever
            // the slave step fails.
            return rc;
        }
    }
    char cmd[128];
    // Removes everything in the log directory, then touch recreates an empty main log file.
    snprintf(cmd, sizeof(cmd), "rm %s*", kLogDir);
    plat::System(cmd);
    snprintf(cmd, sizeof(cmd), "touch %s", kLogFile);
    plat::System(cmd);
    log_printf(LOG_LEVEL_INFO, LOG_MODULE_WEB, "%ld:%s:%d Command: %s\n", LOG_POS, cmd);
    log_printf(LOG_LEVEL_INFO, LOG_MODULE_WEB, "%ld:%s:%d clear log\n", LOG_POS);
    return ZR_SUCCESS;
}

zrErrCode web_processClearLogs(buffer* reply)
{
    if (reply == nullptr)
        return ZR_ERR_WEB_BAD_PARAM;
    WebBody body;
    if (body.Status() != ZR_SUCCESS)
        return body.Status();
    WEB_ACTION("[%s:%d] WEB: System Operation > click Log Clear button!(Web_ClearLog)\r\n");
    bool may = false;
    zrErrCode rc = Web_ClearLog(&may);
    if (rc != ZR_SUCCESS)
        return may ? web_Refuse(rc, kSlaveMayHaveCleared) : rc;
    return (zrErrCode)web_processSuccess(reply);
}

zrErrCode web_processGetLog(buffer* reply)
{
    if (reply == nullptr)
        return ZR_ERR_WEB_BAD_PARAM;
    WebBody body;
    if (body.Status() != ZR_SUCCESS)
        return body.Status();
    U32 level = Log_GetLevel();
    U32 since = 0;
    // prelasttime is required and must be a U32; without it the request is refused before anything
    // is read.
    if (!web_JsonU32(body.Get("prelasttime"), &since))
        return ZR_ERR_WEB_POST_PARAM;
    U32 n = Log_CacheRead(since);
    // The count returned by Log_CacheRead is clamped to LOG_CACHE_RECORDS before the record arrays
    // are read.
    if (n > LOG_CACHE_RECORDS)
        n = LOG_CACHE_RECORDS;
    cJSON* data = cJSON_CreateObject();
    cJSON* setting = cJSON_AddObjectToObject(data, "log_setting");
    // Each level is one bit of the level value: 8 error, 4 warning, 2 info, 1 debug; e.g. a level
    // of 10 reports error and info as 1.
    web_AddNum(setting, "error", (level & 8) ? 1 : 0);
    web_AddNum(setting, "warning", (level & 4) ? 1 : 0);
    web_AddNum(setting, "info", (level & 2) ? 1 : 0);
    web_AddNum(setting, "debug", (level & 1) ? 1 : 0);
    cJSON* content = cJSON_AddArrayToObject(data, "log_content");
    for (U32 i = 0; i < n; i++) {
        cJSON* o = cJSON_CreateObject();
        web_AddNum(o, "time", (double)g_arrLogTime[i]);
        web_AddNum(o, "level", g_arrLogLevel[i]);
        // Copies a fixed LOG_CACHE_TEXT bytes into a buffer one byte longer, so a record without a
        // terminator still ends here.
        char text[LOG_CACHE_TEXT + 1] = {0};
        memcpy(text, g_arrLogRecord[i], LOG_CACHE_TEXT);
        cJSON_AddStringToObject(o, "log", text);
        cJSON_AddItemToArray(content, o);
    }
    return web_ReplyData(reply, data, "SUCCESS");
}

zrErrCode web_processSetModulesAndLevel(buffer* reply)
{
    if (reply == nullptr)
        return ZR_ERR_WEB_BAD_PARAM;
    WebBody body;
    if (body.Status() != ZR_SUCCESS)
        return body.Status();
    // Every switch is 0 or 1: another value would reach other bits. One
    // that is not refuses the request, and neither mask changes.
    U32 mask = Log_GetModule();
    const cJSON* list = body.Get("modulelist");
    if (cJSON_IsArray(list)) {
        int count = cJSON_GetArraySize(list) & 0xFF;
        for (int i = 0; i < count; i++) {
            const cJSON* e = cJSON_GetArrayItem(list, i);
            U32 id = 0, value = 0;
            // Entries missing an id or a numeric value are skipped, not refused.
            if (!web_MemberU32(e, "id", &id) || !cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(e, "value")))
                continue;
            if (!web_JsonWhole(cJSON_GetObjectItemCaseSensitive(e, "value"), 1, &value))
                return web_Refuse(ZR_ERR_WEB_POST_PARAM, "modulelist: a value of 0 or 1");
            id &= 0xFF;
            // Only ids below 32 change a bit; e.g. id 3 with value 0 turns mask 0x0F into 0x07.
            if (id < 32)
                mask = (mask & ~(1u << id)) | (value << id);
        }
    }
    U32 sw[4];
    const char* keys[4] = {"error", "warning", "info", "debug"};
    for (int i = 0; i < 4; i++)
        if (!web_JsonWhole(body.Get(keys[i]), 1, &sw[i]))
            return web_Refuse(ZR_ERR_WEB_POST_PARAM, "error, warning, info and debug: 0 or 1 each");
    // The level and the modules are in force at once; the second save
    // carries both, and its result is the answer.
    zrErrCode rc = Web_SetLogStatus((sw[0] * 8 | sw[1] * 4 | sw[2] * 2 | sw[3]) & 0xFF);
    // A not-saved result is tolerated because LogSetting_StoreParam below saves the level together
    // with the modules.
    if (rc != ZR_SUCCESS && rc != ZR_ERR_NOT_SAVED)
        return rc;
    Log_SetModule(mask);
    if (LogSetting_StoreParam() != 0)
        return ZR_ERR_NOT_SAVED;
    return (zrErrCode)web_processSuccess(reply);
}

zrErrCode web_processGetModules(buffer* reply)
{
    if (reply == nullptr)
        return ZR_ERR_WEB_BAD_PARAM;
    // A fixed list of module ids, with 5 left out, sets the order of the reply; each value is that
    // id's bit of the module mask.
    static const U8 ids[] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11};
    U32 mask = Log_GetModule();
    cJSON* data = cJSON_CreateObject();
    cJSON* list = cJSON_AddArrayToObject(data, "modulelist");
    for (U8 id : ids) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "name", log_NameArrayName[id]);
        web_AddNum(o, "id", id);
        web_AddNum(o, "value", (mask >> id) & 1);
        cJSON_AddItemToArray(list, o);
    }
    return web_ReplyData(reply, data, "SUCCESS");
}

zrErrCode web_processGetSystemParam(buffer* reply)
{
    if (reply == nullptr)
        return ZR_ERR_WEB_BAD_PARAM;
    WebBody body;
    if (body.Status() != ZR_SUCCESS)
        return body.Status();
    cJSON* data = cJSON_CreateObject();
    // unicastip is always reported as 0.
    web_AddNum(data, "unicastip", 0);
    return web_ReplyData(reply, data);
}

zrErrCode web_processSetSystemParam(buffer* reply)
{
    if (reply == nullptr)
        return ZR_ERR_WEB_BAD_PARAM;
    WebBody body;
    if (body.Status() != ZR_SUCCESS)
        return body.Status();
    (void)body.Get("unicastip");
    WEB_ACTION("[%s:%d] WEB: System Operation > Source IP Address > OK!()\r\n");
    return (zrErrCode)web_processSuccess(reply);
}

zrErrCode Web_ExportMIBs(char* uri)
{
    if (uri == nullptr) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_WEB, "%ld:%s:%d Param is NULL!\n", LOG_POS);
        return ZR_ERR_PARAMS;
    }
    std::string b = web_BoardFileName();
    snprintf(uri, 512, "%s%s_MIB.tar.gz", "download/", b.c_str());
    std::string link = std::string(kWebDir) + uri;
    for (const char* dir : {kDownloadDir, "/tmp/MIB/"}) {
        if (!web_EnsureDir(dir)) {
            log_printf(LOG_LEVEL_ERROR, LOG_MODULE_WEB, "%ld:%s:%d Create dir %s fail!\n", LOG_POS, dir);
            return ZR_ERR_WEB_DIRCREATFAIL;
        }
    }
    // The file number is the UI slot plus one; e.g. UI slot 2 selects QV_MIB3.txt.
    unsigned n = (U8)(ZRSYS_HWSlot2UISlot((U8)ZRSYS_GetVrnType(), FPGA_GetSlotID()) + 1);
    std::string archive = "/tmp/QV_MIB.tar.gz";
    // What an earlier export left (another slot's text, its archive) must
    // not pass for this one's.
    web_RunLogged("rm -f /tmp/MIB/* '" + archive + "'", "/tmp/", __func__);
    char cmd[600];
    snprintf(cmd, sizeof(cmd), "cp -f '%sQV_MIB%u.txt' '%s'", "/tarvex_app/app/MIBs/", n, "/tmp/MIB/");
    web_RunLogged(cmd, "/tmp/MIB/", __func__);
    // Renames the copied file with the board name first, so the archive holds e.g. K9-A_MIB3.txt.
    snprintf(cmd, sizeof(cmd), "mv QV_MIB%u.txt '%s_MIB%u.txt'", n, b.c_str(), n);
    web_RunLogged(cmd, "/tmp/MIB/", __func__);
    snprintf(cmd, sizeof(cmd), "/tmp/MIB/%s_MIB%u.txt", b.c_str(), n);
    // Missing here means the copy for this slot failed, and no archive is built.
    if (!plat::Exists(cmd)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_WEB, "%ld:%s:%d Can't find %s file!\n", LOG_POS, cmd);
        return ZR_ERR_FILE_NOT_EXISTING;
    }
    // The archive name is fixed and holds the whole MIB directory; only the link under the web
    // directory carries the board name.
    snprintf(cmd, sizeof(cmd), "tar -czvf %s_MIB.tar.gz MIB", "QV");
    web_RunLogged(cmd, "/tmp/", __func__);
    web_RunLogged("ln -sf '" + archive + "' '" + link + "'", nullptr, __func__);
    if (!plat::Exists(archive)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_WEB, "%ld:%s:%d tar %s fail!\n", LOG_POS, archive.c_str());
        return ZR_ERR_WEB_TARFAIL;
    }
    return ZR_SUCCESS;
}

zrErrCode web_processExportMibs(buffer* reply)
{
    if (reply == nullptr)
        return ZR_ERR_WEB_BAD_PARAM;
    WebBody body;
    if (body.Status() != ZR_SUCCESS)
        return body.Status();
    WEB_ACTION("[%s:%d] WEB: System Settings > System > click Mibs Export button!(Mibs_Download)\r\n");
    char uri[512] = {0};
    zrErrCode rc = Web_ExportMIBs(uri);
    if (rc != ZR_SUCCESS)
        return rc;
    cJSON* data = cJSON_CreateObject();
    cJSON_AddStringToObject(data, "uri", uri);
    return web_ReplyData(reply, data);
}

void Web_ConnectService(U8 on)
{
    // Only 1 starts the service; any other value stops it. Each branch then waits one second
    // before logging.
    if (on == 1) {
        plat::System("/etc/init.d/dropbear start");
        web_Sleep(1);
        log_printf(LOG_LEVEL_INFO, LOG_MODULE_SOCKET, "%ld:%s:%d Web open telnet Server!\n", LOG_POS);
    } else {
        plat::System("/etc/init.d/dropbear stop");
        web_Sleep(1);
        log_printf(LOG_LEVEL_INFO, LOG_MODULE_SOCKET, "%ld:%s:%d Web close telnet Server!\n", LOG_POS);
    }
}

void Web_GetConnectService(U32* running)
{
    if (running == nullptr)
        return;
    // The process list is filtered into a temporary file, because plat::System does not hand the
    // output back.
    plat::System("ps |grep \"dropbear\" |grep -v \"grep\" > /tmp/psTmp");
    std::string text;
    *running = (plat::ReadFile("/tmp/psTmp", text, 1000) && text.find("dropbear") != std::string::npos) ? 1 : 0;
    plat::System("rm /tmp/psTmp");
}

void Web_SetRebootTimeGap(U8 timegap, U8 reboothour)
{
    // The live block is what the reboot scheduler reads; the record is what
    // survives a restart: both change.
    QAM_IPMonitorPara* live = GetQAMIPMonitor_Handle();
    // Callers hold CARD_STATE_LOCK, as debug command 22 does, while both copies change.
    live->u8TimeGap = timegap;
    live->u8RebootHour = reboothour;
    ST_ZR_PARAMS* rec = PARAMS_GetCurParamsHandler();
    rec->st_IPMonitorParams.stIPMonitorParams.u8TimeGap = timegap;
    rec->st_IPMonitorParams.stIPMonitorParams.u8RebootHour = reboothour;
    PARAMS_ParametersSave(rec);
}

void Web_GetRebootTimeGap(U8* out)
{
    if (out == nullptr)
        return;
    // Reports the saved record, not the live block; out must hold two bytes, the gap and the
    // reboot hour.
    const ST_ZR_PARAMS* rec = PARAMS_GetCurParamsHandler();
    out[0] = rec->st_IPMonitorParams.stIPMonitorParams.u8TimeGap;
    out[1] = rec->st_IPMonitorParams.stIPMonitorParams.u8RebootHour;
}

void Web_EraseData(void)
{
    const char* script = "/tarvex_app/app/EraseDataMtd.sh";
    // The flag file is written only when the erase script exists; otherwise only an error is
    // logged.
    if (plat::Exists(script)) {
        log_printf(LOG_LEVEL_INFO, LOG_MODULE_WEB, "%ld:%s:%d Erase the partition of data by web\n", LOG_POS);
        plat::System("touch /tarvex_data/EraseDataMtd.flag");
        // The sync and the one-second wait come after the flag is written, so it is flushed to
        // storage before the call returns.
        plat::System("sync");
        web_Sleep(1);
    } else {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_WEB, "%ld:%s:%d file [%s] is not exist\n", LOG_POS, script);
    }
}
