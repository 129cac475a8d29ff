// The (value, row number) entries of the flat-table indexes.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// A row number; in an index, the row the entry points at. Created as 0.
class TPairSomethingInt {
 public:
  int32_t Val2 = 0;
};

// A row number with a text; in an index, Val1 is the indexed field's value in
// row Val2. Created with an empty text and 0.
class TPairOfStringInt : public TPairSomethingInt {
 public:
  std::string Val1;
};

}  // namespace orvane
