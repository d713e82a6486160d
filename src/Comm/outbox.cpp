// The peers' outboxes: one lane per peer, sent in order by a thread of its
// own. A message leaves its lane only once its peer took it; one the peer did
// not take waits at the head of the lane, tried again at once when the peer
// comes back and, meanwhile, after a pause that grows up to kRestMaxMs (a
// refused connection delivers nothing, so trying again never doubles it).
#include "Comm/outbox.h"
#include "Common/thread.h"
#include "Log/log.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace {

constexpr U32 kLanes = (U32)MAX_SLOT_NUM + 1;
constexpr U8 kBackBoard = 16;
constexpr int kRestFirstMs = 1000;
constexpr int kRestMaxMs = 30000;

struct Message {
    U32 u32Key;
    U64 u64Seq;
    std::vector<U8> data;
    OutboxDeliver deliver;
    std::string what;
    U64 u64KeptSinceMs = 0;  // when its peer first did not take it (0: never)
    bool bSending = false;
};

struct Lane {
    std::condition_variable cond;
    std::deque<Message> messages;  // oldest first; the head may be being sent
    bool bBusy = false;            // a sender is sending its messages
    bool bWorker = false;          // its thread runs
    bool bKept = false;            // its peer did not take the last message sent
    int restMs = kRestFirstMs;     // pause before the next try of a kept message
    U64 u64RetryAtMs = 0;          // a kept head goes again from here (or on the peer's return)
    U64 u64SendingSinceMs = 0;     // the message being sent went out then (0: none)
};

struct Waiter {
    U32 u32Lane;
    U64 u64Mark;  // messages up to this one
    U64 u64DeadlineMs;
    std::function<void(bool)> done;
};

// Never destroyed: the detached lane threads may still wait on it while the
// process exits.
struct Outbox {
    std::mutex mutex;
    Lane lanes[kLanes];
    U64 u64LastSeq = 0;
    std::condition_variable changed;  // a lane took a message or its peer came back
    std::vector<Waiter> waiters;
    bool bWaiterThread = false;
};
Outbox& s_box = *new Outbox;
std::atomic<bool> s_bRunning{false};

U64 NowMs()
{
    return (U64)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

U32 LaneOf(U8 u8Peer) { return u8Peer < MAX_SLOT_NUM ? u8Peer : kLanes - 1; }

std::string PeerName(U32 u32Lane)
{
    if (u32Lane == kBackBoard)
        return "the back board";
    return u32Lane < kLanes - 1 ? "slot " + std::to_string(u32Lane) : "a peer of no slot";
}

#define BOX_LOG(level, fmt, ...) log_printf(level, LOG_MODULE_SOCKET, "%ld:%s:%d " fmt, LOG_POS, ##__VA_ARGS__)

// Under the mutex: the outcome of the head's send. A message its peer did
// not take stays at the head, unless a newer one of its key waits.
void Settle(U32 u32Lane, OutboxDelivery r, U64 now)
{
    Lane& l = s_box.lanes[u32Lane];
    Message& m = l.messages.front();
    m.bSending = false;
    l.u64SendingSinceMs = 0;
    if (r == OutboxDelivery::Taken) {
        if (m.u64KeptSinceMs != 0)
            BOX_LOG(LOG_LEVEL_INFO, "%s for %s delivered after %.1f s in its outbox\n", m.what.c_str(),
                    PeerName(u32Lane).c_str(), (now - m.u64KeptSinceMs) / 1000.0);
        l.messages.pop_front();
        l.bKept = false;
        l.restMs = kRestFirstMs;
    } else {
        const U32 key = m.u32Key;
        auto newer = std::find_if(l.messages.begin() + 1, l.messages.end(),
                                  [key](const Message& o) { return o.u32Key == key; });
        if (newer != l.messages.end()) {
            BOX_LOG(LOG_LEVEL_INFO, "%s for %s not taken, replaced by a newer one\n", m.what.c_str(),
                    PeerName(u32Lane).c_str());
            l.messages.pop_front();
        } else if (m.u64KeptSinceMs == 0) {
            m.u64KeptSinceMs = now;
            BOX_LOG(LOG_LEVEL_WARNING, "%s for %s not taken: it waits in the outbox for %s\n", m.what.c_str(),
                    PeerName(u32Lane).c_str(), PeerName(u32Lane).c_str());
        }
        l.bKept = true;
        l.u64RetryAtMs = now + (U64)l.restMs;
        l.restMs = std::min(l.restMs * 2, kRestMaxMs);
    }
    l.cond.notify_all();
    s_box.changed.notify_all();
}

// Under the mutex: the head goes out (the caller then sends it unlocked).
Message& TakeHead(Lane& l, U64 now)
{
    Message& m = l.messages.front();
    m.bSending = true;
    l.u64SendingSinceMs = now;
    return m;
}

void* LaneThread(void* arg)
{
    const U32 u32Lane = (U32)(uintptr_t)arg;
    Lane& l = s_box.lanes[u32Lane];
    for (;;) {
        OutboxDeliver deliver;
        std::vector<U8> data;
        {
            std::unique_lock<std::mutex> lk(s_box.mutex);
            for (;;) {
                const U64 now = NowMs();
                if (!l.bBusy && !l.messages.empty() && (!l.bKept || now >= l.u64RetryAtMs))
                    break;
                if (!l.bBusy && !l.messages.empty())
                    l.cond.wait_for(lk, std::chrono::milliseconds(l.u64RetryAtMs - now));
                else
                    l.cond.wait(lk);
            }
            Message& m = TakeHead(l, NowMs());
            l.bBusy = true;
            deliver = m.deliver;
            data = m.data;
        }
        const OutboxDelivery r = deliver(data);
        std::lock_guard<std::mutex> lk(s_box.mutex);
        l.bBusy = false;
        Settle(u32Lane, r, NowMs());
    }
    return nullptr;
}

// Starts the thread of a lane that holds messages and has none yet.
void StartWorker(U32 u32Lane)
{
    {
        std::lock_guard<std::mutex> lk(s_box.mutex);
        Lane& l = s_box.lanes[u32Lane];
        if (l.bWorker || l.messages.empty())
            return;
        l.bWorker = true;
    }
    if (THREAD_NEW_DETACH(LaneThread, reinterpret_cast<void*>((uintptr_t)u32Lane), "Outbox_Lane") != 0)
        return;
    BOX_LOG(LOG_LEVEL_ERROR, "no sender for the messages of %s\n", PeerName(u32Lane).c_str());
    std::lock_guard<std::mutex> lk(s_box.mutex);
    s_box.lanes[u32Lane].bWorker = false;
}

// Under the mutex: no message up to the mark waits in the lane.
bool SentThrough(U32 u32Lane, U64 u64Mark)
{
    for (const Message& m : s_box.lanes[u32Lane].messages)
        if (m.u64Seq <= u64Mark)
            return false;
    return true;
}

// Runs each waiter's done once its messages went or its wait ended.
void* WaiterThread(void*)
{
    std::unique_lock<std::mutex> lk(s_box.mutex);
    while (!s_box.waiters.empty()) {
        const U64 now = NowMs();
        U64 next = UINT64_MAX;
        std::vector<std::pair<std::function<void(bool)>, bool>> due;
        for (auto it = s_box.waiters.begin(); it != s_box.waiters.end();) {
            const bool sent = SentThrough(it->u32Lane, it->u64Mark);
            if (now >= it->u64DeadlineMs || sent) {
                if (!sent)
                    BOX_LOG(LOG_LEVEL_WARNING, "%s did not take what waits for it within the answer's wait\n",
                            PeerName(it->u32Lane).c_str());
                due.emplace_back(std::move(it->done), sent);
                it = s_box.waiters.erase(it);
            } else {
                next = std::min(next, it->u64DeadlineMs);
                ++it;
            }
        }
        if (!due.empty()) {
            lk.unlock();
            for (auto& d : due)
                d.first(d.second);
            lk.lock();
            continue;
        }
        s_box.changed.wait_for(lk, std::chrono::milliseconds(next - now));
    }
    s_box.bWaiterThread = false;
    return nullptr;
}

}  // namespace

void Outbox_Post(U8 u8Peer, U32 u32Key, std::vector<U8> data, OutboxDeliver deliver, const std::string& what)
{
    const U32 u32Lane = LaneOf(u8Peer);
    {
        std::lock_guard<std::mutex> lk(s_box.mutex);
        // A key names one peer's message: the one not being sent goes.
        for (Lane& l : s_box.lanes) {
            auto it = std::find_if(l.messages.begin(), l.messages.end(),
                                   [u32Key](const Message& m) { return m.u32Key == u32Key && !m.bSending; });
            if (it != l.messages.end())
                l.messages.erase(it);
        }
        Lane& l = s_box.lanes[u32Lane];
        l.messages.push_back({u32Key, ++s_box.u64LastSeq, std::move(data), std::move(deliver), what});
        l.cond.notify_all();
    }
    if (s_bRunning)
        StartWorker(u32Lane);
}

void Outbox_PeerBack(U8 u8Peer)
{
    std::lock_guard<std::mutex> lk(s_box.mutex);
    Lane& l = s_box.lanes[LaneOf(u8Peer)];
    l.u64RetryAtMs = 0;
    l.restMs = kRestFirstMs;
    l.cond.notify_all();
}

OutboxWait Outbox_WhenSent(U8 u8Peer, int waitMs, std::function<void(bool)> done, size_t maxWaits)
{
    const U32 u32Lane = LaneOf(u8Peer);
    bool start = false;
    {
        std::lock_guard<std::mutex> lk(s_box.mutex);
        Lane& l = s_box.lanes[u32Lane];
        if (l.messages.empty())
            return OutboxWait::None;
        if ((size_t)std::count_if(s_box.waiters.begin(), s_box.waiters.end(),
                                  [u32Lane](const Waiter& w) { return w.u32Lane == u32Lane; }) >= maxWaits)
            return OutboxWait::Busy;
        s_box.waiters.push_back({u32Lane, s_box.u64LastSeq, NowMs() + (U64)std::max(waitMs, 0), std::move(done)});
        start = !s_box.bWaiterThread;
        s_box.bWaiterThread = true;
        l.u64RetryAtMs = 0;
        l.restMs = kRestFirstMs;
        l.cond.notify_all();
    }
    if (start && THREAD_NEW_DETACH(WaiterThread, nullptr, "Outbox_Waiter") == 0) {
        // Without their thread the waiters are run now: no answer is held.
        std::vector<Waiter> now;
        {
            std::lock_guard<std::mutex> lk(s_box.mutex);
            now.swap(s_box.waiters);
            s_box.bWaiterThread = false;
        }
        for (Waiter& w : now)
            w.done(false);
    }
    return OutboxWait::Waiting;
}

bool Outbox_PeerUnreachable(U8 u8Peer, int silentMs)
{
    std::lock_guard<std::mutex> lk(s_box.mutex);
    const Lane& l = s_box.lanes[LaneOf(u8Peer)];
    return l.bKept || (l.u64SendingSinceMs != 0 && NowMs() - l.u64SendingSinceMs >= (U64)silentMs);
}

bool Outbox_Pending(U32 u32Key, std::vector<U8>* pData)
{
    std::lock_guard<std::mutex> lk(s_box.mutex);
    for (const Lane& l : s_box.lanes) {
        for (const Message& m : l.messages) {
            if (m.u32Key == u32Key && !m.bSending) {
                if (pData)
                    *pData = m.data;
                return true;
            }
        }
    }
    return false;
}

void Outbox_Flush(void)
{
    for (U32 u32Lane = 0; u32Lane < kLanes; u32Lane++) {
        Lane& l = s_box.lanes[u32Lane];
        std::unique_lock<std::mutex> lk(s_box.mutex);
        l.cond.wait(lk, [&] { return !l.bBusy; });
        // What is in the lane now, once each; one its peer did not take
        // ends the lane's turn with the rest behind it.
        size_t left = l.messages.size();
        l.bBusy = true;
        while (left-- > 0 && !l.messages.empty()) {
            Message& m = TakeHead(l, NowMs());
            OutboxDeliver deliver = m.deliver;
            std::vector<U8> data = m.data;
            lk.unlock();
            const OutboxDelivery r = deliver(data);
            lk.lock();
            Settle(u32Lane, r, NowMs());
            if (r == OutboxDelivery::Kept)
                break;
        }
        l.bBusy = false;
        l.cond.notify_all();
    }
}

void Outbox_Start(void)
{
    if (s_bRunning.exchange(true))
        return;
    for (U32 l = 0; l < kLanes; l++)
        StartWorker(l);
}

bool Outbox_Running(void) { return s_bRunning; }

void Outbox_RetryWorkers(void)
{
    static std::atomic<int64_t> s_s64LastMs{INT64_MIN / 2};
    const int64_t now = (int64_t)NowMs();
    int64_t last = s_s64LastMs.load();
    if (now - last < 1000 || !s_s64LastMs.compare_exchange_strong(last, now))
        return;
    for (U32 l = 0; l < kLanes; l++)
        StartWorker(l);
}
