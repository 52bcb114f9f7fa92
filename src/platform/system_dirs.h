// Where the system keeps things: the stand-in for the Windows directory that holds the log.
#pragma once

#include <string>

namespace tessera {

// The log's directory, without a trailing '/': $TESSERA_LOG_DIR when set (absolute), else
// /var/log for root, else $XDG_STATE_HOME (absolute) or ~/.local/state.
std::string LogDirectory();
// LogDirectory() followed by "/Lockwarden.log".
std::string LogFilePath();
// The user's home folder ($HOME, else the password database); empty when unknown.
std::string HomeDirectory();

}  // namespace tessera
