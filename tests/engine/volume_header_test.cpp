// Volume headers made by CreateHeader and opened by ReadHeader, the reserved-area fillers
// and the data-area size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/crypto.h"
#include "engine/crypto_tables.h"
#include "engine/random_pool.h"
#include "engine/volume_header.h"
#include "engine_test_support.h"

namespace tessera {
namespace {

using test::MakePassword;
using Bytes = std::vector<uint8_t>;

// 64 MiB (64 << 20). Make passes this as both the volume size and the length of the encrypted
// area, so a header that opens must report it for both fields.
constexpr uint64_t kVolumeSize = 64ull << 20;
constexpr uint64_t kAreaStart = 0x2A7FE00;

// Reads four bytes as a big-endian number. For example, the bytes 12 34 56 78 give 0x12345678. The
// magic check in Rewrite uses it.
uint32_t LoadBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
// Stores the high byte first, so 0x0600 becomes 06 00. This matches the byte order LoadBe32 reads.
void StoreBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// Stores a 32-bit value as big-endian: byte i takes bits 31-8i down to 24-8i, so 0xAABBCCDD is
// written as AA BB CC DD.
void StoreBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

class VolumeHeaderTest : public ::testing::Test {
protected:
    // The suite starts the random pool once for all its tests, and TearDownTestSuite stops it.
    // CreateHeader and FillReservedAreas run between the two.
    static void SetUpTestSuite() { ASSERT_EQ(PoolStart(), 0); }
    static void TearDownTestSuite() { PoolStop(true); }

    const PasswordRecord password_ = MakePassword("0123456789abcdef0123456789abcdefSERIAL42");

    // Every header here uses the fixture's password, RIPEMD-160 and the 64 MiB volume, with the
    // encrypted area at kAreaStart. By default the key, algorithm 1 and XTS come from the call.
    // Callers vary the required version, the supplied master key, the algorithm, the mode and the
    // hidden size.
    int Make(uint8_t* header, KeyContextPtr* ctx = nullptr, uint16_t required = 0,
             const uint8_t* master = nullptr, int algorithm = 1, int mode = MODE_XTS,
             uint64_t hidden = 0) {
        return CreateHeader(false, header, algorithm, mode, &password_, PRF_RIPEMD160, master, ctx,
                            kVolumeSize, hidden, kAreaStart, kVolumeSize, required, 0, false);
    }

    // Rewrites fields of a header made with function 1, AES, XTS, as a tool of ours would.
    void Rewrite(uint8_t* header, uint16_t version, uint16_t required, bool breakHeaderCrc) {
        // The first bytes of the header serve as the salt, and 2000 iterations match what
        // ReadHeader reports for this function. Only a header made with algorithm 1 and XTS
        // decrypts correctly here.
        Bytes derived(kDerivedKeySize);
        DeriveKey(PRF_RIPEMD160, password_.text, password_.length, header, 2000, derived.data());
        KeyContextPtr ctx = AllocKeyContext();
        ASSERT_EQ(SetContextKeys(*ctx, 1, MODE_XTS, derived.data()), VE_OK);
        uint8_t* area = header + kHeaderEncryptedOffset;
        DecryptArea(area, kHeaderEncryptedSize, *ctx);
        // This is a guard so that a wrong key makes the test stop rather than write fields into
        // garbage. ASSERT only returns from this void helper, and gtest still records the failure.
        ASSERT_EQ(LoadBe32(area), kHeaderMagic);
        // The offsets count from the start of the header, not from area. Both versions land inside
        // the decrypted area and must be written before the CRC is computed.
        StoreBe16(header + kOffsetVersion, version);
        StoreBe16(header + kOffsetRequiredVersion, required);
        // The CRC covers the decrypted area from its start up to the CRC field, after the new
        // versions are in place. The area must still be plaintext here, and it is encrypted again
        // only after the store.
        uint32_t crc = Crc32(area, kOffsetHeaderCrc - kHeaderEncryptedOffset);
        // When breakHeaderCrc is set, the CRC is stored inverted, so every bit differs from the
        // right value.
        StoreBe32(header + kOffsetHeaderCrc, breakHeaderCrc ? ~crc : crc);
        EncryptArea(area, kHeaderEncryptedSize, *ctx);
    }
};

TEST_F(VolumeHeaderTest, OpensAtTheFirstTrialWithItsFields) {
    uint8_t header[kHeaderSize];
    KeyContextPtr made;
    ASSERT_EQ(Make(header, &made), VE_OK);
    KeyContextPtr opened;
    // No trial settings are passed in. ReadHeader has to find the function, mode and algorithm
    // itself, and it fills opened on success.
    ASSERT_EQ(ReadHeader(false, header, &password_, &opened), VE_OK);

    // Function 1, XTS, AES is the first of the trials.
    EXPECT_EQ(opened->prf, PRF_RIPEMD160);
    EXPECT_EQ(opened->iterations, 2000);
    EXPECT_EQ(opened->mode, MODE_XTS);
    EXPECT_EQ(opened->algorithm, 1);
    EXPECT_EQ(opened->headerVersion, 4);
    EXPECT_EQ(opened->requiredProgramVersion, 0x0600);
    EXPECT_FALSE(opened->legacy);
    EXPECT_FALSE(opened->hiddenVolume);
    EXPECT_EQ(opened->volumeSize, kVolumeSize);
    EXPECT_EQ(opened->encryptedAreaStart, kAreaStart);
    EXPECT_EQ(opened->encryptedAreaLength, kVolumeSize);
    // The salt reported on reading is the leading kSaltSize bytes of the header itself.
    EXPECT_EQ(std::memcmp(opened->salt, header, kSaltSize), 0);
    EXPECT_EQ(std::memcmp(opened->masterKeyData, made->masterKeyData, kMasterKeyDataSize), 0);
    // The key area: 32 + 32 random bytes, the rest zero.
    EXPECT_EQ(Bytes(opened->masterKeyData + 64, opened->masterKeyData + 256), Bytes(192, 0));

    // Both contexts hold the master key: the data area encrypts alike.
    Bytes a(2 * kDataUnitSize, 0x11), b = a;
    // Both contexts encrypt the same two units of 0x11 bytes, at the unit number that kAreaStart
    // gives in 512-byte units. Equal output shows that opened holds the same master key as made.
    // The next check rules out an encryption that leaves the data unchanged.
    EncryptUnits(a.data(), kAreaStart / 512, 2, *made);
    EncryptUnits(b.data(), kAreaStart / 512, 2, *opened);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, Bytes(2 * kDataUnitSize, 0x11));
}

TEST_F(VolumeHeaderTest, WrongPasswordOrDamagedHeaderGivesBadPassword) {
    uint8_t header[kHeaderSize];
    ASSERT_EQ(Make(header), VE_OK);
    const PasswordRecord wrong = MakePassword("0123456789abcdef0123456789abcdefSERIAL43");
    // A wrong password and an all-zero header give the same code, so a caller cannot tell a wrong
    // password from a damaged header.
    EXPECT_EQ(ReadHeader(false, header, &wrong, nullptr), VE_BAD_PASSWORD);
    uint8_t empty[kHeaderSize] = {};
    EXPECT_EQ(ReadHeader(false, empty, &password_, nullptr), VE_BAD_PASSWORD);
}

TEST_F(VolumeHeaderTest, FlippedBitsInCheckedBytesGiveBadPassword) {
    uint8_t header[kHeaderSize];
    ASSERT_EQ(Make(header), VE_OK);
    // The positions are the ends of the ranges 64–251 and 256–511, plus steps of 23 inside each:
    // 67, 90, … 250 and 259, 282, … 511.
    std::vector<int> positions = {64, 251, 256, 511};
    for (int i = 67; i < 252; i += 23) positions.push_back(i);
    for (int i = 259; i < 512; i += 23) positions.push_back(i);
    for (int pos : positions) {
        uint8_t damaged[kHeaderSize];
        std::memcpy(damaged, header, kHeaderSize);
        // The bit flipped is pos % 8. For example, byte 67 is XORed with 0x08 and byte 256 with
        // 0x01. Each damaged copy starts from the intact header, so exactly one bit differs.
        damaged[pos] ^= static_cast<uint8_t>(1u << (pos % 8));
        EXPECT_EQ(ReadHeader(false, damaged, &password_, nullptr), VE_BAD_PASSWORD) << "byte " << pos;
    }
}

TEST_F(VolumeHeaderTest, VersionsDecideBetweenOpeningAndNewerVersion) {
    // The cases place the limit between 0x063A, which opens, and 0x063B, which reports a newer
    // version. Version 5 is refused outright. A broken header CRC fails at version 4 but is
    // ignored at version 3.
    struct Case { const char* name; uint16_t version; uint16_t required; bool breakCrc; int expected; };
    const Case cases[] = {
        {"version 5", 5, 0x0600, false, VE_NEWER_VERSION},
        {"required 0x063B", 4, 0x063B, false, VE_NEWER_VERSION},
        {"required 0x063A", 4, 0x063A, false, VE_OK},
        {"version 4, header CRC wrong", 4, 0x0600, true, VE_BAD_PASSWORD},
        {"version 3 is read without its header CRC", 3, 0x0600, true, VE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t header[kHeaderSize];
        ASSERT_EQ(Make(header), VE_OK);
        Rewrite(header, c.version, c.required, c.breakCrc);
        KeyContextPtr ctx;
        EXPECT_EQ(ReadHeader(false, header, &password_, &ctx), c.expected);
        // The context is set only when the header opens. Every refusal leaves it empty.
        EXPECT_EQ(static_cast<bool>(ctx), c.expected == VE_OK);
    }
    // The caller's required version is what an XTS header carries.
    uint8_t header[kHeaderSize];
    // This is the required version passed to CreateHeader rather than written by Rewrite. It
    // yields the same refusal as a rewritten 0x063B.
    ASSERT_EQ(Make(header, nullptr, 0x063B), VE_OK);
    EXPECT_EQ(ReadHeader(false, header, &password_, nullptr), VE_NEWER_VERSION);
}

TEST_F(VolumeHeaderTest, TwoHeadersForOneKeyDifferThroughout) {
    uint8_t first[kHeaderSize], second[kHeaderSize];
    KeyContextPtr ctx;
    ASSERT_EQ(Make(first, &ctx), VE_OK);
    // The master key of the first header is copied out and handed to the second CreateHeader, so
    // both headers wrap the same key.
    Bytes master(ctx->masterKeyData, ctx->masterKeyData + kMasterKeyDataSize);
    ASSERT_EQ(Make(second, nullptr, 0, master.data()), VE_OK);
    // Every 16-byte block of the two headers must differ, across all kHeaderSize / 16 blocks, even
    // though the master key is the same.
    for (int block = 0; block < kHeaderSize / 16; ++block)
        EXPECT_NE(std::memcmp(first + 16 * block, second + 16 * block, 16), 0) << "block " << block;
    KeyContextPtr opened;
    ASSERT_EQ(ReadHeader(false, second, &password_, &opened), VE_OK);
    EXPECT_EQ(Bytes(opened->masterKeyData, opened->masterKeyData + kMasterKeyDataSize), master);
}

TEST_F(VolumeHeaderTest, LegacyHeadersWithSuppliedMasterKeyAreReadBack) {
    // A fixed seed keeps the supplied master key the same on every run.
    std::mt19937 rng(42);
    Bytes master(kMasterKeyDataSize);
    for (auto& b : master) b = static_cast<uint8_t>(rng());
    struct Case { int mode; uint64_t hidden; uint16_t required; };
    // The required version that ReadHeader reports depends on the mode and on the hidden size. For
    // example, CBC gives 0x0100 without a hidden volume and 0x0300 with one of 1 MiB.
    const Case cases[] = {{MODE_LRW, 0, 0x0410}, {MODE_CBC, 0, 0x0100}, {MODE_CBC, 1 << 20, 0x0300},
                          {MODE_OUTER_CBC, 0, 0x0300}, {MODE_INNER_CBC, 0, 0x0300}};
    for (const Case& c : cases) {
        for (int a = 1; a <= kAlgorithmCount; ++a) {
            // Pairs of algorithm and mode that IsAlgorithmModeSupported rejects are skipped, so
            // only supported combinations are made and read.
            if (!IsAlgorithmModeSupported(a, c.mode)) continue;
            SCOPED_TRACE(std::string(GetModeName(c.mode)) + " " + GetAlgorithmName(a));
            uint8_t header[kHeaderSize];
            KeyContextPtr made;
            ASSERT_EQ(Make(header, &made, 0, master.data(), a, c.mode, c.hidden), VE_OK);
            KeyContextPtr opened;
            ASSERT_EQ(ReadHeader(false, header, &password_, &opened), VE_OK);
            EXPECT_EQ(opened->mode, c.mode);
            EXPECT_EQ(opened->algorithm, a);
            EXPECT_EQ(opened->requiredProgramVersion, c.required);
            EXPECT_TRUE(opened->legacy);
            EXPECT_EQ(opened->hiddenVolumeSize, c.hidden);
            EXPECT_EQ(Bytes(opened->masterKeyData, opened->masterKeyData + kMasterKeyDataSize), master);
            Bytes x(kDataUnitSize, 7), y = x;
            // Unit 9 is encrypted with both contexts. Equal output shows that the legacy header
            // carried the supplied master key in a form that encrypts alike.
            EncryptUnits(x.data(), 9, 1, *made);
            EncryptUnits(y.data(), 9, 1, *opened);
            EXPECT_EQ(x, y);
        }
    }
    uint8_t header[kHeaderSize];
    // LRW with no supplied master key is refused with VE_BAD_FORMAT.
    EXPECT_EQ(Make(header, nullptr, 0, nullptr, 1, MODE_LRW), VE_BAD_FORMAT);
}

class ScratchFile {
public:
    explicit ScratchFile(uint64_t size) {
        // TESSERA_TEST_TMP, when set, replaces the system temporary directory, and the directory
        // is created if it is missing.
        const char* base = std::getenv("TESSERA_TEST_TMP");
        std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path();
        std::filesystem::create_directories(dir);
        path_ = (dir / "engine-fill-XXXXXX").string();
        // mkstemp replaces the XXXXXX in path_ in place, which is why it takes the string's
        // writable buffer. The descriptor it returns is opened for reading and writing.
        fd_ = mkstemp(path_.data());
        EXPECT_GE(fd_, 0);
        // The file is extended to size bytes, which read back as zero until written. The fill
        // tests use this to tell written areas from untouched ones.
        EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(size)), 0);
    }
    // The file is closed and then removed, so each test leaves no file behind.
    ~ScratchFile() {
        close(fd_);
        unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    Bytes Read(uint64_t offset, size_t len) const {
        Bytes b(len);
        // A short read or a failed read shows up as a test failure. The buffer is still returned,
        // holding zeros where nothing was read.
        EXPECT_EQ(pread(fd_, b.data(), len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
        return b;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// An empty buffer counts as all zero.
bool AllZero(const Bytes& b) { return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; }); }

TEST_F(VolumeHeaderTest, FillReservedAreasWritesBothFillersAndKeepsTheKeys) {
    // The volume starts 0x10000 bytes into the file and has a 1 MiB data area. The primary group
    // sits at base with its header slot first and the filler right after it, and the data area
    // follows the group.
    const uint64_t base = 0x10000, data = 1 << 20;
    struct Case { const char* name; bool primaryOnly, backupOnly, primaryWritten, backupWritten; };
    const Case cases[] = {{"both", false, false, true, true},
                          {"primary only", true, false, true, false},
                          {"backup only", false, true, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFile file(base + kReservedSize + data);
        uint8_t header[kHeaderSize];
        KeyContextPtr ctx;
        ASSERT_EQ(Make(header, &ctx), VE_OK);
        Bytes before(kDataUnitSize, 3);
        // Unit 5 is encrypted before the fill so that it can be compared with the same unit
        // afterwards.
        EncryptUnits(before.data(), 5, 1, *ctx);

        ASSERT_EQ(FillReservedAreas(file.fd(), *ctx, data, c.primaryOnly, c.backupOnly, base), VE_OK);
        // The backup group follows the data area, so its header slot starts kHeaderGroupSize +
        // data bytes past base.
        const uint64_t backup = base + kHeaderGroupSize + data;
        EXPECT_TRUE(AllZero(file.Read(base, kHeaderSize)));     // header slots untouched
        EXPECT_TRUE(AllZero(file.Read(backup, kHeaderSize)));
        EXPECT_TRUE(AllZero(file.Read(base + kHeaderGroupSize, data)));  // data area untouched
        Bytes primary = file.Read(base + kHeaderSize, kFillerSize);
        Bytes second = file.Read(backup + kHeaderSize, kFillerSize);
        EXPECT_EQ(!AllZero(primary), c.primaryWritten);
        EXPECT_EQ(!AllZero(second), c.backupWritten);
        if (c.primaryWritten && c.backupWritten) {
            EXPECT_NE(primary, second);  // each group has its own throw-away key
        }
        EXPECT_EQ(std::filesystem::file_size(file.path()), base + kReservedSize + data);  // nothing past the end

        // The same unit encrypts as before, which shows that the context encrypts the same way
        // after FillReservedAreas as it did before.
        Bytes after(kDataUnitSize, 3);
        EncryptUnits(after.data(), 5, 1, *ctx);
        EXPECT_EQ(after, before);  // back on the master key
    }
}

TEST_F(VolumeHeaderTest, FillReservedAreasReportsAFailedWrite) {
    ScratchFile file(kReservedSize);
    // A second descriptor on the same file, opened read-only, makes every write by
    // FillReservedAreas fail.
    int readOnly = open(file.path().c_str(), O_RDONLY);
    ASSERT_GE(readOnly, 0);
    uint8_t header[kHeaderSize];
    KeyContextPtr ctx;
    ASSERT_EQ(Make(header, &ctx), VE_OK);
    Bytes before(kDataUnitSize, 3);
    EncryptUnits(before.data(), 5, 1, *ctx);
    // errno is cleared first, so the EBADF checked below can only come from the failed write.
    errno = 0;
    EXPECT_EQ(FillReservedAreas(readOnly, *ctx, 0, false, false, 0), VE_SYSTEM_ERROR);
    EXPECT_EQ(errno, EBADF);
    close(readOnly);
    Bytes after(kDataUnitSize, 3);
    EncryptUnits(after.data(), 5, 1, *ctx);
    // Even after a failed write the context encrypts as before.
    EXPECT_EQ(after, before);
}

TEST(DataAreaSize, ReserveBySizeAndKind) {
    struct Case { bool hidden; uint64_t size; uint64_t expected; };
    // Outside a hidden volume, 262144 bytes are reserved, and sizes at or below that give 0 rather
    // than wrapping: 262145 gives 1. Inside a hidden volume, 2097152 reserves 131072 while 2097151
    // reserves 4096, and 4000 gives 0.
    const Case cases[] = {
        {false, 0, 0},          {false, 262144, 0},           {false, 262145, 1},
        {false, 1 << 30, (1 << 30) - 262144},                 {true, 2097152, 2097152 - 131072},
        {true, 2097151, 2097151 - 4096},                      {true, 4000, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DataAreaSize(c.hidden, c.size), c.expected) << c.hidden << " " << c.size;
}

}  // namespace
}  // namespace tessera
