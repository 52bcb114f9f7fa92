// The main window's commands and its set-up and shutdown steps that touch the disk.
#pragma once

#include <QString>

namespace tessera {

class UiPort;

// Error dialog with the text, then the main window ends with IDOK.
void ShowErrorAndClose(UiPort& ui, const QString& text);

// Quit confirmation; dismounts S: (asking before forcing when files are open) and removes the
// tray icon. True when the program may end.
bool ConfirmQuit(UiPort& ui);

// The main window's set-up with the driver: attach (failure: error and the window ends),
// then dismount whatever an earlier run left. False when the window must end.
bool AttachDriverForMainWindow(UiPort& ui);

// Change password: close S:, run the change dialog, report success.
void RunChangePasswordCommand(UiPort& ui);
// Format the protected area anew (whole disk recreated); ends the program.
void RunFormatCommand(UiPort& ui);
// Delete the protected area: the whole disk becomes the share area; ends the program.
void RunDeleteCommand(UiPort& ui);
// Help: "Wardn.<language id>.html" in the program's folder, written when missing, opened.
void RunHelpCommand(UiPort& ui);
// The help file's path for a language.
QString HelpFilePath(int languageId);
// Starts "updater" from the program's folder with "-mode full"; false when it did not start.
bool RunUpdaterCommand();

// The disk went away (or was asked to go) while watched: dismount S: by force and end the
// window; `unexpected` adds the warning "IDS_STRING_U_DISK_UNEXPERTED_REMOVE". Nothing
// happens while g_DeviceWatchEnabled is false.
void HandleDiskRemoval(UiPort& ui, bool unexpected);

// The main window's destruction: tray icon off, S: dismounted by force, driver released,
// settings saved when changed ("IDS_STRING_SAVE_OPTIONS_FAIL" on failure).
void Shutdown(UiPort& ui);

}  // namespace tessera
