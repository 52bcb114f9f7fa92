// The open flow: what the program does by itself once the main window is up. It finds the
// protected area, offers to create one, asks for the password, mounts it as S:, opens it,
// hides the window in the tray and watches the disk; every dead end offers the next step.
#pragma once

namespace tessera {

class UiPort;

struct OpenFlowOptions {
    // Mount read-only whatever the settings say (the terminal front end's --read-only).
    bool forceReadOnly = false;
};

// Runs once, on the UI thread, from the main window's one-shot timer.
void RunOpenFlow(UiPort& ui, const OpenFlowOptions& options = {});

// Runs the create dialog and stores its reminder; true when the area was created and the
// settings saved. Ends the main window on cancel and after creation on a fixed disk.
bool RunCreateFlow(UiPort& ui);

}  // namespace tessera
