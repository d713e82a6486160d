// A whole configuration of the card (an import, a backup restore, a factory
// reset) in force and stored as one step: on air through the planner, then
// every file it changes in one journaled step, and only then the live sets.
// What is answered success runs and is stored; what is not changed nothing.
#include "Parameter/params_whole.h"
#include "Common/thread.h"
#include "DTMB/dtmb.h"
#include "DTMB/dtmb_check.h"
#include "Log/log.h"
#include "Parameter/recoverdata.h"
#include "Platform/platform.h"
#include "SIprocess/SIsend.h"
#include "TSprocess/tsp_mux.h"
#include "TSprocess/tsp_plan.h"
#include <cerrno>
#include <string>
#include <vector>

zrErrCode PARAMS_CommitWhole(const ST_ZR_PARAMS* pstRecord, Output_TSInfo* pstStreams, bool bFactoryLog,
                             const char* pcRoad)
{
    if (pstRecord == nullptr || pstStreams == nullptr)
        return ZR_ERR_PARAMS;
    CARD_STATE_LOCK();
    ST_ZR_PARAMS rec = *pstRecord;
    // Stored as it will run: the values the card derives, and an interval
    // that can run.
    DTMB_NormaliseSet(&rec.st_DTMBParams.stDTMBParams);
    U16& psi = rec.st_IPMonitorParams.stIPMonitorParams.u16PSIInterval;
    if (psi == 0)
        TSP_GetPSIInterval(&psi);
    PARAMS_SealRecord(&rec);
    if (TSP_PlanReplace(pstStreams, pcRoad) != 0)
        return ZR_ERR_PARAMS_MIGRATION;
    std::string text;
    std::vector<U8> streams;
    std::vector<plat::FileImage> files;
    const LogCtrl_ST log = LogSetting_Factory();
    bool saved = DATA_SetText(&rec.st_DTMBParams.stDTMBParams, psi, &text) &&
                 PARAMS_TSPImage(&streams) == ZR_SUCCESS;
    if (saved) {
        files = {{PARAMS_CONFIG_FILE, &rec, sizeof(rec)},
                 {TARVEX_OID_JSON_FILE, text.data(), text.size()},
                 {PARAMS_TSP_CONFIG_FILE, streams.data(), streams.size()}};
        if (bFactoryLog)
            files.push_back({LOG_SETTING_PATH, &log, sizeof(log)});
        PARAMS_GetParametersSem();
        plat::MakeDirs("/tarvex_data");
        saved = plat::CommitFiles(PARAMS_COMMIT_FILE, files);
        PARAMS_NoteSave(PARAMS_CONFIG_FILE, saved, errno);
        if (saved)
            *PARAMS_GetCurParamsHandler() = rec;
        PARAMS_FreeParametersSem();
    }
    if (!saved) {
        // What was on air goes back on air: nothing of the step stays.
        if (TSP_PlanReplace(pstStreams, pcRoad) != 0)
            log_printf(LOG_LEVEL_ERROR, LOG_MODULE_PARAM, "%ld:%s:%d %s not saved, and the streams before it could "
                       "not go back on air\n", LOG_POS, pcRoad);
        return ZR_ERR_NOT_SAVED;
    }
    PARAMS_TSPNoteSaved(streams);
    *GetDTMBPara_Handle() = rec.st_DTMBParams.stDTMBParams;
    Take_IPMonitor_Parmeter(&rec.st_IPMonitorParams.stIPMonitorParams);
    TSP_TakePSIInterval(psi);
    if (bFactoryLog)
        LogSetting_ParamInit();
    return ZR_SUCCESS;
}

void PARAMS_RunWhole(void)
{
    QAM_IPMonitorPara ip;
    {
        CARD_STATE_LOCK();
        ip = *GetQAMIPMonitor_Handle();
    }
    DTMB_RunIPMonitor(ip);
    DTMB_RunCurPara();
    TSP_TellSlaveTimeTables();
    TSP_UpdateResourceInfo();
}
