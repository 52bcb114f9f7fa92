// The program's side of the volume driver: one connection to orvcryptd for the whole run (the
// driver handle), starting the daemon when it is not running, and the device I/O-control call.
#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace tessera {

// Connects to the daemon, starting it when it does not answer, and checks its version.
// 0 attached; 1 failure (message shown); 15 wrong version; 28 no rights (message shown).
int AttachVolumeDriver();

// Starts orvcryptd: $TESSERA_DRIVER_PROGRAM, else the program's own folder, else the
// install's libexec folder (<prefix>/libexec/tessera, /usr/libexec/tessera,
// /usr/local/libexec/tessera), else ../driver of a build tree. Through pkexec when this process is not
// root and a disk of the drive table needs root. Returns once the daemon listens.
// 0 started; 28 rights refused ("ADMIN_PRIVILEGES_DRIVER" shown); 1 other failure.
int InstallAndStartDriver();

// Asks the daemon to exit when nothing is mounted and no other program holds it.
// 1 stopped; 0 left running (volume mounted, other handles, or it did not stop).
int StopVolumeDriver();

// At exit: closes the handle; stops the daemon unless it says it must stay.
void ReleaseVolumeDriver();

bool IsVolumeDriverAttached();

// One request on the driver handle: the code, its input record and room for the output record.
// False on failure with errno set (the daemon's status, or the socket's error; EBADF without a
// handle). `receivedFd`, when given, takes a descriptor the answer carries (else -1).
bool DriverIoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* bytesReturned = nullptr, int* receivedFd = nullptr);

// Opens disk `diskNumber` of the daemon's drive table through the daemon, for a program that
// may not open it itself. Invalid with errno set on failure.
UniqueFd OpenDiskThroughDriver(int diskNumber, bool writable);

// The daemon program this process would start (empty when none is found).
std::string FindDriverProgram();

}  // namespace tessera
