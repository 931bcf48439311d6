// ipcd's requests: one whole frame from a peer, answered through the peer's
// output queue (LOOKUP, REGISTER, LIST, UNREGISTER, HELLO) or passed on to a
// service (CONNECT). Byte layout: docs/wire-format.md.
#pragma once

#include <cstdint>

#include "Connection.h"
#include "Log.h"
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
        // Hands a CONNECT's fd to the service behind node.
        virtual void forward(uint64_t node, ipc::UniqueFd fd, const Connection& sender) = 0;

      protected:
        ~Peers() = default;
    };

    Dispatch(Registry& registry, const Log& log, Peers& peers)
        : registry_(registry), log_(log), peers_(peers) {}

    // The frame's fd, if any, was claimed already (FdLedger::claim).
    void handle(Connection& conn, const ipc::wire::Header& header, const uint8_t* payload);

  private:
    void reply(Connection& conn, uint32_t serial, status_t status, const uint8_t* payload = nullptr,
               size_t size = 0);
    void connect(Connection& conn, const ipc::wire::Header& header, const uint8_t* payload);

    Registry& registry_;
    const Log& log_;
    Peers& peers_;
};

}  // namespace ipcd
