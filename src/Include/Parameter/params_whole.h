// A whole configuration of the card (an import, a backup restore, a factory
// reset) in force and stored as one step.
#pragma once
#include "Common/err.h"
#include "Log/log.h"
#include "Parameter/parameters.h"
#include "TSprocess/tsp_db.h"

// A whole configuration (an import, a backup restore, a factory reset) put
// in force and saved as one step: pstStreams goes on air through the planner
// (it receives the database it replaced, for the caller to release), then
// the record, its JSON parameter file, the output-stream file and (a factory
// reset) the factory log settings are replaced together; only then do the record's
// set, IP-monitor values and PSI interval become the live ones. 0;
// ZR_ERR_NOT_SAVED when the files could not be written, or
// ZR_ERR_PARAMS_MIGRATION when the streams do not fit beside what is on air:
// then nothing changed, on air, in force or stored. Under the card-state lock.
zrErrCode PARAMS_CommitWhole(const ST_ZR_PARAMS* pstRecord, Output_TSInfo* pstStreams, bool bFactoryLog,
                             const char* pcRoad);
// After it, without the card-state lock: both chips run the live set and
// interval, the FPGA's IP-monitor output the live IP-monitor settings, and
// the slave chip and the back board hear of the streams.
void PARAMS_RunWhole(void);

// A database of its own from a file image that passes the start-up checks.
zrErrCode PARAMS_TSPBuildImage(const U8* pu8Buf, size_t len, Output_TSInfo* pstOut);
