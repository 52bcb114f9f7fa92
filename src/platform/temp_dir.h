// The private per-user temporary folder: the stand-in for the system's temporary path, where
// the language files, the skin and the relaunch copy of the program are written.
#pragma once

#include <sys/types.h>

#include <string>

namespace tessera {

// Returns the folder (no trailing '/'), creating it on first use: $TESSERA_TEMP_DIR when set
// (absolute), else ${TMPDIR:-/tmp}/tessera-<uid>. The folder must be a real directory (not a
// link), owned by this user, with no access for group or others; when the usual name is taken
// by something else, a fresh private folder from mkdtemp is used instead for this run. Empty
// when no private folder can be had (the reason is logged).
std::string PrivateTempDir();

// Makes sure `path` is a private folder: creates it with mode 0700 when missing, otherwise checks
// that it is a directory (not a link) owned by this user and closed to group and others.
bool EnsurePrivateDir(const std::string& path);

// Writes a whole file, replacing an earlier one: created with `mode`, never through a link,
// only a regular file. False on any error (logged); a partly written file is removed.
bool WritePrivateFile(const std::string& path, const void* data, size_t size, mode_t mode = 0600);

}  // namespace tessera
