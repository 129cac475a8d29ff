// A growing array of slot numbers that holds its first slot in place: most
// keys (a code, a value) belong to one child, and their list then needs no
// allocation of its own and no second cache line to read.
//
// Invariants:
// - Capacity 1 is the slot held in place (fOne); from the second slot on the
//   slots live on the heap (fHeap), the capacity doubling as it fills.
// - Inserting moves the slots after the insertion point; pointers into the
//   array are valid until the next insert.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

class TSlots {
 public:
  TSlots() = default;
  ~TSlots() {
    if (fCapacity > 1) delete[] fHeap;
  }
  TSlots(const TSlots&) = delete;
  TSlots& operator=(const TSlots&) = delete;

  size_t size() const { return fSize; }
  bool empty() const { return fSize == 0; }
  uint32_t* begin() { return Data(); }
  uint32_t* end() { return Data() + fSize; }
  const uint32_t* begin() const { return Data(); }
  const uint32_t* end() const { return Data() + fSize; }
  // The slot at i, which is below size().
  uint32_t operator[](size_t i) const { return Data()[i]; }

  void push_back(uint32_t Slot) { insert(end(), Slot); }
  // Inserts Slot before At, a position of this array (begin() to end()).
  void insert(uint32_t* At, uint32_t Slot);

 private:
  uint32_t* Data() { return fCapacity > 1 ? fHeap : &fOne; }
  const uint32_t* Data() const { return fCapacity > 1 ? fHeap : &fOne; }

  union {
    uint32_t fOne;
    uint32_t* fHeap;
  };
  uint32_t fSize = 0;
  uint32_t fCapacity = 1;
};

}  // namespace orvane
