/*
 * Keeps the create dialog's sizes consistent in whole MiB. Init derives the total from the disk
 * size minus the fixed reserve and proposes 80% protected. Each edit method clamps its own input
 * and recomputes the other values from the total.
 */
#include "app/create_size_model.h"

namespace tessera {

void CreateSizeModel::Init(uint64_t diskBytes, uint64_t programBytes) {
    // Example: a 1 GiB disk gives 1,073,741,824 - 44,596,736 bytes, which is 981 MiB. A 2.5 MiB
    // program gives a minimum share of 5. The proposal is 784 protected (7848/10) with 197 share.
    // A disk smaller than the reserve yields a negative total.
    const int64_t usable = static_cast<int64_t>(diskBytes) - static_cast<int64_t>(kDiskReserve);
    total_ = usable / static_cast<int64_t>(kMiB);
    minimumShare_ = static_cast<int32_t>(programBytes / kMiB + 3);
    protected_ = total_ * 8 / 10;
    share_ = static_cast<int32_t>(total_ - protected_);
    slider_ = protected_;
}

void CreateSizeModel::SliderReleased(int64_t position) {
    slider_ = position;
    protected_ = position;
    // Only the lower bound is enforced here.
    if (protected_ < kMinimumProtectedMiB) {
        slider_ = kMinimumProtectedMiB;
        protected_ = kMinimumProtectedMiB;
    }
    share_ = static_cast<int32_t>(total_ - protected_);
}

void CreateSizeModel::ProtectedEdited(int64_t value) {
    protected_ = value;
    // Only the upper bound is enforced. With total 981 and minimum share 5, 990 becomes 976 and
    // the share becomes 5. Values below 5 are kept, and ProtectedLargeEnough refuses them later.
    if (protected_ > total_ - minimumShare_) protected_ = total_ - minimumShare_;
    share_ = static_cast<int32_t>(total_ - protected_);
    slider_ = protected_;
}

void CreateSizeModel::ShareEdited(int32_t value) {
    share_ = value;
    // Taken as unsigned, so a negative share is "not below the total" as well.
    if (static_cast<uint64_t>(static_cast<uint32_t>(share_)) >= static_cast<uint64_t>(total_))
        share_ = kShareFallbackMiB;
    protected_ = total_ - share_;
    slider_ = protected_;
}

uint64_t CreateSizeModel::ShareBytes() const {
    // Example: 197 MiB gives 206,569,472 + 64,000 = 206,633,472 bytes.
    return static_cast<uint64_t>(total_ - protected_) * kMiB + kShareSlack;
}

uint64_t CreateSizeModel::ProtectedBytes() const {
    return static_cast<uint64_t>(protected_) * kMiB;
}

}  // namespace tessera
