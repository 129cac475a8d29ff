/*
 * Inserts a slot in place, first moving the array to a heap block of twice the capacity when it is
 * full.
 */
#include "core/orvaneslots_unit.h"

#include <algorithm>

namespace orvane {

void TSlots::insert(uint32_t* At, uint32_t Slot) {
  // Kept as an offset, since growing leaves At pointing into the old storage.
  const size_t at = static_cast<size_t>(At - Data());
  if (fSize == fCapacity) {
    const uint32_t capacity = fCapacity * 2;
    uint32_t* grown = new uint32_t[capacity];
    std::copy(begin(), end(), grown);
    if (fCapacity > 1) delete[] fHeap;
    fHeap = grown;
    fCapacity = capacity;
  }
  uint32_t* data = Data();
  std::copy_backward(data + at, data + fSize, data + fSize + 1);
  data[at] = Slot;
  ++fSize;
}

}  // namespace orvane
