// The open flow's recovery path on a disk whose location records are gone: the protected
// volume's offset comes from the sector count of the MBR's first entry, and the flow mounts
// there. Input: bytes 0..511 are LBA 0; bit 0 of byte 512 (when there) makes the password
// dialog give a password once (then the flow asks to retype, and the second dialog is
// cancelled); otherwise it is cancelled at once.
//
// The volume driver runs in this process (server and handler on their own thread, as in
// orvcryptd). Promises: the flow never writes to the disk when no volume opens, nothing stays
// mounted, and the driver's answer to a far-off offset is a plain failed mount.
#include <fcntl.h>
#include <unistd.h>

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/device_id.h"
#include "app/open_flow.h"
#include "app/settings_record.h"
#include "app/ui_port.h"
#include "disk/disk_identification.h"
#include "driver/request_server.h"
#include "driver/volume_driver.h"
#include "engine/driver_protocol.h"
#include "engine/volume_driver_client.h"
#include "fuzz_support.h"

using namespace tessera;

namespace {

constexpr uint64_t kImageSize = 1 << 20;
std::string g_image;
VolumeDriver* g_driver = nullptr;
RequestServer* g_server = nullptr;

using fuzz::Check;

std::vector<uint8_t> ReadImage() { return fuzz::ReadImageFile(g_image, kImageSize); }

// Answers like a user who types one password, then asks to retype it, then gives up.
class FuzzUi final : public UiPort {
public:
    int passwordsLeft = 0;
    int passwordDialogs = 0;
    int ended = 0;

    Answer Confirm(const QString&, const QString&) override { return Answer::Yes; }
    void Inform(const QString&, const QString&) override {}
    void Warn(const QString&, const QString&) override {}
    void Error(const QString&, const QString&) override {}
    void PlainMessage(const QString&) override {}
    bool ChooseDisk(const std::vector<char>&, char&) override { return false; }
    bool AskNewPassword(SecretString&, QString&) override { return false; }
    bool AskOpenPassword(const QString&, SecretString& password) override {
        ++passwordDialogs;
        if (passwordsLeft-- <= 0) return false;
        password = SecretString("a password that opens nothing");
        return true;
    }
    bool RunChangePasswordDialog(ChangePasswordSession&) override { return false; }
    int RunCreateDialog(CreateSession&) override { return IDCANCEL; }
    bool RecoveryRequested() override { return true; }
    void HideToTray() override {}
    void RemoveTrayIcon() override {}
    void ShowBalloon(const QString&, const QString&, int) override {}
    void OpenDriveRoot(int, const QString&) override {}
    bool OpenHelpFile(const QString&) override { return false; }
    void OpenUrl(const QString&) override {}
    bool StartDiskWatch(char) override { return false; }
    void StopDiskWatch() override {}
    void EndMainWindow(int) override { ++ended; }
    void PostQuit(int) override { ++ended; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietProcess();
    ::signal(SIGPIPE, SIG_IGN);
    const std::string& scratch = fuzz::ScratchFolder();
    ::setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
    ::setenv("TESSERA_DRIVER_SOCKET", (scratch + "/run/orvcryptd.sock").c_str(), 1);
    ::setenv("TESSERA_DRIVER_PROGRAM", "/nonexistent/orvcryptd", 1);  // never started
    g_image = fuzz::ListImageAsUsbDisk(kImageSize, "FUZZ0004");
    SetUsbSerialNumber("FUZZ0004");
    g_driver = new VolumeDriver(DriverRuntimeDir(DriverSocketPath()));
    g_server = new RequestServer(DriverSocketPath(), ::geteuid());
    Check(g_server->Listen(), "the driver listens");
    g_driver->SetHandleCounter([] { return g_server->connectionCount(); });
    std::thread([] {
        g_server->Run([](const PeerInfo& peer, uint32_t code, const std::vector<uint8_t>& in,
                         uint32_t outWanted, std::vector<uint8_t>& out, UniqueFd& passFd) {
            return g_driver->Handle(peer, code, in, outWanted, out, passFd);
        });
    }).detach();
    Check(AttachVolumeDriver() == 0, "the program attaches the driver");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ClearImage(g_image, kImageSize);
    uint8_t mbr[512] = {};
    std::memcpy(mbr, data, std::min<size_t>(size, sizeof mbr));
    fuzz::WriteAt(g_image, 0, mbr, sizeof mbr);
    const std::vector<uint8_t> before = ReadImage();

    std::memset(&g_SettingsRecord, 0, sizeof g_SettingsRecord);
    std::memset(&g_MountedLocation, 0, sizeof g_MountedLocation);
    FuzzUi ui;
    const int passwords = size > 512 && (data[512] & 1) ? 1 : 0;
    ui.passwordsLeft = passwords;
    RunOpenFlow(ui);

    // A wrong password brings the dialog back once more (the answer is to retype).
    Check(ui.passwordDialogs == passwords + 1, "the flow asks for the password on the recovery path");
    Check(ui.ended >= 1, "the flow ends the window when the user gives up");
    Check(g_driver->MountedMask() == 0, "nothing stays mounted");
    Check(ReadImage() == before, "no write to a disk whose volume did not open");
    return 0;
}
