// An input card's round: its record messages from the first after its last
// apply (271) up to that apply. They change only a staged set of their slot,
// apart from the live database: nothing that plans, builds, routes or shows
// what is on air sees them. The slot's apply merges the set into the live
// database (by identity, deletions included) and makes it one commit: on air
// whole, or refused whole with nothing changed, or with what was left out
// said (a program whose PIDs did not all come stays off air). A journal per
// slot is the set's durable form; the round ends with its card (or its slot
// clear, a clear of the card, a factory reset), its set discarded.
//
// Everything here runs under CARD_STATE_LOCK (taken inside).
#pragma once
#include "Comm/ipcomm.h"
#include "Common/types.h"
#include "TSprocess/tsp_db.h"
#include "TSprocess/tsp_view.h"
#include <functional>
#include <string>
#include <vector>

#define TSP_ROUND_SLOTS (TSP_MAX_SLOT_ID + 1u)

// An entry of a record-message journal: this header, then u32Length bytes of
// the message. A round's journal and an earlier firmware's share it.
#pragma pack(push, 1)
struct TSP_JournalEntry {
    U32 u32Magic;
    U32 u32Word;  // a round's number; an earlier firmware's: the CRC of the stream file it follows
    U8 u8Slot;
    U8 u8Refused;  // 0 taken, 1 refused, 2 refused before it came whole
    U16 u16Cmd;
    U32 u32Length;
    U32 u32Crc;  // of the entry with this word 0, and its bytes
};
#pragma pack(pop)
static_assert(sizeof(TSP_JournalEntry) == 20, "journal entry");

// A record message of the slot, into its staged set: 0 when taken, else the
// code of its refusal. Each message that changes the set, and each refusal
// that tells something new, is journaled (synced) first: TSP_ERR_NOT_SAVED
// when that failed (nothing taken). A slot stages at most what a database
// holds (the file its set would make): past that TSP_ERR_ROUND_FULL.
U32 TSP_RoundTake(U8 u8Slot, IPCOMM_CMD eCmd, const U8* pu8Data, U32 u32Length);
// A message of the slot refused before it came whole (a frame lost, too long
// to join): pu8Data the bytes that came of it, if any.
void TSP_RoundRefuse(U8 u8Slot, IPCOMM_CMD eCmd, const U8* pu8Data, U32 u32Length);
// The slot's apply: its round merged and planned as one commit and saved
// (with no round, the live database applied as it is). True when all its
// round sent is on air and saved; false when something was refused or left
// out, the plan was refused (nothing changed, the round ends), or the save
// failed (nothing changed, the round stays for its next apply).
bool TSP_RoundApply(U8 u8Slot);
// The round ends without its apply (its card left or started afresh, its
// slot was cleared): the staged set is discarded, logged with pcWhy.
void TSP_RoundEnd(U8 u8Slot, const char* pcWhy);
bool TSP_RoundIsOpen(U8 u8Slot);
// A clear or a factory reset ends every open round with it, in its step:
// the step (under the lock) puts its database in force and saves the stream
// file, whose words then say the rounds ended, so no later start takes their
// journals again. Unchanged: the rounds stay open; InForce (not saved): they
// end, their journals kept for the file they follow; Saved: the journals go.
enum class TSP_Step { Unchanged, InForce, Saved };
void TSP_RoundEndAll(const char* pcWhy, const std::function<TSP_Step()>& step);

// The slots whose open round stages records of an output channel.
U32 TSP_RoundSlotsOnChannel(U16 u16Channel);
// An output channel the operator deleted (the live database's already): its
// records leave every slot's round, journal first, so that no apply nor
// start brings them back. A journal that cannot lose them ends its round.
void TSP_RoundDropChannel(U16 u16Channel);

// The stream file's words: per slot, the number of the last round it holds
// (applied or ended); a journal of that round or an earlier one is stale.
void TSP_RoundFileWords(U32 aru32Last[TSP_ROUND_SLOTS]);
// At the start, the live database loaded: the rounds taken again from their
// journals. pu32Last: the file's words; nullptr: the file is not this
// firmware's (or there is none), and the journals are dropped (logged).
void TSP_RoundStart(const U32* pu32Last);
// A message of a round an earlier firmware left open (its file's marked
// programs, its journal): staged and journaled as if it came now.
void TSP_RoundTakeEarlier(U8 u8Slot, IPCOMM_CMD eCmd, const U8* pu8Data, U32 u32Length, bool bRefused);
// The system path of a slot's round journal.
std::string TSP_RoundJournalPath(U8 u8Slot);

// What the staged sets hold of an output channel: the programs a round
// changed or brought (as its apply would put them), with their identities;
// pstChannel, when given and the live database has no stream of the
// channel, gets the channel as the first staged set holding it has it.
struct TSP_RoundProgram {
    Output_WebProgramInfo stView;
    U8 u8Slot;
    U16 u16SourceChannel;
    U16 u16ProgramID;
};
void TSP_RoundStagedPrograms(U16 u16Channel, std::vector<TSP_RoundProgram>& out, Output_WebTSInfo* pstChannel);
