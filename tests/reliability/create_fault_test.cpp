// Device faults in the middle of re-creating a protected area through the format command:
// the create dialog shows the failure with its cause, never the success message, and the next
// run of the program finds either the old area (opening with the old password, its data
// intact) or no area at all, never a record pointing at an area that does not open.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/app_fixture.h"
#include "app/commands.h"
#include "disk/disk_layout.h"
#include "lang/language_manager.h"
#include "platform/block_device.h"

namespace tessera::test {
namespace {

std::string T(const char* key, int number) { return LookupText(key, number).toStdString(); }

enum class Where { Mbr, ShareArea, VolumeHeader, DataArea, LocationRecord };

struct CreateFaultCase {
    const char* name;
    Where where;
    int error;
    bool sticky;         // the device is gone from then on
    bool oldAreaOpens;   // else the next run finds no protected area
};

class CreateFaultTest : public AppFlowTest {};

TEST_F(CreateFaultTest, FailuresAreShownAndLeaveTheOldAreaOrNone) {
    CreateThroughOpenFlow();
    LocationRecord record;
    InitLocationRecord(record);
    ASSERT_TRUE(ReadLocationRecord('C', record));
    const std::string data(70000, 'd');
    WriteFile(dir_ / "data.bin", data);
    ASSERT_EQ(RunCommand("mcopy -i " + Quote(VolumeFile()) + " " + Quote(dir_ / "data.bin") + " ::DATA.BIN").status, 0);
    DismountEverything(true, false, 2, 100);
    const std::string snapshot = dir_ / "snapshot.img";
    ASSERT_EQ(RunCommand("cp --sparse=always " + Quote(image_) + " " + Quote(snapshot)).status, 0);

    const CreateFaultCase cases[] = {
        {"MBR write fails", Where::Mbr, EIO, false, true},
        {"share area format runs out of space", Where::ShareArea, ENOSPC, false, true},
        {"volume header write fails", Where::VolumeHeader, EIO, false, false},
        {"device vanishes in the data area", Where::DataArea, ENODEV, true, false},
        {"location record write fails", Where::LocationRecord, EIO, false, false},
    };
    for (const CreateFaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunCommand("cp --sparse=always " + Quote(snapshot) + " " + Quote(image_)).status, 0);
        Restart();
        std::atomic<bool> headerWritten{false}, failed{false};
        const uint64_t base = record.protectedOffset;
        DeviceIoHook old = SetDeviceIoHook([&](DeviceIoOp op, int, uint64_t offset, size_t&) -> int {
            if (op != DeviceIoOp::Write) return 0;
            if (failed && c.sticky) return c.error;
            bool here = false;
            switch (c.where) {
                case Where::Mbr: here = offset == 0; break;
                case Where::ShareArea: here = offset >= kSharePartitionOffset && offset < base - 2 * kReservedRegionSize; break;
                case Where::VolumeHeader: here = offset == base; break;
                case Where::DataArea: here = offset > base + 131072 + 65536 && offset < record.protectedEnd; break;
                case Where::LocationRecord: here = offset == 512 && headerWritten; break;
            }
            if (offset == base) headerWritten = true;
            if (!here || (failed && !c.sticky)) return 0;
            failed = true;
            return c.error;
        });
        ui_.confirms = {Answer::Yes, Answer::Yes};
        ui_.newPasswords = {NewPasswordAnswer{"new password", "new password", "new"}};
        ui_.createRuns = {CreateChoices{}};
        RunFormatCommand(ui_);
        SetDeviceIoHook(old);

        EXPECT_TRUE(failed) << "the fault was never reached";
        ASSERT_EQ(ui_.createOutcomes.size(), 1u) << ui_.Transcript();
        const CreateOutcome outcome = ui_.createOutcomes[0];
        EXPECT_EQ(outcome.message, CreateMessage::Failed);
        EXPECT_FALSE(ui_.Saw("inform: " + T("IDS_STRING_FORMAT_SUCCESS", 432))) << ui_.Transcript();
        EXPECT_TRUE(ui_.Saw("error: " + T("IDS_STRING_FORMAT_FAIL", 433))) << ui_.Transcript();
        if (outcome.code == 1) {
            EXPECT_EQ(outcome.lastError, c.error);
        }

        // The next run of the program.
        Restart();
        ui_.openPasswords = {std::string(kPassword), std::nullopt};
        ui_.confirms = {Answer::Cancel};
        RunOpenFlow(ui_);
        if (c.oldAreaOpens) {
            ASSERT_TRUE(IsMounted()) << ui_.Transcript();
            EXPECT_EQ(RunCommand("mtype -i " + Quote(VolumeFile()) + " ::DATA.BIN").output, data);
            DismountEverything(true, false, 2, 100);
        } else {
            EXPECT_FALSE(IsMounted());
            EXPECT_TRUE(ui_.Saw("confirm: " + T("IDS_STRING_PROTECT_AREA_NOT_EXIST_CREATE_NEW", 470)))
                << ui_.Transcript();
        }
    }
}

}  // namespace
}  // namespace tessera::test
