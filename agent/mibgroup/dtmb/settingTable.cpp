// settingTable: the modulation settings of the eight output channels, read
// from and written to the live modulation set of the card's standard, with
// the frequency checks of the standards and one apply per SET request.
#include "Common/thread.h"
#include "DTMB/dtmb.h"
#include "DTMB/dtmb_check.h"
#include "Driver/RF/modulate.h"
#include "Parameter/parameters.h"
#include "Web/web.h"
#include "agent/mibgroup/dtmb/dtmb.h"
#include <cstdio>
#include <cstring>

// Frequency limits (kHz) of a group's first channel, and the least distance
// and widest window of the channel-plan standards.
static const int64_t kFreqMinKHz = 48000;
// Both limits are inclusive in the checks below: a first channel at exactly 48000 or 838000 kHz
// passes. SetCell refuses an output frequency outside them as wrongValue before any neighbour test
// runs.
static const int64_t kFreqMaxKHz = 838000;
// ATSC_OutputFreq_Check refuses any other enabled channel of the eight that lies less than this
// below or above the checked frequency. A neighbour exactly 6000 kHz away passes.
static const int64_t kATSCSpacingKHz = 6000;
// Each enabled channel of the checked group, the checked one included, must stay within this
// distance of the group's average frequency.
static const int64_t kATSCWindowKHz = 50000;

// Symbol rates (kBd) set with a J.83 Annex B constellation (64/256-QAM).
static const U32 kAnnexBSymbolRate[2] = {5057, 5361};

// ---- Frequency checks -------------------------------------------------------

// Step and span of a channel's bandwidth; false for an unknown bandwidth.
static bool BandwidthStep(U32 bandwidth, int64_t* step, int64_t* span)
{
    // Bandwidth indices 0, 1 and 2 give steps of 6000, 7000 and 8000 kHz between neighbouring
    // channels. The span covers the four channels of a group, so index 2 gives step 8000 and span
    // 32000. Above 2, step and span are left unwritten.
    if (bandwidth > 2)
        return false;
    *step = 6000 + 1000 * (int64_t)bandwidth;
    *span = 4 * *step;
    return true;
}

// Only channels 0 and 4, the first of each four-channel group, get frequency tests. For any other
// channel the result reflects only the channel range and the bandwidth lookup, and *step is still
// filled. The other group is judged by its frequencies as stored in the live set.
int DVBT_OutputFreq_Check(U32 channel, long frequencyKHz, U32* step)
{
    const TParameter_DTMB& set = *GetDTMBPara_Handle();
    if (channel >= DTMB_CHANNEL_NUM)
        return SNMP_ERR_BADVALUE;
    int64_t f = frequencyKHz, s = 0, span = 0;
    if (!BandwidthStep((U32)set.Bandwidth_Sel[channel], &s, &span)) {
        printf("ERR:ZR_ERR_PARAMS[%d],Bandwidth_Sel[%d]\n", ZR_ERR_PARAMS, (int)set.Bandwidth_Sel[channel]);
        // An unknown stored bandwidth is reported as readOnly rather than badValue. Callers that
        // compare the result with zero treat it like any other refusal.
        return SNMP_ERR_READONLY;
    }
    // The step is handed out before the frequency tests, so a caller gets it even when the check
    // then fails.
    if (step != nullptr)
        *step = (U32)s;
    // Signed 64-bit throughout: a low neighbour must not wrap into a pass.
    if (channel == 0) {
        if (f < kFreqMinKHz || f > kFreqMaxKHz) {
            printf("ERR:0-SNMP_ERR_BADVALUE[%d],frequencyKHz[%ld]\n", SNMP_ERR_BADVALUE, frequencyKHz);
            return SNMP_ERR_BADVALUE;
        }
        // When channels 0-3 sit below channels 4-7, they must end before channel 4 starts. With
        // OutputFreq[4] = 500000 and step 8000 (span 32000), 468000 passes and 470000 is refused.
        if (f < (int64_t)set.OutputFreq[4]) {
            if (f > (int64_t)set.OutputFreq[4] - span) {
                printf("ERR:1-SNMP_ERR_BADVALUE[%d],frequencyKHz[%ld],OutputFreq[%u],u32FreAdd[%u]\n",
                       SNMP_ERR_BADVALUE, frequencyKHz, set.OutputFreq[4], (U32)s);
                return SNMP_ERR_BADVALUE;
            }
        } else if (f < (int64_t)set.OutputFreq[7] + s) {
            printf("ERR:2-SNMP_ERR_BADVALUE[%d],frequencyKHz[%ld],OutputFreq[%u],u32FreAdd[%u]\n", SNMP_ERR_BADVALUE,
                   frequencyKHz, set.OutputFreq[7], (U32)s);
            return SNMP_ERR_BADVALUE;
        }
    } else if (channel == 4) {
        if (f < kFreqMinKHz || f > kFreqMaxKHz) {
            printf("ERR:3-SNMP_ERR_BADVALUE[%d],frequencyKHz[%ld]\n", SNMP_ERR_BADVALUE, frequencyKHz);
            return SNMP_ERR_BADVALUE;
        }
        // This mirrors the channel 0 rules. Placed above channel 0, channel 4 must start one step
        // past OutputFreq[3]. Placed at or below channel 0, it must start at least a span below
        // it.
        if (f > (int64_t)set.OutputFreq[0]) {
            if (f < (int64_t)set.OutputFreq[3] + s) {
                printf("ERR:4-SNMP_ERR_BADVALUE[%d],frequencyKHz[%ld],OutputFreq[%u],u32FreAdd[%u]\n",
                       SNMP_ERR_BADVALUE, frequencyKHz, set.OutputFreq[3], (U32)s);
                return SNMP_ERR_BADVALUE;
            }
        } else if (f > (int64_t)set.OutputFreq[0] - span) {
            printf("ERR:5-SNMP_ERR_BADVALUE[%d],frequencyKHz[%ld],OutputFreq[%u],u32FreAdd[%u]\n", SNMP_ERR_BADVALUE,
                   frequencyKHz, set.OutputFreq[0], (U32)s);
            return SNMP_ERR_BADVALUE;
        }
    }
    return SNMP_ERR_NOERROR;
}

int QAMA_OutputFreq_Check(U32 channel, long frequencyKHz, U32* step)
{
    return DVBT_OutputFreq_Check(channel, frequencyKHz, step);
}

// With countFlag 0, the checked channel is counted in the average only when it is already enabled;
// any other value counts it as if enabled. The spacing test covers all eight channels, and the
// window test only the checked channel's group of four.
int ATSC_OutputFreq_Check(U32 channel, long frequencyKHz, int countFlag)
{
    const TParameter_DTMB& set = *GetDTMBPara_Handle();
    if (channel >= DTMB_CHANNEL_NUM)
        return SNMP_ERR_BADVALUE;
    // Channels 0-3 form group 0 and channels 4-7 form group 4. The average below is taken over
    // this group only.
    U32 group = channel < 4 ? 0 : 4;
    int64_t f = frequencyKHz;
    int64_t sum = 0, count = 0;
    for (U32 k = group; k < group + 4; k++) {
        if (k != channel && set.u32Enable[k] != 0) {
            sum += set.OutputFreq[k];
            count++;
        }
    }
    // A disabled channel checked with countFlag 0 is left out of the average. With no enabled
    // neighbour in its group it passes at once, before even the spacing test.
    if (countFlag == 0 && set.u32Enable[channel] == 0) {
        if (count == 0)
            return SNMP_ERR_NOERROR;
    } else {
        sum += f;
        count++;
    }
    // count is never zero here, because the early return covers the only path that adds nothing.
    // Example: checking channel 2 at f = 512000 with enabled channels 0 and 1 at 500000 and 506000
    // gives sum 1518000, count 3 and average 506000.
    int64_t avg = sum / count;
    printf("IFNO:index[%d],u32OutputFreqTotal[%u],u32OutputTotal[%u],u32OutputFreqAvl[%u],outputFreq[%u]\n",
           (int)channel, (U32)sum, (U32)count, (U32)avg, (U32)f);
    for (U32 k = 0; k < DTMB_CHANNEL_NUM; k++) {
        if (k == channel || set.u32Enable[k] == 0)
            continue;
        int64_t other = set.OutputFreq[k];
        // This refuses a neighbour in (f - 6000, f). Together with the next test it rejects any
        // neighbour in (f - 6000, f + 6000), one on the same frequency included. In the example
        // above 506000 + 6000 equals 512000, so channel 2 passes.
        if (other < f && other + kATSCSpacingKHz > f) {
            printf("ERR:(%u + 6000) > outputFreq\n", set.OutputFreq[k]);
            return SNMP_ERR_BADVALUE;
        }
        if (other >= f && other < f + kATSCSpacingKHz) {
            printf("ERR:%u < (outputFreq + 6000)\n", set.OutputFreq[k]);
            return SNMP_ERR_BADVALUE;
        }
    }
    // The checked channel's own frequency is tested against the average only when its enable flag
    // is set in the live set. The other enabled channels of the group are each tested against the
    // average that f helped to form.
    for (U32 k = group; k < group + 4; k++) {
        if (set.u32Enable[k] == 0)
            continue;
        if (k == channel) {
            if (avg + kATSCWindowKHz < f) {
                printf("ERR:(u32OutputFreqAvr + 50000) < outputFreq");
                return SNMP_ERR_BADVALUE;
            }
            if (avg > f + kATSCWindowKHz) {
                printf("ERR:u32OutputFreqAvr > (outputFreq + 50000)");
                return SNMP_ERR_BADVALUE;
            }
        } else {
            int64_t other = set.OutputFreq[k];
            if (avg > other + kATSCWindowKHz) {
                printf("ERR:k[%d]:u32OutputFreqAvr > (%u + 50000)\n", (int)k, set.OutputFreq[k]);
                return SNMP_ERR_BADVALUE;
            }
            if (avg + kATSCWindowKHz < other) {
                printf("ERR:k[%d]:(u32OutputFreqAvr + 50000) < %u\n", (int)k, set.OutputFreq[k]);
                return SNMP_ERR_BADVALUE;
            }
        }
    }
    return SNMP_ERR_NOERROR;
}

// ---- Value checks -----------------------------------------------------------

static bool IsNameColumn(U32 column) { return column == COLUMN_QAMB_CHANNEL || column == COLUMN_ATSC_CHANNEL; }

// Runs in RESERVE1, before any value is applied. Name columns need an octet string of at most
// SETTING_NAME_SIZE bytes. Other columns need an ASN integer of exactly sizeof(long) bytes, the
// length net-snmp keeps for integers. Columns below COLUMN_OUTPUT_POWER or above
// SETTING_COLUMN_MAX, plus the QAM-B symbol-rate and ISDB-T reserved columns, are notWritable.
int settingTable_CheckValue(U32 column, u_char type, size_t len)
{
    // Name columns are tested first, so the writable range below never applies to them.
    if (IsNameColumn(column)) {
        if (type != ASN_OCTET_STR)
            return SNMP_ERR_WRONGTYPE;
        return len > SETTING_NAME_SIZE ? SNMP_ERR_WRONGLENGTH : SNMP_ERR_NOERROR;
    }
    bool writable = column >= COLUMN_OUTPUT_POWER && column <= SETTING_COLUMN_MAX &&
                    column != COLUMN_QAMB_SYMBOL_RATE && column != COLUMN_ISDBT_RESERVED;
    if (!writable)
        return SNMP_ERR_NOTWRITABLE;
    if (type != ASN_INTEGER)
        return SNMP_ERR_WRONGTYPE;
    return len != sizeof(long) ? SNMP_ERR_WRONGLENGTH : SNMP_ERR_NOERROR;
}

// ---- GET --------------------------------------------------------------------

bool settingTable_ColumnOfMode(U32 column, U32 mode)
{
    // Each '<=' bound relies on the ascending column numbering and on the earlier branches having
    // taken the lower columns. Columns up to COLUMN_ENABLE show in every mode, and the output
    // frequency only in modes 0, 1, 3 and 5. Mode 2 therefore answers only the columns up to
    // COLUMN_ENABLE, and every column past the COLUMN_ISDBT_SEGMENT_MODE range belongs to mode 6.
    if (column <= COLUMN_ENABLE)
        return true;
    if (column == COLUMN_OUTPUT_FREQ)
        return mode == 0 || mode == 1 || mode == 3 || mode == 5;
    if (column <= COLUMN_DTMB_CARRIER)
        return mode == 0;
    if (column <= COLUMN_DVBT_CODE_RATE)
        return mode == 1;
    if (column <= COLUMN_QAMA_SYMBOL_RATE || column == COLUMN_QAMA_BANDWIDTH)
        return mode == 3;
    if (column <= COLUMN_QAMB_SYMBOL_RATE)
        return mode == 4;
    if (column <= COLUMN_ISDBT_SEGMENT_MODE)
        return mode == 5;
    return mode == 6;
}

// Adds the plan rule for the two channel-name columns: the QAM-B name needs plan 1 to 3, and the
// 8VSB name plan 0 to 3. The same test gates GET answers and, in RESERVE1, which cells a SET may
// touch.
bool settingTable_CellAnswered(U32 column, U32 mode, U32 plan)
{
    if (!settingTable_ColumnOfMode(column, mode))
        return false;
    if (column == COLUMN_QAMB_CHANNEL)
        return plan >= 1 && plan <= 3;
    if (column == COLUMN_ATSC_CHANNEL)
        return plan <= 3;
    return true;
}

// Keeps the previous name and length in old_name and old_name_len so SettingUndo can put them
// back, then stores the new text clipped to SETTING_NAME_SIZE. A name that fills the buffer has no
// terminating zero, so name_len is its only length. Slot 0 holds the QAM-B name and slot 1 the
// 8VSB one.
static void SetNameCache(settingTable_entry* row, U32 column, const char* text, size_t len)
{
    int k = column == COLUMN_QAMB_CHANNEL ? 0 : 1;
    row->old_name_len[k] = row->name_len[k];
    memcpy(row->old_name[k], row->name[k], SETTING_NAME_SIZE);
    memset(row->name[k], 0, SETTING_NAME_SIZE);
    len = len < SETTING_NAME_SIZE ? len : SETTING_NAME_SIZE;
    memcpy(row->name[k], text, len);
    row->name_len[k] = len;
}

// Answers one cell; leaves it unanswered when the card's mode has no such
// cell, so that later cells of the request are still answered.
static void GetCell(netsnmp_request_info* request, settingTable_entry* row, U32 column, U32 mode)
{
    // Reads the live set under the lock the GET branch of the handler holds. The plan is read here
    // for each cell.
    const TParameter_DTMB& set = *GetDTMBPara_Handle();
    if (!settingTable_CellAnswered(column, mode, set.u32ATSCChannelMode))
        return;
    // Rows are numbered from 1, so row index 1 reads entry 0 of each per-channel array.
    U32 c = (U32)(row->index - 1);
    long value = 0;
    switch (column) {
    case COLUMN_INDEX: value = row->index; break;
    case COLUMN_OUTPUT_POWER: value = set.OutputPow[c]; break;
    case COLUMN_ENABLE: value = set.u32Enable[c]; break;
    case COLUMN_OUTPUT_FREQ: value = set.OutputFreq[c]; break;
    case COLUMN_DTMB_CONSTELLATION: value = set.ConsteMod[c]; break;
    case COLUMN_DTMB_FRAME_HEADER: value = set.FramHeadMod[c]; break;
    case COLUMN_DTMB_CARRIER: value = set.CarrMod[c]; break;
    case COLUMN_DVBT_BANDWIDTH: value = set.Bandwidth_Sel[c]; break;
    case COLUMN_DVBT_FFT_SIZE: value = set.DVBT_FFTSize[c]; break;
    case COLUMN_DVBT_GUARD_INTERVAL: value = set.DVBT_GadIntSize[c]; break;
    case COLUMN_DVBT_CONSTELLATION: value = set.DVBT_QAMMod[c]; break;
    case COLUMN_DVBT_CODE_RATE: value = set.DVBT_CodeMod[c]; break;
    case COLUMN_QAMA_CONSTELLATION: value = set.QAMMod[c]; break;
    case COLUMN_QAMA_SYMBOL_RATE: value = set.SymbolRate[c]; break;
    case COLUMN_QAMB_CHANNEL_PLAN:
    case COLUMN_ATSC_CHANNEL_PLAN: value = set.u32ATSCChannelMode; break;
    case COLUMN_QAMB_CHANNEL:
    case COLUMN_ATSC_CHANNEL: {
        char name[SETTING_NAME_SIZE];
        // The name is derived each time from the channel's stored frequency through the current
        // plan. It is cached in the row the same way a SET caches a name, which keeps the previous
        // one for undo.
        ATSC_NameOfFreq(ATSC_GetChannelPlan(set.u32ATSCChannelMode), set.OutputFreq[c], name);
        size_t len = strnlen(name, SETTING_NAME_SIZE);
        SetNameCache(row, column, name, len);
        snmp_set_var_typed_value(request->requestvb, ASN_OCTET_STR, name, len);
        return;
    }
    // The constellation comes from the first channel of the row's group, 0 or 4, which is where a
    // group row's SET writes. The symbol rate on the next line reads the row's own entry instead:
    // 1 picks the second table rate and any other value the first.
    case COLUMN_QAMB_CONSTELLATION: value = set.AnnexBQAMMode[c < 4 ? 0 : 4]; break;
    case COLUMN_QAMB_SYMBOL_RATE: value = kAnnexBSymbolRate[set.AnnexBQAMMode[c] == 1 ? 1 : 0]; break;
    // The reserved column always reads 0.
    case COLUMN_ISDBT_RESERVED: value = 0; break;
    case COLUMN_ISDBT_FFT_MODE: value = set.u8FFTMode[c]; break;
    case COLUMN_ISDBT_GUARD_INTERVAL: value = set.u8GImode[c]; break;
    case COLUMN_ISDBT_CONSTELLATION: value = set.u8ISDBTQAMMode[c]; break;
    case COLUMN_ISDBT_CODE_RATE: value = set.u8ConvolutionalCodeRate[c]; break;
    case COLUMN_ISDBT_SEGMENT_MODE: value = set.u8SegmentMode[c]; break;
    case COLUMN_QAMA_BANDWIDTH:
        value = set.Bandwidth_Sel[c];
        printf("-->snmp-get:qamaBandWidth=%d\r\n", (int)value);
        break;
    // A column that passed settingTable_CellAnswered but has no case here stays unanswered.
    default: return;
    }
    // The previous shown value moves to old_value before the new one is cached, and SettingUndo
    // restores from there.
    row->old_value[column] = row->value[column];
    row->value[column] = value;
    snmp_set_var_typed_value(request->requestvb, ASN_INTEGER, &value, sizeof(value));
}

// ---- SET --------------------------------------------------------------------

// What one request of the action phase leaves: the next request, or a
// refusal (with its status) that leaves the live set as the request found it.
enum SetStep { STEP_NEXT, STEP_FAIL };

// A refused value: wrongValue for one the column never takes,
// inconsistentValue for one that clashes with the card's other settings.
static SetStep Refuse(int* status, int code)
{
    *status = code;
    return STEP_FAIL;
}

template <typename T, size_t N> static void SetGroup(T (&field)[N], U32 group, long value)
{
    // Writes channels group to group + 3. Callers pass only 0 or 4, after range-checking the
    // value.
    for (U32 k = group; k < group + 4; k++)
        field[k] = (T)value;
}

template <typename T, size_t N> static void SetAll(T (&field)[N], long value)
{
    // Writes every entry of the array, for settings that an edit applies to all eight channels.
    for (size_t k = 0; k < N; k++)
        field[k] = (T)value;
}

// The eight frequencies of a newly chosen plan: channels 0-3 get entries
// 0-3 and channels 4-7 entries 5-8.
static void TakePlanFrequencies(TParameter_DTMB& set, U32 plan)
{
    // Records the plan as u32ATSCChannelMode, so later name lookups and GETs resolve against it.
    // Entry 4 of the plan's table is never used here.
    const ATSC_ChannelPlan* p = ATSC_GetChannelPlan(plan);
    set.u32ATSCChannelMode = plan;
    for (U32 k = 0; k < 4; k++) {
        set.OutputFreq[k] = p->freq[k];
        set.OutputFreq[k + 4] = p->freq[k + 5];
    }
}

// Columns 8 and 27: a new bandwidth for all eight channels.
static SetStep SetBandwidth(TParameter_DTMB& set, settingTable_entry* row, U32 column, long value, int* status)
{
    // Out of range is tested first (wrongValue), then the row. Only row 1 (channel 0) takes a
    // bandwidth, since the edit rewrites every channel; any other row gets inconsistentValue.
    bool dvbt = column == COLUMN_DVBT_BANDWIDTH;
    if (value < 0 || value > 2) {
        if (dvbt)
            printf("ERR:COLUMN_DVBT_BANDWIDTH***********dvbtBandWidth[%ld]\n", value);
        return Refuse(status, SNMP_ERR_WRONGVALUE);
    }
    if (row->index != 1) {
        if (dvbt)
            printf("ERR:COLUMN_DVBT_BANDWIDTH***********index[%d]\n", row->index);
        return Refuse(status, SNMP_ERR_INCONSISTENTVALUE);
    }
    const char* label = dvbt ? "DVBT" : "QAMA";
    U32 step = 0;
    int (*check)(U32, long, U32*) = dvbt ? DVBT_OutputFreq_Check : QAMA_OutputFreq_Check;
    // Both group starts are checked with the bandwidth held before this edit, because the check
    // reads Bandwidth_Sel from the live set. A failure is reported as readOnly.
    if (check(0, set.OutputFreq[0], &step) != 0) {
        printf("ERR:COLUMN_%s_BANDWIDTH***********DVBT_OutputFreq_Check 0", label);
        *status = SNMP_ERR_READONLY;
        return STEP_FAIL;
    }
    if (check(4, set.OutputFreq[4], &step) != 0) {
        printf("err:COLUMN_%s_BANDWIDTH***********DVBT_OutputFreq_Check 4", label);
        *status = SNMP_ERR_READONLY;
        return STEP_FAIL;
    }
    // The new step re-lays channels 1-3 and 5-7 from their group's first frequency, and channels 0
    // and 4 keep theirs. Value 1 gives step 7000, so OutputFreq[0] = 474000 yields 481000, 488000
    // and 495000.
    step = 6000 + 1000 * (U32)value;
    for (U32 group = 0; group < DTMB_CHANNEL_NUM; group += 4) {
        for (U32 k = 1; k < 4; k++) {
            set.OutputFreq[group + k] = set.OutputFreq[group] + k * step;
            printf("OutputFreq[%u][%u],u32FreAdd[%u]\n", group + k, set.OutputFreq[group + k], step);
        }
    }
    SetAll(set.Bandwidth_Sel, value);
    // Only the QAM-A bandwidth also resets the symbol rate of every channel, derived from the new
    // bandwidth.
    if (!dvbt)
        SetAll(set.SymbolRate, DTMB_BandwidthSymbolRate((U32)value));
    return STEP_NEXT;
}

// Column 3 in 8VSB mode: the channel's current frequency must be a plan
// channel that passes the plan check.
static int CheckEnableATSC(const TParameter_DTMB& set, settingTable_entry* row, long value)
{
    static const char* const kTag[4] = {"IFNO-1", "IFNO-2", "IFNO-3", "IFNO-1"};
    static const char* const kPlanName[4] = {"qamb_atsc_AIR", "qamb_atsc_std", "qamb_atsc_irc", "qamb_atsc_hrc"};
    // Both lookups use the channel's stored frequency, not the value being written, so enabling
    // and disabling alike need the channel to sit on a channel of the current plan.
    U32 c = (U32)(row->index - 1);
    U32 plan = set.u32ATSCChannelMode;
    printf("COLUMN_ENABLE[%ld],u32ATSCChannelMode[%u],OutputFreq[%u]\n", value, plan, set.OutputFreq[c]);
    const ATSC_ChannelPlan* p = ATSC_GetChannelPlan(plan);
    int i = ATSC_FindChannelByFreq(p, set.OutputFreq[c]);
    // A frequency off the plan gives badValue, which SetCell turns into inconsistentValue.
    if (i < 0)
        return SNMP_ERR_BADVALUE;
    printf("%s:i[%d],index[%d],OutputFreq[%u],%s[%u]\n", kTag[plan], i, row->index, set.OutputFreq[c],
           kPlanName[plan], p->freq[i]);
    // countFlag 1 counts this channel in its group average as though enabled, whatever value is
    // being written.
    return ATSC_OutputFreq_Check(c, set.OutputFreq[c], 1);
}

// Column 16: a channel of the J.83 Annex B cable plan, by name.
static SetStep SetQAMBChannel(TParameter_DTMB& set, U32 c, const char* text, size_t len, int* status)
{
    U32 plan = set.u32ATSCChannelMode;
    // Names resolve only in plans 1 to 3; in any other plan every name is refused as wrongValue.
    int i = plan >= 1 && plan <= 3 ? ATSC_FindChannelByName(ATSC_GetChannelPlan(plan), text, len) : -1;
    if (i < 0)
        return Refuse(status, SNMP_ERR_WRONGVALUE);
    U32 freq = ATSC_GetChannelPlan(plan)->freq[i];
    // The candidate is tried on a full copy in the temporary parameter set. A refusal by the web's
    // QAM-B check therefore leaves the live set untouched.
    TParameter_DTMB* scratch = GetDTMBParaTmp_Handle();
    *scratch = set;
    scratch->OutputFreq[c] = freq;
    if (web_Check_QAMB_Frequency(scratch) != ZR_SUCCESS)
        return Refuse(status, SNMP_ERR_INCONSISTENTVALUE);
    set.OutputFreq[c] = freq;
    return STEP_NEXT;
}

// Column 26: a channel of the 8VSB plan, by name.
static SetStep SetATSCChannel(TParameter_DTMB& set, U32 c, const char* text, size_t len, int* status)
{
    U32 plan = set.u32ATSCChannelMode;
    printf("IFNO:u32ATSCChannelMode[%u]\n", plan);
    const ATSC_ChannelPlan* p = ATSC_GetChannelPlan(plan);
    // With no plan table for the current mode the name cannot be resolved. That counts as a clash
    // with the card's state, not as a bad value.
    if (p == nullptr)
        return Refuse(status, SNMP_ERR_INCONSISTENTVALUE);
    int i = ATSC_FindChannelByName(p, text, len);
    if (i < 0)
        return Refuse(status, SNMP_ERR_WRONGVALUE);
    // countFlag 0 leaves a channel that is still disabled out of its group's average. Such a
    // channel passes at once when no other channel of its group is enabled.
    if (ATSC_OutputFreq_Check(c, p->freq[i], 0) != SNMP_ERR_NOERROR)
        return Refuse(status, SNMP_ERR_INCONSISTENTVALUE);
    set.OutputFreq[c] = p->freq[i];
    return STEP_NEXT;
}

// Whether a value is what a cell's edit would leave as it is: the cell, and
// every channel its edit writes, hold it already.
static bool Holds(const TParameter_DTMB& set, U32 column, U32 c, long v)
{
    // group and groupRow are derived as in SetCell, so each case here covers exactly the channels
    // the matching edit would write.
    const U32 group = c < 4 ? 0 : 4;
    const bool groupRow = c == 0 || c == 4;
    auto all = [v](const auto& field, U32 from, U32 n) {
        for (U32 k = from; k < from + n; k++)
            if ((long)field[k] != v)
                return false;
        return true;
    };
    // A group column's edit writes the group on its first row; another row
    // takes no edit, and holds what it shows.
    auto inGroup = [&](const auto& field) { return groupRow ? all(field, group, 4) : (long)field[c] == v; };
    switch (column) {
    // Output power is written to all eight channels, so every entry must already equal v.
    case COLUMN_OUTPUT_POWER: return all(set.OutputPow, 0, DTMB_CHANNEL_NUM);
    case COLUMN_ENABLE: return (long)set.u32Enable[c] == v;
    // On a group's first row the edit lays four channels one step apart. With bandwidth 2 (step
    // 8000), v = 474000 holds only if the group reads 474000, 482000, 490000 and 498000. An
    // unknown bandwidth never holds.
    case COLUMN_OUTPUT_FREQ: {
        if (!groupRow)
            return (long)set.OutputFreq[c] == v;
        if (set.Bandwidth_Sel[c] > 2)
            return false;
        const long step = 6000 + 1000 * (long)set.Bandwidth_Sel[c];
        for (U32 k = 0; k < 4; k++)
            if ((long)set.OutputFreq[group + k] != v + (long)k * step)
                return false;
        return true;
    }
    case COLUMN_DTMB_CONSTELLATION: return inGroup(set.ConsteMod);
    case COLUMN_DTMB_FRAME_HEADER: return inGroup(set.FramHeadMod);
    case COLUMN_DTMB_CARRIER: return inGroup(set.CarrMod);
    case COLUMN_DVBT_FFT_SIZE: return inGroup(set.DVBT_FFTSize);
    case COLUMN_DVBT_GUARD_INTERVAL: return inGroup(set.DVBT_GadIntSize);
    case COLUMN_DVBT_CONSTELLATION: return inGroup(set.DVBT_QAMMod);
    case COLUMN_DVBT_CODE_RATE: return inGroup(set.DVBT_CodeMod);
    case COLUMN_QAMA_CONSTELLATION: return inGroup(set.QAMMod);
    case COLUMN_QAMA_SYMBOL_RATE: return inGroup(set.SymbolRate);
    case COLUMN_DVBT_BANDWIDTH:
    // Only row 1 edits the bandwidth of all eight channels; any other row compares its own entry,
    // which is what it shows.
    case COLUMN_QAMA_BANDWIDTH: return c == 0 ? all(set.Bandwidth_Sel, 0, DTMB_CHANNEL_NUM) : (long)set.Bandwidth_Sel[c] == v;
    case COLUMN_QAMB_CHANNEL_PLAN:
    case COLUMN_ATSC_CHANNEL_PLAN: return (long)set.u32ATSCChannelMode == v;
    // Outside a group's first row the cell shows the group's first entry, so that entry is what is
    // compared.
    case COLUMN_QAMB_CONSTELLATION: return groupRow ? all(set.AnnexBQAMMode, group, 4) : (long)set.AnnexBQAMMode[group] == v;
    case COLUMN_ISDBT_GUARD_INTERVAL: return inGroup(set.u8GImode);
    case COLUMN_ISDBT_CONSTELLATION: return inGroup(set.u8ISDBTQAMMode);
    case COLUMN_ISDBT_CODE_RATE: return inGroup(set.u8ConvolutionalCodeRate);
    // The FFT-mode edit also writes DVBT_FFTSize, so on a group row both arrays must match.
    case COLUMN_ISDBT_FFT_MODE: return inGroup(set.u8FFTMode) && (!groupRow || all(set.DVBT_FFTSize, group, 4));
    case COLUMN_ISDBT_SEGMENT_MODE: return inGroup(set.u8SegmentMode);
    // Columns with no case here, the channel-name columns among them, never count as held; SetCell
    // deals with names before calling this.
    default: return false;
    }
}

// One request of the action phase, edited into the live set.
static SetStep SetCell(TParameter_DTMB& set, settingTable_entry* row, U32 column, const netsnmp_variable_list* vb,
                       int* status)
{
    // Row index 1..8 maps to channel 0..7. groupRow marks rows 1 and 5, the only rows where group
    // edits are accepted.
    U32 c = (U32)(row->index - 1);
    U32 group = c < 4 ? 0 : 4;
    bool groupRow = c == 0 || c == 4;
    if (IsNameColumn(column)) {
        const char* text = reinterpret_cast<const char*>(vb->val.string);
        // The name is cached before any test, so SettingUndo can restore it even when the lookup
        // below refuses it.
        SetNameCache(row, column, text, vb->val_len);
        // The name the cell shows, written back, is no request.
        char shown[SETTING_NAME_SIZE];
        ATSC_NameOfFreq(ATSC_GetChannelPlan(set.u32ATSCChannelMode), set.OutputFreq[c], shown);
        // Compares length and bytes with the name the current frequency shows; strnlen bounds a
        // name that fills the buffer.
        if (vb->val_len == strnlen(shown, SETTING_NAME_SIZE) && memcmp(text, shown, vb->val_len) == 0)
            return STEP_NEXT;
        return column == COLUMN_QAMB_CHANNEL ? SetQAMBChannel(set, c, text, vb->val_len, status)
                                             : SetATSCChannel(set, c, text, vb->val_len, status);
    }
    // The value is read as a long, which settingTable_CheckValue ensured by demanding ASN_INTEGER
    // of sizeof(long) bytes.
    long v = *vb->val.integer;
    // The cache takes v before validation; after a refusal SettingUndo puts old_value back.
    row->old_value[column] = row->value[column];
    row->value[column] = v;
    // A value the cell holds is no request, as the web takes a page sent back
    // as shown: what the card runs is written back as read, also a value this
    // column would not take as a change (one earlier firmware or the web
    // stored), and such a write-back changes nothing else (a bandwidth's
    // symbol rates, a plan's frequencies).
    if (Holds(set, column, c, v))
        return STEP_NEXT;
    auto inRange = [v](long lo, long hi) { return v >= lo && v <= hi; };
    // A group column takes a value in range, on a group's first row only.
    auto groupError = [&](long lo, long hi) {
        // Range comes first, so a value out of range gives wrongValue on any row, and an in-range
        // value on a row other than 1 or 5 gives inconsistentValue. For the DTMB constellation
        // (1..10), 11 on any row is wrongValue and 5 on row 2 is inconsistentValue.
        return !inRange(lo, hi) ? SNMP_ERR_WRONGVALUE : !groupRow ? SNMP_ERR_INCONSISTENTVALUE : SNMP_ERR_NOERROR;
    };
    switch (column) {
    case COLUMN_OUTPUT_POWER:
        // Every level the level hardware of the card's chips carries as it
        // is (the master's alone without the slave chip, as the web takes it).
        if (!inRange(0, 0xFF) || !Modulate_LevelFits(false, (U32)v) ||
            (Web_GetOutputChannelNum() > 4 && !Modulate_LevelFits(true, (U32)v)))
            return Refuse(status, SNMP_ERR_WRONGVALUE);
        // The level is common to all eight channels.
        SetAll(set.OutputPow, v);
        return STEP_NEXT;
    case COLUMN_ENABLE: {
        // The modulation mode comes from the parameters for each enable request.
        U32 mode = PARAMS_GetModulationMod();
        printf("settingTable_handler****************u32ModulMode[%u]\n", mode);
        U32 step = 0;
        if (!inRange(0, 1))
            return Refuse(status, SNMP_ERR_WRONGVALUE);
        // v is not consulted, so these checks also run when disabling. In mode 1 the DVB-T check
        // tests frequencies only for channels 0 and 4, and other modes besides 6 apply no check.
        if ((mode == 6 && CheckEnableATSC(set, row, v) != SNMP_ERR_NOERROR) ||
            (mode == 1 && DVBT_OutputFreq_Check(c, set.OutputFreq[c], &step) != 0))
            return Refuse(status, SNMP_ERR_INCONSISTENTVALUE);
        set.u32Enable[c] = (U32)v;
        return STEP_NEXT;
    }
    case COLUMN_OUTPUT_FREQ: {
        if (!inRange(kFreqMinKHz, kFreqMaxKHz))
            return Refuse(status, SNMP_ERR_WRONGVALUE);
        U32 step = 0;
        // Only rows 1 and 5 may move a frequency. The group then gets four channels one step apart
        // at the current bandwidth: 474000 with step 8000 gives 474000, 482000, 490000 and 498000.
        if (!groupRow || DVBT_OutputFreq_Check(c, v, &step) != 0)
            return Refuse(status, SNMP_ERR_INCONSISTENTVALUE);
        for (U32 k = 0; k < 4; k++)
            set.OutputFreq[group + k] = (U32)v + k * step;
        return STEP_NEXT;
    }
    case COLUMN_DTMB_CONSTELLATION:
        if (int e = groupError(1, 10))
            return Refuse(status, e);
        SetGroup(set.ConsteMod, group, v);
        return STEP_NEXT;
    case COLUMN_DTMB_FRAME_HEADER:
        if (int e = groupError(1, 2))
            return Refuse(status, e);
        SetGroup(set.FramHeadMod, group, v);
        return STEP_NEXT;
    case COLUMN_DTMB_CARRIER:
        if (int e = groupError(0, 1))
            return Refuse(status, e);
        SetGroup(set.CarrMod, group, v);
        return STEP_NEXT;
    case COLUMN_DVBT_FFT_SIZE:
        if (int e = groupError(0, 2))
            return Refuse(status, e);
        SetGroup(set.DVBT_FFTSize, group, v);
        return STEP_NEXT;
    case COLUMN_DVBT_BANDWIDTH:
    case COLUMN_QAMA_BANDWIDTH:
        return SetBandwidth(set, row, column, v, status);
    case COLUMN_DVBT_GUARD_INTERVAL:
        if (int e = groupError(0, 3))
            return Refuse(status, e);
        SetGroup(set.DVBT_GadIntSize, group, v);
        return STEP_NEXT;
    case COLUMN_DVBT_CONSTELLATION:
        if (int e = groupError(0, 2))
            return Refuse(status, e);
        SetGroup(set.DVBT_QAMMod, group, v);
        return STEP_NEXT;
    case COLUMN_DVBT_CODE_RATE:
        if (int e = groupError(0, 4))
            return Refuse(status, e);
        SetGroup(set.DVBT_CodeMod, group, v);
        return STEP_NEXT;
    case COLUMN_QAMA_CONSTELLATION:
        if (int e = groupError(0, 4))
            return Refuse(status, e);
        SetGroup(set.QAMMod, group, v);
        return STEP_NEXT;
    case COLUMN_QAMA_SYMBOL_RATE:
        // Symbol rate in kBd, accepted from 4035 to 6952 inclusive.
        if (int e = groupError(4035, 6952))
            return Refuse(status, e);
        SetGroup(set.SymbolRate, group, v);
        return STEP_NEXT;
    case COLUMN_QAMB_CHANNEL_PLAN:
    case COLUMN_ATSC_CHANNEL_PLAN:
        // The QAM-B plan column starts at 1 and the 8VSB one at 0, and both end at 3. Either one
        // rewrites all eight frequencies from the plan.
        if (!inRange(column == COLUMN_QAMB_CHANNEL_PLAN ? 1 : 0, 3))
            return Refuse(status, SNMP_ERR_WRONGVALUE);
        TakePlanFrequencies(set, (U32)v);
        return STEP_NEXT;
    case COLUMN_QAMB_CONSTELLATION:
        if (int e = groupError(0, 1))
            return Refuse(status, e);
        SetGroup(set.AnnexBQAMMode, group, v);
        // After groupError v is 0 or 1, so it stays within the two-entry rate table. The group's
        // symbol rate follows the constellation.
        SetGroup(set.SymbolRate, group, kAnnexBSymbolRate[v]);
        return STEP_NEXT;
    case COLUMN_ISDBT_GUARD_INTERVAL:
        if (int e = groupError(0, 3))
            return Refuse(status, e);
        SetGroup(set.u8GImode, group, v);
        return STEP_NEXT;
    case COLUMN_ISDBT_CONSTELLATION:
        if (int e = groupError(1, 3))
            return Refuse(status, e);
        SetGroup(set.u8ISDBTQAMMode, group, v);
        return STEP_NEXT;
    case COLUMN_ISDBT_CODE_RATE:
        if (int e = groupError(0, 4))
            return Refuse(status, e);
        SetGroup(set.u8ConvolutionalCodeRate, group, v);
        return STEP_NEXT;
    case COLUMN_ISDBT_FFT_MODE:
        if (int e = groupError(1, 3))
            return Refuse(status, e);
        // The web page shows the mode under its common key too.
        SetGroup(set.u8FFTMode, group, v);
        SetGroup(set.DVBT_FFTSize, group, v);
        return STEP_NEXT;
    case COLUMN_ISDBT_SEGMENT_MODE:
        // Only 1 or 13 is taken, and the row test follows the value test, in the same order as
        // groupError.
        if (v != 1 && v != 13)
            return Refuse(status, SNMP_ERR_WRONGVALUE);
        if (!groupRow)
            return Refuse(status, SNMP_ERR_INCONSISTENTVALUE);
        SetGroup(set.u8SegmentMode, group, v);
        return STEP_NEXT;
    default:
        // Any column without a case here is refused as notWritable.
        return Refuse(status, SNMP_ERR_NOTWRITABLE);
    }
}

// The action step: each request edited into the live set, which the SET's
// unit keeps under the card-state lock until its commit saves it. A refused
// request leaves the set as the request found it.
static void SettingAction(netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests)
{
    // The lock is taken before the live set is read and covers the whole pass.
    CARD_STATE_LOCK();
    TParameter_DTMB* live = GetDTMBPara_Handle();
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
        // Requests without a row or table info were already refused in RESERVE1, so they are
        // skipped here.
        auto* row = static_cast<settingTable_entry*>(netsnmp_extract_iterator_context(request));
        netsnmp_table_request_info* info = netsnmp_extract_table_info(request);
        if (row == nullptr || info == nullptr)
            continue;
        int status = SNMP_ERR_NOERROR;
        SetStep step = SetCell(*live, row, info->colnum, request->requestvb, &status);
        // The first refusal restores the whole live set from the DtmbSet_Start snapshot. Edits
        // made by earlier requests of the same SET are dropped, and later requests are never
        // looked at.
        if (step != STEP_NEXT) {
            *live = *DtmbSet_Start();
            netsnmp_set_request_error(reqinfo, request, status);
            return;
        }
    }
    // The edited set as a whole passes the checks the web applies, and gets
    // the values the card derives.
    DTMB_Refusal why;
    // Every cell passed, so the whole set is checked against the start snapshot. A range refusal
    // maps to wrongValue and any other kind to inconsistentValue, reported on the first request of
    // the SET.
    if (!DTMB_CheckCandidate(DtmbSet_Start(), live, &why)) {
        printf("settingTable refused: %s\n", why.acField);
        *live = *DtmbSet_Start();
        netsnmp_set_request_error(reqinfo, requests,
                                  why.enKind == DTMB_REFUSED_RANGE ? SNMP_ERR_WRONGVALUE : SNMP_ERR_INCONSISTENTVALUE);
        return;
    }
    // Only a set that passed both stages is handed on, together with the requests.
    DtmbSet_TableEdited(requests);
}

// A SET that failed: the row caches as they were (the unit puts the live
// set back).
static void SettingUndo(netsnmp_request_info* requests)
{
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
        auto* row = static_cast<settingTable_entry*>(netsnmp_extract_iterator_context(request));
        netsnmp_table_request_info* info = netsnmp_extract_table_info(request);
        if (row == nullptr || info == nullptr || info->colnum > SETTING_COLUMN_MAX)
            continue;
        if (IsNameColumn(info->colnum)) {
            int k = info->colnum == COLUMN_QAMB_CHANNEL ? 0 : 1;
            // The name slot is restored from old_name, and the saved copy is then cleared to empty
            // with length 0.
            memcpy(row->name[k], row->old_name[k], SETTING_NAME_SIZE);
            row->name_len[k] = row->old_name_len[k];
            memset(row->old_name[k], 0, SETTING_NAME_SIZE);
            row->old_name_len[k] = 0;
        } else {
            // The integer cache returns to old_value, which is then zeroed.
            row->value[info->colnum] = row->old_value[info->colnum];
            row->old_value[info->colnum] = 0;
        }
    }
}

int settingTable_handler(netsnmp_mib_handler*, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
                         netsnmp_request_info* requests)
{
    // GET reads under the card-state lock. A SET passes through net-snmp's RESERVE1, ACTION, then
    // COMMIT or UNDO, and finally FREE; the UNDO, COMMIT and FREE branches each call
    // DtmbSet_Finish.
    switch (reqinfo->mode) {
    case MODE_GET: {
        CARD_STATE_LOCK();
        // The mode is read once, so every cell of one GET is answered against the same mode.
        U32 mode = PARAMS_GetModulationMod();
        for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
            auto* row = static_cast<settingTable_entry*>(netsnmp_extract_iterator_context(request));
            netsnmp_table_request_info* info = netsnmp_extract_table_info(request);
            if (row == nullptr || info == nullptr) {
                // A request without a row is answered noSuchInstance, and one with a column
                // outside 1..SETTING_COLUMN_MAX noSuchObject. Either way the rest of the request
                // list is still served.
                netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHINSTANCE);
                continue;
            }
            if (info->colnum < 1 || info->colnum > SETTING_COLUMN_MAX) {
                netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHOBJECT);
                continue;
            }
            GetCell(request, row, info->colnum, mode);
        }
        break;
    }
    case MODE_SET_RESERVE1: {
        // DtmbSet_Open runs before any value is checked, so it is opened even for a SET that
        // RESERVE1 then refuses.
        DtmbSet_Open(reqinfo);
        U32 mode = PARAMS_GetModulationMod();
        U32 plan = GetDTMBPara_Handle()->u32ATSCChannelMode;
        for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
            auto* row = static_cast<settingTable_entry*>(netsnmp_extract_iterator_context(request));
            netsnmp_table_request_info* info = netsnmp_extract_table_info(request);
            // info->colnum is read only once row and info are known to be present. A request
            // without them is refused as noCreation.
            int ret = row == nullptr || info == nullptr
                          ? SNMP_ERR_NOCREATION
                          : settingTable_CheckValue(info->colnum, request->requestvb->type,
                                                    request->requestvb->val_len);
            // A cell this card does not answer (another standard's, or a
            // channel name without a plan) is not one it can be set through.
            if (ret == SNMP_ERR_NOERROR && !settingTable_CellAnswered(info->colnum, mode, plan))
                ret = SNMP_ERR_INCONSISTENTVALUE;
            // The first refused request gets its error and ends the pass. The handler still
            // returns noError, since net-snmp takes the status from the request.
            if (ret != SNMP_ERR_NOERROR) {
                netsnmp_set_request_error(reqinfo, request, ret);
                return SNMP_ERR_NOERROR;
            }
        }
        break;
    }
    case MODE_SET_ACTION:
        // ACTION returns here, before the closing printf, and its outcome travels on the requests.
        SettingAction(reqinfo, requests);
        return SNMP_ERR_NOERROR;
    case MODE_SET_UNDO:
        SettingUndo(requests);
        DtmbSet_Finish(reqinfo);
        break;
    case MODE_SET_COMMIT:
        // COMMIT passes on DtmbSet_Finish's own status.
        return DtmbSet_Finish(reqinfo);
    case MODE_SET_FREE:
        DtmbSet_Finish(reqinfo);
        break;
    default:
        break;
    }
    // Reached after GET, a RESERVE1 that passed, UNDO, FREE and any other mode.
    printf("************save param end*****************\r");
    return SNMP_ERR_NOERROR;
}
