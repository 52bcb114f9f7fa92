/*
 * Runs the program's main window. The constructor makes the page area and the disk watcher, and
 * Initialise then builds the menus, tool bar and tray menu, applies the current language, and
 * registers the welcome and options pages, which are created on first show. It also starts the
 * tray icon and its 2-second check, and schedules the open flow. Actions carry their command
 * number as a dynamic property and all route to OnCommand. Popup captions are translated lazily
 * when a popup opens. RunModal, EndMainWindow and PostQuit share the ended_ and endCode_ state
 * that decides how the window's loop ends.
 */
#include "gui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QUrl>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/open_flow.h"
#include "disk/disk_identification.h"
#include "dialogs/small_dialogs.h"
#include "gui/device_watch.h"
#include "gui/pages.h"
#include "dialogs/gui_resources.h"
#include "lang/language_manager.h"
#include "log/log.h"
#include "platform/drive_table.h"
#include "widgets/language_events.h"

namespace tessera {
namespace {

// Looks a string up by its key, passing the number along as the fallback for LookupText.
QString Text(const char* key, int fallback) { return LookupText(QString::fromLatin1(key), fallback); }

// Gathers the seven resource PNGs into one icon so Qt can pick the size each place needs, from 16
// to 256 pixels.
QIcon AppIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/gui/icons/tessera-%1.png").arg(size), QSize(size, size));
    return icon;
}

// Dynamic property holding an action's command number; actions without it, such as separators and
// sub-menu entries, are skipped by PreparePopup and RelabelBars.
constexpr char kCommandProperty[] = "command";
// Marks an action whose text already came from the language manager, so PreparePopup looks it up
// only once until RelabelBars clears the mark.
constexpr char kTranslatedProperty[] = "translated";

}  // namespace

CVEZIzoraDlg::CVEZIzoraDlg() : CVEZIzoraDlg(Options{}) {}

CVEZIzoraDlg::CVEZIzoraDlg(const Options& options) : options_(options) {
    EnsureGuiResources();
    setObjectName("102");
    setWindowIcon(AppIcon());
    pageArea_ = new QWidget(this);
    pageArea_->setObjectName("pageArea");
    setCentralWidget(pageArea_);
    watcher_ = new DeviceWatcher(this);
    // A removal reported by the watcher goes to HandleDiskRemoval with this window as the UI.
    connect(watcher_, &DeviceWatcher::diskRemoved, this, [this] { HandleDiskRemoval(*this, true); });
}

CVEZIzoraDlg::~CVEZIzoraDlg() {
    // With options_.shutdown off, destruction skips the shutdown; otherwise Destroy's own guard
    // keeps it to one run even if Destroy was called earlier.
    if (options_.shutdown) Destroy();
}

bool CVEZIzoraDlg::Initialise() {
    setWindowTitle(Text("IDS_STRING_PRODUCT_NAME", 124));
    resize(480, 300);
    // Centres the 480 by 300 frame on the available area of the window's screen, when it has one.
    if (QScreen* screen = this->screen()) {
        QRect g = frameGeometry();
        g.moveCenter(screen->availableGeometry().center());
        move(g.topLeft());
    }
    // With attachDriver off the driver step is skipped entirely; a failed attach ends set-up
    // before any bars or pages exist.
    if (options_.attachDriver && !AttachDriverForMainWindow(*this)) return false;
    // Set before the pages are registered so the welcome page, created on first show, displays
    // this letter.
    g_ProtectedLetter = 'S';

    // Must run before CreateTrayIcon, which hands trayMenu_ to the tray icon.
    BuildBars();
    // The current language as if chosen from the menu; no warning before set-up is done.
    SwitchLanguage(CLanguageManger::LanguageToCommand(CLanguageManger::Instance().GetCurrentLanguage()));
    languageWarningArmed_ = true;

    const QString title = Text("IDS_PANEL_STR_WELCOME", 103);
    // UsbDiskLetter is read when the page is first created, not now.
    AddPage([](QWidget* parent) { return new CPageWelcome(UsbDiskLetter(), g_ProtectedLetter, parent); },
            title, 0);
    AddPage([this](QWidget* parent) { return new CPageOption(*this, this, parent); }, title, 0);
    ShowPage(0);

    CreateTrayIcon();
    // The single shot is tied to this window, so it never fires after the window is gone, and it
    // checks ended_ in case the window ended within the 50 ms.
    if (options_.runOpenFlow)
        QTimer::singleShot(50, this, [this] {
            if (!ended_) RunOpenFlow(*this);
        });
    // The result is ignored: without udev the watcher still has its file watcher and poll.
    watcher_->RegisterVolumeEvents();
    // False when something during set-up already ended the window.
    return !ended_;
}

void CVEZIzoraDlg::Destroy() {
    // Destroy may be reached from the destructor and from explicit calls; only the first runs
    // Shutdown.
    if (destroyed_) return;
    destroyed_ = true;
    Shutdown(*this);
}

// --- Bars --------------------------------------------------------------------------------------

QAction* CVEZIzoraDlg::AddCommand(QMenu* menu, int id, const QString& text) {
    QAction* action = menu->addAction(text);
    // Records the command number for PreparePopup and RelabelBars, and the object name lets
    // widgets be found by number.
    action->setProperty(kCommandProperty, id);
    action->setObjectName(QString::number(id));
    connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
    // A multi-hash because one command can sit in several places; ID_APP_ABOUT ends up with three
    // actions (Help menu, tool bar, tray menu).
    commands_.insert(id, action);
    return action;
}

QMenu* CVEZIzoraDlg::AddLanguageMenu(QMenu* parent) {
    // The placeholder must stay the first action; PreparePopup recognises a language menu by it,
    // and FillLanguageMenu keeps it while replacing the rest.
    QMenu* menu = parent->addMenu(QStringLiteral("语言(Language)"));
    menu->setObjectName("languageMenu");
    QAction* placeholder = menu->addAction(QStringLiteral("Not found"));
    placeholder->setProperty(kCommandProperty, int(ID_LANGUAGE_PLACEHOLDER));
    placeholder->setObjectName(QString::number(ID_LANGUAGE_PLACEHOLDER));
    // Each language menu is refilled every time it is about to open, so its list and check mark
    // follow the current language.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { PreparePopup(menu); });
    languageMenus_.append(menu);
    return menu;
}

void CVEZIzoraDlg::BuildBars() {
    menuBar_ = menuBar();
    menuBar_->setObjectName("4");
    QMenu* file = menuBar_->addMenu(QStringLiteral("&File_____"));
    AddCommand(file, ID_CHANGE_PASSWORD, QStringLiteral("Change Container Password"));
    file->addSeparator();
    AddCommand(file, ID_MINIMIZE_TO_TRAY, QStringLiteral("Minimize to tray"));
    QAction* exit = AddCommand(file, ID_APP_EXIT, QStringLiteral("&Exit\tCtrl+F4"));
    // WindowShortcut limits Ctrl+F4 to this window while it is active.
    exit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F4));
    exit->setShortcutContext(Qt::WindowShortcut);
    QMenu* option = menuBar_->addMenu(QStringLiteral("&Option______"));
    AddLanguageMenu(option);
    AddCommand(option, ID_OPTIONS, QStringLiteral("Option"));
    QMenu* area = menuBar_->addMenu(QStringLiteral("加密区控制____"));
    AddCommand(area, ID_FORMAT_PROTECTED, QStringLiteral("加密区格式化"));
    AddCommand(area, ID_DELETE_PROTECTED, QStringLiteral("删除加密区"));
    area->addSeparator();
    QMenu* help = menuBar_->addMenu(QStringLiteral("&Help___"));
    AddCommand(help, ID_HELP_TOPICS, QStringLiteral("&Topics"));
    AddCommand(help, ID_HOME_PAGE, QStringLiteral("Home"));
    AddCommand(help, ID_APP_ABOUT, QStringLiteral("&About"));
    // The language sub-menus got their own aboutToShow handler in AddLanguageMenu; these four
    // cover the top-level popups.
    for (QMenu* popup : {file, option, area, help})
        connect(popup, &QMenu::aboutToShow, this, [this, popup] { PreparePopup(popup); });

    toolBar_ = addToolBar(QStringLiteral("176"));
    toolBar_->setObjectName("176");
    toolBar_->setMovable(false);
    toolBar_->setIconSize(QSize(24, 24));
    // Tool buttons are registered like AddCommand's menu items, so RelabelBars finds their command
    // numbers for tooltips.
    auto tool = [this](int id, const char* icon, const QString& text) {
        QAction* action = toolBar_->addAction(QIcon(QString::fromLatin1(icon)), text);
        action->setProperty(kCommandProperty, id);
        action->setObjectName(QString::number(id));
        connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
        commands_.insert(id, action);
    };
    tool(ID_APP_ABOUT, ":/gui/tool_about.png", QStringLiteral("About"));
    toolBar_->addSeparator();
    tool(ID_MINIMIZE_TO_TRAY, ":/gui/tool_tray.png", QStringLiteral("Minimize to tray"));
    tool(ID_APP_EXIT, ":/gui/tool_exit.png", QStringLiteral("Exit"));

    trayMenu_ = new QMenu(this);
    trayMenu_->setObjectName("442");
    QAction* toggle = AddCommand(trayMenu_, ID_TRAY_TOGGLE, QStringLiteral("&Minimize / Maximize To/From Tray..."));
    // The default action is the one shown in bold in the tray menu.
    trayMenu_->setDefaultAction(toggle);
    trayMenu_->addSeparator();
    AddCommand(trayMenu_, ID_HELP_TOPICS, QStringLiteral("Help"));
    AddCommand(trayMenu_, ID_HOME_PAGE, QStringLiteral("Home"));
    AddCommand(trayMenu_, ID_APP_ABOUT, QStringLiteral("About"));
    AddLanguageMenu(trayMenu_);
    trayMenu_->addSeparator();
    AddCommand(trayMenu_, ID_APP_EXIT, QStringLiteral("&Exit"));
    connect(trayMenu_, &QMenu::aboutToShow, this, [this] { PreparePopup(trayMenu_); });
}

void CVEZIzoraDlg::PreparePopup(QMenu* popup) {
    const CLanguageManger& lang = CLanguageManger::Instance();
    const QList<QAction*> items = popup->actions();
    for (QAction* item : items) {
        const QVariant id = item->property(kCommandProperty);
        // Skips actions without a command number and ones already translated; an empty lookup
        // leaves the current text and the flag unset, so the lookup is tried again next time.
        if (!id.isValid() || item->property(kTranslatedProperty).toBool()) continue;
        const QString text = lang.GetStringById(id.toInt());
        if (text.isEmpty()) continue;
        item->setText(text);
        item->setProperty(kTranslatedProperty, true);
    }
    // Only a language menu starts with the placeholder, so only those menus are rebuilt here.
    if (!items.isEmpty() && items.first()->property(kCommandProperty).toInt() == ID_LANGUAGE_PLACEHOLDER)
        FillLanguageMenu(popup);
}

void CVEZIzoraDlg::FillLanguageMenu(QMenu* menu) {
    QList<QAction*> items = menu->actions();
    QAction* placeholder = items.first();
    // Deletes every entry but the placeholder at index 0, so repeated openings do not pile up
    // duplicate language items.
    for (int i = 1; i < items.size(); ++i) {
        menu->removeAction(items[i]);
        delete items[i];
    }
    const CLanguageManger& lang = CLanguageManger::Instance();
    const auto& list = lang.GetLanguageList();
    for (auto it = list.begin(); it != list.end(); ++it) {
        const int command = CLanguageManger::LanguageToCommand(it.key());
        QString caption = it.value().displayName;
        // Without a display name the caption names the key and the file's base name, so a key 7
        // with path "/x/lang/de.xml" reads "(XML 7 corrupt or missing) de.xml".
        if (caption.isEmpty()) {
            const QString path = it.value().filePath;
            caption = QStringLiteral("(XML %1 corrupt or missing) ").arg(it.key()) +
                      path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        }
        QAction* item = menu->addAction(caption);
        item->setObjectName(QString::number(command));
        item->setProperty(kCommandProperty, command);
        // Marked translated so PreparePopup leaves the language names as they are; these items are
        // not in commands_, so RelabelBars never clears the mark.
        item->setProperty(kTranslatedProperty, true);
        item->setStatusTip(it.value().filePath);
        // Known languages are enabled, the current one checked.
        item->setCheckable(true);
        // A key whose command number is 0 shows greyed out.
        item->setEnabled(command != 0);
        item->setChecked(it.key() == lang.GetCurrentLanguage());
        connect(item, &QAction::triggered, this, [this, command] { OnCommand(command); });
    }
    placeholder->setVisible(false);
}

void CVEZIzoraDlg::RelabelBars() {
    const CLanguageManger& lang = CLanguageManger::Instance();
    const QList<QAction*> popups = menuBar_->actions();
    for (int i = 0; i < popups.size(); ++i) {
        // Top-level popups are labelled by position: the third (index 2, the protected-area menu)
        // uses key "IDR_MENU_MAIN_2". Empty lookups keep the old text.
        const QString text = lang.GetStringByKey(QStringLiteral("IDR_MENU_MAIN_%1").arg(i));
        if (!text.isEmpty()) popups[i]->setText(text);
    }
    for (QAction* action : toolBar_->actions()) {
        const QVariant id = action->property(kCommandProperty);
        if (!id.isValid()) continue;
        const QString tip = lang.GetTooltipById(id.toInt());
        if (!tip.isEmpty()) action->setToolTip(tip);
    }
    // Items are translated again the next time their popup opens.
    for (QAction* action : commands_) action->setProperty(kTranslatedProperty, false);
    update();
}

// --- Language ------------------------------------------------------------------------------------

void CVEZIzoraDlg::SwitchLanguage(int command) {
    CLanguageManger& lang = CLanguageManger::Instance();
    // A command outside the language range maps to 0, which with an unknown key or a failed
    // SetLanguage leaves bars and layout unchanged.
    const uint16_t langId = CLanguageManger::CommandToLanguage(command);
    if (langId != 0 && lang.GetLanguageList().contains(langId) && lang.SetLanguage(langId, false)) {
        const bool rtl = lang.IsRightToLeft();
        const Qt::LayoutDirection dir = rtl ? Qt::RightToLeft : Qt::LeftToRight;
        // The application-wide direction is changed only when it differs from the window's current
        // one.
        if (layoutDirection() != dir) {
            ApplyLayoutDirection(this, rtl);
            QApplication::setLayoutDirection(dir);
        }
        RelabelBars();
        ApplyLayoutDirection(this, rtl);
    }
    // Runs whether or not the switch took effect; during Initialise the flag is still false, so
    // start-up shows no warning.
    if (languageWarningArmed_) Warn(Text("IDS_STRING_LANGAGE_CHANGE_WARNING", 215));
}

// --- Pages ---------------------------------------------------------------------------------------

void CVEZIzoraDlg::AddPage(std::function<QWidget*(QWidget*)> create, const QString& title, int flag) {
    // The page widget is left null until ShowPage first creates it.
    pages_.push_back(Page{std::move(create), nullptr, title, flag});
}

QWidget* CVEZIzoraDlg::PageWindow(int index) const {
    return index >= 0 && index < int(pages_.size()) ? pages_[index].window : nullptr;
}

bool CVEZIzoraDlg::ShowPage(int index) {
    // Re-showing the current page does nothing, so a page's geometry and focus are not reset.
    if (index == current_) return true;
    // The old page is hidden before the index is checked, so an out-of-range index returns false
    // with no page shown and current_ unchanged.
    if (QWidget* old = PageWindow(current_)) old->hide();
    if (index < 0 || index >= int(pages_.size())) return false;
    Page& page = pages_[index];
    if (!page.window) {
        // Created on first show with the page area as parent; the layout direction is copied
        // because a language switch may have changed it before creation.
        page.window = page.create(pageArea_);
        if (!page.window) return false;
        page.window->setLayoutDirection(layoutDirection());
    }
    // Each shown page fills the page area; event keeps that true on resize.
    page.window->setGeometry(pageArea_->rect());
    page.window->show();
    page.window->update();
    page.window->setFocus();
    current_ = index;
    return true;
}

// --- Events --------------------------------------------------------------------------------------

bool CVEZIzoraDlg::event(QEvent* event) {
    if (event->type() == kLanguageChangedEvent) {
        // The window title is the only text this window refreshes on the language event; bars are
        // relabelled by SwitchLanguage.
        setWindowTitle(Text("IDS_STRING_PRODUCT_NAME", 124));
        return true;
    }
    if (event->type() == kSelectPageEvent) {
        // Pages ask for a page change by posting this event rather than calling ShowPage directly.
        ShowPage(static_cast<SelectPageEvent*>(event)->page());
        return true;
    }
    if (event->type() == QEvent::Resize)
        if (QWidget* page = PageWindow(current_)) page->setGeometry(pageArea_->rect());
    return QMainWindow::event(event);
}

void CVEZIzoraDlg::keyPressEvent(QKeyEvent* event) {
    // Escape is swallowed, and Enter does not end the window.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void CVEZIzoraDlg::closeEvent(QCloseEvent* event) {
    // The title bar's close and Alt+F4 ask as Exit does.
    if (closing_ || ended_) {
        event->accept();
        return;
    }
    if (!ConfirmQuit(*this)) {
        event->ignore();
        return;
    }
    closing_ = true;
    event->accept();
    // Ends with IDOK, the same as a confirmed Exit.
    EndMainWindow(IDOK);
}

// Dialogs opened through the UI port are owned by this window.
QWidget* CVEZIzoraDlg::DialogOwner() const { return const_cast<CVEZIzoraDlg*>(this); }

// --- Commands ------------------------------------------------------------------------------------

void CVEZIzoraDlg::OnCommand(int id) {
    // The range covers 32 language commands (35200 to 35231), all handled by SwitchLanguage.
    if (id >= ID_LANGUAGE_FIRST && id <= ID_LANGUAGE_LAST) {
        SwitchLanguage(id);
        return;
    }
    switch (id) {
        case ID_APP_EXIT:
            if (ConfirmQuit(*this)) EndMainWindow(IDOK);
            break;
        case ID_APP_ABOUT: {
            // Runs modally inside this handler; the handler returns only after the dialog closes.
            CAboutDlg about(this);
            about.exec();
            break;
        }
        case ID_HELP_TOPICS: RunHelpCommand(*this); break;
        case ID_HOME_PAGE: OpenUrl(VendorWebSite()); break;
        case ID_MINIMIZE_TO_TRAY: HideToTray(); break;
        case ID_TRAY_TOGGLE: ToggleTray(); break;
        // Options is page 1, as registered in Initialise.
        case ID_OPTIONS: ShowPage(1); break;
        case ID_CHANGE_PASSWORD: RunChangePasswordCommand(*this); break;
        case ID_FORMAT_PROTECTED: RunFormatCommand(*this); break;
        case ID_DELETE_PROTECTED: RunDeleteCommand(*this); break;
        case ID_HELP_UPDATE: RunUpdaterCommand(); break;
        default: break;
    }
}

// --- Tray --------------------------------------------------------------------------------------

void CVEZIzoraDlg::CreateTrayIcon() {
    // Built even when no tray exists yet, so CheckTray can show it later.
    tray_ = new QSystemTrayIcon(AppIcon(), this);
    tray_->setToolTip(Text("IDS_STRING_PRODUCT_NAME", 124));
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) ToggleTray();
    });
    if (QSystemTrayIcon::isSystemTrayAvailable()) tray_->show();
    // The tray may come later (or come back after the desktop's panel restarted).
    trayCheck_ = new QTimer(this);
    trayCheck_->setInterval(2000);
    connect(trayCheck_, &QTimer::timeout, this, &CVEZIzoraDlg::CheckTray);
    trayCheck_->start();
}

void CVEZIzoraDlg::CheckTray() {
    // After RemoveTrayIcon the icon is never shown again, even if a tray appears.
    if (!tray_ || trayRemoved_) return;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        if (!tray_->isVisible()) tray_->show();
    } else if (inTray_) {
        // Without a tray a hidden window could not be reached again.
        RestoreFromTray();
    }
}

// False before CreateTrayIcon and while the tray is missing.
bool CVEZIzoraDlg::TrayIconShown() const { return tray_ && tray_->isVisible(); }

void CVEZIzoraDlg::HideToTray() {
    // With no visible tray icon the window is minimised instead, and inTray_ stays false because
    // the taskbar can still reach it.
    if (TrayIconShown()) {
        hide();
        inTray_ = true;
    } else {
        showMinimized();
    }
}

void CVEZIzoraDlg::RestoreFromTray() {
    inTray_ = false;
    showNormal();
    raise();
    activateWindow();
}

void CVEZIzoraDlg::ToggleTray() {
    // A hidden or minimised window is restored even when inTray_ is false.
    if (inTray_ || isMinimized() || !isVisible())
        RestoreFromTray();
    else
        HideToTray();
}

void CVEZIzoraDlg::RemoveTrayIcon() {
    trayRemoved_ = true;
    if (tray_) tray_->hide();
    // Clearing inTray_ keeps CheckTray and ToggleTray from treating the hidden window as reachable
    // through the tray.
    if (inTray_) inTray_ = false;
}

void CVEZIzoraDlg::ShowBalloon(const QString& title, const QString& text, int timeoutSeconds) {
    // The request is recorded and counted even when no balloon can be shown; a 5-second timeout
    // becomes 5000 ms for Qt.
    balloon_.title = title;
    balloon_.text = text;
    balloon_.timeoutSeconds = timeoutSeconds;
    ++balloon_.count;
    if (TrayIconShown() && QSystemTrayIcon::supportsMessages())
        tray_->showMessage(title, text, QSystemTrayIcon::Information, timeoutSeconds * 1000);
}

// --- The desktop ---------------------------------------------------------------------------------

bool CVEZIzoraDlg::RecoveryRequested() {
    // Reads the live keyboard state, so Ctrl must be held at the moment of the call.
    return QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier;
}

void CVEZIzoraDlg::OpenDriveRoot(int driveNumber, const QString& rootPath) {
    // Only updates the welcome page once it has been created.
    if (auto* welcome = qobject_cast<CPageWelcome*>(PageWindow(0))) {
        const char usb = UsbDiskLetter();
        QString usbRoot;
        if (usb) usbRoot = QString::fromStdString(DriveRootPath(usb));
        // The protected root is shown only for the protected drive's number; for another drive
        // that field shows the bare letter.
        welcome->ShowDriveRoots(usbRoot, driveNumber == ProtectedDriveNumber() ? rootPath : QString());
    }
    if (!rootPath.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(rootPath));
}

bool CVEZIzoraDlg::OpenHelpFile(const QString& path) {
    // A missing file returns false without asking the desktop to open anything.
    return QFileInfo::exists(path) && QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void CVEZIzoraDlg::OpenUrl(const QString& url) { QDesktopServices::openUrl(QUrl(url)); }

bool CVEZIzoraDlg::StartDiskWatch(char usbLetter) { return watcher_->Start(usbLetter); }

void CVEZIzoraDlg::StopDiskWatch() { watcher_->Stop(); }

int CVEZIzoraDlg::RunModal() {
    // A window that ended during set-up returns its end code without entering a loop.
    if (ended_) return endCode_;
    QEventLoop loop;
    // EndMainWindow uses this pointer to stop this loop; it is cleared once the loop returns.
    loop_ = &loop;
    const int code = loop.exec();
    loop_ = nullptr;
    // When the window ended, its recorded code wins over the loop's own return value.
    return ended_ ? endCode_ : code;
}

void CVEZIzoraDlg::EndMainWindow(int code) {
    ended_ = true;
    endCode_ = code;
    // Only the window's own loop ends; dialogs open at this moment finish first.
    if (loop_) loop_->exit(code);
    // Called after the loop was told to exit, with the same code.
    if (onEnded) onEnded(code);
}

void CVEZIzoraDlg::PostQuit(int code) {
    // Queued on the application object, so it runs only after the current event has been handled.
    QMetaObject::invokeMethod(
        qApp,
        [this, code] {
            ended_ = true;
            endCode_ = code;
            // Leaves every event loop, the nested ones of open dialogs included.
            QCoreApplication::exit(code);
            if (onEnded) onEnded(code);
        },
        Qt::QueuedConnection);
}

}  // namespace tessera
