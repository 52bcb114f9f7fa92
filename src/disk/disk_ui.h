// What the disk layer asks of the application: the choice among several USB disks and the
// fatal exit when the user refuses to choose. The application installs both at start-up.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tessera {

// Shows the candidates (drive letters in scan order); true with `chosen` set when the user
// confirmed a choice, false when the choice was cancelled.
using ChooseDiskFunction = std::function<bool(const std::vector<char>& candidates, char& chosen)>;
// Ends the program with an error text (ShowFatalErrorAndQuit).
using FatalErrorFunction = std::function<void(const std::string& text)>;

void SetChooseDiskFunction(ChooseDiskFunction choose);
void SetFatalErrorFunction(FatalErrorFunction fatal);

// Without an installed chooser the choice counts as cancelled; without a fatal-error function
// the text goes to the reporter as an error.
bool ChooseDisk(const std::vector<char>& candidates, char& chosen);
void ShowFatalError(const std::string& text);

}  // namespace tessera
