// The messages to card slots that outlive a restart of this card while they
// wait in the slots' outboxes (a channel's drop, a clear): one record per
// slot, command and channel in a small file, replaced whole and synced (a
// power cut leaves the old or the new file), read back at the next start.
#pragma once
#include "Common/types.h"
#include <vector>

struct OutboxKept {
    U8 u8Slot;
    U16 u16Cmd;      // 2068 or 266
    U32 u32Channel;  // the channel a 2068 drops; 0 for a 266
};

// Adds the records, each after its earlier one of the same slot, command
// and channel is taken out: on flash when true; false when the file could
// not be written (nothing added).
bool OutboxKept_Add(const std::vector<OutboxKept>& recs);
// The card has taken the message: its record goes.
void OutboxKept_Taken(const OutboxKept& rec);
// What the last run kept, in the order it was added; each record checked.
std::vector<OutboxKept> OutboxKept_Load(void);
