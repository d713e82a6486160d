// Frame link: byte-exact frames (references built independently with
// crcmod), frame checks, reassembly and dispatch replies, send routines
// against peers, and the frame server on its own address.
#include "Comm/ipcomm.h"
#include "Comm/ipserver_loop.h"
#include "Comm/outbox.h"
#include "Comm/outbox_kept.h"
#include "Common/commonfun.h"
#include "Parameter/parameters.h"
#include "Platform/platform.h"
#include "SIprocess/SIsend.h"
#include "StatusProcess/resource.h"
#include "StatusProcess/status.h"
#include "TSprocess/tsp_round.h"
#include "Upgrade/upgrade.h"
#include "support/framepeer.h"
#include "support/testboard.h"
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <filesystem>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

std::vector<U8> Bytes(const char* hex)
{
    std::vector<U8> out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back((U8)std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
}

// Runs one received frame through the checks and the dispatcher on a socket
// pair. Returns the reply's command, or -1 when no reply was sent.
int Dispatch(const std::vector<U8>& frame)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    static ST_ZR_IPCOMM rec;
    memset(&rec, 0, sizeof(rec));
    std::vector<U8> buf(frame);
    IPComm_ParseData(buf.data(), (S32)buf.size(), &rec);
    IPComm_Response(sv[0], &rec);
    close(sv[0]);
    U8 r[64];
    ssize_t n = recv(sv[1], r, sizeof(r), 0);
    close(sv[1]);
    if (n <= 0)
        return -1;
    ST_ZR_IPCOMM reply;
    EXPECT_EQ(FrameCodec_Decode(r, (size_t)n, &reply), ZR_SUCCESS);
    return reply.u16CMD;
}

void ClearTable() { memset(g_IPComm_Tmpdata, 0, sizeof(g_IPComm_Tmpdata)); }

std::vector<U8> TS(U8 slot, U16 cmd, U32 idx, U32 total, size_t len = 8)
{
    return FramePeer::Build(slot, cmd, idx, total, std::vector<U8>(len, 0));
}

// A non-blocking listener on a loopback port of its own; at: its address.
int Listener(sockaddr_in& at)
{
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    EXPECT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    EXPECT_EQ(listen(lfd, 64), 0);
    EXPECT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&at), &len), 0);
    return lfd;
}

}  // namespace

TEST(FrameCodec, BytesMatchIndependentReferences)
{
    EXPECT_EQ(Hex(FramePeer::Build(5, IPCOMM_SEND_TSP_MUX_PROCESS, 0, 1, {})),
              "05000f01000000000100000000000000d6c085d0");
    EXPECT_EQ(Hex(FramePeer::Build(5, IPCOMM_SEND_TS, 0, 1, {0})),
              "0500030100000000010000000100000000000000571fd356");
    // The card's own reply, as the send routine writes it.
    Status_SetSlotID(3);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    IPComm_ResponseSuccess(sv[0]);
    IPComm_SendTo(sv[0], IPCOMM_SEND_TS, nullptr, IPCOMM_MAX_DATA_LEN + 1, 0, 1);  // refused: too long
    close(sv[0]);
    U8 r[64];
    ssize_t n = recv(sv[1], r, sizeof(r), 0);
    close(sv[1]);
    EXPECT_EQ(Hex(std::vector<U8>(r, r + (n > 0 ? n : 0))), "0300010000000000010000000000000018e25d7b");
}

TEST(FrameCodec, RefusesShortWrappedAndCorruptFrames)
{
    ST_ZR_IPCOMM rec;
    std::vector<U8> hdr = Bytes("05000301000000000100000001000000");
    EXPECT_EQ(IPComm_ParseData(hdr.data(), (S32)hdr.size(), &rec), ZR_ERR_COMM_IP_RECV_MISS);
    // A length of 0xFFFFFFFF would wrap L + P + 20 to 20.
    std::vector<U8> wrapped = Bytes("0500030100000000" "01000000ffffffff00000000");
    EXPECT_EQ(IPComm_ParseData(wrapped.data(), (S32)wrapped.size(), &rec), ZR_ERR_COMM_IP_RECV_MISS);
    EXPECT_EQ(rec.u16CMD, 0);
    std::vector<U8> f = FramePeer::Build(5, IPCOMM_SEND_TS, 0, 1, {1, 2, 3});
    f[17] ^= 1;
    EXPECT_EQ(IPComm_ParseData(f.data(), (S32)f.size(), &rec), ZR_ERR_CRC);
    f[17] ^= 1;
    f.push_back(0);
    EXPECT_EQ(IPComm_ParseData(f.data(), (S32)f.size(), &rec), ZR_ERR_COMM_IP_RECV_MISS);
    EXPECT_EQ(Dispatch(wrapped), IPCOMM_DATA_ERROR);
    EXPECT_EQ(Dispatch(hdr), IPCOMM_DATA_ERROR);
    // Well formed, CRC right, but 1,401 data bytes declared and carried.
    std::vector<U8> big = FramePeer::Build(5, IPCOMM_SEND_TS, 0, 1, std::vector<U8>(1400, 7));
    big.insert(big.end() - 4, 4, 0);
    big[12] = 0x79;
    big[13] = 0x05;
    U32 crc = Common_CRC_Calculate(big.data(), IPCOMM_HEADER_LEN + 1401, IPCOMM_CRC_INIT);
    memcpy(&big[big.size() - 4], &crc, 4);
    EXPECT_EQ(IPComm_ParseData(big.data(), (S32)big.size(), &rec), ZR_ERR_COMM_IP_RECV_MISS);
}

TEST(FrameDispatch, ReassemblyReplies)
{
    ClearTable();
    EXPECT_EQ(Dispatch(TS(5, IPCOMM_SEND_TS, 1, 2)), IPCOMM_IP_TEMP_FULL);
    EXPECT_EQ(Dispatch(TS(5, IPCOMM_SEND_TS, 0, 3)), IPCOMM_SUCCESS_CMD);
    EXPECT_EQ(Dispatch(TS(5, IPCOMM_SEND_TS, 2, 3)), IPCOMM_COMBINEPACK_ERROR);
    EXPECT_EQ(Dispatch(TS(5, IPCOMM_SEND_TS, 1, 3)), IPCOMM_IP_TEMP_FULL);  // the entry was freed

    // A new frame 0 replaces an unfinished message of the same key.
    EXPECT_EQ(Dispatch(TS(5, IPCOMM_SEND_PID, 0, 3)), IPCOMM_SUCCESS_CMD);
    EXPECT_EQ(Dispatch(TS(5, IPCOMM_SEND_PID, 0, 3)), IPCOMM_SUCCESS_CMD);
    int used = 0;
    for (auto& e : g_IPComm_Tmpdata)
        used += e.u8OccupyFlag;
    EXPECT_EQ(used, 1);
    EXPECT_EQ(Dispatch(TS(5, IPCOMM_SEND_PID, 1, 3)), IPCOMM_SUCCESS_CMD);
    // A sender joins one message at a time; a slot the chassis lacks takes no entry.
    EXPECT_EQ(Dispatch(TS(5, IPCOMM_SEND_PROGRAM, 0, 3)), IPCOMM_SUCCESS_CMD);
    EXPECT_EQ(Dispatch(TS(5, IPCOMM_SEND_PID, 2, 3)), IPCOMM_IP_TEMP_FULL);
    EXPECT_EQ(Dispatch(TS(17, IPCOMM_SEND_PROGRAM, 0, 3)), IPCOMM_DATA_ERROR);
    used = 0;
    for (auto& e : g_IPComm_Tmpdata)
        used += e.u8OccupyFlag;
    EXPECT_EQ(used, 1);

    // Appends past 5,120 bytes are refused and the entry freed; the refusal
    // is journaled before the answer (slot, refused, command), so that the
    // round's apply still says so after a restart.
    ClearTable();
    TSP_RoundEnd(6, "test");
    std::string journal;
    plat::ReadFile(TSP_RoundJournalPath(6), journal);
    const size_t before = journal.size();
    for (U32 i = 0; i < 3; i++)
        EXPECT_EQ(Dispatch(TS(6, IPCOMM_SEND_PROGRAM, i, 5, 1400)), IPCOMM_SUCCESS_CMD);
    EXPECT_EQ(Dispatch(TS(6, IPCOMM_SEND_PROGRAM, 3, 5, 1400)), IPCOMM_COMBINEPACK_ERROR);
    for (auto& e : g_IPComm_Tmpdata)
        EXPECT_EQ(e.u8OccupyFlag, 0);
    ASSERT_TRUE(plat::ReadFile(TSP_RoundJournalPath(6), journal));
    ASSERT_GE(journal.size(), before + 20);
    EXPECT_EQ((U8)journal[before + 8], 6);
    EXPECT_EQ((U8)journal[before + 9], 2);
    EXPECT_EQ((U8)journal[before + 10] | (U8)journal[before + 11] << 8, IPCOMM_SEND_PROGRAM);

    // Every slot number holds an open message at once: none is crowded out.
    for (U8 s = 0; s < MAX_SLOT_NUM; s++)
        EXPECT_EQ(Dispatch(TS(s, IPCOMM_SEND_DESCRIPTOR, 0, 2)), IPCOMM_SUCCESS_CMD);
    // A table full all the same (of entries no sender names) refuses a new message.
    for (auto& e : g_IPComm_Tmpdata)
        e.u8SlotID = (U8)(e.u8SlotID + 100);
    EXPECT_EQ(Dispatch(TS(15, IPCOMM_SEND_DESCRIPTOR, 0, 2)), IPCOMM_IP_TEMP_FULL);
    // Idle entries age out and make room.
    for (auto& e : g_IPComm_Tmpdata)
        e.u64LastUseMs -= IPCOMM_TMP_IDLE_MS + 1000;
    EXPECT_EQ(Dispatch(TS(15, IPCOMM_SEND_DESCRIPTOR, 0, 2)), IPCOMM_SUCCESS_CMD);
    ClearTable();
}

TEST(FrameDispatch, CommandReplies)
{
    EXPECT_EQ(Dispatch(TS(5, IPCOMM_SEND_TS, 0, 0)), -1);  // total 0: no reply
    EXPECT_EQ(Dispatch(FramePeer::Build(5, IPCOMM_CLEAR_OUTPUT, 0, 1, {})), IPCOMM_DATA_ERROR);
    EXPECT_EQ(Dispatch(FramePeer::Build(5, 0x7777, 0, 1, {})), IPCOMM_DATA_ERROR);
    EXPECT_EQ(Dispatch(FramePeer::Build(16, IPCOMM_SEND_DATA, 0, 1, {1})), IPCOMM_SUCCESS_CMD);
    // Fixed payloads shorter than their size are refused.
    EXPECT_EQ(Dispatch(FramePeer::Build(16, IPCOMM_SEND_IP, 0, 1, {})), IPCOMM_DATA_ERROR);
    EXPECT_EQ(Dispatch(FramePeer::Build(16, IPCOMM_SEND_IP, 0, 1, std::vector<U8>(15, 1))), IPCOMM_DATA_ERROR);
    EXPECT_EQ(Dispatch(FramePeer::Build(16, IPCOMM_SEND_SUBPLUGFLAG, 0, 1, {1})), IPCOMM_DATA_ERROR);
    EXPECT_EQ(Dispatch(FramePeer::Build(16, IPCOMM_FTP_UPGRADE, 0, 1, {0, 0})), IPCOMM_DATA_ERROR);
    EXPECT_EQ(Dispatch(FramePeer::Build(16, IPCOMM_SEND_SUBPLUGFLAG, 0, 1, {0x21, 0})), IPCOMM_SUCCESS_CMD);
    EXPECT_EQ(Status_GetSubBoardPlugStatus(), 0x21);

    // A sender gives its own slot's resource record only, never the card's.
    std::vector<U8> res(sizeof(TResource_TS), 0);
    res[offsetof(TResource_TS, u32IPAddress)] = 0x77;
    for (U8 other : {(U8)SLOT_BB, (U8)6, Status_GetSlotID()}) {
        res[offsetof(TResource_TS, u8SlotID)] = other;
        U32 before = Resource_GetHandle(other)->u32IPAddress;
        EXPECT_EQ(Dispatch(FramePeer::Build(5, IPCOMM_SEND_RESOUR, 0, 1, res)), IPCOMM_DATA_ERROR);
        EXPECT_EQ(Resource_GetHandle(other)->u32IPAddress, before);
    }
    res[offsetof(TResource_TS, u8SlotID)] = 5;
    EXPECT_EQ(Dispatch(FramePeer::Build(5, IPCOMM_SEND_RESOUR, 0, 1, res)), IPCOMM_SUCCESS_CMD);
    EXPECT_EQ(Resource_GetHandle(5)->u32IPAddress, 0x77u);
    EXPECT_EQ(Dispatch(FramePeer::Build(5, IPCOMM_SEND_RESOUR, 0, 1, {1, 2})), IPCOMM_DATA_ERROR);
    // A card's record after its start with other firmware ends its open round, the back board's
    // too; a first record, or the same again (a resource update), ends nothing.
    res[offsetof(TResource_TS, u32HardVersion)] = 3;  // another than its logic version
    for (U8 s : {(U8)5, (U8)SLOT_BB}) {
        res[offsetof(TResource_TS, u8SlotID)] = s;
        for (U8 version : {0, 1, 1, 2}) {
            res[offsetof(TResource_TS, u32SoftVersion)] = version;
            EXPECT_EQ(Dispatch(FramePeer::Build(s, IPCOMM_SEND_RESOUR, 0, 1, res)), IPCOMM_SUCCESS_CMD);
            if (version == 0)
                TSP_RoundRefuse(s, IPCOMM_SEND_PID, nullptr, 0);
            EXPECT_EQ(TSP_RoundIsOpen(s), version < 2) << (int)s << " " << (int)version;
        }
    }
}

TEST(FrameDispatch, UpgradeFramesAnsweredAndCheckedForOrder)
{
    std::vector<U8> chunk(1400, 0xAB);
    EXPECT_EQ(Dispatch(FramePeer::Build(16, IPCOMM_SEND_UPGRADE, 0, 3, chunk)), IPCOMM_SUCCESS_CMD);
    EXPECT_EQ(g_isUpgrading, 1);
    EXPECT_EQ(Dispatch(FramePeer::Build(16, IPCOMM_SEND_UPGRADE, 2, 3, chunk)), IPCOMM_SUCCESS_CMD);
    EXPECT_EQ(g_isUpgrading, 0);
    // A transfer claiming an absurd size is answered and never allocated.
    EXPECT_EQ(Dispatch(FramePeer::Build(16, IPCOMM_SEND_UPGRADE, 0, 0xFFFFFFFF, chunk)), IPCOMM_SUCCESS_CMD);
    EXPECT_EQ(Dispatch(FramePeer::Build(16, IPCOMM_SEND_UPGRADE, 1, 0xFFFFFFFF, chunk)), IPCOMM_SUCCESS_CMD);
    // Frame 0 restarts; a whole transfer ends the upgrade state once the
    // installation it starts on a worker has ended (this image fails it).
    // Until then every frame is refused; after, a stray one is answered.
    EXPECT_EQ(Dispatch(FramePeer::Build(16, IPCOMM_SEND_UPGRADE, 0, 2, chunk)), IPCOMM_SUCCESS_CMD);
    EXPECT_EQ(Dispatch(FramePeer::Build(16, IPCOMM_SEND_UPGRADE, 1, 2, {1, 2, 3})), IPCOMM_SUCCESS_CMD);
    int tries = 0;
    while (Dispatch(FramePeer::Build(16, IPCOMM_SEND_UPGRADE, 1, 2, {1})) != IPCOMM_SUCCESS_CMD && ++tries < 3000)
        usleep(10000);
    ASSERT_LT(tries, 3000) << "the installation never ended";
    EXPECT_EQ(g_isUpgrading, 0);
    // A transfer of no byte holds no image: refused, nothing starts.
    EXPECT_EQ(Dispatch(FramePeer::Build(16, IPCOMM_SEND_UPGRADE, 0, 1, {})), IPCOMM_DATA_ERROR);
    EXPECT_EQ(g_isUpgrading, 0);
}

TEST(FrameSend, SplitsMessagesIntoFrames)
{
    FramePeer peer(0x7FA8011E, 8000);  // 127.168.1.30 = 192.168.1.30
    ASSERT_TRUE(peer.Listening());
    Status_SetSlotID(3);
    std::vector<U8> data(1401, 0x5A);
    EXPECT_EQ(IPComm_SendData(0xC0A8011E, IPCOMM_SEND_EITINFO, data.data(), (U32)data.size()), 0);
    auto frames = peer.Frames();
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(frames[0].raw.size(), 1420u);
    EXPECT_EQ(Hex(std::vector<U8>(frames[0].raw.end() - 4, frames[0].raw.end())), "01702194");
    EXPECT_EQ(Hex(frames[1].raw), "030016010100000002000000010000005a000000c0a300ce");
    EXPECT_EQ(IPComm_SendData(0xC0A8011E, IPCOMM_SEND_EITINFO, data.data(), 0), 0);
    EXPECT_EQ(IPComm_SendData(0xC0A8011E, IPCOMM_SEND_EITINFO, nullptr, 4), ZR_ERR_PARAMS);
    EXPECT_EQ(peer.Count(), 2u);

    // Replies other than 1 are tried four times; the last reply code is the result.
    peer.SetReply(IPCOMM_CONSTRUCT_OUTPUT_TS_ERROR);
    EXPECT_EQ(IPComm_SendData(0xC0A8011E, IPCOMM_SEND_TS, data.data(), 10), IPCOMM_CONSTRUCT_OUTPUT_TS_ERROR);
    EXPECT_EQ(peer.Count(), 6u);
    peer.SetReply(IPCOMM_SUCCESS_CMD);
    peer.FailFirst(3, IPCOMM_DATA_ERROR);
    EXPECT_EQ(IPComm_SendCmd(0xC0A8011E, IPCOMM_SEND_OVER), 0);
    EXPECT_EQ(peer.Count(), 10u);
    bool taken = false;  // exactly one frame's room: one frame
    EXPECT_EQ(IPComm_Deliver(0xC0A8011E, IPCOMM_SEND_EITINFO, data.data(), 1400, 1000, &taken), 0);
    EXPECT_EQ(peer.Count(), 11u);
    peer.SetReply(IPCOMM_CONSTRUCT_OUTPUT_TS_ERROR);  // an outbox's frame is tried four times too
    EXPECT_EQ(IPComm_Deliver(0xC0A8011E, IPCOMM_SEND_DEL_DESTCHANNEL, data.data(), 4, 1000, &taken),
              IPCOMM_CONSTRUCT_OUTPUT_TS_ERROR);
    EXPECT_TRUE(taken);
    EXPECT_EQ(peer.Count(), 15u);
}

TEST(FrameSend, RefusedAndMutePeersFailWithinBounds)
{
    EXPECT_EQ(IPComm_SendCmd(0xC0A80120, IPCOMM_SEND_OVER), ZR_ERR_SOCKET_CONNECT_FAIL);  // nobody on .32
    U8 d[4] = {1, 2, 3, 4};
    EXPECT_EQ(IPComm_SendData(0xC0A80120, IPCOMM_SEND_TS, d, 4), ZR_ERR_SOCKET_CONNECT_FAIL);
    EXPECT_EQ(IPComm_SendCmd(0x0A000001, IPCOMM_SEND_OVER), ZR_ERR_SOCKET_CONNECT_FAIL);  // off the chassis
    EXPECT_EQ(IPComm_SendCmd(0, IPCOMM_SEND_OVER), ZR_ERR_SOCKET_CONNECT_FAIL);           // unknown address
    EXPECT_EQ(IPComm_SendCmd2Slot(259, IPCOMM_SEND_OVER), ZR_ERR_SOCKET_CONNECT_FAIL);  // no such slot

    FramePeer mute(0x7FA8011F, 8000);  // 192.168.1.31
    ASSERT_TRUE(mute.Listening());
    mute.SetMode(FramePeer::Mode::Mute);
    IPComm_SetReplyWaitMs(300);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(IPComm_SendData(0xC0A8011F, IPCOMM_SEND_TS, d, 4), ZR_ERR_IPCOMM_TIME_OUT);
    EXPECT_EQ(IPComm_SendCmd(0xC0A8011F, IPCOMM_SEND_OVER), ZR_ERR_IPCOMM_TIME_OUT);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 6.0);
    IPComm_SetReplyWaitMs(IPCOMM_REPLY_WAIT_MS);
    EXPECT_EQ(mute.Count(), 8u);
}

// A peer stopped past the whole wait of an exchange holds its frame in the
// backlog: the frame tried again once the peer goes on reaches it once.
TEST(FrameSend, AStoppedPeerSeesAFrameOnceWhenItGoesOn)
{
    FramePeer peer(0x7FA80121, 8000);  // 192.168.1.33
    ASSERT_TRUE(peer.Listening());
    peer.SetMode(FramePeer::Mode::Held);
    U8 d[4] = {1, 0, 0, 0};
    bool taken = true;
    EXPECT_EQ(IPComm_Deliver(0xC0A80121, IPCOMM_SEND_DEL_DESTCHANNEL, d, 4, 50, &taken), ZR_ERR_IPCOMM_TIME_OUT);
    EXPECT_FALSE(taken);
    peer.SetMode(FramePeer::Mode::Reply);  // its answer may take long on a loaded machine
    EXPECT_EQ(IPComm_Deliver(0xC0A80121, IPCOMM_SEND_DEL_DESTCHANNEL, d, 4, 1000, &taken), 0);
    EXPECT_TRUE(taken);
    EXPECT_EQ(peer.Count(), 1u);

    // One slower than the reply wait is waited for on the exchange's own connection.
    peer.SetMode(FramePeer::Mode::Held);
    auto late = std::async(std::launch::async, [&] {
        return IPComm_Deliver(0xC0A80121, IPCOMM_SEND_DEL_DESTCHANNEL, d, 4, 100, &taken);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peer.SetMode(FramePeer::Mode::Reply);
    EXPECT_EQ(late.get(), 0);
    EXPECT_TRUE(taken);
    EXPECT_EQ(peer.Count(), 2u);

    // A newer frame there is sent itself, not answered by the older one's reply,
    // and the older one's connection is closed.
    auto fds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
    auto before = fds();
    for (int i = 0; i < 50; i++) {  // settled: the last exchanges are closed
        usleep(20000);
        if (fds() == before)
            break;
        before = fds();
    }
    peer.SetMode(FramePeer::Mode::Held);
    EXPECT_EQ(IPComm_Deliver(0xC0A80121, IPCOMM_SEND_DEL_DESTCHANNEL, d, 4, 50, &taken), ZR_ERR_IPCOMM_TIME_OUT);
    peer.SetMode(FramePeer::Mode::Reply);
    const U8 newer[4] = {2, 0, 0, 0};
    EXPECT_EQ(IPComm_Deliver(0xC0A80121, IPCOMM_SEND_DEL_DESTCHANNEL, newer, 4, 1000, &taken), 0);
    const auto frames = peer.Frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames.back().rec.pu8Data[0], 2);
    for (int i = 0; i < 100 && fds() > before; i++)
        usleep(10000);
    EXPECT_LE(fds(), before);

    // Two stopped peers at once: both exchanges are parked, each peer sees its frame once.
    FramePeer other(0x7FA80122, 8000);  // 192.168.1.34
    peer.SetMode(FramePeer::Mode::Held);
    other.SetMode(FramePeer::Mode::Held);
    auto both = std::async(std::launch::async, [&] {
        bool t = true;
        return IPComm_Deliver(0xC0A80122, IPCOMM_SEND_DEL_DESTCHANNEL, d, 4, 50, &t);
    });
    EXPECT_EQ(IPComm_Deliver(0xC0A80121, IPCOMM_SEND_DEL_DESTCHANNEL, d, 4, 50, &taken), ZR_ERR_IPCOMM_TIME_OUT);
    EXPECT_EQ(both.get(), ZR_ERR_IPCOMM_TIME_OUT);
    peer.SetMode(FramePeer::Mode::Reply);
    other.SetMode(FramePeer::Mode::Reply);
    for (U32 ip : {0xC0A80121u, 0xC0A80122u})
        EXPECT_EQ(IPComm_Deliver(ip, IPCOMM_SEND_DEL_DESTCHANNEL, d, 4, 1000, &taken), 0);
    EXPECT_EQ(peer.Count(), 5u);
    EXPECT_EQ(other.Count(), 1u);

    // A stopped peer and a live one, each served from its own lane for a
    // second: every frame to the live one is taken once.
    peer.SetMode(FramePeer::Mode::Held);
    std::atomic<bool> stop{false};
    auto held = std::async(std::launch::async, [&] {
        for (bool t; !stop;)
            IPComm_Deliver(0xC0A80121, IPCOMM_SEND_DEL_DESTCHANNEL, d, 4, 10, &t);
    });
    size_t sent = 0, answered = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1); std::chrono::steady_clock::now() < end;
         sent++)
        answered += IPComm_Deliver(0xC0A80122, IPCOMM_SEND_DEL_DESTCHANNEL, d, 4, 1000, &taken) == 0;
    stop = true;
    held.get();
    EXPECT_EQ(answered, sent);
    EXPECT_EQ(other.Count(), 1 + sent);

    // A peer started again closed the exchange parked with it: the frame goes on a new one.
    auto third = std::make_unique<FramePeer>(0x7FA80123, 8000);  // 192.168.1.35
    third->SetMode(FramePeer::Mode::Held);
    EXPECT_EQ(IPComm_Deliver(0xC0A80123, IPCOMM_SEND_DEL_DESTCHANNEL, d, 4, 50, &taken), ZR_ERR_IPCOMM_TIME_OUT);
    third.reset();
    third = std::make_unique<FramePeer>(0x7FA80123, 8000);
    EXPECT_EQ(IPComm_Deliver(0xC0A80123, IPCOMM_SEND_DEL_DESTCHANNEL, d, 4, 1000, &taken), 0);
    EXPECT_TRUE(taken && third->Count() == 1);
}

// Half-sent connections of one address: up to the bound all stay; one past
// it takes the place of the one silent longest, whose grace is over.
TEST(FrameServer, OneAddressKeepsAtMostItsBoundOfHalfSentConnections)
{
    static U64 now = 100000;
    FrameServerLoop loop([](S32, U8*, U32) {}, [] { return now; });
    sockaddr_in at{};
    const int lfd = Listener(at);
    const std::vector<U8> frame = FramePeer::Build(16, IPCOMM_SEND_DATA, 0, 1, std::vector<U8>(100, 7));
    std::vector<int> cs;
    auto halfSent = [&] {
        now += FrameServerLoop::kPeerGraceMs + 50;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
        EXPECT_EQ(send(fd, frame.data(), 20, 0), 20);
        cs.push_back(fd);
        for (int i = 0; i < 5; i++)  // one client accepted a round
            loop.Round(lfd, 20);
    };
    auto closed = [](int fd) {
        U8 b;
        return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
    };
    for (size_t i = 0; i < FrameServerLoop::kMaxPerPeer; i++)
        halfSent();
    EXPECT_EQ(loop.Open(), FrameServerLoop::kMaxPerPeer);
    // The first sends more, still no whole frame: the second is now the one silent longest.
    EXPECT_EQ(send(cs[0], frame.data() + 20, 10, 0), 10);
    for (int i = 0; i < 5; i++)
        loop.Round(lfd, 20);
    halfSent();
    EXPECT_EQ(loop.Open(), FrameServerLoop::kMaxPerPeer) << "one address past its bound";
    for (size_t i = 0; i < cs.size(); i++)
        EXPECT_EQ(closed(cs[i]), i == 1) << i;
    for (int fd : cs)
        close(fd);
    close(lfd);
}

// A connection from source that sent one byte, once the loop holds it.
static int HalfSentFrom(FrameServerLoop& loop, const sockaddr_in& at, int lfd, const char* source)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, source, &me.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)), 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)), 0);
    EXPECT_EQ(send(fd, "\x5a", 1, 0), 1);
    for (size_t before = loop.Open(), i = 0; loop.Open() == before && i < 50; i++)
        loop.Round(lfd, 20);
    return fd;
}

static bool StillOpen(int fd)
{
    U8 b;
    return recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// Every address at its bound, not past it, the server full of half-sent
// frames: once they are idle one goes for a waiting client.
TEST(FrameServer, AServerFullOfAddressesAtTheirBoundMakesRoomOnceIdle)
{
    static U64 now = 100000;
    FrameServerLoop loop([](S32, U8*, U32) {}, [] { return now; });
    sockaddr_in at{};
    const int lfd = Listener(at);
    const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<int> held;
    for (size_t i = 0; i < FrameServerLoop::kMaxOpen; i++)
        held.push_back(HalfSentFrom(loop, at, lfd, sources[i / FrameServerLoop::kMaxPerPeer]));
    ASSERT_EQ(loop.Open(), FrameServerLoop::kMaxOpen);
    now += FrameServerLoop::kIdleMs;
    const int waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(waiting, reinterpret_cast<const sockaddr*>(&at), sizeof(at)), 0);
    usleep(20000);
    for (int i = 0; i < 3; i++)
        loop.Round(lfd, 0);
    EXPECT_FALSE(std::all_of(held.begin(), held.end(), StillOpen));
    for (int fd : held)
        close(fd);
    close(waiting);
    close(lfd);
}

// After a stalled round a crowd of one address looks fresh, its bytes all
// read at once; a lone frame on its way from another address keeps its place
// and the waiting client gets in once the crowd is slow again.
TEST(FrameServer, RoomComesFromTheCrowdNotFromAFrameOnItsWay)
{
    static U64 now = 100000;
    FrameServerLoop loop([](S32, U8*, U32) {}, [] { return now; });
    sockaddr_in at{};
    const int lfd = Listener(at);
    auto from = [&](const char* source) { return HalfSentFrom(loop, at, lfd, source); };
    const int card = from("127.0.0.2");
    std::vector<int> crowd;
    for (size_t i = 1; i < FrameServerLoop::kMaxOpen; i++)
        crowd.push_back(from("127.0.0.3"));
    ASSERT_EQ(loop.Open(), FrameServerLoop::kMaxOpen);
    now += FrameServerLoop::kIdleMs + 500;
    for (int fd : crowd)
        EXPECT_EQ(send(fd, "\x5a", 1, 0), 1);
    const int waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    usleep(20000);
    loop.Round(lfd, 0);
    EXPECT_TRUE(StillOpen(card)) << "the lone frame on its way stays";
    now += FrameServerLoop::kPartGraceMs;
    for (int i = 0; i < 3; i++)
        loop.Round(lfd, 0);
    EXPECT_TRUE(StillOpen(card));
    EXPECT_FALSE(std::all_of(crowd.begin(), crowd.end(), StillOpen)) << "room made from the crowd for the waiting client";

    // The crowd sends again; the client let in has sent nothing since: it goes for the next one.
    now += FrameServerLoop::kIdleMs;
    for (int fd : crowd)
        send(fd, "\x5a", 1, MSG_NOSIGNAL);
    const int next = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(next, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    usleep(20000);
    loop.Round(lfd, 0);
    EXPECT_FALSE(StillOpen(waiting));
    EXPECT_TRUE(StillOpen(card));
    for (int fd : crowd)
        close(fd);
    close(card);
    close(waiting);
    close(next);
    close(lfd);
}

TEST(FrameServer, ServesOnItsOwnAddressAndFollowsAnAddressChange)
{
    RunInChildProcess([] {
        plat::System("ifconfig eth0 192.168.1.14 netmask 255.255.255.0");
        ASSERT_EQ(IPServer_Start(), ZR_SUCCESS);
        const U32 own = 0x7FA8010E;
        std::vector<U8> r;
        for (int i = 0; i < 100 && r.empty(); i++) {
            usleep(20000);
            r = FramePeer::Exchange(own, 8000, FramePeer::Build(16, IPCOMM_SEND_DATA, 0, 1, {1}));
        }
        ST_ZR_IPCOMM rec;
        ASSERT_EQ(FrameCodec_Decode(r.data(), r.size(), &rec), ZR_SUCCESS);
        EXPECT_EQ(rec.u16CMD, IPCOMM_SUCCESS_CMD);

        // A frame arriving in several pieces is read whole.
        std::vector<U8> f = FramePeer::Build(16, IPCOMM_SEND_DATA, 0, 1, std::vector<U8>(300, 7));
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8000);
        a.sin_addr.s_addr = htonl(own);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        send(fd, f.data(), 10, 0);
        usleep(50000);
        send(fd, f.data() + 10, 100, 0);
        usleep(50000);
        send(fd, f.data() + 110, f.size() - 110, 0);
        U8 buf[64];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        close(fd);
        ASSERT_EQ(n, 20);
        EXPECT_EQ(buf[2], IPCOMM_SUCCESS_CMD);

        // A silent client is dropped after the read wait; the server goes on.
        int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        auto t0 = std::chrono::steady_clock::now();
        n = recv(silent, buf, sizeof(buf), 0);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        close(silent);
        EXPECT_EQ(n, 20);  // the cleared record's error reply
        EXPECT_LT(secs, 8.0);

        // After an IP change the server listens on the new address and the
        // resource report goes to the new back board (here 192.168.1.41).
        Status_SetIPReqflag(true);
        FramePeer backBoard(0x7FA80129, 8000);
        ASSERT_TRUE(backBoard.Listening());
        std::vector<U8> ipData;
        for (U32 v : {0xC0A80129u, 0xC0A80110u, 0xFFFFFF00u, 0xC0A80101u})
            for (int k = 0; k < 4; k++)
                ipData.push_back((U8)(v >> (8 * k)));
        r = FramePeer::Exchange(own, 8000, FramePeer::Build(16, IPCOMM_SEND_IP, 0, 1, ipData));
        ASSERT_EQ(FrameCodec_Decode(r.data(), r.size(), &rec), ZR_SUCCESS);
        EXPECT_EQ(rec.u16CMD, IPCOMM_SUCCESS_CMD);
        r.clear();
        // The server listens on the new address at once; the report follows
        // from the peer sender a pause later.
        SSD_StartPeerSender();
        for (int i = 0; i < 300 && r.empty(); i++) {
            usleep(20000);
            r = FramePeer::Exchange(0x7FA80110, 8000, FramePeer::Build(16, IPCOMM_SEND_DATA, 0, 1, {}));
        }
        EXPECT_FALSE(r.empty());
        for (int i = 0; i < 150 && backBoard.Count() == 0; i++)
            usleep(20000);
        ASSERT_GE(backBoard.Count(), 1u);
        EXPECT_EQ(backBoard.Frames()[0].rec.u16CMD, IPCOMM_SEND_RESOUR);
        EXPECT_EQ(Resource_getBoardIPAddress(16), 0xC0A80129u);
    });
}

// A returning peer's frames wait for what its outbox holds, at most 8 at once:
// the 9th is told at once.
TEST(Outbox, AtMostItsBoundOfWaitsPerPeer)
{
    Outbox_Post(9, 0x10009, {1}, [](std::vector<U8>&) { return OutboxDelivery::Kept; }, "held");
    auto ended = std::make_shared<std::atomic<int>>(0);
    std::vector<OutboxWait> got;
    for (int k = 0; k < 9; k++)
        got.push_back(Outbox_WhenSent(9, 100, [ended](bool sent) { *ended += sent ? 100 : 1; }, 8));  // never sent
    EXPECT_EQ(std::count(got.begin(), got.end(), OutboxWait::Waiting), 8);
    EXPECT_EQ(got.back(), OutboxWait::Busy);
    for (int i = 0; i < 250 && *ended < 8; i++)
        usleep(20000);
    EXPECT_EQ(ended->load(), 8);
}

// A peer that left a message untaken twice is tried again within seconds
// (the pause doubles from 1 s), and once it takes it counts as back.
TEST(Outbox, APeerThatTakesWhatWaitedIsReachableAgain)
{
    Outbox_Start();
    auto tries = std::make_shared<std::atomic<int>>(0);
    Outbox_Post(10, 0x1000A, {1}, [tries](std::vector<U8>&) {
        return ++*tries <= 3 ? OutboxDelivery::Kept : OutboxDelivery::Taken;
    }, "late");
    for (int i = 0; i < 600 * TestSlowness() && (*tries < 4 || Outbox_PeerUnreachable(10, 60000)); i++)
        usleep(20000);
    EXPECT_EQ(tries->load(), 4);
    usleep(100000);
    EXPECT_FALSE(Outbox_PeerUnreachable(10, 50)) << "nothing is being sent to it";
    // Its next message left once is tried again after the first pause, not the 8 s reached before.
    const auto posted = std::chrono::steady_clock::now();
    Outbox_Post(10, 0x1000B, {2}, [tries](std::vector<U8>&) {
        return ++*tries <= 5 ? OutboxDelivery::Kept : OutboxDelivery::Taken;
    }, "next");
    for (int i = 0; i < 600 * TestSlowness() && *tries < 6; i++)
        usleep(20000);
    EXPECT_LT(std::chrono::steady_clock::now() - posted, std::chrono::milliseconds(int(4000 * TestSlowness())));
}

// Lanes keep and drop their messages' records at once: none is lost.
TEST(Outbox, KeptRecordsOfLanesAtOnce)
{
    const U16 del = IPCOMM_SEND_DEL_DESTCHANNEL;
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done)
            for (U32 c = 0; c < 8; c++) {
                OutboxKept_Add({{6, del, c}});
                OutboxKept_Taken({6, del, c});
            }
    });
    for (U8 slot = 7; slot <= 16; slot++)  // the back board's too
        for (U32 c = 0; c <= 8; c++)  // a channel 8 (none) is left out at the load
            OutboxKept_Add({{slot, del, c}});
    done = true;
    other.join();
    EXPECT_EQ(OutboxKept_Load().size(), 80u);
    for (U8 slot = 7; slot <= 16; slot++)
        for (U32 c = 0; c < 8; c++) {
            OutboxKept_Add({{slot, del, c}});  // kept again: it replaces the one held
            OutboxKept_Taken({slot, del, c});
        }
    EXPECT_TRUE(OutboxKept_Load().empty());
    // At its bound: each slot's 266 and eight 2068s, all loaded but the 266 of no channel 0.
    const U16 clear = IPCOMM_CLEAR_OUTPUT;
    for (U8 slot = 0; slot <= 16; slot++)
        for (U32 c = 0; c <= 8; c++)
            OutboxKept_Add({{slot, c < 8 ? del : clear, c < 8 ? c : slot == 3 ? 8u : 0u}});
    EXPECT_EQ(OutboxKept_Load().size(), 17u * 9 - 1);
}
