// Faults found by the fuzz targets, the fault tables and the crash tests, each kept fixed.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "engine/crypto.h"
#include "log/log.h"

namespace tessera::test {
namespace {

// Found by fuzz_driver_requests under UBSan: a request without a record made the daemon wipe
// an empty vector, handing explicit_bzero a null pointer. (This test fails in the sanitizer
// build when it comes back.)
TEST(Regression, WipingAnEmptyBufferIsAllowed) {
    std::vector<uint8_t> empty;
    WipeMemory(empty.data(), empty.size());
    WipeMemory(nullptr, 0);
    std::vector<uint8_t> some(3, 0xAB);
    WipeMemory(some.data(), some.size());
    EXPECT_EQ(some, std::vector<uint8_t>(3, 0));
}

// Found by the fault tables: logging a failed open replaced its error number with the log's
// own, so the caller reported ENOENT instead of the cause.
TEST(Regression, LoggingKeepsTheErrorNumber) {
    for (int error : {EIO, ENOSPC, ENODEV, EACCES}) {
        errno = error;
        LOG_MSG(LOG_ERROR, "Regression check:%d", error);
        EXPECT_EQ(errno, error);
        errno = error;
        LOG_ENTER("Regression");
        LOG_EXIT("Regression");
        EXPECT_EQ(errno, error);
    }
}

}  // namespace
}  // namespace tessera::test
