// Finding the one USB disk of this run and translating between its names: drive letter, disk
// number, the device paths for sector access and for the volume driver, size, serial number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessera {

// g_UsbDiskLetter and g_UsbDiskIsFixed, with the disk-number cache, live behind one lock:
// read them through these.
char UsbDiskLetter();
int UsbDiskIsFixed();
// Forgets the chosen disk, the flag and the cache (a new run in the same process, tests).
void ResetUsbDiskState();

// The USB disk's drive letter ('C'..'Z'); 0 when there is none or the user cancelled the
// choice among several (which ends the program through the fatal-error function).
char GetUSBDiskLetter();
// Disk number of a drive letter, cached per letter; -1 when it cannot be found.
int GetDiskNumber(char letter);
// "\\.\PhysicalDrive<n>"; empty when the disk number is unknown.
std::string GetUSBDDiskPath(char letter);
// "\Device\Harddisk<n>\Partition0", the path the volume driver is given; empty when unknown.
std::string GetUSBDDiskPathForDriver(char letter);
// Size in bytes and bytes per sector of the letter's disk; false (outputs untouched) when
// the disk cannot be opened.
bool GetDiskTotalSize(char letter, uint64_t& size, uint32_t* bytesPerSector = nullptr);
// The USB serial number of the letter's disk; empty when it has none or cannot be read.
std::string GetUsbSerialNumber(char letter);
// The serial number part of a device instance ID: the text before its last '&', after the
// last '\' of that; empty when it still holds '&' (an ID the system made up).
std::string SerialFromInstanceId(const std::string& instanceId);
// The instance ID of the disk with this number ("USBSTOR\DISK&VEN_..&PROD_..&REV_..\<serial>&0",
// or a made-up last component when the device has no usable serial number) copied into
// `out` (at least 1024 bytes); a non-zero handle, or 0 when no disk matches.
uintptr_t GetDiskInstanceId(int diskNumber, int driveType, const std::string& dosDeviceName,
                            char* out, size_t outSize);
// 1 when the running program lies on a USB-bus disk or its path is unknown, 0 otherwise.
int IsRunningFromUsbDisk();
// Low 32 bits of the running program's file size; 0 when it cannot be read.
uint64_t GetCurrentAppFileSize();

// STORAGE_DEVICE_DESCRIPTOR: the caller sets the Size field (offset 4) to the buffer length.
// Offsets 8 device type, 10 removable media, 12/16/20/24 offsets of the vendor, product,
// revision and serial texts (0 when absent), 28 bus type (7 = USB). Non-zero on success.
inline constexpr size_t kStorageDescriptorBufferSize = 551;
inline constexpr size_t kStorageDescriptorBusTypeOffset = 28;
int QueryStorageDeviceDescriptor(int fd, uint8_t* buffer);

}  // namespace tessera
