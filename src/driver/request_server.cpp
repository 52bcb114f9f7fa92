/*
 * A Unix-socket server that runs in a single thread: Listen prepares a private folder, the socket
 * and a wake pipe; Run polls the listener, the wake pipe and every client; Accept admits peers by
 * their kernel credentials; Serve cuts each client's byte stream into frames (a VdFrameHeader,
 * then `length` bytes), calls the handler and writes the answer header and body back. Stop writes
 * to the wake pipe, which is the only state a signal handler touches. Listen must succeed before
 * Run, and request and answer bytes are wiped once used.
 */
#include "driver/request_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/crypto.h"
#include "engine/driver_protocol.h"
#include "log/log.h"

namespace tessera {
namespace {

// Loops until every byte is sent, retrying on EINTR; the descriptor rides as SCM_RIGHTS only on
// the first sendmsg, so a partial send is never followed by passing it twice. MSG_NOSIGNAL turns a
// closed peer into a false return instead of SIGPIPE.
bool SendAll(int fd, const void* data, size_t size, int passFd) {
    const auto* p = static_cast<const uint8_t*>(data);
    bool first = true;
    while (size > 0) {
        iovec iov{const_cast<uint8_t*>(p), size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (first && passFd >= 0) {
            std::memset(control, 0, sizeof(control));
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
        }
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        first = false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// mkdir with 0700 accepts an existing folder, which must then be a real directory (lstat does not
// follow a link), owned by the effective user and writable by neither group nor others.
bool MakeSocketFolder(const std::string& folder, uid_t owner) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    // Never serve from a folder someone else controls.
    if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        LOG_MSG(LOG_ERROR, "The folder %s belongs to someone else or is writable by others",
                folder.c_str());
        errno = EPERM;
        return false;
    }
    // A root daemon serves a desktop user: that user must reach the socket and the drives.
    if (geteuid() == 0 && owner != 0) ::chmod(folder.c_str(), 0711);
    return true;
}

}  // namespace

RequestServer::RequestServer(std::string socketPath, uid_t allowedUid)
    : socketPath_(std::move(socketPath)), allowedUid_(allowedUid) {}

RequestServer::~RequestServer() {
    if (listen_) ::unlink(socketPath_.c_str());
}

bool RequestServer::Listen() {
    sockaddr_un addr{};
    // sun_path needs room for the terminating zero, so a path of exactly sizeof(sun_path) bytes is
    // refused.
    if (socketPath_.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (!MakeSocketFolder(DriverRuntimeDir(socketPath_), allowedUid_)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size());

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    struct stat st{};
    // An existing file that is not a socket is left alone (EEXIST); an existing socket is probed
    // by connecting: a success means a live daemon, a failure means a stale one, which is unlinked
    // so bind can succeed.
    if (::lstat(socketPath_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return false;
        }
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            errno = EADDRINUSE;
            return false;
        }
        ::unlink(socketPath_.c_str());
    }
    // The umask keeps group and other bits off the socket from the moment bind creates it; chmod
    // then sets exactly 0600.
    const mode_t oldMask = ::umask(077);
    const int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::umask(oldMask);
    if (bound != 0) return false;
    ::chmod(socketPath_.c_str(), 0600);
    // Only a root daemon serving another user hands the socket over; a failed chown is logged and
    // Listen still succeeds.
    if (geteuid() == 0 && allowedUid_ != 0 && ::chown(socketPath_.c_str(), allowedUid_, -1) != 0) {
        LOG_MSG(LOG_ERROR, "Cannot give the socket to user %u: %d", allowedUid_, errno);
    }
    if (::listen(fd.get(), 16) != 0) return false;
    int pipeFds[2];
    // The wake pipe is nonblocking, so Stop never blocks in a signal handler even when the pipe is
    // full.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wakeRead_.reset(pipeFds[0]);
    wakeWrite_.reset(pipeFds[1]);
    // listen_ is set last, so the destructor unlinks the socket only after a complete Listen.
    listen_ = std::move(fd);
    return true;
}

void RequestServer::Stop() {
    if (wakeWrite_) (void)!::write(wakeWrite_.get(), "x", 1);
}

void RequestServer::Accept() {
    // A nonblocking connection lets recv in Serve return EAGAIN instead of stalling every other
    // client.
    UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        LOG_MSG(LOG_ERROR, "Cannot read the credentials of a connection: %d", errno);
        return;
    }
    // Root, the allowed user and the daemon's own user may connect; any other connection is closed
    // when fd leaves scope.
    if (cred.uid != 0 && cred.uid != allowedUid_ && cred.uid != geteuid()) {
        LOG_MSG(LOG_WARNING, "Refused a connection of user %u (process %d)",
                static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
        return;
    }
    clients_.push_back(Client{std::move(fd), PeerInfo{cred.pid, cred.uid, cred.gid}, {}});
}

bool RequestServer::Serve(Client& client, const RequestHandler& handler) {
    // One read per wake-up: poll reports the rest, and a flood never piles up here.
    uint8_t buf[16384];
    ssize_t n;
    do {
        n = ::recv(client.fd.get(), buf, sizeof(buf), 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return false;  // closed (a request cut short is dropped with it)
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    client.pending.insert(client.pending.end(), buf, buf + n);
    WipeMemory(buf, static_cast<size_t>(n));
    // Every complete frame already buffered is handled in this call; a frame whose body is not all
    // here yet stays in pending until later reads complete it.
    while (client.pending.size() >= sizeof(VdFrameHeader)) {
        VdFrameHeader request;
        std::memcpy(&request, client.pending.data(), sizeof(request));
        VdFrameHeader answer{kVdAnswerMagic, 0, 0, 0};
        // Checked before the body is awaited, so a bad magic or an oversized length closes the
        // connection at once instead of buffering up to that length.
        if (request.magic != kVdRequestMagic || request.length > kVdMaxFrame) {
            // The stream cannot be followed any further: answer once and close.
            answer.codeOrStatus = request.magic != kVdRequestMagic ? EPROTO : E2BIG;
            LOG_MSG(LOG_WARNING, "Malformed request from process %d", static_cast<int>(client.peer.pid));
            SendAll(client.fd.get(), &answer, sizeof(answer), -1);
            return false;
        }
        if (client.pending.size() < sizeof(request) + request.length) break;
        std::vector<uint8_t> in(client.pending.begin() + sizeof(request),
                                client.pending.begin() + sizeof(request) + request.length);
        WipeMemory(client.pending.data(), sizeof(request) + request.length);
        client.pending.erase(client.pending.begin(),
                             client.pending.begin() + sizeof(request) + request.length);
        std::vector<uint8_t> out;
        UniqueFd passFd;
        // The header's extra field carries how many answer bytes the client accepts (outWanted).
        answer.codeOrStatus =
            handler(client.peer, request.codeOrStatus, in, request.extra, out, passFd);
        WipeMemory(in.data(), in.size());
        answer.length = static_cast<uint32_t>(out.size());
        // The descriptor travels with the header; the body follows in a separate send with none.
        const bool sent = SendAll(client.fd.get(), &answer, sizeof(answer), passFd.get()) &&
                          SendAll(client.fd.get(), out.data(), out.size(), -1);
        WipeMemory(out.data(), out.size());
        if (!sent) return false;
    }
    return true;
}

void RequestServer::Run(const RequestHandler& handler) {
    while (!stopping_) {
        std::vector<pollfd> fds;
        fds.push_back({listen_.get(), POLLIN, 0});
        fds.push_back({wakeRead_.get(), POLLIN, 0});
        for (const auto& c : clients_) fds.push_back({c.fd.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            LOG_MSG(LOG_ERROR, "poll failed: %d", errno);
            break;
        }
        // A wake byte ends the loop before any client ready in the same round is served.
        if (fds[1].revents) {
            stopping_ = true;
            break;
        }
        // Clients first: the indexes of fds follow clients_ as it was before any accept.
        std::vector<size_t> closed;
        for (size_t i = 0; i < clients_.size(); ++i) {
            if (fds[2 + i].revents == 0) continue;
            if (!Serve(clients_[i], handler)) closed.push_back(i);
        }
        // Erasing from the highest index down keeps the lower indexes in closed valid.
        for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
            WipeMemory(clients_[*it].pending.data(), clients_[*it].pending.size());
            clients_.erase(clients_.begin() + static_cast<long>(*it));
        }
        // Accepting last keeps the new client out of this round's fds indexes.
        if (fds[0].revents & POLLIN) Accept();
    }
}

}  // namespace tessera
