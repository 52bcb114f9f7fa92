// A program killed (SIGKILL) at a random moment of a password change or of a re-creation of
// the protected area, then a new run of the program's open flow on the same disk image. The
// disk must open with the old password (and the old data), with the new one (the data kept
// by a password change, a sound file system after a re-creation), or report that there is
// no protected area; never a disk whose record points at an area neither password opens.
//
// The killed program runs as a child process: this test program again, with the filter of
// CrashChild and the role in TESSERA_CRASH_ROLE. It signals on a pipe when it is about to
// start the operation; the parent then waits a random time within the operation's measured
// length and kills it. TESSERA_CRASH_SEED repeats a run; TESSERA_CRASH_ROUNDS sets the rounds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <cstdlib>
#include <random>
#include <string>

#include "app/app_fixture.h"
#include "app/commands.h"
#include "disk/disk_layout.h"
#include "lang/language_manager.h"

namespace tessera::test {
namespace {

constexpr const char* kNewPassword = "a different one";
constexpr const char* kDataName = "DATA.BIN";

std::string T(const char* key, int number) { return LookupText(key, number).toStdString(); }

// Answers the open flow like a user who tries the old password, then the new one, and then
// gives up (no new area, no retyping).
class GivingUpUi : public ScriptedUi {
public:
    GivingUpUi() {
        openPasswords = {std::string(kPassword), std::string(kNewPassword), std::nullopt};
        createRuns = {std::nullopt, std::nullopt};
    }
    Answer Confirm(const QString& text, const QString& title) override {
        ScriptedUi::confirms = {Answer::No};
        const Answer none = ScriptedUi::Confirm(text, title);  // keeps the transcript
        if (text == LookupText("IDS_STRING_PWD_ERROR_OR_CREATE_PROTECT_AREA", 465) && retypes_-- > 0)
            return Answer::Yes;
        return none;
    }

private:
    int retypes_ = 1;
};

enum class Outcome { OldOpens, NewOpens, Missing, HalfState };

const char* OutcomeName(Outcome o) {
    switch (o) {
        case Outcome::OldOpens: return "old password opens";
        case Outcome::NewOpens: return "new password opens";
        case Outcome::Missing: return "no protected area";
        case Outcome::HalfState: return "HALF STATE";
    }
    return "?";
}

// The child: one operation of the program on the parent's disk (the environment names it),
// started after a byte on the ready pipe.
TEST(CrashChild, Run) {
    const char* role = std::getenv("TESSERA_CRASH_ROLE");
    if (!role) GTEST_SKIP() << "runs only as the child of the crash tests";
    const int ready = std::atoi(std::getenv("TESSERA_CRASH_READY_FD"));
    ScriptedUi ui;
    PortReporter reporter(ui);
    ASSERT_EQ(RunStartup(ui, StartupOptions{{}, false}), StartupResult::Run) << ui.Transcript();
    ASSERT_TRUE(AttachDriverForMainWindow(ui)) << ui.Transcript();
    LocationRecord record;
    InitLocationRecord(record);
    ASSERT_TRUE(ReadLocationRecord('C', record));
    g_MountedLocation = record;
    ASSERT_EQ(::write(ready, "R", 1), 1);
    if (std::string(role) == "change") {
        ui.confirms = {Answer::Yes};
        ui.changeAttempts = {ChangePasswordAnswer{kPassword, kNewPassword, kNewPassword, "r"}};
        RunChangePasswordCommand(ui);
        ASSERT_TRUE(ui.Saw("inform: " + T("IDS_CHANGE_PWD_SUCCESS", 107))) << ui.Transcript();
    } else {
        ui.confirms = {Answer::Yes, Answer::Yes};
        ui.newPasswords = {NewPasswordAnswer{kNewPassword, kNewPassword, "new"}};
        ui.createRuns = {CreateChoices{}};
        RunFormatCommand(ui);
        ASSERT_EQ(ui.createOutcomes.size(), 1u) << ui.Transcript();
        ASSERT_EQ(ui.createOutcomes[0].message, CreateMessage::Done) << ui.Transcript();
    }
    ReleaseVolumeDriver();
}

class CrashConsistencyTest : public AppFlowTest {
protected:
    void SetUp() override {
        AppFlowTest::SetUp();
        if (HasFatalFailure()) return;
        const char* seed = std::getenv("TESSERA_CRASH_SEED");
        seed_ = seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : std::random_device{}();
        const char* rounds = std::getenv("TESSERA_CRASH_ROUNDS");
        rounds_ = rounds ? std::atoi(rounds) : 10;
        std::printf("[ seed     ] TESSERA_CRASH_SEED=%u\n", seed_);

        // A protected area with a file in it, closed, as the starting point of every round.
        CreateThroughOpenFlow();
        data_ = std::string(300000, '\0');
        for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i * 7 + i / 1000);
        const std::string local = dir_ / "data.bin";
        WriteFile(local, data_);
        CommandResult copy = RunCommand("mcopy -i " + Quote(VolumeFile()) + " " + Quote(local) + " ::" + kDataName);
        ASSERT_EQ(copy.status, 0) << copy.output;
        DismountEverything(true, false, 2, 100);
        snapshot_ = dir_ / "snapshot.img";
        ASSERT_EQ(RunCommand("cp --sparse=always " + Quote(image_) + " " + Quote(snapshot_)).status, 0);
    }

    void RestoreSnapshot() {
        ASSERT_EQ(RunCommand("cp --sparse=always " + Quote(snapshot_) + " " + Quote(image_)).status, 0);
    }

    // Starts the child for `role`; returns its pid once it is about to begin the operation.
    pid_t StartChild(const std::string& role) {
        if (IsVolumeDriverAttached()) DismountEverything(true, false, 2, 100);
        ReleaseSingleInstanceLock();  // the child is the program now
        int fds[2];
        if (::pipe(fds) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::setenv("TESSERA_CRASH_ROLE", role.c_str(), 1);
            ::setenv("TESSERA_CRASH_READY_FD", std::to_string(fds[1]).c_str(), 1);
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) ::dup2(devnull, 1);
            const char* argv[] = {"/proc/self/exe", "--gtest_filter=CrashChild.Run", nullptr};
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(fds[1]);
        char byte = 0;
        const bool started = ::read(fds[0], &byte, 1) == 1;
        ::close(fds[0]);
        if (!started) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return pid;
    }

    // A new run of the program: the open flow with the old, then the new password.
    Outcome OpenAfterCrash(std::string* detail) {
        Restart();
        GivingUpUi ui;
        PortReporter reporter(ui);
        RunOpenFlow(ui);
        *detail = ui.Transcript();
        if (!IsMounted()) {
            return ui.Saw("confirm: " + T("IDS_STRING_PROTECT_AREA_NOT_EXIST_CREATE_NEW", 470))
                       ? Outcome::Missing
                       : Outcome::HalfState;
        }
        return ui.Count("open password") == 1 ? Outcome::OldOpens : Outcome::NewOpens;
    }

    std::string DataOnVolume() {
        CommandResult r = RunCommand("mtype -i " + Quote(VolumeFile()) + " ::" + kDataName);
        return r.status == 0 ? r.output : std::string();
    }

    // Rounds of one role: a calibrating run to its end, then kills at random moments.
    std::map<Outcome, int> RunRounds(const std::string& role) {
        std::map<Outcome, int> seen;
        std::mt19937 random(seed_);
        RestoreSnapshot();
        pid_t pid = StartChild(role);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_GT(pid, 0);
        if (pid <= 0) return seen;
        int status = 0;
        ::waitpid(pid, &status, 0);
        const auto length = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the uninterrupted " << role << " fails";
        std::printf("[ %-8s ] the operation takes %lld ms when left alone\n", role.c_str(),
                    static_cast<long long>(length.count() / 1000));

        for (int round = 0; round < rounds_; ++round) {
            RestoreSnapshot();
            const auto delay = std::chrono::microseconds(
                std::uniform_int_distribution<long long>(0, length.count())(random));
            pid = StartChild(role);
            EXPECT_GT(pid, 0);
            if (pid <= 0) continue;
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            const bool killed = WIFSIGNALED(status);

            std::string transcript;
            const Outcome outcome = OpenAfterCrash(&transcript);
            ++seen[outcome];
            SCOPED_TRACE(role + " killed after " + std::to_string(delay.count() / 1000) + " ms" +
                         (killed ? "" : " (it had ended)") + ": " + OutcomeName(outcome));
            switch (outcome) {
                case Outcome::OldOpens:
                    EXPECT_EQ(DataOnVolume(), data_) << "the old data is not intact";
                    break;
                case Outcome::NewOpens:
                    if (role == "change") {
                        EXPECT_EQ(DataOnVolume(), data_) << "a password change lost data";
                    } else {
                        CommandResult fsck = RunCommand("fsck.fat -n " + Quote(VolumeFile()));
                        EXPECT_EQ(fsck.status, 0) << fsck.output;
                    }
                    break;
                case Outcome::Missing:
                    EXPECT_NE(role, "change") << "a password change lost the protected area";
                    break;
                case Outcome::HalfState:
                    ADD_FAILURE() << "the disk opens with neither password:\n" << transcript;
                    break;
            }
            if (IsVolumeDriverAttached()) DismountEverything(true, false, 2, 100);
        }
        for (const auto& [outcome, count] : seen)
            std::printf("[ %-8s ] %d x %s\n", role.c_str(), count, OutcomeName(outcome));
        return seen;
    }

    unsigned seed_ = 0;
    int rounds_ = 10;
    std::string data_;
    std::string snapshot_;
};

TEST_F(CrashConsistencyTest, PasswordChangeKilledAtRandomMoments) { RunRounds("change"); }

TEST_F(CrashConsistencyTest, RecreationKilledAtRandomMoments) { RunRounds("create"); }

}  // namespace
}  // namespace tessera::test
