// The master's outbox for each chassis peer (each card slot, the EIT board
// in its slot, the back board in 16; one more for messages that name no
// slot). A message stays in its peer's outbox until the peer has taken it
// (answered its frames); a peer that does not take it keeps it, and gets it
// on its return. Each peer's messages go out in order, one at a time, from a
// thread of the peer's own, holding no lock: a peer that is away or slow
// holds up only its own messages. The slave chip's messages have a queue of
// their own (Comm/slavelink.h).
#pragma once
#include "Common/types.h"
#include <functional>
#include <string>
#include <vector>

enum class OutboxDelivery {
    Taken,  // the peer answered it (whatever its code), or it needs no answer
    Kept    // the peer did not take it: it waits for the peer in the outbox
};
using OutboxDeliver = std::function<OutboxDelivery(std::vector<U8>& data)>;

// Puts a message in a peer's outbox under its key (above 0xFFFF; a key names
// everything the message is about): it replaces a message of the same key
// that is not being sent, and goes behind what waits. pcWhat names it in
// the log.
void Outbox_Post(U8 u8Peer, U32 u32Key, std::vector<U8> data, OutboxDeliver deliver, const std::string& what);
// The peer is back (it announced itself): what waits for it goes now.
void Outbox_PeerBack(U8 u8Peer);
enum class OutboxWait {
    None,     // nothing waits for the peer: done is not run
    Waiting,  // done runs once what waits has gone (true) or after its wait (false)
    Busy      // maxWaits earlier waits for the peer run: done is not run
};
// Runs done(true) once every message that waits for the peer now has been
// taken, or done(false) after waitMs, on a thread of the outbox (and wakes
// the peer's lane). At most maxWaits waits per peer at a time: nothing grows
// with the rate at which a peer asks.
OutboxWait Outbox_WhenSent(U8 u8Peer, int waitMs, std::function<void(bool bSent)> done, size_t maxWaits);
// True when the peer did not take its last message, or has left the one it
// is sent unanswered for silentMs.
bool Outbox_PeerUnreachable(U8 u8Peer, int silentMs);
// The message waiting (not being sent) under a key.
bool Outbox_Pending(U32 u32Key, std::vector<U8>* pData);
// Sends what each lane holds, in order, on the calling thread, once no other
// sender is busy with that lane; a peer that does not take a message keeps
// it and the rest of its lane.
void Outbox_Flush(void);
// Starts the lanes' threads (each once its lane holds a message).
void Outbox_Start(void);
bool Outbox_Running(void);
// Lanes whose thread could not start are tried again (at most once a second).
void Outbox_RetryWorkers(void);
