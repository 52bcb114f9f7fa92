/*
 * Checks the logging module through a LogContext opened on a scratch file, which the fixture
 * installs as g_pLog and swaps back on teardown. A line is written by taking the lock, recording
 * the call site and level, making the context current and printing, the path LOG_MSG takes.
 * LinesAfterBanner reads the file back, checks that each line has a stamp and ends in CR LF, and
 * strips the stamp. Tests cover line layout, cutting long text, wide text, the opening banner,
 * refused paths, rotation by size, the threshold, two writers at once, echo to standard output and
 * calls made with no log.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/scratch_dir.h"

namespace tessera {
namespace {

using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

// Written at each LogOpen. Its 95 bytes count toward the file size that the rotation test sets
// exactly.
constexpr char kBanner[] =
    "\r\n\r\n====================================  START NEW LOG  "
    "====================================\r\n";

// The time stamp every line starts with: month/day/year,hour:minute:second and one blank.
const std::regex kStamp(R"(\[(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01])/\d{4},([01]\d|2[0-3]):[0-5]\d:[0-5]\d\] )");

// Splits the file after the banner into its lines without time stamps; every line must end
// with CR LF and start with a well-formed stamp.
std::vector<std::string> LinesAfterBanner(const std::string& text) {
    std::vector<std::string> lines;
    // rfind picks the last banner, so lines from earlier openings of the same file are skipped.
    // With no banner, as after a rotation, parsing starts at offset 0.
    size_t pos = text.rfind(kBanner);
    // sizeof counts the terminating zero, hence the minus one.
    pos = pos == std::string::npos ? 0 : pos + sizeof kBanner - 1;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "line without CR LF";
        if (end == std::string::npos) break;
        std::string line = text.substr(pos, end - pos);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, kStamp, std::regex_constants::match_continuous))
            << line;
        // A line without a stamp is kept whole so the failed expectation shows it.
        lines.push_back(m.empty() ? line : line.substr(m.length(0)));
        pos = end + 2;
    }
    return lines;
}

// Replaces the process's log with one in a scratch folder for the test's duration.
class LogTest : public ::testing::Test {
protected:
    // maxSize is the size in bytes at which the file rotates. Setting g_pLog lets the LOG_ macros
    // reach this file, and the DEBUG threshold lets every level through.
    void Open(int maxSize = kLogMaxSize) {
        log_ = LogOpen(path_.c_str(), maxSize);
        ASSERT_NE(log_, nullptr);
        LogSetThreshold(log_, LOG_DEBUG);
        g_pLog = log_;
    }
    void TearDown() override {
        // The process log is put back before ours closes, so g_pLog never points to a closed
        // context.
        g_pLog = saved_;
        LogSetCurrent(saved_);
        LogClose(log_);
    }
    // One line through the call-site path that LOG_MSG takes, with a chosen source.
    void PrintAt(int level, const char* file, int line, const char* message) {
        // Taking the lock before setting the call site keeps one line's site, level and text apart
        // from another thread's.
        LogLock(log_);
        LogSetCallSite(log_, file, "Test", line, level);
        LogSetCurrent(log_);
        LogPrintCurrent("%s", message);
    }
    std::vector<std::string> Lines() { return LinesAfterBanner(ReadFile(path_)); }

    ScratchDir dir_;
    // Declared after dir_, which is therefore built first, because members are initialized in
    // declaration order.
    std::string path_ = dir_ / "Lockwarden.log";
    // Captured at construction, before Open replaces g_pLog.
    LogContext* saved_ = g_pLog;
    LogContext* log_ = nullptr;
};

TEST_F(LogTest, LineFormat) {
    Open();
    struct Case {
        int level;
        const char* file;
        int line;
        const char* expected;
    };
    const Case cases[] = {
        // the program's module paths: "./layer/file.cpp" keeps "layer/file.cpp"
        {LOG_ERROR, "./disk/sector_io.cpp", 12, "ERROR   -  disk/sector_io.cpp:12  ->>  m"},
        {LOG_INFO, "./app.cpp", 99, "INFO    -  ./app.cpp:99     ->>  m"},
        {LOG_WARNING, "/src/a/b/file.cpp", 7, "WARNING  -  b/file.cpp:7     ->>  m"},
        {LOG_DEBUG, "x", 1, "DEBUG   -  x:1              ->>  m"},
        // a source field of 9 characters gets 6 blanks, one of 20 none
        {LOG_INFO, "abc.cpp", 9, "INFO    -  abc.cpp:9        ->>  m"},
        {LOG_INFO, "./disk/sector_io.cpp", 1, "INFO    -  disk/sector_io.cpp:1  ->>  m"},
        {LOG_OTHER, "a/b", 3, "OTHER   -  a/b:3            ->>  m"},
        {LOG_UNKNOWN, "", 0, "UNKNOW  -  :0               ->>  m"},
    };
    for (const Case& c : cases) PrintAt(c.level, c.file, c.line, "m");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].expected) << i;
}

TEST_F(LogTest, MacrosRecordTheCallSiteAndFormatArguments) {
    Open();
    // __LINE__ + 1 is the LOG_MSG call's own line, and the two trace macros sit one and two lines
    // below it. Moving any of these lines changes the expected call sites.
    const int line = __LINE__ + 1;
    LOG_MSG(LOG_ERROR, "open failed: %d %s", 5, "x");
    LOG_ENTER("CDisk::Read");
    LOG_EXIT("CDisk::Read");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    // this file lies outside src/, so its field is "log/log_test.cpp"
    const std::string site = "log/log_test.cpp:" + std::to_string(line);
    EXPECT_EQ(lines[0], "ERROR   -  " + site + "  ->>  open failed: 5 x");
    EXPECT_EQ(lines[1], "DEBUG   -  log/log_test.cpp:" + std::to_string(line + 1) +
                            "  ->>  Enter function >>>>>>>:CDisk::Read");
    EXPECT_EQ(lines[2], "DEBUG   -  log/log_test.cpp:" + std::to_string(line + 2) +
                            "  ->>  Exit function:<<<<<<<<CDisk::Read");
}

TEST_F(LogTest, LongMessageIsCutToTheLineBuffer) {
    Open();
    const std::string longText(3000, 'x');
    PrintAt(LOG_INFO, "a.cpp", 1, longText.c_str());
    LogLock(log_);
    LogSetCallSite(log_, "a.cpp", "Test", 2, LOG_INFO);
    LogSetCurrent(log_);
    LogPrintCurrentW(L"x%ls", std::wstring(2000, L'\x5BC6').c_str());  // 3 UTF-8 bytes each
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 1023u);  // with its zero byte the line fills 1024 bytes
    EXPECT_EQ(lines[0].substr(0, 34), "INFO    -  a.cpp:1          ->>  x");
    const std::string header = "INFO    -  a.cpp:2          ->>  ";
    EXPECT_EQ(lines[1].substr(0, header.size()), header);
    // Room left for the wide text is 1023 bytes minus the 33-byte header and the leading x.
    // Cutting at whole characters, (1023 - 33 - 1) / 3 * 3 = 987 bytes of text remain.
    const size_t room = 1023 - header.size() - 1;
    EXPECT_EQ(lines[1].size(), header.size() + 1 + room / 3 * 3);  // no half character
}

TEST_F(LogTest, WideFormatIsConvertedToNarrowText) {
    Open();
    LogLock(log_);
    LogSetCallSite(log_, "./lang/x.cpp", "Test", 4, LOG_WARNING);
    LogSetCurrent(log_);
    // Returns 0 on success, and the %ls argument appears as UTF-8 in the line.
    EXPECT_EQ(LogPrintCurrentW(L"%ls=%d", L"\x5BC6\x7801", 42), 0);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARNING  -  lang/x.cpp:4     ->>  \xE5\xAF\x86\xE7\xA0\x81=42");
}

TEST_F(LogTest, BannerAtEveryOpeningFileOwnerOnly) {
    Open();
    // Right after opening, the file holds only the banner.
    EXPECT_EQ(ReadFile(path_), kBanner);
    EXPECT_EQ(std::string(kBanner).size(), 95u);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // Created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    LogContext* second = LogOpen(path_.c_str(), kLogMaxSize);
    ASSERT_NE(second, nullptr);
    LogClose(second);
    // Opening the same path again appends a second banner instead of truncating the file.
    EXPECT_EQ(ReadFile(path_), std::string(kBanner) + kBanner);
}

TEST_F(LogTest, RefusesASymbolicLinkAndAnUnusablePath) {
    const std::string target = dir_ / "target";
    WriteFile(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
    struct Case {
        std::string path;
    };
    // The first path is a symbolic link to a regular file; the second goes through that regular
    // file as if it were a folder. Both are refused, with a message on standard output.
    const Case cases[] = {{path_}, {dir_ / "target/sub/Lockwarden.log"}};
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(LogOpen(c.path.c_str(), kLogMaxSize), nullptr) << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Could not open file (error ", 0), 0u);
    }
    EXPECT_EQ(ReadFile(target), "keep");
}

TEST_F(LogTest, RotationAtTheMaximumNotOneByteBelow) {
    constexpr int kMax = 4096;
    struct Case {
        int fill;  // file size before the line
        bool rotates;
    };
    for (const Case c : {Case{kMax - 1, false}, Case{kMax, true}, Case{kMax + 10, true}}) {
        SCOPED_TRACE(c.fill);
        ::unlink(path_.c_str());
        const std::string backup = path_ + ".bak.log";
        // A backup that already exists shows whether rotation replaces it.
        WriteFile(backup, "an older backup");
        Open(kMax);
        // The file is made exactly c.fill bytes long, banner included. A size of 4095 is kept,
        // while 4096 and more rotate before the new line is written.
        const std::string before = std::string(kBanner) +
                                   std::string(c.fill - (sizeof kBanner - 1), 'p');
        // Truncating and then appending sets the content without reopening the file through the
        // log.
        ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
        {
            std::ofstream(path_, std::ios::binary | std::ios::app) << before;
        }
        PrintAt(LOG_INFO, "r.cpp", 1, "next");
        const std::string now = ReadFile(path_);
        if (c.rotates) {
            EXPECT_EQ(ReadFile(backup), before);  // the older backup was deleted first
            const auto lines = LinesAfterBanner(now);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(now.find(kBanner), std::string::npos);  // no banner at a rotation
            EXPECT_EQ(lines[0], "INFO    -  r.cpp:1          ->>  next");
        } else {
            EXPECT_EQ(ReadFile(backup), "an older backup");
            EXPECT_EQ(now.substr(0, before.size()), before);
            EXPECT_GT(now.size(), before.size());
        }
        // Each round closes its own context. Clearing log_ means TearDown's LogClose receives
        // null, which the no-log test shows is accepted.
        LogClose(log_);
        log_ = nullptr;
        g_pLog = nullptr;
    }
}

TEST_F(LogTest, FullFileIsRotatedAtOpeningBeforeTheBanner) {
    WriteFile(path_, std::string(2048, 'f'));
    // A file already at the maximum moves to the backup inside LogOpen, before the banner is
    // written, so the new file holds only the banner.
    Open(2048);
    EXPECT_EQ(ReadFile(path_ + ".bak.log"), std::string(2048, 'f'));
    EXPECT_EQ(ReadFile(path_), kBanner);
}

TEST_F(LogTest, ThresholdAndTraces) {
    Open();
    LogSetThreshold(log_, LOG_INFO);
    EXPECT_EQ(LogGetThreshold(log_), LOG_INFO);
    // Below the threshold, LOG_MSG and LOG_ENTER write nothing.
    LOG_MSG(LOG_DEBUG, "hidden");
    LOG_ENTER("Hidden");
    LOG_MSG(LOG_INFO, "shown at info");
    // The skipped message released the lock: another thread can still log.
    auto other = std::async(std::launch::async, [] { LOG_MSG(LOG_ERROR, "from another thread"); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    for (int threshold : {5, 7}) {  // traces need exactly DEBUG
        LogSetThreshold(log_, threshold);
        LOG_EXIT("Hidden");
    }
    LogSetThreshold(log_, LOG_DEBUG);
    LOG_MSG(LOG_DEBUG, "shown at debug");
    LOG_ENTER("Shown");

    std::vector<std::string> messages;
    // Keeps only the message after the separator and its two blanks.
    for (const auto& line : Lines()) messages.push_back(line.substr(line.find("->>  ") + 5));
    EXPECT_EQ(messages, (std::vector<std::string>{"shown at info", "from another thread",
                                                  "shown at debug",
                                                  "Enter function >>>>>>>:Shown"}));
}

TEST_F(LogTest, TwoThreadsWriteWholeLines) {
    Open();
    constexpr int kPerThread = 2000;
    auto writer = [](char tag) {
        // Each line carries a thread tag and a five-digit counter, so interleaved lines can be
        // told apart and each thread's order checked.
        for (int i = 0; i < kPerThread; ++i) LOG_MSG(LOG_INFO, "%c%05d%s", tag, i, "-payload-payload");
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    int next[2] = {0, 0};
    const std::regex body(R"(INFO    -  log/log_test\.cpp:\d+  ->>  ([ab])(\d{5})-payload-payload)");
    const auto lines = Lines();
    // Each call must give exactly one whole line; a line split or merged by the other thread would
    // fail either the count or the pattern.
    ASSERT_EQ(lines.size(), 2u * kPerThread);
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, body)) << line;
        const int who = m[1] == "a" ? 0 : 1;
        EXPECT_EQ(std::stoi(m[2]), next[who]++);  // each thread's lines in its own order
    }
}

TEST_F(LogTest, MissingLogIsASilentNoOp) {
    g_pLog = nullptr;
    LogSetCurrent(nullptr);
    LOG_MSG(LOG_ERROR, "nowhere %d", 1);
    LOG_ENTER("Nothing");
    EXPECT_EQ(LogPrintCurrent("x"), -1);
    EXPECT_EQ(LogPrintCurrentW(L"x"), -1);
    EXPECT_EQ(LogSetThreshold(nullptr, LOG_DEBUG), -1);
    EXPECT_EQ(LogSetEcho(nullptr, true), nullptr);
    // With a null context, LogLock and LogUnlock report 0, while the print and threshold calls
    // report -1.
    EXPECT_EQ(LogLock(nullptr), 0);
    EXPECT_EQ(LogUnlock(nullptr), 0);
    LogClose(nullptr);
    testing::internal::CaptureStdout();
    // With no context, LogPrint still formats the text and prints it with a newline on standard
    // output, but it returns -1.
    EXPECT_EQ(LogPrint(nullptr, LOG_ERROR, "to stdout %d", 7), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout 7\n");
}

TEST_F(LogTest, EchoPrintsTheLineOnStandardOutput) {
    Open();
    LogSetEcho(log_, true);
    testing::internal::CaptureStdout();
    PrintAt(LOG_ERROR, "e.cpp", 3, "seen");
    // The echoed line has no time stamp and no CR LF: it is the line text, a blank, then a
    // newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR   -  e.cpp:3          ->>  seen \n");
}

}  // namespace
}  // namespace tessera
