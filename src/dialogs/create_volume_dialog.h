// The create dialog: divides the USB disk into share area and protected area (three size
// fields and a slider kept consistent), FAT32 or NTFS, and runs the creation on the session's
// worker with a progress bar. The work itself is the CreateSession's.
#pragma once

#include <cstdint>

#include "app/create_session.h"
#include "widgets/language_events.h"

class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSlider;

namespace tessera {

class CCreateVolumeContainerDlg : public CTextDialog, private CreateObserver {
    Q_OBJECT
public:
    explicit CCreateVolumeContainerDlg(CreateSession& session, QWidget* parent = nullptr);
    ~CCreateVolumeContainerDlg() override;

    // Opens the session and runs the dialog: IDOK, IDCANCEL or kDialogAborted.
    int Run();
    void RetranslateTexts() override;

    // The Create button.
    void OnCreate();

public slots:
    void reject() override;  // Cancel, Esc and the close box; refused while the worker runs

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void OnProgressStarted(uint32_t totalSectors);
    void OnProgressChanged(uint32_t permyriad);
    void OnFinished(int message, int code, int lastError);

private:
    // CreateObserver, called on the worker thread: queued to the dialog's thread.
    void ProgressStarted(uint32_t totalSectors) override;
    void ProgressChanged(uint32_t permyriad) override;
    void Finished(const CreateOutcome& outcome) override;

    void OnSliderReleased();
    void OnProtectedEdited(const QString& text);
    void OnShareEdited(const QString& text);
    // Moves the model's values into the controls, writing only changed texts.
    void ShowSizes();
    void SetAllEnabled(bool enabled);

    CreateSession& session_;
    QSlider* slider1146_;
    QLineEdit* protected1147_;
    QLineEdit* total1148_;
    QLineEdit* share1153_;
    QRadioButton* fat1155_;
    QRadioButton* ntfs1156_;
    QProgressBar* progress1151_;
    QPushButton* ok_;
    QPushButton* cancel_;
    bool updating_ = false;
};

}  // namespace tessera
