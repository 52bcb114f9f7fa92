// The whole program on a simulated USB disk, driven through its real windows: the first run
// offers to create the protected area, creates it, asks for the password and mounts it; the
// second run (a restart) opens it after a wrong password. Each run quits through Exit and
// leaves nothing mounted.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QProgressBar>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <functional>

#include "app/app_state.h"
#include "app/settings_record.h"
#include "app/startup.h"
#include "disk/disk_identification.h"
#include "disk/disk_test_support.h"
#include "engine/mount.h"
#include "engine/volume_driver_client.h"
#include "gui/main_window.h"
#include "gui_test_support.h"
#include "lang/language_manager.h"
#include "log/scratch_dir.h"

namespace tessera {
namespace {

using test::Click;
using test::ModalScript;
using test::TextOf;
using test::Type;

constexpr const char* kPassword = "correct horse";

bool IsMounted() {
    VdDriveInfo info{};
    return GetDriveInfo(kProtectedDriveNumber, &info);
}

// What the running window showed once the open flow was done.
struct RunState {
    bool mounted = false;
    bool ended = false;
    bool windowHiddenOrMinimised = false;
    int balloons = 0;
    QString balloonTitle, balloonText;
};

class ProgramRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = dir_ / "usb.img";
        ASSERT_TRUE(test::MakeImage(image_, 128ull << 20));
        ::setenv("TESSERA_DISKS", (image_ + ",serial=GUI4711").c_str(), 1);
        ::setenv("TESSERA_DRIVER_SOCKET", (dir_ / "orvcryptd.sock").c_str(), 1);
        ::setenv("TESSERA_DRIVER_PROGRAM", TESSERA_BINARY_DIR "/src/driver/orvcryptd", 1);
        ResetRun();
    }
    void TearDown() override {
        if (IsVolumeDriverAttached()) {
            DismountEverything(true, false, 2, 100);
            StopVolumeDriver();
        }
        ReleaseVolumeDriver();
        ReleaseSingleInstanceLock();
        ResetRun();
        ::unsetenv("TESSERA_DISKS");
    }
    static void ResetRun() {
        ResetUsbDiskState();
        std::memset(&g_SettingsRecord, 0, sizeof g_SettingsRecord);
        g_SettingsDirty = false;
        g_DeviceWatchEnabled = true;
        g_ProtectedLetter = 'S';
        std::memset(&g_MountedLocation, 0, sizeof g_MountedLocation);
    }

    // One run of the program as its main function does it. Once the balloon is asked for,
    // the state is taken and Exit is chosen.
    RunState RunProgram(std::function<void(CVEZIzoraDlg&)> whenOpen = {}) {
        RunState state;
        CVEZIzoraDlg window;
        PortReporter reporter(window);
        EXPECT_EQ(RunStartup(window, StartupOptions{{}, false}), StartupResult::Run);
        QTimer watch;
        watch.setInterval(20);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (window.LastBalloon().count == 0 || state.balloons) return;
            state.mounted = IsMounted();
            state.balloons = window.LastBalloon().count;
            state.balloonTitle = window.LastBalloon().title;
            state.balloonText = window.LastBalloon().text;
            state.windowHiddenOrMinimised = window.InTray() || window.isMinimized() || window.isHidden();
            QTimer::singleShot(0, &window, [&window, whenOpen] {
                if (whenOpen) whenOpen(window);
                else window.OnCommand(ID_APP_EXIT);
            });
        });
        watch.start();
        if (window.Initialise()) {
            window.show();
            window.RunModal();
        }
        state.ended = window.Ended();
        window.hide();
        window.Destroy();
        ReleaseSingleInstanceLock();
        return state;
    }

    test::ScratchDir dir_;
    std::string image_;
};

TEST_F(ProgramRunTest, CreateThenRestartAndOpen) {
    // --- First run: nothing on the disk yet ---------------------------------------------
    ModalScript first;
    struct Progress {
        int value;
        bool okEnabled, editEnabled, tipEnabled;
    };
    std::vector<Progress> progress;
    first
        .Then("tessera::CConfirmationDlg", [](QWidget* w) {
            EXPECT_EQ(TextOf(w, 1001), LookupText("IDS_STRING_PROTECT_AREA_NOT_EXIST_CREATE_NEW", 470));
            Click(w, 1054);
        })
        .Then("tessera::CCreateVolumeContainerDlg", [&](QWidget* w) {
            auto* bar = w->findChild<QProgressBar*>("1151");
            QObject::connect(bar, &QProgressBar::valueChanged, w, [&progress, w](int value) {
                progress.push_back({value, w->findChild<QPushButton*>("1")->isEnabled(),
                                    w->findChild<QLineEdit*>("1147")->isEnabled(),
                                    w->findChild<QWidget*>("1167")->isEnabled()});
            });
            auto* edit = w->findChild<QLineEdit*>("1147");
            edit->selectAll();
            QTest::keyClicks(edit, "40");
            EXPECT_EQ(edit->text(), "40");
            Click(w, 1);
        })
        .Then("tessera::CConfirmationDlg", [](QWidget* w) { Click(w, 1054); })
        .Then("tessera::CPwdInputDlg", [](QWidget* w) {
            Type(w, 1094, kPassword);
            Type(w, 1090, kPassword);
            Type(w, 1091, "the usual");
            Click(w, 1);
        })
        .Then("tessera::CInformationDlg", [](QWidget* w) {
            EXPECT_EQ(TextOf(w, 1001), LookupText("IDS_STRING_FORMAT_SUCCESS", 432));
            Click(w, 1020);
        })
        .Then("tessera::CInputPwdForOpenDlg", [](QWidget* w) {
            Type(w, 1094, kPassword);
            Click(w, 1);
        })
        .Then("tessera::CConfirmationDlg", [](QWidget* w) {
            EXPECT_EQ(TextOf(w, 1001), LookupText("IDS_STRING_QUIT_CONFIRM", 249));
            Click(w, 1054);
        });
    const RunState run1 = RunProgram();
    EXPECT_TRUE(first.Finished()) << first.SeenClasses();
    EXPECT_TRUE(run1.ended);
    EXPECT_TRUE(run1.mounted);
    EXPECT_EQ(run1.balloons, 1);
    EXPECT_EQ(run1.balloonTitle, LookupText("IDS_STRING_PRODUCT_NAME", 124));
    EXPECT_EQ(run1.balloonText, LookupText("IDS_STRING_MVR_RUN_NOTIFY_USER", 447));
    EXPECT_TRUE(run1.windowHiddenOrMinimised);
    EXPECT_FALSE(IsMounted());
    // The worker's progress reached the bar while every control but the tip was disabled.
    ASSERT_FALSE(progress.empty());
    EXPECT_GT(progress.back().value, 9000);  // reports come in steps; the last one is near the end
    for (const Progress& p : progress) {
        if (p.value == 0) continue;
        EXPECT_FALSE(p.okEnabled);
        EXPECT_FALSE(p.editEnabled);
        EXPECT_TRUE(p.tipEnabled);
    }

    // --- Second run: a wrong password first, then the right one -----------------------
    ResetRun();
    ModalScript second;
    second
        .Then("tessera::CInputPwdForOpenDlg", [](QWidget* w) {
            // The reminder typed at creation came back from the disk.
            w->findChild<QPushButton*>("1166")->click();
            EXPECT_EQ(TextOf(w, 1091), "the usual");
            Type(w, 1094, "wrong horse");
            Click(w, 1);
        })
        .Then("tessera::CConfirmationDlg", [](QWidget* w) {
            EXPECT_EQ(TextOf(w, 1001), LookupText("IDS_STRING_PWD_ERROR_OR_CREATE_PROTECT_AREA", 465));
            Click(w, 1054);
        })
        .Then("tessera::CInputPwdForOpenDlg", [](QWidget* w) {
            Type(w, 1094, kPassword);
            Click(w, 1);
        })
        .Then("tessera::CConfirmationDlg", [](QWidget* w) { Click(w, 1054); });
    const RunState run2 = RunProgram();
    EXPECT_TRUE(second.Finished()) << second.SeenClasses();
    EXPECT_TRUE(run2.ended);
    EXPECT_TRUE(run2.mounted);
    EXPECT_EQ(run2.balloons, 1);
    EXPECT_FALSE(IsMounted());

    // --- Third run: the disk goes away while the protected area is open ---------------
    ResetRun();
    ModalScript third;
    third
        .Then("tessera::CInputPwdForOpenDlg", [](QWidget* w) {
            Type(w, 1094, kPassword);
            Click(w, 1);
        })
        .Then("tessera::CWarningDlg", [](QWidget* w) {
            EXPECT_EQ(TextOf(w, 1001), LookupText("IDS_STRING_U_DISK_UNEXPERTED_REMOVE", 444));
            Click(w, 1020);
        });
    const std::string pulled = image_ + ".pulled";
    const RunState run3 = RunProgram([&](CVEZIzoraDlg&) {
        ASSERT_EQ(::rename(image_.c_str(), pulled.c_str()), 0);  // the disk is pulled
    });
    EXPECT_TRUE(third.Finished()) << third.SeenClasses();
    EXPECT_TRUE(run3.mounted);
    EXPECT_TRUE(run3.ended);
    EXPECT_FALSE(IsMounted());
    ::rename(pulled.c_str(), image_.c_str());
}

}  // namespace
}  // namespace tessera
