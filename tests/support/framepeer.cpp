/*
 * Implements the test peer of the frame link. The constructor binds a listening socket and starts
 * a thread in Run, which takes one connection at a time, reads a frame with ReadFrame, records it
 * through Keep and answers according to the atomic mode, reply, failure and drop settings that the
 * test thread may change at any time. Keep appends under m_mutex, and Frames and Count take the
 * same lock to copy or count the record. The destructor sets m_stop and joins; because Run only
 * waits in 50 ms polls, it sees the stop within about that time. Exchange and Build are the client
 * side and reuse ReadFrame and the codec.
 */
#include "support/framepeer.h"
#include "Comm/maccomm.h"
#include "Driver/Socket/socket.h"
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in Addr(U32 addr, U16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(addr);
    return a;
}

// Reads until the header's length is complete, the peer closes or the wait ends.
std::vector<U8> ReadFrame(int fd, int waitMs)
{
    std::vector<U8> buf(4096);
    size_t got = 0, want = IPCOMM_HEADER_LEN;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // want starts as the header length and becomes the codec's full frame length once a header is
    // in; a frame the codec expects to be 300 bytes keeps the loop going until got reaches 300.
    while (got < want) {
        // The time left is recomputed on each pass, so waitMs bounds the whole read, not each
        // recv.
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                       .count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        ssize_t n = recv(fd, buf.data() + got, buf.size() - got, 0);
        if (n <= 0)
            break;
        got += (size_t)n;
        // A length of zero means the header was not accepted, so whatever arrived is returned as
        // it is.
        if (got >= IPCOMM_HEADER_LEN && (want = FrameCodec_ExpectedLen(buf.data())) == 0)
            break;
    }
    buf.resize(got);
    return buf;
}

}  // namespace

FramePeer::FramePeer(U32 addr, U16 port, U8 ownSlot) : m_slot(ownSlot)
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Addr(addr, port);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_fd, 16) != 0) {
        close(m_fd);
        m_fd = -1;
        return;
    }
    socklen_t len = sizeof(a);
    // With port 0 the system picks the port, and getsockname reads it back so that Port reports
    // the real one.
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    // The thread starts only after bind and listen succeed; on failure m_fd stays -1, Listening is
    // false and the destructor has nothing to join.
    m_thread = std::thread([this] { Run(); });
}

FramePeer::~FramePeer()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        close(m_fd);
}

void FramePeer::Run()
{
    while (!m_stop) {
        pollfd p = {m_fd, POLLIN, 0};
        // Held sleeps without polling the listening socket, so new connections wait in the
        // backlog.
        if (m_mode == Mode::Held ? (poll(nullptr, 0, 50), true) : poll(&p, 1, 50) <= 0)
            continue;
        int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        const PeerFrame f = Keep(ReadFrame(c, 2000));
        U16 drop = f.rec.u16CMD;
        // The exchange clears m_dropCmd only when it equals this frame's command, so one DropNext
        // drops one frame; command 0, an undecoded frame, never matches.
        if (drop != 0 && m_dropCmd.compare_exchange_strong(drop, 0)) {
            close(c);
            continue;
        }
        if (m_mode == Mode::ReadyThenMute && f.rec.u32Length >= sizeof(ST_MACCOMM_CONFIRM)) {
            ST_MACCOMM_CONFIRM t;
            // The confirmation is taken from the last bytes of the payload, which the length check
            // above guarantees exist.
            memcpy(&t, f.rec.pu8Data + f.rec.u32Length - sizeof(t), sizeof(t));
            if (t.u32Tag == MACCOMM_CONFIRM_ASK) {
                t.u32Tag = MACCOMM_CONFIRM_READY;
                const U8* b = reinterpret_cast<const U8*>(&t);
                std::vector<U8> r = Build(m_slot, 1, 0, 1, std::vector<U8>(b, b + sizeof(t)));
                send(c, r.data(), r.size(), MSG_NOSIGNAL);
            }
        }
        // One taken just as Held was set waits as if still in the backlog.
        const Mode took = m_mode;
        // A connection accepted just as Held was set is answered once the mode goes back to Reply.
        const auto goneOn = [&] { return took == Mode::Held && m_mode == Mode::Reply; };
        if (took != Mode::Reply) {
            // Holds the connection open without a word until told to stop.
            while (!m_stop && !goneOn()) {
                pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 50) > 0) {
                    char b[64];
                    if (recv(c, b, sizeof(b), 0) <= 0)
                        break;
                }
            }
        }
        if (!m_stop && (took == Mode::Reply || goneOn())) {
            U16 code = m_reply;
            // With FailFirst(2, 2) and three frames, the answers are 2, 2, and then m_reply.
            if (m_failLeft > 0) {
                m_failLeft--;
                code = m_failCode;
            }
            std::vector<U8> r = Build(m_slot, code, 0, 1, {});
            send(c, r.data(), r.size(), MSG_NOSIGNAL);
            // The sender closes once answered; what it sent besides is seen too.
            std::vector<U8> more(4096);
            pollfd q = {c, POLLIN, 0};
            // After answering, it waits up to 500 ms for further bytes from the sender and records
            // them as frames too.
            ssize_t n = poll(&q, 1, 500) > 0 ? recv(c, more.data(), more.size(), 0) : 0;
            if (n > 0) {
                more.resize((size_t)n);
                Keep(more);
            }
        }
        close(c);
    }
}

// Every frame of the bytes, as the sender cut them; the first one back.
PeerFrame FramePeer::Keep(std::vector<U8> raw)
{
    std::vector<PeerFrame> got;
    do {
        const size_t want = raw.size() >= IPCOMM_HEADER_LEN ? FrameCodec_ExpectedLen(raw.data()) : 0;
        // When the header is unreadable or claims more than remains, the rest is taken as one
        // frame; empty input still yields one empty frame, so front() below has an element.
        const size_t n = want == 0 || want > raw.size() ? raw.size() : want;
        PeerFrame f;
        f.raw.assign(raw.begin(), raw.begin() + (long)n);
        memset(&f.rec, 0, sizeof(f.rec));
        FrameCodec_Decode(f.raw.data(), f.raw.size(), &f.rec);
        got.push_back(f);
        raw.erase(raw.begin(), raw.begin() + (long)n);
    } while (!raw.empty());
    std::lock_guard<std::mutex> lk(m_mutex);
    m_frames.insert(m_frames.end(), got.begin(), got.end());
    return got.front();
}

std::vector<PeerFrame> FramePeer::Frames()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_frames;
}

size_t FramePeer::Count()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_frames.size();
}

std::vector<U8> FramePeer::Build(U8 slot, U16 cmd, U32 idx, U32 total, const std::vector<U8>& data)
{
    ST_ZR_IPCOMM rec;
    memset(&rec, 0, sizeof(rec));
    rec.u8SlotID = slot;
    rec.u16CMD = cmd;
    rec.u32CurTansNum = idx;
    rec.u32SumTansNum = total;
    rec.u32Length = (U32)data.size();
    if (!data.empty())
        memcpy(rec.pu8Data, data.data(), data.size() > IPCOMM_MAX_DATA_LEN ? IPCOMM_MAX_DATA_LEN : data.size());
    std::vector<U8> out(IPCOMM_MAX_FRAME_LEN);
    // The buffer is sized for the largest frame, then cut to the length the encoder wrote.
    out.resize(FrameCodec_Encode(&rec, out.data()));
    return out;
}

std::vector<U8> FramePeer::Exchange(U32 addr, U16 port, const std::vector<U8>& frame, int waitMs)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Addr(addr, port);
    std::vector<U8> reply;
    // A refused connection returns an empty reply.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        reply = ReadFrame(fd, waitMs);
    }
    close(fd);
    return reply;
}

// The chip link is pointed at the peer's chosen port for the object's life and reset to 0 on
// destruction.
ChipLinkStandIn::ChipLinkStandIn() : peer(0x7FBC036Fu, 0) { socket_SetMacCommPort(peer.Port()); }
ChipLinkStandIn::~ChipLinkStandIn() { socket_SetMacCommPort(0); }

std::string Hex(const std::vector<U8>& b)
{
    std::string s;
    char t[3];
    for (U8 c : b) {
        // Two hex digits plus the terminator fill t exactly.
        snprintf(t, sizeof(t), "%02x", c);
        s += t;
    }
    return s;
}
