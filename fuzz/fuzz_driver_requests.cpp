// The volume driver's request decoding: the framing of its socket and the records of every
// control code, fed as one connection's byte stream by an unprivileged program.
//
// The daemon's server and request handler run in this process on their own thread, as in
// orvcryptd; the client is another thread whose effective user is nobody (a thread's
// credentials are its own under Linux), so a host path in a record is opened with nobody's
// rights. Each input is sent whole, the connection is half-closed and every answer read.
// Promises: the daemon keeps serving, every answer is a well-formed frame, descriptors it
// passes are ours to close, and nothing stays mounted.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/request_server.h"
#include "driver/volume_driver.h"
#include "engine/driver_protocol.h"
#include "fuzz_support.h"

using namespace tessera;

namespace {

constexpr uid_t kNobody = 65534;

std::string g_socket;
VolumeDriver* g_driver = nullptr;
RequestServer* g_server = nullptr;

using fuzz::Check;

// One exchange: connect, send everything, half-close, read until the daemon closes.
// Returns the answer bytes; descriptors passed along are closed and counted.
std::vector<uint8_t> Exchange(const uint8_t* data, size_t size, int& passedFds) {
    std::vector<uint8_t> answer;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(fd >= 0, "a socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, g_socket.c_str(), g_socket.size());
    Check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "the daemon accepts");
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the daemon closed a stream it cannot follow
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        Check(::poll(&p, 1, 20000) == 1, "the daemon answers or closes within 20 s");
        uint8_t buf[16384];
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                ::close(passed);
                ++passedFds;
            }
        }
        if (n <= 0) break;
        answer.insert(answer.end(), buf, buf + n);
    }
    ::close(fd);
    return answer;
}

// The client thread: effective user nobody, one exchange per input.
struct Client {
    std::mutex lock;
    std::condition_variable wake;
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool pending = false;
    std::vector<uint8_t> answer;
    int passedFds = 0;

    void Run() {
        Check(::syscall(SYS_setresgid, -1, kNobody, -1) == 0, "group nobody");
        Check(::syscall(SYS_setresuid, -1, kNobody, -1) == 0, "user nobody");
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [&] { return pending; });
            passedFds = 0;
            answer = Exchange(data, size, passedFds);
            pending = false;
            wake.notify_all();
        }
    }
    std::vector<uint8_t> Send(const uint8_t* d, size_t n, int& fds) {
        std::unique_lock<std::mutex> guard(lock);
        data = d, size = n, pending = true;
        wake.notify_all();
        wake.wait(guard, [&] { return !pending; });
        fds = passedFds;
        return answer;
    }
};

Client* g_client = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietProcess();
    ::signal(SIGPIPE, SIG_IGN);
    const std::string& scratch = fuzz::ScratchFolder();
    ::chmod(scratch.c_str(), 0711);  // nobody reaches the socket below it
    fuzz::ListImageAsUsbDisk(4 << 20, "FUZZ0003");
    g_socket = scratch + "/run/orvcryptd.sock";
    g_driver = new VolumeDriver(DriverRuntimeDir(g_socket));
    g_server = new RequestServer(g_socket, kNobody);
    Check(g_server->Listen(), "the daemon listens");
    g_driver->SetHandleCounter([] { return g_server->connectionCount(); });
    std::thread([] {
        g_server->Run([](const PeerInfo& peer, uint32_t code, const std::vector<uint8_t>& in,
                         uint32_t outWanted, std::vector<uint8_t>& out, UniqueFd& passFd) {
            return g_driver->Handle(peer, code, in, outWanted, out, passFd);
        });
        std::fprintf(stderr, "the daemon's loop ended\n");
        std::abort();
    }).detach();
    g_client = new Client;
    std::thread([] { g_client->Run(); }).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int passedFds = 0;
    const std::vector<uint8_t> answer = g_client->Send(data, size, passedFds);
    // Answers: frames with the answer magic and their full output, nothing else.
    size_t at = 0;
    int frames = 0;
    while (at < answer.size()) {
        Check(answer.size() - at >= sizeof(VdFrameHeader), "whole answer headers");
        VdFrameHeader h;
        std::memcpy(&h, answer.data() + at, sizeof h);
        Check(h.magic == kVdAnswerMagic, "answer magic");
        Check(answer.size() - at - sizeof h >= h.length, "whole answer records");
        at += sizeof h + h.length;
        ++frames;
    }
    Check(passedFds <= frames, "at most one descriptor per answer");
    Check(g_driver->MountedMask() == 0, "nothing stays mounted");
    return 0;
}
