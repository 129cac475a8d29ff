// Integer range helpers used by the bounds arithmetic of the string service
// and the flat-table database.
#pragma once

#include <cstdint>

namespace orvane {

// True when Val lies between the two bounds, inclusive; the bounds may come in
// either order: ComprisEntre(5, 10, 1) is true.
bool ComprisEntre(int32_t Val, int32_t TheMin, int32_t TheMax);

// The larger of A and B (A when they are equal).
int32_t Max(int32_t A, int32_t B);

// The smaller of A and B (B when they are equal).
int32_t Min(int32_t A, int32_t B);

}  // namespace orvane
