// The sizes of the create dialog: total, protected and share area in MiB, and the slider,
// kept consistent as the user edits any of them. All sizes are whole MiB.
#pragma once

#include <cstdint>

namespace tessera {

inline constexpr uint64_t kMiB = 1048576;
// Subtracted from the disk size before it is offered: the MBR track, the two reserved
// regions and the gaps around them.
inline constexpr uint64_t kDiskReserve = 32256 + 2 * 20971520ULL + 2621440;
inline constexpr int64_t kMinimumProtectedMiB = 5;
inline constexpr int32_t kShareFallbackMiB = 10;
inline constexpr uint64_t kShareSlack = 64000;

class CreateSizeModel {
public:
    // From the disk size and the program file's size, both in bytes: total, the 80/20
    // proposal and the minimum share size (program MiB + 3).
    void Init(uint64_t diskBytes, uint64_t programBytes);

    int64_t total() const { return total_; }
    int64_t protectedMiB() const { return protected_; }
    int32_t shareMiB() const { return share_; }
    int32_t minimumShare() const { return minimumShare_; }
    int64_t sliderMinimum() const { return 1; }
    int64_t sliderMaximum() const { return total_ - minimumShare_; }
    int64_t sliderPosition() const { return slider_; }

    // The slider's thumb released at `position`: at least 5.
    void SliderReleased(int64_t position);
    // The protected edit changed: at most total - minimum share.
    void ProtectedEdited(int64_t value);
    // The share edit changed: a share not below the total becomes 10.
    void ShareEdited(int32_t value);

    // OK refuses a protected area below 5 MiB.
    bool ProtectedLargeEnough() const { return protected_ >= kMinimumProtectedMiB; }
    // The share area's byte size handed to the repartitioning (share MiB + 64,000 bytes).
    uint64_t ShareBytes() const;
    uint64_t ProtectedBytes() const;

private:
    int64_t total_ = 0;
    int64_t protected_ = 0;
    int32_t share_ = 0;
    int32_t minimumShare_ = 0;
    int64_t slider_ = 0;
};

}  // namespace tessera
