// The kept slot messages' file: "KOB1", a count, the records, a CRC.
#include "Comm/outbox_kept.h"
#include "Comm/ipcomm.h"
#include "Common/commonfun.h"
#include "Log/log.h"
#include "Platform/platform.h"
#include "TSprocess/tsp_db.h"
#include "TSprocess/tsp_view.h"
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const char* const kFile = "/tarvex_data/K9_SlotOutbox.bin";
// The file is these four bytes, a four-byte record count, eight bytes per record and a four-byte
// CRC, so its size is always 12 + 8 × count: two records make 28 bytes.
const char kMagic[4] = {'K', 'O', 'B', '1'};
// One record per slot, command and channel at most.
constexpr U32 kMaxRecords = (TSP_MAX_SLOT_ID + 1) * (TSP_WEB_CHANNEL_MAX + 1);

#pragma pack(push, 1)
// Packed to exactly eight bytes and copied to and from the file as raw memory, so its fields are
// in the host's byte order; u8Reserved is always written as 0.
struct KeptRecord_t {
    U8 u8Slot;
    U8 u8Reserved;
    U16 u16Cmd;
    U32 u32Channel;
};
#pragma pack(pop)
static_assert(sizeof(KeptRecord_t) == 8, "kept message record layout");

std::mutex s_mutex;
// In Add it changes only once the file was written, so a failed write leaves both as they were.
std::vector<OutboxKept> s_kept;  // as on flash

bool Same(const OutboxKept& a, const OutboxKept& b)
{
    return a.u8Slot == b.u8Slot && a.u16Cmd == b.u16Cmd && a.u32Channel == b.u32Channel;
}

// Under the mutex.
bool Write(const std::vector<OutboxKept>& recs)
{
    std::string raw(kMagic, 4);
    const U32 n = (U32)recs.size();
    raw.append(reinterpret_cast<const char*>(&n), 4);
    for (const OutboxKept& k : recs) {
        const KeptRecord_t r{k.u8Slot, 0, k.u16Cmd, k.u32Channel};
        raw.append(reinterpret_cast<const char*>(&r), sizeof(r));
    }
    // The CRC covers the magic, the count and the records, not its own four bytes; Load checks it
    // over the same span.
    const U32 crc = Common_CRC_Calculate(reinterpret_cast<const U8*>(raw.data()), (U32)raw.size(), IPCOMM_CRC_INIT);
    raw.append(reinterpret_cast<const char*>(&crc), 4);
    if (plat::WriteFileAtomic(kFile, raw.data(), raw.size()))
        return true;
    log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SOCKET, "%ld:%s:%d %s not written: the card slots' messages are not kept\n",
               LOG_POS, kFile);
    return false;
}

// Only two commands may be kept: a channel drop with a channel below TSP_WEB_CHANNEL_MAX, or an
// output clear with channel 0; any other command fails.
bool Valid(const KeptRecord_t& r)
{
    if (r.u8Slot > TSP_MAX_SLOT_ID)
        return false;
    if (r.u16Cmd == IPCOMM_SEND_DEL_DESTCHANNEL)
        return r.u32Channel < TSP_WEB_CHANNEL_MAX;
    return r.u16Cmd == IPCOMM_CLEAR_OUTPUT && r.u32Channel == 0;
}

}  // namespace

bool OutboxKept_Add(const std::vector<OutboxKept>& recs)
{
    std::lock_guard<std::mutex> lk(s_mutex);
    // Each new record first removes any equal one (same slot, command and channel) and then goes
    // at the end, so repeats within recs leave only one copy.
    std::vector<OutboxKept> next = s_kept;
    for (const OutboxKept& k : recs) {
        next.erase(std::remove_if(next.begin(), next.end(), [&k](const OutboxKept& o) { return Same(o, k); }),
                   next.end());
        next.push_back(k);
    }
    if (!Write(next))
        return false;
    s_kept.swap(next);
    return true;
}

void OutboxKept_Taken(const OutboxKept& rec)
{
    std::lock_guard<std::mutex> lk(s_mutex);
    auto it = std::find_if(s_kept.begin(), s_kept.end(), [&rec](const OutboxKept& o) { return Same(o, rec); });
    // A record that is not kept changes nothing and writes no file.
    if (it == s_kept.end())
        return;
    std::vector<OutboxKept> next = s_kept;
    next.erase(next.begin() + (it - s_kept.begin()));
    // Should the file not be written, the message goes again after a
    // restart: the card drops or clears again what it has dropped or cleared.
    Write(next);
    s_kept.swap(next);
}

std::vector<OutboxKept> OutboxKept_Load(void)
{
    std::lock_guard<std::mutex> lk(s_mutex);
    s_kept.clear();
    std::string raw;
    // Reading fails, or stops, past the largest file the count allows; a missing or unreadable
    // file yields an empty list.
    if (!plat::ReadFile(kFile, raw, 12 + 8 * kMaxRecords))
        return s_kept;
    U32 n = 0, crc = 0;
    if (raw.size() >= 12) {
        memcpy(&n, raw.data() + 4, 4);
        memcpy(&crc, raw.data() + raw.size() - 4, 4);
    }
    // Any failed check drops the whole file rather than some records; n is read only after the
    // 12-byte minimum is checked.
    if (raw.size() < 12 || memcmp(raw.data(), kMagic, 4) != 0 || n > kMaxRecords || raw.size() != 12 + (size_t)n * 8 ||
        crc != Common_CRC_Calculate(reinterpret_cast<const U8*>(raw.data()), (U32)raw.size() - 4, IPCOMM_CRC_INIT)) {
        log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SOCKET, "%ld:%s:%d %s does not check: no slot message is kept\n",
                   LOG_POS, kFile);
        return s_kept;
    }
    for (U32 i = 0; i < n; i++) {
        KeptRecord_t r;
        memcpy(&r, raw.data() + 8 + 8 * i, sizeof(r));
        const OutboxKept k{r.u8Slot, r.u16Cmd, r.u32Channel};
        // Bad or repeated records are left out one by one, so a file that passes its CRC can still
        // load fewer than n.
        if (!Valid(r) || std::any_of(s_kept.begin(), s_kept.end(), [&k](const OutboxKept& o) { return Same(o, k); }))
            log_printf(LOG_LEVEL_ERROR, LOG_MODULE_SOCKET, "%ld:%s:%d %s: record %u left out\n", LOG_POS, kFile, i);
        else
            s_kept.push_back(k);
    }
    return s_kept;
}
