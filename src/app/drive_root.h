// Operations on a drive's root folder ("X:\"): copy a file in, read the file-system flags,
// set the volume label. A volume the system has mounted is reached through its mount point;
// otherwise the FAT file system inside it is reached with mtools, on the disk at the volume's
// offset (the USB disk) or on the volume file the driver serves (the protected area).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessera {

// Copies `source` into the drive's root under its own file name, replacing a file of that
// name. True when the copy was made.
bool CopyFileToDriveRoot(char letter, const std::string& source);
// The drive's file-system flags as the system's volume information gives them. The share
// area is always the FAT the program wrote, which reports none (no sparse files, no ACLs).
uint32_t DriveFileSystemFlags(char letter);
// Sets the FAT volume label of the drive (text in UTF-8, cut to what the label holds).
bool SetDriveLabel(char letter, const std::string& labelUtf8);
// Lists the names in the drive's root (tests, status); empty when it cannot be read.
std::string ListDriveRoot(char letter);

// Runs a program with arguments (no shell), waits for it, returns its exit status (-1 when it
// could not run). Standard output goes to `out` when given, else it is dropped.
int RunProgram(const std::string& program, const std::vector<std::string>& args,
               std::string* out = nullptr);

}  // namespace tessera
