// A fresh run of the application for one test: a sparse disk image presented as the USB
// disk, the volume driver daemon started the way the program starts it, the start-up steps
// and the main window's driver set-up, and a scripted UI.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/device_id.h"
#include "app/open_flow.h"
#include "app/settings_record.h"
#include "app/startup.h"
#include "app/scripted_ui.h"
#include "disk/disk_identification.h"
#include "disk/disk_test_support.h"
#include "engine/mount.h"
#include "engine/volume_driver_client.h"
#include "log/log.h"
#include "platform/system_dirs.h"

namespace tessera::test {

inline constexpr const char* kSerial = "AA04012700012345";
inline constexpr const char* kPassword = "correct horse";
inline constexpr uint64_t kDiskSize = 128ull << 20;

class AppFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        image_ = dir_ / "usb.img";
        ASSERT_TRUE(MakeImage(image_, DiskSize()));
        ::setenv("TESSERA_DISKS", (image_ + ",serial=" + kSerial).c_str(), 1);
        ::setenv("TESSERA_DRIVER_SOCKET", (dir_ / "orvcryptd.sock").c_str(), 1);
        ::setenv("TESSERA_DRIVER_PROGRAM", TESSERA_BINARY_DIR "/src/driver/orvcryptd", 1);
        ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
        ResetRun();
        reporter_ = std::make_unique<PortReporter>(ui_);
        ASSERT_EQ(RunStartup(ui_, StartupOptions{{}, false}), StartupResult::Run) << ui_.Transcript();
        ASSERT_TRUE(AttachDriverForMainWindow(ui_)) << ui_.Transcript();
    }

    void TearDown() override {
        if (IsVolumeDriverAttached()) {
            DismountEverything(true, false, 2, 100);
            StopVolumeDriver();
        }
        ReleaseVolumeDriver();
        reporter_.reset();
        DetachStartupHooks();
        ReleaseSingleInstanceLock();
        ResetRun();
        ::unsetenv("TESSERA_DISKS");
    }

    virtual uint64_t DiskSize() const { return kDiskSize; }

    // Forgets everything a run leaves in the process.
    static void ResetRun() {
        ResetUsbDiskState();
        std::memset(&g_SettingsRecord, 0, sizeof g_SettingsRecord);
        g_SettingsDirty = false;
        g_DeviceWatchEnabled = true;
        g_ProtectedLetter = 'S';
        std::memset(&g_MountedLocation, 0, sizeof g_MountedLocation);
    }

    // A new run of the program on the same disk (after the previous one ended).
    void Restart() {
        if (IsVolumeDriverAttached()) DismountEverything(true, false, 2, 100);
        ReleaseVolumeDriver();
        ReleaseSingleInstanceLock();
        ResetRun();
        ui_.~ScriptedUi();
        new (&ui_) ScriptedUi();
        ASSERT_EQ(RunStartup(ui_, StartupOptions{{}, false}), StartupResult::Run);
        ASSERT_TRUE(AttachDriverForMainWindow(ui_));
    }

    // A fresh disk gets its protected area through the open flow's create offer and ends
    // mounted. The protected size is left at the proposal unless given.
    void CreateThroughOpenFlow(const std::string& password = kPassword,
                               const std::string& reminder = "the usual", int64_t protectedMiB = -1) {
        ui_.confirms = {Answer::Yes, Answer::Yes};  // create offer, the create dialog's question
        ui_.newPasswords = {NewPasswordAnswer{password, password, reminder}};
        CreateChoices choices;
        choices.protectedMiB = protectedMiB;
        ui_.createRuns = {choices};
        ui_.openPasswords = {password};
        RunOpenFlow(ui_);
        ASSERT_TRUE(IsMounted()) << ui_.Transcript();
    }

    static bool IsMounted() {
        VdDriveInfo info;
        return GetDriveInfo(kProtectedDriveNumber, &info);
    }
    static uint32_t MountFlags() {
        VdDriveInfo info{};
        info.driveNumber = kProtectedDriveNumber;
        return GetDriveInfo(kProtectedDriveNumber, &info) ? info.flags : 0;
    }
    static std::string VolumeFile() {
        VdDriveInfo info{};
        if (!GetDriveInfo(kProtectedDriveNumber, &info)) return {};
        info.volumeFile[sizeof info.volumeFile - 1] = 0;
        return info.volumeFile;
    }

    static std::string LogText() { return ReadFile(LogFilePath()); }

    ScratchDir dir_;
    std::string image_;
    ScriptedUi ui_;
    std::unique_ptr<PortReporter> reporter_;
};

}  // namespace tessera::test
