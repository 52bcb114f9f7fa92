// The program's mount and dismount operations against the real daemon and FUSE.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <fstream>
#include <random>

#include "driver/driver_fixture.h"
#include "engine/driver_protocol.h"

namespace tessera::test {
namespace {

constexpr uint64_t kDiskSize = 64ull << 20;
constexpr uint64_t kBase = 1ull << 20;  // protected area offset on the disk
const char* kDiskPath = "\\Device\\Harddisk0\\Partition0";

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

std::string VolumeFileOf(int drive) {
    VdDriveInfo info;
    if (!GetDriveInfo(drive, &info)) return {};
    return info.volumeFile;
}

bool IsMounted(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + path + " ") != std::string::npos) return true;
    return false;
}

TEST_F(DriverTest, DataWrittenThroughTheDriveSurvivesRemountAndIsXtsOnTheHost) {
    const PasswordRecord pw = MakePassword("correct horse");
    TestVolume vol = MakeVolume(image_, kDiskSize, kBase, pw, false);
    Attach();
    std::vector<std::pair<uint32_t, uint32_t>> events;
    SetDriveChangeListener([&events](uint32_t event, uint32_t mask) { events.emplace_back(event, mask); });

    VolumeMountOptions options{};
    int result = -1;
    ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &pw, kDiskPath, kBase, &result), 1);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(IsVolumeMounted(kDiskPath));
    EXPECT_FALSE(IsDriveFree(kProtectedDriveNumber));

    VdDriveInfo info;
    ASSERT_TRUE(GetDriveInfo(kProtectedDriveNumber, &info));
    EXPECT_EQ(info.volumeSize, vol.dataSize);
    EXPECT_EQ(std::string(info.rootPath), dir_ + "/run/volumes/S");  // no file system inside
    EXPECT_EQ(MountedDriveRoot(kProtectedDriveNumber), info.rootPath);
    const std::string file = info.volumeFile;
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), vol.dataSize);

    // Writes of odd sizes and offsets, across unit borders, and one large aligned write.
    struct Piece {
        uint64_t offset;
        std::string data;
    };
    const std::vector<Piece> pieces = {
        {0, RandomBytes(512, 1)},
        {777, RandomBytes(1000, 2)},        // inside two units
        {4095, RandomBytes(3, 3)},          // across one border
        {65536 + 100, RandomBytes(300000, 4)},
        {1 << 20, RandomBytes(2 << 20, 5)},  // aligned, larger than one FUSE transfer
        {vol.dataSize - 10, RandomBytes(10, 6)},  // the last bytes of the volume
    };
    const std::string neighbours = ReadAt(file, 776, 1) + ReadAt(file, 1777, 1);
    for (const auto& p : pieces) ASSERT_TRUE(WriteAt(file, p.offset, p.data)) << p.offset;
    for (const auto& p : pieces) EXPECT_EQ(ReadAt(file, p.offset, p.data.size()), p.data) << p.offset;
    // Writing past the end is refused; bytes next to a partial write are kept.
    EXPECT_FALSE(WriteAt(file, vol.dataSize, "x"));
    EXPECT_EQ(ReadAt(file, 776, 1) + ReadAt(file, 1777, 1), neighbours);

    // On the host: unit k of the data area is the XTS encryption of unit base/512 + 256 + k.
    const std::string plain = ReadAt(file, 0, 8192);
    const std::string onHost = ReadAt(image_, vol.dataOffset, 8192);
    std::string expected = plain;
    EncryptUnits(reinterpret_cast<uint8_t*>(expected.data()), kBase / 512 + 256, 16, *vol.key);
    EXPECT_EQ(onHost, expected);
    EXPECT_NE(onHost.substr(0, 512), plain.substr(0, 512));

    int dismountResult = -1;
    ASSERT_EQ(DismountDrive(kProtectedDriveNumber, false, &dismountResult), 1);
    EXPECT_EQ(dismountResult, 0);
    EXPECT_FALSE(IsVolumeMounted(kDiskPath));
    EXPECT_FALSE(IsMounted(dir_ + "/run/volumes/S"));
    const uint32_t s = 1u << kProtectedDriveNumber;
    const std::vector<std::pair<uint32_t, uint32_t>> expectedEvents = {
        {DBT_DEVICEARRIVAL, s}, {DBT_DEVICEREMOVEPENDING, s}, {DBT_DEVICEREMOVECOMPLETE, s}};
    EXPECT_EQ(events, expectedEvents);
    SetDriveChangeListener(nullptr);

    ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &pw, kDiskPath, kBase, &result), 1);
    const std::string again = VolumeFileOf(kProtectedDriveNumber);
    for (const auto& p : pieces) EXPECT_EQ(ReadAt(again, p.offset, p.data.size()), p.data) << p.offset;
    EXPECT_TRUE(reporter_.texts().empty());
}

// Large aligned transfers are split between threads and read ahead: the host must still hold
// the encryption of the whole range, and a read stream overtaken by a write must see the write.
TEST_F(DriverTest, LargeTransfersStayExactAndReadAheadNeverServesStaleBytes) {
    const PasswordRecord pw = MakePassword("read ahead");
    TestVolume vol = MakeVolume(image_, kDiskSize, kBase, pw, false);
    Attach();
    VolumeMountOptions options{};
    int result = -1;
    ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &pw, kDiskPath, kBase, &result), 1);
    const std::string file = VolumeFileOf(kProtectedDriveNumber);
    ASSERT_FALSE(file.empty());

    constexpr size_t kMiB = 1 << 20;
    const std::string big = RandomBytes(8 * kMiB, 21);
    ASSERT_TRUE(WriteAt(file, 0, big));
    std::string expected = big;
    EncryptUnits(reinterpret_cast<uint8_t*>(expected.data()), kBase / 512 + 256, expected.size() / 512,
                 *vol.key);
    EXPECT_TRUE(ReadAt(image_, vol.dataOffset, expected.size()) == expected);

    // Page-aligned 1 MiB reads, as cp and dd make them, so the driver sees a sequential stream.
    void* raw = nullptr;
    ASSERT_EQ(::posix_memalign(&raw, 4096, kMiB), 0);
    std::unique_ptr<char, decltype(&::free)> buf(static_cast<char*>(raw), &::free);
    UniqueFd reader(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(::pread(reader.get(), buf.get(), kMiB, static_cast<off_t>(i * kMiB)),
                  static_cast<ssize_t>(kMiB));
        EXPECT_EQ(std::memcmp(buf.get(), big.data() + i * kMiB, kMiB), 0) << i;
    }
    const std::string fresh = RandomBytes(kMiB, 22);
    ASSERT_TRUE(WriteAt(file, 3 * kMiB, fresh));
    ASSERT_EQ(::pread(reader.get(), buf.get(), kMiB, static_cast<off_t>(3 * kMiB)), static_cast<ssize_t>(kMiB));
    EXPECT_EQ(std::memcmp(buf.get(), fresh.data(), kMiB), 0);
    reader.reset();

    int dismountResult = -1;
    EXPECT_EQ(DismountDrive(kProtectedDriveNumber, false, &dismountResult), 1);
}

TEST_F(DriverTest, OpenDriveWindowHandsTheDriveRootToXdgOpen) {
    const PasswordRecord pw = MakePassword("pw");
    MakeVolume(image_, kDiskSize, kBase, pw, false);
    Attach();
    VolumeMountOptions options{};
    int result = -1;
    ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &pw, kDiskPath, kBase, &result), 1);
    // A stand-in xdg-open that writes down its arguments, one per line.
    const std::string bin = dir_ + "/bin";
    const std::string record = dir_ + "/opened";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record << ".tmp'\nmv '"
                                      << record << ".tmp' '" << record << "'\n";
    ::chmod((bin + "/xdg-open").c_str(), 0755);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    OpenDriveWindow(kProtectedDriveNumber);
    ::setenv("PATH", oldPath.c_str(), 1);
    for (int i = 0; i < 200 && ::access(record.c_str(), F_OK) != 0; ++i) ::usleep(10000);
    std::ifstream in(record);
    const std::string args((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(args, MountedDriveRoot(kProtectedDriveNumber) + "\n");
}

TEST_F(DriverTest, WrongPasswordGivesThreeAndMountsNothing) {
    MakeVolume(image_, kDiskSize, kBase, MakePassword("right"), false);
    Attach();
    const PasswordRecord wrong = MakePassword("wrong");
    VolumeMountOptions options{};
    int result = -1;
    EXPECT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &wrong, kDiskPath, kBase, &result), 0);
    EXPECT_EQ(result, VE_BAD_PASSWORD);
    // No header at all reads the same.
    EXPECT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &wrong, kDiskPath, 0, &result), 0);
    EXPECT_EQ(result, VE_BAD_PASSWORD);
    EXPECT_TRUE(IsDriveFree(kProtectedDriveNumber));
    EXPECT_FALSE(IsMounted(dir_ + "/run/volumes/S"));
}

TEST_F(DriverTest, MountRefusalsAskNothingOfTheDriver) {
    const PasswordRecord pw = MakePassword("pw");
    MakeVolume(image_, kDiskSize, kBase, pw, false);
    const std::string container = dir_ + "/container.img";  // a file container, header at 0
    MakeVolume(container, 4ull << 20, 0, pw, false);
    Attach();
    VolumeMountOptions options{};
    int result = -1;
    ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &pw, kDiskPath, kBase, &result), 1);

    struct Case {
        const char* name;
        int drive;
        std::string path;
        int mountResult;
        const char* message;
    };
    const Case cases[] = {
        {"path mounted already", 20, kDiskPath, 0, "VOL_ALREADY_MOUNTED"},
        {"letter served already", kProtectedDriveNumber, container, 0, "DRIVE_LETTER_UNAVAILABLE"},
        {"letter of a disk", 2, container, 0, "DRIVE_LETTER_UNAVAILABLE"},  // C: is disk 0
    };
    for (const auto& c : cases) {
        reporter_.clear();
        int untouched = -7;
        EXPECT_EQ(MountProtectedVolume(c.drive, &options, &pw, c.path, 0, &untouched), c.mountResult)
            << c.name;
        EXPECT_EQ(untouched, -7) << c.name;  // no mount request reached the driver
        EXPECT_EQ(reporter_.texts(), std::vector<std::string>{c.message}) << c.name;
    }
    // The file container mounts at a free letter, and shows as a file path.
    const int free = LastFreeDrive();
    ASSERT_GT(free, 2);
    EXPECT_EQ(MountProtectedVolume(free, &options, &pw, container, 0, &result), 1);
    EXPECT_TRUE(IsVolumeMounted(container));
    EXPECT_EQ(LastFreeDrive(), free - 1);
    EXPECT_EQ(DismountEverything(false, false, 2, 10), 1);
    EXPECT_TRUE(IsDriveFree(free));
    EXPECT_TRUE(IsDriveFree(kProtectedDriveNumber));
}

TEST_F(DriverTest, OpenFileBlocksDismountUntilForced) {
    const PasswordRecord pw = MakePassword("pw");
    MakeVolume(image_, kDiskSize, kBase, pw, false);
    Attach();
    VolumeMountOptions options{};
    int result = -1;
    ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &pw, kDiskPath, kBase, &result), 1);
    const std::string file = VolumeFileOf(kProtectedDriveNumber);
    UniqueFd open(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(open.valid());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DismountDrive(kProtectedDriveNumber, false, &result), 0);
    EXPECT_EQ(result, VE_FILES_IN_USE);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9 * 50));
    EXPECT_TRUE(IsVolumeMounted(kDiskPath));
    char byte;
    EXPECT_EQ(::pread(open.get(), &byte, 1, 0), 1);  // still served

    EXPECT_EQ(DismountEverything(false, true, 2, 10), 0);  // same refusal for all drives
    EXPECT_EQ(DismountDrive(kProtectedDriveNumber, true, &result), 1);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(IsVolumeMounted(kDiskPath));
    EXPECT_LT(::pread(open.get(), &byte, 1, 0), 1);  // the forced dismount cut it off
    open.reset();
    EXPECT_FALSE(IsMounted(dir_ + "/run/volumes/S"));
    // A letter that is not in use dismounts at once.
    EXPECT_EQ(DismountDrive(kProtectedDriveNumber, false, &result), 1);
}

TEST_F(DriverTest, ReadOnlyMountRefusesWrites) {
    const PasswordRecord pw = MakePassword("pw");
    MakeVolume(image_, kDiskSize, kBase, pw, false);
    const std::string before = ReadAt(image_, 0, kDiskSize);
    Attach();
    VolumeMountOptions options{};
    options.readOnly = 1;
    int result = -1;
    ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &pw, kDiskPath, kBase, &result), 1);
    VdDriveInfo info;
    ASSERT_TRUE(GetDriveInfo(kProtectedDriveNumber, &info));
    EXPECT_TRUE(info.flags & kVdDriveReadOnly);
    const std::string file = info.volumeFile;
    EXPECT_EQ(ReadAt(file, 0, 4096).size(), 4096u);
    errno = 0;
    EXPECT_LT(::open(file.c_str(), O_RDWR | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(DismountDrive(kProtectedDriveNumber, false, &result), 1);
    EXPECT_EQ(ReadAt(image_, 0, kDiskSize), before);
}

TEST_F(DriverTest, FatInsideTheServedVolumePassesFsckAndCarriesFiles) {
    const PasswordRecord pw = MakePassword("pw");
    MakeVolume(image_, kDiskSize, kBase, pw, true);
    Attach();
    VolumeMountOptions options{};
    int result = -1;
    ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &pw, kDiskPath, kBase, &result), 1);
    const std::string file = VolumeFileOf(kProtectedDriveNumber);
    auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
    EXPECT_EQ(run("fsck.fat -n '" + file + "'"), 0);

    const std::string in = dir_ + "/in.bin";
    const std::string content = RandomBytes(300000, 9);
    std::ofstream(in, std::ios::binary) << content;
    ASSERT_EQ(run("mcopy -i '" + file + "' '" + in + "' ::/DATA.BIN"), 0);
    EXPECT_EQ(run("fsck.fat -n '" + file + "'"), 0);

    ASSERT_EQ(DismountDrive(kProtectedDriveNumber, false, &result), 1);
    ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &pw, kDiskPath, kBase, &result), 1);
    const std::string out = dir_ + "/out.bin";
    ASSERT_EQ(run("mcopy -i '" + VolumeFileOf(kProtectedDriveNumber) + "' ::/DATA.BIN '" + out + "'"), 0);
    std::ifstream back(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), content);
}

TEST_F(DriverTest, NtfsVolumeIsBrowsableAndOpenFilesBlockDismount) {
    if (std::system("command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null") != 0)
        GTEST_SKIP() << "mkntfs or ntfs-3g missing";
    const PasswordRecord pw = MakePassword("pw");
    MakeVolume(image_, kDiskSize, kBase, pw, false);
    Attach();
    VolumeMountOptions options{};
    int result = -1;
    ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &pw, kDiskPath, kBase, &result), 1);
    const std::string file = VolumeFileOf(kProtectedDriveNumber);
    ASSERT_EQ(std::system(("mkntfs -Q -F -q '" + file + "' >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(DismountDrive(kProtectedDriveNumber, false, &result), 1);

    ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &pw, kDiskPath, kBase, &result), 1);
    VdDriveInfo info;
    ASSERT_TRUE(GetDriveInfo(kProtectedDriveNumber, &info));
    ASSERT_TRUE(info.flags & kVdDriveFileSystemMounted);
    const std::string root = info.rootPath;
    EXPECT_EQ(root, dir_ + "/run/drives/S");
    EXPECT_TRUE(IsMounted(root));
    { std::ofstream(root + "/hello.txt") << "hello"; }
    {
        std::ifstream held(root + "/hello.txt");
        ASSERT_TRUE(held.good());
        EXPECT_EQ(DismountDrive(kProtectedDriveNumber, false, &result), 0);
        EXPECT_EQ(result, VE_FILES_IN_USE);
    }
    EXPECT_EQ(DismountDrive(kProtectedDriveNumber, false, &result), 1);
    EXPECT_FALSE(IsMounted(root));
    ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &pw, kDiskPath, kBase, &result), 1);
    std::ifstream again(MountedDriveRoot(kProtectedDriveNumber) + "/hello.txt");
    std::string text;
    again >> text;
    EXPECT_EQ(text, "hello");
}

}  // namespace
}  // namespace tessera::test
