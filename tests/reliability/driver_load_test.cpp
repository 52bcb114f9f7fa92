// The volume driver under load and under misbehaving clients: several processes reading and
// writing a mounted volume at once, many mounts and dismounts, and raw clients that send cut,
// oversized and wrong records or hang up half-way. The daemon must keep serving, keep the data,
// and leave no mount, loop device or descriptor behind; other users get neither the daemon
// nor the volume.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "engine/driver_protocol.h"

namespace tessera::test {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kDiskSize = 48 * kMiB;
constexpr uint64_t kBase = 1 * kMiB;
const char* kDiskPath = "\\Device\\Harddisk0\\Partition0";

UniqueFd ConnectTo(const std::string& socketPath) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return UniqueFd();
    return fd;
}

pid_t DaemonPid(const std::string& socketPath) {
    UniqueFd fd = ConnectTo(socketPath);
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (!fd || ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return cred.pid;
}

int OpenDescriptors(pid_t pid) {
    int count = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = ::readdir(d)) count += e->d_name[0] != '.';
        ::closedir(d);
    }
    return count;
}

// Mount points under the daemon's runtime folder, and loop devices backed by its files.
int MountsUnder(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) count += line.find(" " + folder) != std::string::npos;
    return count;
}
int LoopsBackedBy(const std::string& folder) {
    std::string output;
    if (FILE* pipe = ::popen("losetup -l -n -O BACK-FILE 2>/dev/null", "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
        ::pclose(pipe);
    }
    int count = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) count += line.find(folder) != std::string::npos;
    return count;
}

std::string Pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::mt19937 r(seed);
    for (auto& c : s) c = static_cast<char>(r());
    return s;
}

class DriverLoadTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        password_ = MakePassword("load test password");
        volume_ = MakeVolume(image_, kDiskSize, kBase, password_, false);
        Attach();
        daemon_ = DaemonPid(socket_);
        ASSERT_GT(daemon_, 0);
        runtime_ = dir_ + "/run";
    }

    void Mount(bool readOnly = false) {
        VolumeMountOptions options{};
        options.readOnly = readOnly;
        int result = -1;
        ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &password_, kDiskPath, kBase, &result), 1);
        ASSERT_EQ(result, 0);
    }
    std::string VolumeFile() {
        VdDriveInfo info{};
        info.driveNumber = kProtectedDriveNumber;
        if (!GetDriveInfo(kProtectedDriveNumber, &info)) return {};
        return info.volumeFile;
    }
    void Dismount() { ASSERT_TRUE(DismountDrive(kProtectedDriveNumber, true)); }
    void ExpectNothingLeft() {
        EXPECT_EQ(MountsUnder(runtime_), 0);
        EXPECT_EQ(LoopsBackedBy(runtime_), 0);
    }

    PasswordRecord password_;
    TestVolume volume_;
    pid_t daemon_ = -1;
    std::string runtime_;
};

// Six processes, each with its own stretch of the volume, open, write, read back and close
// it over and over; the data is checked after a remount as well.
TEST_F(DriverLoadTest, SeveralProcessesReadAndWriteAtOnce) {
    Mount();
    const std::string file = VolumeFile();
    ASSERT_FALSE(file.empty());
    constexpr int kWorkers = 6;
    constexpr int kRounds = 150;
    const uint64_t stretch = volume_.dataSize / kWorkers;
    std::vector<pid_t> workers;
    for (int w = 0; w < kWorkers; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::mt19937 random(1000 + w);
            for (int round = 0; round < kRounds; ++round) {
                const size_t size = 1 + random() % 200000;
                const uint64_t offset = w * stretch + random() % (stretch - size);
                const std::string data = Pattern(size, round * 31 + w);
                UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
                if (!fd) ::_exit(1);
                if (::pwrite(fd.get(), data.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size))
                    ::_exit(2);
                if (round % 7 == 0 && ::fsync(fd.get()) != 0) ::_exit(3);
                std::string back(size, '\0');
                if (::pread(fd.get(), back.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size))
                    ::_exit(4);
                if (back != data) ::_exit(5);
            }
            // The last word of each stretch, for the check after the remount.
            UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
            const std::string mark = Pattern(4096, 77 + w);
            if (!fd || ::pwrite(fd.get(), mark.data(), mark.size(), static_cast<off_t>(w * stretch)) != 4096)
                ::_exit(6);
            ::_exit(0);
        }
        workers.push_back(pid);
    }
    for (pid_t pid : workers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
    }
    Dismount();
    ExpectNothingLeft();
    Mount();
    for (int w = 0; w < kWorkers; ++w) {
        EXPECT_EQ(ReadAt(VolumeFile(), w * stretch, 4096), Pattern(4096, 77 + w)) << "worker " << w;
    }
    Dismount();
    EXPECT_EQ(DaemonPid(socket_), daemon_);
}

// Mounts and dismounts in a row (read-only every third time): no mount point, loop device or
// descriptor of the daemon is left behind.
TEST_F(DriverLoadTest, ManyMountsAndDismountsLeakNothing) {
    Mount();
    Dismount();
    const int descriptors = OpenDescriptors(daemon_);
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        Mount(i % 3 == 2);
        ASSERT_FALSE(VolumeFile().empty());
        {
            UniqueFd fd(::open(VolumeFile().c_str(), O_RDONLY | O_CLOEXEC));
            char buf[512];
            EXPECT_EQ(::pread(fd.get(), buf, sizeof buf, 0), 512);
        }
        Dismount();
        EXPECT_FALSE(IsVolumeMounted(kDiskPath));
    }
    ExpectNothingLeft();
    EXPECT_EQ(OpenDescriptors(daemon_), descriptors);
    EXPECT_EQ(DaemonPid(socket_), daemon_);
}

// Raw clients that break the protocol in every way, twenty at a time, while a volume is
// mounted and read: the daemon keeps serving the volume and every well-behaved request.
TEST_F(DriverLoadTest, MisbehavingClientsNeitherCrashItNorLeak) {
    Mount();
    const std::string file = VolumeFile();
    const std::string before = ReadAt(file, 0, 65536);
    ASSERT_EQ(before.size(), 65536u);
    const int descriptors = OpenDescriptors(daemon_);

    auto frame = [](uint32_t magic, uint32_t code, uint32_t length, uint32_t outWanted, const std::string& body) {
        VdFrameHeader h{magic, code, length, outWanted};
        return std::string(reinterpret_cast<const char*>(&h), sizeof h) + body;
    };
    VdMountRequest mount{};
    Utf8ToPath16(kDiskPath, mount.volumePath);
    mount.password = password_;
    mount.driveNumber = 20;
    mount.volumeOffsetLow = static_cast<uint32_t>(kBase);
    const std::string mountBytes(reinterpret_cast<const char*>(&mount), sizeof mount);
    struct Misbehaviour {
        const char* name;
        std::string bytes;
        bool readAnswer;
    };
    const std::vector<Misbehaviour> cases = {
        {"header cut short", frame(kVdRequestMagic, IOCTL_VD_GET_VERSION, 0, 4, "").substr(0, 9), false},
        {"record cut short, then gone", frame(kVdRequestMagic, IOCTL_VD_MOUNT, 744, 744, mountBytes.substr(0, 300)), false},
        {"oversized frame", frame(kVdRequestMagic, IOCTL_VD_MOUNT, 1u << 31, 744, std::string(1000, 'x')), true},
        {"oversized record", frame(kVdRequestMagic, IOCTL_VD_DISMOUNT, 4096, 16, std::string(4096, '\xff')), true},
        {"wrong magic", frame(0xDEADBEEF, IOCTL_VD_GET_VERSION, 0, 4, ""), true},
        {"unknown code", frame(kVdRequestMagic, 0x12345678, 8, 8, std::string(8, '\0')), true},
        {"answer wanted too small", frame(kVdRequestMagic, IOCTL_VD_LIST_MOUNTED, 13940, 10, std::string(13940, '\0')), true},
        {"dismount of a drive out of range", frame(kVdRequestMagic, IOCTL_VD_DISMOUNT, 16, 16,
                                                   std::string("\xff\xff\xff\x7f\x01\0\0\0\0\0\0\0\0\0\0\0", 16)), true},
        {"mount of the served host, gone before the answer", frame(kVdRequestMagic, IOCTL_VD_MOUNT, 744, 744, mountBytes), false},
        {"list, gone before the answer", frame(kVdRequestMagic, IOCTL_VD_LIST_MOUNTED, 13940, 13940, std::string(13940, '\0')), false},
        {"garbage", Pattern(5000, 9), true},
        {"many requests in one write", [&] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += frame(kVdRequestMagic, IOCTL_VD_GET_VERSION, 0, 4, "");
             return s;
         }(), true},
    };
    constexpr int kClientsAtOnce = 20;
    int sent = 0;
    for (int wave = 0; wave < 6; ++wave) {
        std::vector<UniqueFd> clients;
        for (int i = 0; i < kClientsAtOnce; ++i) {
            const Misbehaviour& m = cases[(wave * kClientsAtOnce + i) % cases.size()];
            UniqueFd fd = ConnectTo(socket_);
            ASSERT_TRUE(fd.valid()) << m.name;
            ::send(fd.get(), m.bytes.data(), m.bytes.size(), MSG_NOSIGNAL);
            ++sent;
            if (m.readAnswer) {
                ::shutdown(fd.get(), SHUT_WR);
                char buf[16384];
                for (;;) {
                    pollfd p{fd.get(), POLLIN, 0};
                    ASSERT_EQ(::poll(&p, 1, 10000), 1) << m.name << ": no answer and no close";
                    if (::recv(fd.get(), buf, sizeof buf, 0) <= 0) break;
                }
            } else {
                clients.push_back(std::move(fd));  // hung up together below, mid-request
            }
        }
        clients.clear();
        // The volume still serves, unchanged, and a well-behaved request is answered.
        EXPECT_EQ(ReadAt(file, 0, 65536), before) << "wave " << wave;
        EXPECT_EQ(DaemonPid(socket_), daemon_) << "the daemon went away";
    }
    std::printf("[ figures  ] %d misbehaving requests sent\n", sent);
    // The mount request whose client vanished was refused: the host is served already.
    VdDriveInfo other{};
    EXPECT_FALSE(GetDriveInfo(20, &other));
    Dismount();
    ExpectNothingLeft();
    // Only the connections the daemon had at the start remain (the program's own).
    for (int i = 0; i < 50 && OpenDescriptors(daemon_) > descriptors; ++i) ::usleep(20000);
    EXPECT_LE(OpenDescriptors(daemon_), descriptors);
}

// Another user reaches neither the daemon nor the mounted volume.
TEST_F(DriverLoadTest, AnotherUserIsRefused) {
    Mount();
    const std::string file = VolumeFile();
    ASSERT_FALSE(file.empty());
    // Let the other user walk to the socket and the volume so that only the checks stand.
    for (std::string p = dir_; p.size() > 1; p = p.substr(0, p.rfind('/'))) {
        struct stat st{};
        if (::stat(p.c_str(), &st) != 0 || p == "/tmp") break;
        ::chmod(p.c_str(), st.st_mode | 0711);
    }
    ::chmod(runtime_.c_str(), 0711);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        if (::open(file.c_str(), O_RDONLY | O_CLOEXEC) >= 0) ::_exit(11);  // the volume
        UniqueFd fd = ConnectTo(socket_);
        if (fd) {
            VdFrameHeader h{kVdRequestMagic, IOCTL_VD_LIST_MOUNTED, 0, sizeof(VdMountList)};
            ::send(fd.get(), &h, sizeof h, MSG_NOSIGNAL);
            pollfd p{fd.get(), POLLIN, 0};
            char c;
            if (::poll(&p, 1, 5000) == 1 && ::recv(fd.get(), &c, 1, 0) > 0) ::_exit(12);  // answered
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: the volume opened, 12: the daemon answered";
    EXPECT_EQ(DaemonPid(socket_), daemon_);
    Dismount();
}

}  // namespace
}  // namespace tessera::test
