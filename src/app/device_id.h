// The disk's USB serial number and the device ID derived from it (key material of the settings
// record: kept in memory only, never logged or stored, wiped when the process ends).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessera {

inline constexpr size_t kDeviceIdLength = 38;

// Fixed storage so the text never moves to a heap block that is freed unwiped.
class DeviceId {
public:
    DeviceId() = default;
    DeviceId(const DeviceId& other) = default;
    DeviceId& operator=(const DeviceId& other) = default;
    ~DeviceId() { Wipe(); }

    std::string_view text() const { return std::string_view(text_.data(), length_); }
    bool empty() const { return length_ == 0; }
    // Takes at most kDeviceIdLength characters.
    void Assign(std::string_view text);
    void Wipe();

private:
    std::array<char, kDeviceIdLength + 1> text_{};
    size_t length_ = 0;
};

// The USB serial number of the chosen disk (UTF-8); may be empty.
extern std::string g_UsbSerialNumber;
// MakeDeviceId of g_UsbSerialNumber.
extern DeviceId g_DeviceId;

// The serial number in the narrow code page, its MD5 digest as 32 hexadecimal digits, a fixed
// six-digit suffix, all upper case: 38 characters.
DeviceId MakeDeviceId(const std::string& serialUtf8);

// Sets g_UsbSerialNumber and g_DeviceId for the disk's serial number.
void SetUsbSerialNumber(const std::string& serialUtf8);

}  // namespace tessera
