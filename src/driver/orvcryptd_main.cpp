// orvcryptd: the volume driver. Serves protected volumes to the program over a Unix socket.
//   orvcryptd [--background] [--socket PATH] [--disks TESSERA_DISKS-value]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/request_server.h"
#include "driver/volume_driver.h"
#include "engine/crypto_init.h"
#include "engine/driver_protocol.h"
#include "log/log.h"

namespace {

// Set only while Run serves and cleared before main returns, because the server lives on main's
// stack and a late signal must not reach it.
tessera::RequestServer* g_server = nullptr;

// Handles SIGTERM, SIGINT and SIGHUP; Stop only writes one byte to the wake pipe, which makes the
// poll in Run return and end the loop.
void OnStopSignal(int) {
    if (g_server) g_server->Stop();
}

void Usage() {
    std::fprintf(stderr, "usage: orvcryptd [--background] [--socket PATH] [--disks LIST]\n");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tessera;
    bool background = false;
    // Options are read in order; --socket and --disks hand their values on only through the
    // environment; an option without its value, or any other word, prints usage and exits with 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--background") {
            background = true;
        } else if (arg == "--socket" && i + 1 < argc) {
            ::setenv("TESSERA_DRIVER_SOCKET", argv[++i], 1);
        } else if (arg == "--disks" && i + 1 < argc) {
            ::setenv("TESSERA_DISKS", argv[++i], 1);
        } else {
            Usage();
            return 2;
        }
    }
    // Key material must never reach a core file.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::signal(SIGPIPE, SIG_IGN);
    InitCrypto();

    // A root daemon started through pkexec serves the user who started it.
    uid_t allowedUid = ::geteuid();
    // Only a root daemon honours PKEXEC_UID, and only when strtoul consumes the whole value:
    // "1000" serves user 1000, while "1000x" stops at 'x' and leaves the effective uid.
    if (const char* pk = std::getenv("PKEXEC_UID"); pk && *pk && ::geteuid() == 0) {
        char* end = nullptr;
        const unsigned long uid = std::strtoul(pk, &end, 10);
        if (end && *end == 0) allowedUid = static_cast<uid_t>(uid);
    }
    const std::string socketPath = DriverSocketPath();
    const std::string runtimeDir = DriverRuntimeDir(socketPath);

    // In the background the starter waits for one byte: '0' once we listen, else failure.
    int ready = -1;
    if (background) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return 1;
        const pid_t pid = ::fork();
        if (pid < 0) return 1;
        // The parent only relays the child's verdict: it exits 0 only after reading '0'; if the
        // child dies or closes the pipe first, read returns 0, answer stays '1' and the exit is 1.
        if (pid > 0) {
            ::close(pipeFds[1]);
            char answer = '1';
            while (::read(pipeFds[0], &answer, 1) < 0 && errno == EINTR) {
            }
            ::_exit(answer == '0' ? 0 : 1);
        }
        ::close(pipeFds[0]);
        ready = pipeFds[1];
        ::setsid();
    }
    // Writes at most once: ready is -1 in the foreground and after the first call.
    auto tellStarter = [&ready](char answer) {
        if (ready < 0) return;
        (void)!::write(ready, &answer, 1);
        ::close(ready);
        ready = -1;
    };

    RequestServer server(socketPath, allowedUid);
    if (!server.Listen()) {
        const int error = errno;
        LOG_MSG(LOG_ERROR, "orvcryptd cannot listen at %s: %d", socketPath.c_str(), error);
        std::fprintf(stderr, "orvcryptd: cannot listen at %s: %s\n", socketPath.c_str(),
                     std::strerror(error));
        tellStarter('1');
        return 1;
    }
    // Stale mounts are cleaned only after Listen succeeds, so a second daemon refused by a live
    // socket (EADDRINUSE) never touches the first daemon's mounts.
    VolumeDriver driver(runtimeDir);
    driver.CleanStaleMounts();
    // Stdio goes to /dev/null only now, so every earlier failure still reaches the starter's
    // stderr; the devnull > 2 check keeps a descriptor that is itself 0, 1 or 2 open.
    if (background) {
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            if (devnull > 2) ::close(devnull);
        }
    }
    tellStarter('0');

    g_server = &server;
    struct sigaction sa{};
    sa.sa_handler = OnStopSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);

    // The handle count is the number of open connections, and the stopper lets a stop request end
    // Run.
    driver.SetHandleCounter([&server] { return server.connectionCount(); });
    driver.SetStopper([&server] { server.Stop(); });
    LOG_MSG(LOG_INFO, "orvcryptd serving at %s (pid %d)", socketPath.c_str(), ::getpid());
    server.Run([&driver](const PeerInfo& peer, uint32_t code, const std::vector<uint8_t>& in,
                         uint32_t outWanted, std::vector<uint8_t>& out, UniqueFd& passFd) {
        return driver.Handle(peer, code, in, outWanted, out, passFd);
    });
    // Whatever is still mounted when Run returns is dismounted by force, even with files open.
    driver.DismountAll(true);
    g_server = nullptr;
    LOG_MSG(LOG_INFO, "orvcryptd stopped");
    return 0;
}
