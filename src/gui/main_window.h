// The program's main window: menu bar, tool bar, the welcome and options pages, the tray
// icon, the language switch and the watch on the USB disk. It is the Qt side of the UI port:
// the application's flows (open flow, commands) talk to the user through it.
#pragma once

#include <QMainWindow>
#include <QMultiHash>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

#include "dialogs/dialog_port.h"

class QEventLoop;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QToolBar;

namespace tessera {

class CPageWelcome;
class DeviceWatcher;

// Command numbers of the menus, the tool bar and the tray menu.
enum Command : int {
    ID_MINIMIZE_TO_TRAY = 106,
    ID_APP_EXIT = 32771,
    ID_APP_ABOUT = 32772,
    ID_TRAY_TOGGLE = 32785,
    ID_HELP_TOPICS = 32787,
    ID_LANGUAGE_PLACEHOLDER = 32797,
    ID_HELP_UPDATE = 32802,
    ID_CHANGE_PASSWORD = 32854,
    ID_OPTIONS = 32855,
    ID_FORMAT_PROTECTED = 32857,
    ID_DELETE_PROTECTED = 32859,
    ID_HOME_PAGE = 32869,
    ID_LANGUAGE_FIRST = 35200,
    ID_LANGUAGE_LAST = 35231,
};

class CVEZIzoraDlg : public QMainWindow, public CDialogPort {
    Q_OBJECT
public:
    struct Options {
        bool attachDriver = true;  // attach the volume driver at set-up
        bool runOpenFlow = true;   // start the open flow 50 ms after set-up
        bool shutdown = true;      // run the orderly shutdown when destroyed
    };

    CVEZIzoraDlg();
    explicit CVEZIzoraDlg(const Options& options);
    ~CVEZIzoraDlg() override;

    // The window's set-up. False when the window ended during it (the driver failed).
    bool Initialise();
    // The orderly shutdown (tray icon, S: dismounted by force, driver released, settings
    // saved); runs once.
    void Destroy();
    // Runs the window's own event loop until the window ends; returns the end code.
    int RunModal();
    bool Ended() const { return ended_; }
    int EndCode() const { return endCode_; }

    // Menu, tool bar, tray menu and accelerator commands.
    void OnCommand(int id);
    // Shows page i (0 welcome, 1 options); false when there is no such page.
    bool ShowPage(int index);
    int CurrentPage() const { return current_; }
    QWidget* PageWindow(int index) const;

    QMenu* TrayMenu() const { return trayMenu_; }
    QToolBar* ToolBar() const { return toolBar_; }
    // Captions of the popups (and the language sub-menus) as they are about to open.
    void PreparePopup(QMenu* popup);
    bool InTray() const { return inTray_; }
    bool TrayIconShown() const;

    // The last balloon asked for (shown when the desktop has a tray).
    struct Balloon {
        QString title, text;
        int timeoutSeconds = 0;
        int count = 0;
    };
    const Balloon& LastBalloon() const { return balloon_; }
    // Called whenever the window ends; tests watch it.
    std::function<void(int)> onEnded;

    // --- UiPort, the window side --------------------------------------------------------
    bool RecoveryRequested() override;
    void HideToTray() override;
    void RemoveTrayIcon() override;
    void ShowBalloon(const QString& title, const QString& text, int timeoutSeconds) override;
    void OpenDriveRoot(int driveNumber, const QString& rootPath) override;
    bool OpenHelpFile(const QString& path) override;
    void OpenUrl(const QString& url) override;
    bool StartDiskWatch(char usbLetter) override;
    void StopDiskWatch() override;
    void EndMainWindow(int code) override;
    void PostQuit(int code) override;

protected:
    QWidget* DialogOwner() const override;
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Page {
        std::function<QWidget*(QWidget* parent)> create;
        QWidget* window = nullptr;
        QString title;
        int flag = 0;
    };

    void BuildBars();
    QAction* AddCommand(QMenu* menu, int id, const QString& text);
    QMenu* AddLanguageMenu(QMenu* parent);
    void FillLanguageMenu(QMenu* menu);
    void SwitchLanguage(int command);
    void RelabelBars();
    void CreateTrayIcon();
    void CheckTray();
    void RestoreFromTray();
    void ToggleTray();
    void AddPage(std::function<QWidget*(QWidget*)> create, const QString& title, int flag);

    Options options_;
    QMenuBar* menuBar_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QList<QMenu*> languageMenus_;
    QMultiHash<int, QAction*> commands_;  // every action of a command, menus and tool bar
    QSystemTrayIcon* tray_ = nullptr;
    QTimer* trayCheck_ = nullptr;
    bool trayRemoved_ = false;
    bool inTray_ = false;
    QWidget* pageArea_ = nullptr;
    std::vector<Page> pages_;
    int current_ = -1;
    DeviceWatcher* watcher_ = nullptr;
    bool languageWarningArmed_ = false;
    bool ended_ = false;
    int endCode_ = 0;
    bool destroyed_ = false;
    bool closing_ = false;
    QEventLoop* loop_ = nullptr;
    Balloon balloon_;
};

}  // namespace tessera
