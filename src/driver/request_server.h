// The daemon's socket: accepts programs of allowed users, reads framed requests, hands them to
// the handler one at a time (the driver serialises requests) and writes the answers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace tessera {

struct PeerInfo {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Returns the answer's status (0 or an errno value); fills `out` and may pass a descriptor.
using RequestHandler = std::function<uint32_t(const PeerInfo& peer, uint32_t code,
                                              const std::vector<uint8_t>& in, uint32_t outWanted,
                                              std::vector<uint8_t>& out, UniqueFd& passFd)>;

class RequestServer {
public:
    // `allowedUid`: besides root, the one user whose programs may connect.
    RequestServer(std::string socketPath, uid_t allowedUid);
    ~RequestServer();

    // Binds the socket (mode 0600, owned by the allowed user); a stale socket left by a
    // crashed daemon is replaced, a live one is not (EADDRINUSE). False with errno set.
    bool Listen();
    // Serves until Stop() or a stop signal; returns when stopping.
    void Run(const RequestHandler& handler);
    // Safe from a signal handler or another thread.
    void Stop();
    // Connections open now (the driver's handle count).
    int connectionCount() const { return static_cast<int>(clients_.size()); }
    const std::string& socketPath() const { return socketPath_; }

private:
    struct Client {
        UniqueFd fd;
        PeerInfo peer;
        std::vector<uint8_t> pending;
    };
    void Accept();
    // False when the connection must be closed.
    bool Serve(Client& client, const RequestHandler& handler);

    std::string socketPath_;
    uid_t allowedUid_;
    UniqueFd listen_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    std::vector<Client> clients_;
    bool stopping_ = false;
};

}  // namespace tessera
