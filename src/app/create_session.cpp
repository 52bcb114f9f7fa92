/*
 * Runs the create dialog's work apart from its widgets. Open starts the random pool and loads the
 * disk size into the size model. OnCreatePressed confirms, takes the new password, dismounts S:,
 * installs the progress sink and starts formatThreadFunction on its own thread. The worker reads
 * the session's fields, repartitions, formats the encrypted volume behind the share area, writes
 * the location record and posts one outcome through the observer. HandleOutcome turns that outcome
 * into a message and an action. RunCreateDialogWithoutWidgets chains these steps synchronously,
 * blocking on a WaitingObserver.
 */
#include "app/create_session.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "app/app_state.h"
#include "app/drive_root.h"
#include "app/password_rules.h"
#include "app/startup.h"
#include "app/ui_port.h"
#include "disk/disk_identification.h"
#include "disk/disk_layout.h"
#include "engine/format_progress.h"
#include "engine/format_volume.h"
#include "engine/mount.h"
#include "engine/random_pool.h"
#include "lang/language_manager.h"
#include "log/log.h"
#include "platform/code_page.h"

namespace tessera {
namespace {

constexpr uint64_t kReservedGroupBytes = 21495808;  // 20.5 MiB
constexpr uint64_t kShareAreaEnd = 32256 + 524288;  // LBA 63 and the gap after the share area

// Forwards the engine's progress to the session's observer (worker thread).
class ObserverSink final : public FormatProgressSink {
public:
    // Holds a reference to the session's observer_ pointer rather than its value, so the single
    // sink built on the first press follows whichever observer a later press stores there.
    explicit ObserverSink(CreateObserver*& observer) : observer_(observer) {}
    void ProgressStarted(uint32_t totalSectors) override {
        if (observer_) observer_->ProgressStarted(totalSectors);
    }
    void ProgressChanged(uint32_t permyriad) override {
        if (observer_) observer_->ProgressChanged(permyriad);
    }

private:
    CreateObserver*& observer_;
};

void Post(CreateObserver* observer, CreateMessage message, int code, int lastError) {
    if (observer) observer->Finished(CreateOutcome{message, code, lastError});
}

}  // namespace

CreateSession::CreateSession(UiPort& ui) : ui_(ui) {}

// Joins first so the worker never reads fields being destroyed. Then the global sink is unhooked
// before progress_ frees it. HandleOutcome may have turned device watching off, and it is turned
// back on here.
CreateSession::~CreateSession() {
    Wait();
    if (progress_) SetFormatProgressSink(nullptr);
    password_.clear();
    g_DeviceWatchEnabled = true;
}

void CreateSession::Wait() {
    if (worker_.joinable()) worker_.join();
}

CreateOpenResult CreateSession::Open() {
    if (PoolStart() != 0) {
        ui_.Error(QStringLiteral("Can't init Ram "));
        return CreateOpenResult::PoolFailed;
    }
    letter_ = GetUSBDiskLetter();
    uint64_t diskBytes = 0;
    if (!letter_ || !GetDiskTotalSize(letter_, diskBytes)) {
        ShowFatalErrorAndQuit(ui_, QString::fromUtf8("获取设备大小错误, 请检查是否有权限操作!"));
        return CreateOpenResult::SizeUnreadable;
    }
    sizes_.Init(diskBytes, GetCurrentAppFileSize());
    return CreateOpenResult::Ready;
}

CreatePressResult CreateSession::OnCreatePressed(bool ntfs, CreateObserver& observer) {
    // A second press while the worker runs must not start another one.
    if (running_) return CreatePressResult::StayOpen;
    const QString question = QString::fromUtf8(
        "该步骤创建加密区，需要格式化优盘，优盘上所有的数据被删除（请提前备份重要数据），继续吗？");
    if (ui_.Confirm(question) != Answer::Yes) return CreatePressResult::StayOpen;

    SecretString password;
    QString reminder;
    // Cancelling the password dialog quits the program instead of returning to the dialog.
    if (!ui_.AskNewPassword(password, reminder)) {
        ShowFatalErrorAndQuit(ui_, LookupText("IDS_STRING_OP_CANCEL", 429));
        return CreatePressResult::Quit;
    }
    password_ = std::move(password);
    reminder_ = reminder;

    g_ProtectedLetter = 'S';
    DismountDrive(ProtectedDriveNumber(), true);

    observer_ = &observer;
    if (!progress_) progress_ = std::make_unique<ObserverSink>(observer_);
    SetFormatProgressSink(progress_.get());
    ntfs_ = ntfs;

    if (!sizes_.ProtectedLargeEnough()) {
        ui_.Error(QString::fromUtf8("保护区不能小于5M"));
        return CreatePressResult::StayOpen;
    }
    // Assigning to a std::thread that is still joinable calls std::terminate, so a finished
    // earlier worker must be joined first.
    Wait();
    // Set before the thread starts so that running() is already true when this returns Started.
    running_ = true;
    worker_ = std::thread(formatThreadFunction, this);
    return CreatePressResult::Started;
}

void formatThreadFunction(CreateSession* session) {
    // Observer and letter are copied at the start. The password record is wiped by its guard on
    // every return path below.
    CreateObserver* observer = session->observer_;
    const char letter = session->letter_;
    PasswordRecord password = MakePasswordRecord(session->password_);
    PasswordRecordGuard wipe(password);

    const uint64_t share = session->sizes_.ShareBytes();
    const uint64_t protectedBytes = session->sizes_.ProtectedBytes();

    LOG_MSG(LOG_DEBUG, "BeginFordisk");
    if (!ForDisk(letter, share)) {
        // errno is captured right after the failing call, before posting or logging can change it.
        // Code 1 lets HandleOutcome recognise a repartitioning failure.
        const int lastError = errno;
        session->running_ = false;
        Post(observer, CreateMessage::Failed, 1, lastError);
        return;
    }
    LOG_MSG(LOG_DEBUG, "EndFordisk");

    // From here on the old area is being overwritten: no record may point at it until the
    // new one is complete, so that a run stopped half-way leaves a disk without a protected
    // area (the open flow offers to create one) rather than one no password opens.
    LocationRecord cleared;
    InitLocationRecord(cleared);
    if (!WriteLocationRecord(letter, cleared, 0)) {
        LOG_MSG(LOG_ERROR, "Clear location record error:%d", errno);
    }

    // The share area carries the program for the disk's next use.
    CopyFileToDriveRoot(letter, ProgramFilePath());

    // With share = ShareBytes(), for example 10 MiB giving 10,549,760 bytes, kShareAreaEnd is
    // 556,544. The reserved groups therefore start at share+556,544 and share+22,052,352, and the
    // volume at share+43,548,160 = 54,097,920. protectedEnd adds the protected size plus 524,288.
    LocationRecord record;
    InitLocationRecord(record);
    record.firstReservedStart = share + kShareAreaEnd;
    record.secondReservedStart = share + kShareAreaEnd + kReservedGroupBytes;
    record.protectedOffset = share + kShareAreaEnd + 2 * kReservedGroupBytes;
    record.protectedSize = protectedBytes;
    record.protectedEnd = record.protectedOffset + protectedBytes + 524288;
    record.reserved32 = 0;

    const uint32_t shareFlags = DriveFileSystemFlags(letter);
    // Progress is counted in 512-byte units of the protected size.
    InitProgress(protectedBytes / 512);

    int32_t realClusterSize = 0;
    FormatRequest request;
    request.isDevice = 1;
    request.hidden = 0;
    request.volumePath = Utf8ToAnsi(GetUSBDDiskPathForDriver(letter));
    request.size = protectedBytes;
    request.hiddenHostSize = 0;
    request.algorithm = 1;
    request.prf = 1;
    request.headerFlags = 0;
    request.fileSystem = session->ntfs_ ? kFileSystemNtfs : kFileSystemFat;
    request.clusterSize = 0;
    request.unusedFlag = static_cast<int32_t>(shareFlags & 0x40);
    request.quickFormat = 1;
    request.realClusterSize = &realClusterSize;
    request.password = &password;
    // The encrypted volume is written at the offset recorded in the location record, so the two
    // agree once the record is written.
    request.volumeOffset = record.protectedOffset;

    LOG_MSG(LOG_DEBUG, "BeginFormatEncrypt");
    const int status = FormatVolume(request);
    LOG_MSG(LOG_DEBUG, "EndFormatEncrypt");
    const int lastError = errno;
    if (status != 0)
        LOG_MSG(LOG_ERROR, "Format error, last error:%d,status:%d", lastError, status);
    LOG_MSG(LOG_INFO, "Offset:0x%X", static_cast<unsigned>((share + 32256) & 0xFFFFFFFFu));
    if (status != 0) {
        session->running_ = false;
        Post(observer, CreateMessage::Failed, status, lastError);
        return;
    }

    LOG_MSG(LOG_INFO, "Format OK");
    // Slot 1 receives the complete record only after formatting succeeded; slot 0 was cleared
    // above.
    if (!WriteLocationRecord(letter, record, 1)) {
        const int error = errno;
        session->running_ = false;
        Post(observer, CreateMessage::Failed, 0, error);
        return;
    }
    // running_ drops before Post so that a UI reacting to the outcome sees no worker running. The
    // thread still goes on to label the drive, which is why callers join it afterwards.
    session->running_ = false;
    Post(observer, CreateMessage::Done, 0, 0);
    SetDriveLabel(letter, "VaneDisk");
}

CreateOutcomeAction CreateSession::HandleOutcome(const CreateOutcome& outcome) {
    if (outcome.message == CreateMessage::Done) {
        ui_.Inform(LookupText("IDS_STRING_FORMAT_SUCCESS", 432));
        return CreateOutcomeAction::EndOk;
    }
    // A disk that calls itself fixed refuses repartitioning while the system holds it.
    const bool refused = outcome.lastError == EACCES || outcome.lastError == EPERM;
    // Only a repartitioning failure with a permission errno on a disk reporting itself as fixed
    // takes this branch. Device watching is switched off until the session's destructor.
    if (outcome.code == 1 && refused && UsbDiskIsFixed()) {
        ui_.Error(LookupText("IDS_STRING_HARD_DISK_REPART_NOT_SUPPORT", 105));
        g_DeviceWatchEnabled = false;
        return CreateOutcomeAction::EnableAll;
    }
    if (outcome.code == 1) {
        ui_.Error(LookupText("IDS_STRING_FORMAT_FAIL", 433) + LastErrorText(outcome.lastError));
        return CreateOutcomeAction::EnableOkCancel;
    }
    if (outcome.code == VE_MOUNT_FAILED) {
        ui_.Error(LookupText("IDS_STRING_SHAREED_VIOLATION", 463));
        return CreateOutcomeAction::EnableAll;
    }
    // Any other code is shown as a number after the generic format-failure text.
    ui_.Error(LookupText("IDS_STRING_FORMAT_FAIL", 433) +
              QString::fromUtf8("错误代码:%1").arg(outcome.code));
    return CreateOutcomeAction::EnableOkCancel;
}

namespace {

// Waits for the worker's outcome and forwards progress.
class WaitingObserver final : public CreateObserver {
public:
    explicit WaitingObserver(CreateObserver* forward) : forward_(forward) {}
    void ProgressStarted(uint32_t totalSectors) override {
        if (forward_) forward_->ProgressStarted(totalSectors);
    }
    void ProgressChanged(uint32_t permyriad) override {
        if (forward_) forward_->ProgressChanged(permyriad);
    }
    // Forwards first, then publishes under the lock. done_ is the wait predicate, so it does not
    // matter whether Finished comes before or after Wait.
    void Finished(const CreateOutcome& outcome) override {
        if (forward_) forward_->Finished(outcome);
        std::lock_guard lock(mutex_);
        outcome_ = outcome;
        done_ = true;
        cv_.notify_all();
    }
    CreateOutcome Wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return done_; });
        return outcome_;
    }

private:
    CreateObserver* forward_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    CreateOutcome outcome_;
};

}  // namespace

int RunCreateDialogWithoutWidgets(CreateSession& session, const CreateChoices& choices,
                                  CreateObserver* progress, CreateOutcome* outcomeOut) {
    if (session.Open() != CreateOpenResult::Ready) return kDialogAborted;
    // A non-negative protectedMiB wins over shareMiB. Both pass through the model's clamping rules
    // just as typed edits would.
    if (choices.protectedMiB >= 0)
        session.sizes().ProtectedEdited(choices.protectedMiB);
    else if (choices.shareMiB >= 0)
        session.sizes().ShareEdited(choices.shareMiB);

    WaitingObserver observer(progress);
    switch (session.OnCreatePressed(choices.ntfs, observer)) {
        // A refused size or a question not answered with Yes returns IDCANCEL, since no worker
        // ran.
        case CreatePressResult::StayOpen: return IDCANCEL;
        case CreatePressResult::Quit: return kDialogAborted;
        case CreatePressResult::Started: break;
    }
    const CreateOutcome outcome = observer.Wait();
    // Finished is posted before the worker ends, so the thread is joined here before the outcome
    // is handled.
    session.Wait();
    if (outcomeOut) *outcomeOut = outcome;
    return session.HandleOutcome(outcome) == CreateOutcomeAction::EndOk ? IDOK : IDCANCEL;
}

}  // namespace tessera
