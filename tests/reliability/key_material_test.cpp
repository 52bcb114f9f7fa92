// Key material: start-up turns core dumps off, and once a protected area has been opened and
// closed again, neither the program's memory nor the volume driver's holds the typed password,
// the password record handed to the engine, the header key derived from it or the master key.
//
// The secrets are kept in this file only XOR-masked; the memory scan compares masked bytes, so
// the test's own copies never match. Anything that knows the secret in the clear (creating the
// area, deriving the keys to look for) runs in a forked child that hands back masked bytes.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "app/password_rules.h"
#include "engine/crypto.h"
#include "engine/crypto_tables.h"
#include "engine/volume_header.h"

namespace tessera::test {
namespace {

constexpr uint8_t kMask = 0x5A;
// "memory scan secret 7f3a9c", masked.
constexpr uint8_t kMaskedPassword[] = {
    'm' ^ kMask, 'e' ^ kMask, 'm' ^ kMask, 'o' ^ kMask, 'r' ^ kMask, 'y' ^ kMask, ' ' ^ kMask,
    's' ^ kMask, 'c' ^ kMask, 'a' ^ kMask, 'n' ^ kMask, ' ' ^ kMask, 's' ^ kMask, 'e' ^ kMask,
    'c' ^ kMask, 'r' ^ kMask, 'e' ^ kMask, 't' ^ kMask, ' ' ^ kMask, '7' ^ kMask, 'f' ^ kMask,
    '3' ^ kMask, 'a' ^ kMask, '9' ^ kMask, 'c' ^ kMask};

// The password in the clear, in wiped memory, for the program's password dialog.
SecretString TypedPassword() {
    char clear[sizeof kMaskedPassword];
    for (size_t i = 0; i < sizeof clear; ++i) clear[i] = static_cast<char>(kMaskedPassword[i] ^ kMask);
    SecretString s(std::string_view(clear, sizeof clear));
    explicit_bzero(clear, sizeof clear);
    return s;
}

using Masked = std::vector<uint8_t>;

Masked MaskOf(const uint8_t* p, size_t n) {
    Masked m(p, p + n);
    for (auto& b : m) b ^= kMask;
    return m;
}

struct Needle {
    std::string name;
    Masked masked;
};

struct Hit {
    std::string needle;
    uintptr_t address;
    std::string mapping;
};

// Every writable mapping of `pid`, read through /proc/<pid>/mem, searched for the needles.
std::vector<Hit> ScanMemory(pid_t pid, const std::vector<Needle>& needles, size_t* scanned) {
    std::vector<Hit> hits;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream maps(base + "/maps");
    UniqueFd mem(::open((base + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (!mem) return hits;
    std::vector<uint8_t> chunk(1 << 20);
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields, name);
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
        if (name.find("[vvar]") != std::string::npos || name.find("[vsyscall]") != std::string::npos) continue;
        const uintptr_t from = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const uintptr_t to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        // Sanitizer shadow and allocator reserves: terabytes of address space, no heap data.
        if (to - from > (uintptr_t{1} << 30)) continue;
        constexpr size_t kOverlap = 512;
        for (uintptr_t at = from; at < to;) {
            const size_t want = std::min<uintptr_t>(chunk.size(), to - at);
            const ssize_t n = ::pread(mem.get(), chunk.data(), want, static_cast<off_t>(at));
            if (n <= 0) break;
            *scanned += static_cast<size_t>(n);
            // Compared through the mask on the fly: no clear copy of a needle is ever made.
            for (const Needle& needle : needles) {
                const uint8_t first = needle.masked[0] ^ kMask;
                const size_t length = needle.masked.size();
                const uint8_t* p = chunk.data();
                const uint8_t* end = chunk.data() + n;
                while (p + length <= end) {
                    const auto* f = static_cast<const uint8_t*>(std::memchr(p, first, end - p - length + 1));
                    if (!f) break;
                    size_t j = 1;
                    while (j < length && (f[j] ^ kMask) == needle.masked[j]) ++j;
                    if (j == length) hits.push_back({needle.name, at + (f - chunk.data()), range + name});
                    p = f + 1;
                }
            }
            if (static_cast<size_t>(n) < want || at + n >= to) break;
            at += static_cast<size_t>(n) > kOverlap ? n - kOverlap : n;  // needles across chunks
        }
    }
    return hits;
}

pid_t DaemonPid() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, DriverSocketPath().c_str(), sizeof(addr.sun_path) - 1);
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return -1;
    return cred.pid;
}

// Gives the typed password once, then cancels.
class SecretUi : public ScriptedUi {
public:
    bool AskOpenPassword(const QString& reminder, SecretString& password) override {
        reminders.push_back(reminder.toStdString());
        if (given_) return false;
        given_ = true;
        password = TypedPassword();
        return true;
    }

private:
    bool given_ = false;
};

// Runs `body` in a forked child that writes its answer to a pipe; returns what it wrote.
template <typename Body>
std::vector<uint8_t> InChild(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::vector<uint8_t> out = body();
        const bool ok = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
    return out;
}

class KeyMaterialTest : public AppFlowTest {};

TEST_F(KeyMaterialTest, StartUpTurnsCoreDumpsOff) {
    // The program (RunStartup ran in SetUp) and the volume driver it started.
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    EXPECT_EQ(core.rlim_cur, 0u);
    EXPECT_EQ(core.rlim_max, 0u);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);

    const pid_t daemon = DaemonPid();
    ASSERT_GT(daemon, 0);
    std::ifstream limits("/proc/" + std::to_string(daemon) + "/limits");
    std::string line, coreLine;
    while (std::getline(limits, line))
        if (line.rfind("Max core file size", 0) == 0) coreLine = line;
    std::istringstream fields(coreLine.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << coreLine;
    EXPECT_EQ(hard, "0") << coreLine;
}

TEST_F(KeyMaterialTest, NoSecretStaysInMemoryAfterTheAreaIsClosed) {
    // A protected area made with the password, by another process.
    const std::vector<uint8_t> created = InChild([this] {
        SecretString typed = TypedPassword();
        ui_.confirms = {Answer::Yes, Answer::Yes};
        ui_.newPasswords = {NewPasswordAnswer{std::string(typed.view()), std::string(typed.view()), "hint"}};
        ui_.createRuns = {CreateChoices{}};
        ui_.openPasswords = {std::string(typed.view())};
        RunOpenFlow(ui_);
        const bool mounted = IsMounted();
        DismountEverything(true, false, 2, 100);
        return std::vector<uint8_t>{static_cast<uint8_t>(mounted ? 1 : 0)};
    });
    ASSERT_EQ(created, std::vector<uint8_t>{1});

    // What to look for, worked out by a child: the password record, the header key derived
    // from it and the master key (each in masked form).
    LocationRecord record;
    InitLocationRecord(record);
    ASSERT_TRUE(ReadLocationRecord('C', record));
    const std::vector<uint8_t> masked = InChild([&] {
        SecretString typed = TypedPassword();
        PasswordRecord pw = MakePasswordRecord(typed);
        uint8_t header[kHeaderSize];
        UniqueFd fd(::open(image_.c_str(), O_RDONLY | O_CLOEXEC));
        if (::pread(fd.get(), header, sizeof header, static_cast<off_t>(record.protectedOffset)) != kHeaderSize)
            return std::vector<uint8_t>{};
        KeyContextPtr key;
        if (ReadHeader(false, header, &pw, &key) != VE_OK) return std::vector<uint8_t>{};
        uint8_t derived[kDerivedKeySize];
        DeriveKey(key->prf, pw.text, pw.length, header, key->iterations, derived);
        std::vector<uint8_t> out = MaskOf(pw.text, static_cast<size_t>(pw.length));  // 32 + serial
        const Masked d = MaskOf(derived, 64), k = MaskOf(key->masterKeyData, 64);
        out.insert(out.end(), d.begin(), d.end());
        out.insert(out.end(), k.begin(), k.end());
        out.push_back(static_cast<uint8_t>(pw.length));
        return out;
    });
    ASSERT_GT(masked.size(), 129u);
    const size_t recordLength = masked.back();
    ASSERT_EQ(masked.size(), recordLength + 128 + 1);
    std::vector<Needle> needles = {
        {"typed password", Masked(kMaskedPassword, kMaskedPassword + sizeof kMaskedPassword)},
        {"password record", Masked(masked.begin(), masked.begin() + recordLength)},
        {"derived header key", Masked(masked.begin() + recordLength, masked.begin() + recordLength + 64)},
        {"master key", Masked(masked.begin() + recordLength + 64, masked.begin() + recordLength + 128)},
    };

    // The needles can be found: a child that holds them in the clear shows each one.
    const std::vector<uint8_t> selfCheck = InChild([&] {
        std::vector<std::vector<uint8_t>> clear;
        for (const Needle& n : needles) clear.push_back(MaskOf(n.masked.data(), n.masked.size()));
        size_t scanned = 0;
        const std::vector<Hit> hits = ScanMemory(::getpid(), needles, &scanned);
        std::vector<uint8_t> found(needles.size(), 0);
        for (const Hit& h : hits)
            for (size_t i = 0; i < needles.size(); ++i) found[i] |= h.needle == needles[i].name;
        return found;
    });
    EXPECT_EQ(selfCheck, std::vector<uint8_t>(needles.size(), 1)) << "the scan would miss a secret";

    // This process is the program now: open the area with the password, use it, close it.
    Restart();
    {
        SecretUi ui;
        PortReporter reporter(ui);
        RunOpenFlow(ui);
        ASSERT_TRUE(IsMounted()) << ui.Transcript();
        UniqueFd volume(::open(VolumeFile().c_str(), O_RDWR | O_CLOEXEC));
        std::vector<uint8_t> buf(65536);
        EXPECT_EQ(::pread(volume.get(), buf.data(), buf.size(), 0), 65536);
        EXPECT_EQ(::pwrite(volume.get(), buf.data(), buf.size(), 0), 65536);
        volume.reset();
        // While the area is open the driver holds its master key (the scan sees it there).
        size_t whileOpen = 0;
        bool masterKeySeen = false;
        for (const Hit& h : ScanMemory(DaemonPid(), needles, &whileOpen)) masterKeySeen |= h.needle == "master key";
        EXPECT_TRUE(masterKeySeen) << "the open volume's master key was not found in the driver";
        DismountEverything(true, false, 2, 100);
        ASSERT_FALSE(IsMounted());
    }

    size_t scanned = 0;
    std::vector<Hit> hits = ScanMemory(::getpid(), needles, &scanned);
    const pid_t daemon = DaemonPid();
    ASSERT_GT(daemon, 0);
    size_t daemonScanned = 0;
    std::vector<Hit> daemonHits = ScanMemory(daemon, needles, &daemonScanned);
    std::printf("[ figures  ] scanned %zu KiB of the program and %zu KiB of the volume driver\n",
                scanned / 1024, daemonScanned / 1024);
    EXPECT_GT(scanned, 0u);
    EXPECT_GT(daemonScanned, 0u);
    for (const Hit& h : hits)
        ADD_FAILURE() << "program: " << h.needle << " at 0x" << std::hex << h.address << " in" << h.mapping;
    for (const Hit& h : daemonHits)
        ADD_FAILURE() << "volume driver: " << h.needle << " at 0x" << std::hex << h.address << " in" << h.mapping;
}

}  // namespace
}  // namespace tessera::test
