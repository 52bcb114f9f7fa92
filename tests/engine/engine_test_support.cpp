/*
 * Turns hex text into bytes and back, reads known-answer files from the source tree's test data
 * directory, and builds password records. A global test environment is registered during static
 * initialization, so gtest calls InitCrypto once before any test of the program runs and every
 * crypto call finds libgcrypt set up.
 */
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "engine/crypto_init.h"

namespace tessera::test {
namespace {

// Every test program sets libgcrypt up before anything else, as the programs do.
class CryptoEnvironment : public ::testing::Environment {
public:
    void SetUp() override { InitCrypto(); }
};
[[maybe_unused]] ::testing::Environment* const g_cryptoEnvironment =
    ::testing::AddGlobalTestEnvironment(new CryptoEnvironment);

}  // namespace

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Reads two characters at a time, so an odd trailing character is dropped; a pair that is not
    // hex makes std::stoul throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::vector<VectorRecord> ReadVectorFile(const std::string& name) {
    std::ifstream in(std::string(TESSERA_SOURCE_DIR) + "/tests/engine/data/" + name);
    EXPECT_TRUE(in) << "missing data file " << name;
    std::vector<VectorRecord> records;
    VectorRecord current;
    std::string line;
    auto flush = [&] {
        if (!current.empty()) records.push_back(current);
        current.clear();
    };
    while (std::getline(in, line)) {
        // Blank lines and '#' lines both end the current record. A line without " = " is skipped,
        // and a repeated name keeps its last value. A missing file records a test failure and
        // yields no records.
        if (line.empty() || line[0] == '#') {
            flush();
            continue;
        }
        size_t eq = line.find(" = ");
        if (eq != std::string::npos) current[line.substr(0, eq)] = line.substr(eq + 3);
    }
    flush();
    return records;
}

PasswordRecord MakePassword(const std::string& text) {
    // Zero-initialized, so the bytes after the text stay zero; the length is the byte count, with
    // no terminator counted.
    PasswordRecord r{};
    r.length = static_cast<int32_t>(text.size());
    std::memcpy(r.text, text.data(), text.size());
    return r;
}

}  // namespace tessera::test
