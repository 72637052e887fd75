// A first-in first-out list of writes whose slots are kept and used again,
// so that a steady flow of writes takes no memory from the system once the
// list has held as many as it holds at once.
#pragma once

#include <cstddef>
#include <vector>

#include "host/store/writes.h"

namespace pbxhost {

class WriteRing {
public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // The slot of a new last write, grown when every slot is taken.
    PendingWrite& PushSlot() {
        if (count_ == slots_.size()) {
            Grow();
        }
        PendingWrite& slot = slots_[(head_ + count_) % slots_.size()];
        ++count_;
        return slot;
    }
    // The `index`-th write from the first.
    const PendingWrite& At(size_t index) const { return slots_[(head_ + index) % slots_.size()]; }
    // Forgets the first `count` writes; their slots are kept.
    void PopFront(size_t count) {
        head_ = (head_ + count) % slots_.size();
        count_ -= count;
        if (count_ == 0) {
            head_ = 0;
        }
    }
    // Gives back every slot past `keep`, once the list is empty.
    void Shrink(size_t keep) {
        if (count_ == 0 && slots_.size() > keep) {
            slots_.resize(keep);
            slots_.shrink_to_fit();
            head_ = 0;
        }
    }

private:
    void Grow() {
        std::vector<PendingWrite> grown(slots_.empty() ? 16 : slots_.size() * 2);
        for (size_t index = 0; index < count_; ++index) {
            grown[index] = std::move(slots_[(head_ + index) % slots_.size()]);
        }
        slots_ = std::move(grown);
        head_ = 0;
    }

    std::vector<PendingWrite> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace pbxhost
