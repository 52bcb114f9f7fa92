/*
 * Shows the create-area dialog: fixed-position widgets for the total, protected and share sizes, a
 * slider between the two areas, a FAT32/NTFS choice and a progress bar, with every size kept in
 * the CreateSession's size model. Each edit or slider move is passed to the model, and ShowSizes
 * then rewrites all fields from it. Pressing OK asks the session to start; the format worker then
 * reports through the observer methods, which queue the work onto the dialog's thread. While the
 * worker runs the dialog cannot be cancelled or closed.
 */
#include "dialogs/create_volume_dialog.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSlider>

#include "app/ui_port.h"
#include "lang/language_manager.h"

namespace tessera {
namespace {

// The fallback number is handed unchanged to LookupText together with the key.
QString Text(const char* key, int fallback) { return LookupText(QString::fromLatin1(key), fallback); }

// The object name is the number, the same number later passed to Control to find the widget again.
QLabel* Label(QWidget* parent, int number, const QString& text, QRect r) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::number(number));
    label->setGeometry(r);
    return label;
}

QLineEdit* NumberEdit(QWidget* parent, int number, QRect r) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::number(number));
    edit->setGeometry(r);
    // Whole numbers of MiB only.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,9}"), edit));
    edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return edit;
}

// Leaves the field alone when it already shows the value, so text the user is typing is not
// replaced by an identical copy.
void SetIfChanged(QLineEdit* edit, qint64 value) {
    const QString text = QString::number(value);
    if (edit->text() != text) edit->setText(text);
}

}  // namespace

// Geometry is fixed in pixels for a 440 by 376 window. Labels 1149 and 1150 and both buttons get
// their texts from RetranslateTexts, called last; the other widgets keep fixed Chinese texts. No
// sizes are set here: Run sets the slider range and values once the session has opened.
CCreateVolumeContainerDlg::CCreateVolumeContainerDlg(CreateSession& session, QWidget* parent)
    : CTextDialog(parent), session_(session) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    constexpr int W = 440;

    auto* sizes = new QGroupBox(QStringLiteral("容量调整"), this);
    sizes->setObjectName("1169");
    sizes->setGeometry(12, 10, W - 24, 178);
    Label(this, 1149, {}, QRect(26, 38, 180, 24));
    total1148_ = NumberEdit(this, 1148, QRect(210, 38, 100, 24));
    total1148_->setReadOnly(true);
    Label(this, 1150, {}, QRect(26, 68, 180, 24));
    protected1147_ = NumberEdit(this, 1147, QRect(210, 68, 100, 24));
    Label(this, 1152, QStringLiteral("共享区(MB):"), QRect(26, 98, 180, 24));
    share1153_ = NumberEdit(this, 1153, QRect(210, 98, 100, 24));
    slider1146_ = new QSlider(Qt::Horizontal, this);
    slider1146_->setObjectName("1146");
    slider1146_->setGeometry(80, 134, W - 160, 28);
    Label(this, 1170, QStringLiteral("加密区"), QRect(26, 136, 54, 24));
    auto* right = Label(this, 1171, QStringLiteral("共享区"), QRect(W - 78, 136, 54, 24));
    right->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    auto* fs = new QGroupBox(QStringLiteral("加密区文件系统格式"), this);
    fs->setObjectName("1168");
    fs->setGeometry(12, 196, W - 24, 56);
    fat1155_ = new QRadioButton(QStringLiteral("FAT32"), fs);
    fat1155_->setObjectName("1155");
    fat1155_->setGeometry(16, 24, 120, 24);
    ntfs1156_ = new QRadioButton(QStringLiteral("NTFS"), fs);
    ntfs1156_->setObjectName("1156");
    ntfs1156_->setGeometry(160, 24, 120, 24);

    auto* tip = Label(this, 1167,
                      QStringLiteral("提示：该操作很慢，请耐心等待，该操作会格式化设备，所有该设备上的文件将被删除。"),
                      QRect(14, 258, W - 28, 40));
    tip->setWordWrap(true);

    progress1151_ = new QProgressBar(this);
    progress1151_->setObjectName("1151");
    progress1151_->setGeometry(14, 304, W - 28, 20);
    progress1151_->setRange(0, 10000);
    progress1151_->hide();

    ok_ = new QPushButton(this);
    ok_->setObjectName("1");
    ok_->setDefault(true);
    ok_->setGeometry(W - 14 - 2 * 96 - 8, 334, 96, 28);
    cancel_ = new QPushButton(this);
    cancel_->setObjectName("2");
    cancel_->setAutoDefault(false);
    cancel_->setGeometry(W - 14 - 96, 334, 96, 28);
    setFixedSize(W, 376);

    connect(ok_, &QPushButton::clicked, this, &CCreateVolumeContainerDlg::OnCreate);
    connect(cancel_, &QPushButton::clicked, this, &CCreateVolumeContainerDlg::reject);
    connect(slider1146_, &QSlider::sliderReleased, this, &CCreateVolumeContainerDlg::OnSliderReleased);
    // Keys and the wheel move the thumb without a mouse release; they count as one.
    connect(slider1146_, &QSlider::valueChanged, this, [this] {
        // updating_ and isSliderDown keep ShowSizes's own setValue, and a drag still in progress,
        // from feeding back into the model.
        if (!updating_ && !slider1146_->isSliderDown()) OnSliderReleased();
    });
    connect(protected1147_, &QLineEdit::textEdited, this, &CCreateVolumeContainerDlg::OnProtectedEdited);
    connect(share1153_, &QLineEdit::textEdited, this, &CCreateVolumeContainerDlg::OnShareEdited);
    RetranslateTexts();
}

CCreateVolumeContainerDlg::~CCreateVolumeContainerDlg() {
    // The worker reports to this object: it must be over before the object goes.
    session_.Wait();
}

// Returns kDialogAborted without showing anything when the session does not open. setRange can
// move the value and emit valueChanged, hence the updating_ guard around it. FAT32 is the default
// choice.
int CCreateVolumeContainerDlg::Run() {
    if (session_.Open() != CreateOpenResult::Ready) return kDialogAborted;
    const CreateSizeModel& m = session_.sizes();
    updating_ = true;
    slider1146_->setRange(static_cast<int>(m.sliderMinimum()), static_cast<int>(m.sliderMaximum()));
    updating_ = false;
    ShowSizes();
    fat1155_->setChecked(true);
    return exec();
}

void CCreateVolumeContainerDlg::RetranslateTexts() {
    Control<QLabel>(this, 1150)->setText(Text("IDS_STRING_PROTECT_SIZE", 439));
    Control<QLabel>(this, 1149)->setText(Text("IDS_STRING_TOTAL_FREE_SIZE", 440));
    ok_->setText(Text("IDS_STRING_OK", 141));
    cancel_->setText(Text("IDS_STRING_CANCEL", 148));
    setWindowTitle(Text("IDS_STRING_PROTECT_SIZE_TITLE", 441));
}

void CCreateVolumeContainerDlg::ShowSizes() {
    const CreateSizeModel& m = session_.sizes();
    // Keeps the slider's valueChanged handler from calling the model back while the fields are
    // rewritten.
    updating_ = true;
    SetIfChanged(total1148_, m.total());
    SetIfChanged(protected1147_, m.protectedMiB());
    SetIfChanged(share1153_, m.shareMiB());
    if (slider1146_->value() != m.sliderPosition()) slider1146_->setValue(static_cast<int>(m.sliderPosition()));
    updating_ = false;
}

void CCreateVolumeContainerDlg::OnSliderReleased() {
    session_.sizes().SliderReleased(slider1146_->value());
    ShowSizes();
}

void CCreateVolumeContainerDlg::OnProtectedEdited(const QString& text) {
    session_.sizes().ProtectedEdited(text.toLongLong());
    ShowSizes();
}

void CCreateVolumeContainerDlg::OnShareEdited(const QString& text) {
    session_.sizes().ShareEdited(static_cast<int32_t>(text.toLongLong()));
    ShowSizes();
}

// Direct children only; the radio buttons belong to the group box and follow its state.
void CCreateVolumeContainerDlg::SetAllEnabled(bool enabled) {
    for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) w->setEnabled(enabled);
}

// Ignored while a worker runs. StayOpen leaves the dialog as it is, Quit ends it with
// kDialogAborted, and Started shows the progress bar from 0 and disables every control except the
// warning text 1167.
void CCreateVolumeContainerDlg::OnCreate() {
    if (session_.running()) return;
    switch (session_.OnCreatePressed(ntfs1156_->isChecked(), *this)) {
        case CreatePressResult::StayOpen: return;
        case CreatePressResult::Quit: done(kDialogAborted); return;
        case CreatePressResult::Started: break;
    }
    // The worker may already have posted its outcome; it is handled after this returns.
    progress1151_->setValue(0);
    progress1151_->show();
    SetAllEnabled(false);
    Control<QLabel>(this, 1167)->setEnabled(true);
}

// Escape and Cancel do nothing while formatting, so the dialog cannot end while the worker still
// reports to it.
void CCreateVolumeContainerDlg::reject() {
    if (session_.running()) return;
    done(IDCANCEL);
}

void CCreateVolumeContainerDlg::closeEvent(QCloseEvent* event) {
    if (session_.running()) {
        event->ignore();
        return;
    }
    CTextDialog::closeEvent(event);
}

// Called from the worker; queued onto the dialog's thread so widgets are touched only there.
void CCreateVolumeContainerDlg::ProgressStarted(uint32_t totalSectors) {
    QMetaObject::invokeMethod(this, [this, totalSectors] { OnProgressStarted(totalSectors); },
                              Qt::QueuedConnection);
}

void CCreateVolumeContainerDlg::ProgressChanged(uint32_t permyriad) {
    QMetaObject::invokeMethod(this, [this, permyriad] { OnProgressChanged(permyriad); },
                              Qt::QueuedConnection);
}

// outcome is a reference owned by the caller, so its three fields are copied into the lambda by
// value before queueing, the enum as an int.
void CCreateVolumeContainerDlg::Finished(const CreateOutcome& outcome) {
    const int message = static_cast<int>(outcome.message);
    const int code = outcome.code;
    const int lastError = outcome.lastError;
    QMetaObject::invokeMethod(this, [this, message, code, lastError] { OnFinished(message, code, lastError); },
                              Qt::QueuedConnection);
}

void CCreateVolumeContainerDlg::OnProgressStarted(uint32_t) {
    progress1151_->setRange(0, 10000);
}

// Clamped so an overshoot shows a full bar rather than an out-of-range value.
void CCreateVolumeContainerDlg::OnProgressChanged(uint32_t permyriad) {
    progress1151_->setValue(static_cast<int>(std::min<uint32_t>(permyriad, 10000)));
}

void CCreateVolumeContainerDlg::OnFinished(int message, int code, int lastError) {
    session_.Wait();  // the worker posts its outcome as its last act
    CreateOutcome outcome;
    outcome.message = static_cast<CreateMessage>(message);
    outcome.code = code;
    outcome.lastError = lastError;
    // The session decides what follows: EndOk closes with IDOK, EnableAll re-enables every
    // control, EnableOkCancel re-enables only the two buttons and hides the progress bar.
    switch (session_.HandleOutcome(outcome)) {
        case CreateOutcomeAction::EndOk:
            done(IDOK);
            break;
        case CreateOutcomeAction::EnableAll:
            SetAllEnabled(true);
            break;
        case CreateOutcomeAction::EnableOkCancel:
            ok_->setEnabled(true);
            cancel_->setEnabled(true);
            progress1151_->hide();
            break;
    }
}

}  // namespace tessera
