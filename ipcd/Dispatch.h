// ipcd's requests: one whole frame from a peer, answered through the peer's
// output queue (LOOKUP, REGISTER, LIST, UNREGISTER, HELLO, OWNERS, WATCH,
// MONITOR), passed on to a service (CONNECT, and MONITOR as a TAP).
// Byte layout: docs/wire-format.md.
#pragma once

#include <cstdint>
#include <string_view>

#include "Connection.h"
#include "Log.h"
#include "Protocol.h"
#include "Registry.h"

namespace ipcd {

class Dispatch {
  public:
    // What a request may do to the peers beyond its own reply.
    class Peers {
      public:
        // Output was appended to the peer's queue.
        virtual void queued(Connection& conn) = 0;
        // reason nullptr: the peer closed normally.
        virtual void drop(Connection& conn, const char* reason) = 0;
        // Hands a CONNECT's or MONITOR's fd to the service behind node in a
        // frame of the kind (INCOMING, TAP) with arg. 0, or the fd is closed
        // and: -ENOENT (no such node), -EOPNOTSUPP (a TAP to a node that
        // takes none), -EMFILE (ipcd short of fds), -ENOSPC (the node's fd
        // queue is full), -EPIPE (nobody holds the fd's other end).
        virtual status_t forward(uint64_t node, ipc::UniqueFd fd, const Connection& sender,
                                 uint16_t kind, int32_t arg) = 0;
        // A REGISTER bound name to conn's node (or gave it a new handle).
        virtual void registered(Connection& conn, NodeId node, std::string_view name,
                                uint32_t handle) = 0;
        // An UNREGISTER freed the name.
        virtual void unregistered(NodeId node, std::string_view name, uint32_t handle) = 0;
        // WATCH: as Watches::add.
        virtual status_t addWatch(Connection& conn, std::string_view name) = 0;
        // What an OWNERS entry says of the connection holding a name.
        virtual void describe(ConnId conn, ipc::wire::OwnerEntry* entry) = 0;

      protected:
        ~Peers() = default;
    };

    // monitoring: who may MONITOR.
    Dispatch(Registry& registry, const Log& log, Peers& peers, UidPolicy monitoring)
        : registry_(registry), log_(log), peers_(peers), monitoring_(std::move(monitoring)) {}

    // The frame's fd, if any, was claimed already (FdLedger::claim).
    void handle(Connection& conn, const ipc::wire::Header& header, const uint8_t* payload);

  private:
    void reply(Connection& conn, uint32_t serial, status_t status, const uint8_t* payload = nullptr,
               size_t size = 0);
    void connect(Connection& conn, const ipc::wire::Header& header, const uint8_t* payload);
    void monitor(Connection& conn, const ipc::wire::Header& header, const uint8_t* payload);

    Registry& registry_;
    const Log& log_;
    Peers& peers_;
    const UidPolicy monitoring_;
};

}  // namespace ipcd
