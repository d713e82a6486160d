// The frame server's event loop: reads the frames of the accepted
// connections side by side and hands each whole one to a serve function on
// the calling thread, one after the other.
#pragma once
#include "Common/types.h"
#include <cstddef>
#include <memory>
#include <poll.h>
#include <vector>

class FrameServerLoop {
public:
    // Connections open at once; further clients wait in the listen backlog.
    static constexpr size_t kMaxOpen = 32;
    // Senders send a frame whole at once: a connection whose frame is not
    // whole this long after it was accepted may be closed to make room for a
    // waiting client, the source holding the most connections first. One
    // slow or silent sender thus never keeps another's frame waiting longer.
    // While an address holds more than kMaxPerPeer, a connection of another
    // with part of a frame stays: room comes from that address.
    static constexpr U64 kIdleMs = 1000;
    // Connections of one address beyond this many count as slow once silent
    // for kPeerGraceMs (a sender's burst of whole frames is read by then, and
    // a frame on its way sends more sooner): a new connection of such an
    // address takes the place of its own connection silent longest, and room
    // for a waiting client is made from them first. One host holding many
    // half-sent connections thus never keeps another slot's card long in the
    // backlog behind its own.
    static constexpr size_t kMaxPerPeer = 8;
    static constexpr U64 kPeerGraceMs = 200;
    // ... and already this long after part of a frame came and nothing since.
    static constexpr U64 kPartGraceMs = 20;

    // serve: acts on a frame (or what came before the peer closed or its wait
    // ended) and answers on fd; the loop closes fd afterwards. clock: now, ms.
    using ServeFn = void (*)(S32 fd, U8* frame, U32 len);
    using ClockFn = U64 (*)();
    FrameServerLoop(ServeFn serve, ClockFn clock);
    ~FrameServerLoop();  // closes the connections still open
    FrameServerLoop(const FrameServerLoop&) = delete;
    FrameServerLoop& operator=(const FrameServerLoop&) = delete;

    // One round on a non-blocking listening socket: waits for readable
    // sockets, at most maxWaitMs (-1: until a connection's wait ends), reads,
    // makes room or accepts one waiting client, and serves every connection
    // whose frame is whole, whose peer closed or whose wait ended.
    void Round(S32 listenFd, int maxWaitMs);
    size_t Open() const { return conns_.size(); }

private:
    struct Conn;
    void Read(Conn& c, U64 now);
    static bool Due(const Conn& c, U64 now);
    bool MakeRoom(U64 now);
    void KeepPeerBound(U32 u32Peer, U64 now);
    size_t Held(U32 u32Peer) const;
    U64 SlowAt(const Conn& c) const;
    bool Crowded() const;
    bool MayGo(const Conn& c, U64 now, bool crowded) const;
    void Accept(S32 listenFd, U64 now);
    ServeFn serve_;
    ClockFn clock_;
    std::vector<std::unique_ptr<Conn>> conns_;  // in order of acceptance
    std::vector<std::unique_ptr<Conn>> spare_;  // buffers kept for reuse
    std::vector<struct pollfd> fds_;
};
