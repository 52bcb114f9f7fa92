// The daemon as a peer sees it: every control code, malformed requests, foreign users, the
// descriptor hand-over and recovery after a crash.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "driver/driver_fixture.h"
#include "engine/driver_protocol.h"

namespace tessera::test {
namespace {

constexpr uint64_t kDiskSize = 16ull << 20;
constexpr uint64_t kBase = 1ull << 20;

UniqueFd Connect(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

struct Answer {
    bool received = false;
    uint32_t status = 0;
    std::string body;
};

// Sends a raw frame (header fields as given) and reads one answer.
Answer Exchange(int fd, uint32_t magic, uint32_t code, const std::string& input, uint32_t declared,
                uint32_t outWanted) {
    VdFrameHeader h{magic, code, declared, outWanted};
    Answer a;
    if (::send(fd, &h, sizeof(h), MSG_NOSIGNAL) != sizeof(h)) return a;
    if (!input.empty() && ::send(fd, input.data(), input.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(input.size()))
        return a;
    VdFrameHeader r{};
    if (::recv(fd, &r, sizeof(r), MSG_WAITALL) != sizeof(r) || r.magic != kVdAnswerMagic) return a;
    a.received = true;
    a.status = r.codeOrStatus;
    a.body.resize(r.length);
    if (r.length && ::recv(fd, a.body.data(), r.length, MSG_WAITALL) != static_cast<ssize_t>(r.length))
        a.received = false;
    return a;
}

Answer Request(int fd, uint32_t code, const std::string& input, uint32_t outWanted) {
    return Exchange(fd, kVdRequestMagic, code, input, static_cast<uint32_t>(input.size()), outWanted);
}

template <typename T>
std::string Bytes(const T& record) {
    return std::string(reinterpret_cast<const char*>(&record), sizeof(T));
}

uint32_t U32(const Answer& a) {
    uint32_t v = 0;
    if (a.body.size() >= 4) std::memcpy(&v, a.body.data(), 4);
    return v;
}

pid_t DaemonPid(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : -1;
}

TEST_F(DriverTest, EveryControlCodeIsAnswered) {
    const PasswordRecord pw = MakePassword("pw");
    MakeVolume(image_, kDiskSize, kBase, pw, false);
    Attach();
    VolumeMountOptions options{};
    int result = -1;
    ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &pw,
                                   "\\Device\\Harddisk0\\Partition0", kBase, &result), 1);
    UniqueFd fd = Connect(socket_);
    ASSERT_TRUE(fd.valid());

    struct Simple {
        uint32_t code;
        size_t in;
        uint32_t expected;
    };
    const Simple simple[] = {
        {IOCTL_VD_GET_VERSION, 0, 0x063A},
        {IOCTL_VD_GET_VERSION_OLD, 0, 0x063A},
        {IOCTL_VD_HANDLE_COUNT, 4, 2},  // the test's driver handle and this connection
        {IOCTL_VD_UNLOAD_BLOCKED, 0, 0},
        {IOCTL_VD_ANY_MOUNTED, 0, 1},
        {IOCTL_VD_ANY_MOUNTED_OLD, 0, 1u << kProtectedDriveNumber},
    };
    for (const auto& s : simple) {
        const Answer a = Request(fd.get(), s.code, std::string(s.in, '\0'), 13940);
        ASSERT_TRUE(a.received) << std::hex << s.code;
        EXPECT_EQ(a.status, 0u) << std::hex << s.code;
        EXPECT_EQ(U32(a), s.expected) << std::hex << s.code;
    }

    VdMountList list{};
    Answer a = Request(fd.get(), IOCTL_VD_LIST_MOUNTED, Bytes(list), sizeof(list));
    ASSERT_EQ(a.body.size(), sizeof(list));
    std::memcpy(&list, a.body.data(), sizeof(list));
    EXPECT_EQ(list.mountedDrives, 1u << kProtectedDriveNumber);
    EXPECT_EQ(Path16ToUtf8(list.volumePaths[kProtectedDriveNumber]), "\\Device\\Harddisk0\\Partition0");
    const VdDriveExtra& extra = list.extra[kProtectedDriveNumber];
    EXPECT_EQ((uint64_t{extra.volumeSizeHigh} << 32) | extra.volumeSizeLow,
              DataAreaSize(false, kDiskSize - kBase));

    VdPartitionInfoRequest part{};
    Utf8ToPath16("\\Device\\Harddisk0\\Partition0", part.devicePath);
    a = Request(fd.get(), IOCTL_VD_PARTITION_INFO, Bytes(part), sizeof(part));
    EXPECT_EQ(a.status, 0u);
    std::memcpy(&part, a.body.data(), sizeof(part));
    EXPECT_EQ(part.partitionLength, kDiskSize);

    VdLinkRequest link{};
    Utf8ToPath16("\\DosDevices\\C:", link.linkName);  // disk 0's volume, the whole image
    a = Request(fd.get(), IOCTL_VD_RESOLVE_LINK, Bytes(link), sizeof(link));
    EXPECT_EQ(a.status, 0u);
    std::memcpy(&link, a.body.data(), sizeof(link));
    EXPECT_EQ(Path16ToUtf8(link.target), "\\Device\\Harddisk0\\Partition0");

    VdDismountRequest dismount{kProtectedDriveNumber, 0, 0, -1};
    a = Request(fd.get(), IOCTL_VD_DISMOUNT, Bytes(dismount), sizeof(dismount));
    std::memcpy(&dismount, a.body.data(), sizeof(dismount));
    EXPECT_EQ(dismount.result, 0);
    dismount = {0, 1, 0, -1};
    a = Request(fd.get(), IOCTL_VD_DISMOUNT_ALL, Bytes(dismount), sizeof(dismount));
    std::memcpy(&dismount, a.body.data(), sizeof(dismount));
    EXPECT_EQ(dismount.result, 0);
}

TEST_F(DriverTest, MalformedRequestsGetErrorsAndTheDaemonKeepsServing) {
    Attach();
    UniqueFd fd = Connect(socket_);
    ASSERT_TRUE(fd.valid());
    struct Case {
        const char* name;
        uint32_t code;
        size_t in;
        uint32_t outWanted;
        uint32_t status;
    };
    const Case cases[] = {
        {"unknown code", 0x222FFC, 0, 4, ENOSYS},
        {"short mount record", IOCTL_VD_MOUNT, 100, 744, EINVAL},
        {"long dismount record", IOCTL_VD_DISMOUNT, 17, 16, EINVAL},
        {"no room for the list", IOCTL_VD_LIST_MOUNTED, 13940, 100, EINVAL},
    };
    for (const auto& c : cases) {
        const Answer a = Request(fd.get(), c.code, std::string(c.in, '\0'), c.outWanted);
        ASSERT_TRUE(a.received) << c.name;
        EXPECT_EQ(a.status, c.status) << c.name;
    }
    // A frame larger than any record is answered once, then the connection closes.
    const Answer big = Exchange(fd.get(), kVdRequestMagic, IOCTL_VD_MOUNT, "", 1u << 30, 744);
    ASSERT_TRUE(big.received);
    EXPECT_EQ(big.status, static_cast<uint32_t>(E2BIG));
    char c;
    EXPECT_EQ(::recv(fd.get(), &c, 1, 0), 0);
    // A request cut short by a closing peer is dropped with it.
    {
        UniqueFd cut = Connect(socket_);
        VdFrameHeader h{kVdRequestMagic, IOCTL_VD_MOUNT, 744, 744};
        ::send(cut.get(), &h, sizeof(h), MSG_NOSIGNAL);
        ::send(cut.get(), "abc", 3, MSG_NOSIGNAL);
    }
    UniqueFd again = Connect(socket_);
    const Answer v = Request(again.get(), IOCTL_VD_GET_VERSION, "", 4);
    ASSERT_TRUE(v.received);
    EXPECT_EQ(U32(v), kVolumeDriverVersion);
}

TEST_F(DriverTest, PeersOfOtherUsersAreRefused) {
    Attach();
    // Let another user reach the socket file so that only the credentials check stands.
    for (std::string p = socket_; p.size() > 1; p = p.substr(0, p.rfind('/'))) {
        struct stat st{};
        if (::stat(p.c_str(), &st) != 0 || p == "/tmp" ) break;
        ::chmod(p.c_str(), S_ISDIR(st.st_mode) ? 0755 : 0666);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        UniqueFd fd = Connect(socket_);
        if (!fd) ::_exit(11);
        const Answer a = Request(fd.get(), IOCTL_VD_GET_VERSION, "", 4);
        ::_exit(a.received ? 12 : 0);  // refused: the connection closes unanswered
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream log(dir_ + "/Lockwarden.log");
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("Refused a connection of user 65534"), std::string::npos);
    // The socket itself is private.
    ::chmod(socket_.c_str(), 0600);
    struct stat st{};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DriverTest, DiskOfTheDriveTableIsHandedOverAsDescriptor) {
    MakeVolume(image_, kDiskSize, kBase, MakePassword("pw"), false);
    Attach();
    UniqueFd disk = OpenDiskThroughDriver(0, true);
    ASSERT_TRUE(disk.valid()) << errno;
    struct stat a{}, b{};
    ASSERT_EQ(::fstat(disk.get(), &a), 0);
    ASSERT_EQ(::stat(image_.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(::pwrite(disk.get(), "x", 1, 0), 1);  // writable as asked
    EXPECT_FALSE(OpenDiskThroughDriver(7, false).valid());
}

TEST_F(DriverTest, CrashedDaemonLeavesNoMountAndProgramCrashLeavesItServing) {
    const PasswordRecord pw = MakePassword("pw");
    MakeVolume(image_, kDiskSize, kBase, pw, false);
    Attach();
    VolumeMountOptions options{};
    int result = -1;
    ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &pw,
                                   "\\Device\\Harddisk0\\Partition0", kBase, &result), 1);
    // The program goes away without a word: the daemon serves on.
    ReleaseVolumeDriver();  // does not stop it: a volume is mounted
    UniqueFd probe = Connect(socket_);
    ASSERT_TRUE(probe.valid());
    const pid_t daemon = DaemonPid(probe.get());
    probe.reset();
    Attach();
    EXPECT_TRUE(IsVolumeMounted("\\Device\\Harddisk0\\Partition0"));

    // The daemon dies: its FUSE mount is gone after the next start.
    ReleaseVolumeDriver();
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    for (int i = 0; i < 100 && ::kill(daemon, 0) == 0; ++i) ::usleep(10000);
    Attach();
    EXPECT_FALSE(IsVolumeMounted("\\Device\\Harddisk0\\Partition0"));
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) EXPECT_EQ(line.find(dir_), std::string::npos) << line;
    EXPECT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &pw,
                                   "\\Device\\Harddisk0\\Partition0", kBase, &result), 1);
}

TEST_F(DriverTest, OrdinaryUserRunsItsOwnDaemonThroughFuse) {
    // Everything below runs as an ordinary user: the program, the daemon it starts, FUSE.
    struct stat fuseDev{};
    if (::stat("/dev/fuse", &fuseDev) != 0 || (fuseDev.st_mode & 0006) != 0006)
        GTEST_SKIP() << "/dev/fuse is closed to ordinary users here";
    const std::string home = dir_ + "/user";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    for (std::string p = dir_; p.size() > 1; p = p.substr(0, p.rfind('/'))) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0005) != 0005) ::chmod(p.c_str(), 0755);
    }
    const std::string container = home + "/container.img";
    const PasswordRecord pw = MakePassword("pw");
    MakeVolume(container, 4ull << 20, 0, pw, false);
    ASSERT_EQ(::chown(container.c_str(), 65534, 65534), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        ::setenv("TESSERA_DRIVER_SOCKET", (home + "/run/orvcryptd.sock").c_str(), 1);
        ::setenv("TESSERA_DISKS", container.c_str(), 1);
        ::setenv("TESSERA_LOG_DIR", home.c_str(), 1);
        auto step = [](bool ok, int code) {
            if (ok) return;
            DismountEverything(true, false, 1, 0);
            StopVolumeDriver();
            ::_exit(code);
        };
        if (AttachVolumeDriver() != 0) ::_exit(11);
        VolumeMountOptions options{};
        int result = -1;
        step(MountProtectedVolume(kProtectedDriveNumber, &options, &pw, container, 0, &result) == 1, 12);
        VdDriveInfo info;
        step(GetDriveInfo(kProtectedDriveNumber, &info), 13);
        step(WriteAt(info.volumeFile, 1000, "user data") &&
                 ReadAt(info.volumeFile, 1000, 9) == "user data",
             14);
        step(DismountDrive(kProtectedDriveNumber, false, &result) == 1, 15);
        if (StopVolumeDriver() != 1) ::_exit(16);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    StopDaemonAt(home + "/run/orvcryptd.sock");
    ASSERT_TRUE(WIFEXITED(status));
    std::ifstream log(home + "/Lockwarden.log");
    EXPECT_EQ(WEXITSTATUS(status), 0) << std::string(std::istreambuf_iterator<char>(log), {});
}

TEST(DriverPathText, PathsCrossAsUtf16WithinTheRecordLimit) {
    struct Case {
        std::string text;
        bool fits;
    };
    const Case cases[] = {
        {"\\Device\\Harddisk3\\Partition0", true},
        {"/media/\xE5\xBC\x95\xE5\xAF\xBC\xE7\x9B\x98/vol.img", true},  // CJK
        {"/tmp/\xF0\x9F\x94\x92.img", true},                   // a surrogate pair
        {std::string(259, 'a'), true},                             // room for the terminator
        {std::string(260, 'a'), false},
        {std::string(258, 'a') + "\xF0\x9F\x94\x92", false},     // the pair does not fit
        {"/tmp/\xC3(", false},                                    // broken UTF-8
        {"", true},
    };
    for (const auto& c : cases) {
        char16_t wide[kVdMaxPath];
        EXPECT_EQ(Utf8ToPath16(c.text, wide), c.fits) << c.text;
        if (c.fits) EXPECT_EQ(Path16ToUtf8(wide), c.text);
        else EXPECT_EQ(wide[0], 0);
    }
}

}  // namespace
}  // namespace tessera::test
