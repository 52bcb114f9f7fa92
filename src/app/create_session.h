// The create dialog's work, without the widgets: opening (random pool, disk size), the sizes
// (CreateSizeModel), the Create button (confirmation, new password, checks), the worker
// formatThreadFunction on its own thread, and the outcome messages.
//
// How a dialog drives it (the Qt dialog, the terminal front end and tests alike):
//   1. Open(): Ready → show the sizes of sizes(); anything else → end with kDialogAborted.
//   2. The user edits: SliderReleased / ProtectedEdited / ShareEdited on sizes(), then show
//      total, protected, share and the slider again (only changed texts).
//   3. Create pressed: OnCreatePressed(ntfs, observer).
//        StayOpen → nothing else (question not answered with Yes, or the size was refused);
//        Quit     → the program is quitting (password dialog cancelled): end with kDialogAborted;
//        Started  → disable every control but the tip, show the progress bar at 0.
//   4. While the worker runs the observer is called ON THE WORKER THREAD: ProgressStarted,
//      ProgressChanged (0..10000), then Finished exactly once. Bring each to the UI thread
//      (queued call) and there call HandleOutcome(outcome), which shows the message:
//        EndOk             → end the dialog with IDOK;
//        EnableAll         → enable every control again (fixed disk refused repartitioning);
//        EnableOkCancel    → enable OK and Cancel, hide the progress bar.
//   5. Cancel is possible only while no worker runs; it ends the dialog with IDCANCEL.
// The session's destructor waits for the worker and sets g_DeviceWatchEnabled.
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "app/create_size_model.h"
#include "engine/format_progress.h"
#include "platform/secret_string.h"

namespace tessera {

class UiPort;

// The worker's posted messages.
enum class CreateMessage { Failed, Done };

struct CreateOutcome {
    CreateMessage message = CreateMessage::Failed;
    int code = 0;        // "failed": 1 repartitioning, 0 location record, else FormatVolume's result
    int lastError = 0;   // errno kept by the worker
};

class CreateObserver {
public:
    virtual ~CreateObserver() = default;
    // All three are called on the worker thread.
    virtual void ProgressStarted(uint32_t totalSectors) = 0;
    virtual void ProgressChanged(uint32_t permyriad) = 0;
    virtual void Finished(const CreateOutcome& outcome) = 0;
};

enum class CreateOpenResult {
    Ready,
    PoolFailed,      // "Can't init Ram " shown: the dialog ends with kDialogAborted (-1)
    SizeUnreadable,  // fatal error shown, quit posted: the dialog ends with kDialogAborted
};
enum class CreatePressResult { StayOpen, Started, Quit };
enum class CreateOutcomeAction { EndOk, EnableAll, EnableOkCancel };

class CreateSession {
public:
    explicit CreateSession(UiPort& ui);
    ~CreateSession();
    CreateSession(const CreateSession&) = delete;
    CreateSession& operator=(const CreateSession&) = delete;

    CreateOpenResult Open();
    CreateSizeModel& sizes() { return sizes_; }
    const CreateSizeModel& sizes() const { return sizes_; }

    // The Create button. `ntfs`: the NTFS button is selected (FAT32 is the default).
    // The observer must outlive the worker (the session's destructor waits for it).
    CreatePressResult OnCreatePressed(bool ntfs, CreateObserver& observer);
    // The worker's outcome, on the UI thread: shows its message and says what to do.
    CreateOutcomeAction HandleOutcome(const CreateOutcome& outcome);

    bool running() const { return running_.load(); }
    // Waits for the worker to end (nothing when none runs).
    void Wait();

    // The reminder typed with the password (valid after Started).
    const QString& reminder() const { return reminder_; }

    // What the worker reads (visible for tests).
    bool ntfs() const { return ntfs_; }

private:
    friend void formatThreadFunction(CreateSession* session);

    UiPort& ui_;
    CreateSizeModel sizes_;
    SecretString password_;
    QString reminder_;
    bool ntfs_ = false;
    char letter_ = 0;
    CreateObserver* observer_ = nullptr;
    std::atomic<bool> running_{false};
    std::thread worker_;
    std::unique_ptr<FormatProgressSink> progress_;
};

// The format worker: repartition and format the share area, copy the program there, create
// and format the encrypted volume, write the location record; posts the outcome.
void formatThreadFunction(CreateSession* session);

// Drives a session without widgets: Open, apply `protectedMiB` or `shareMiB` (negative: keep
// the proposal) through the model's edit rules, press Create, wait for the worker and handle
// its outcome. Returns what the dialog would: IDOK, IDCANCEL (left after a failure) or
// kDialogAborted. Used by the terminal front end and tests.
struct CreateChoices {
    int64_t protectedMiB = -1;
    int32_t shareMiB = -1;
    bool ntfs = false;
};
int RunCreateDialogWithoutWidgets(CreateSession& session, const CreateChoices& choices,
                                  CreateObserver* progress = nullptr,
                                  CreateOutcome* outcomeOut = nullptr);

}  // namespace tessera
