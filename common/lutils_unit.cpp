/*
 * Answers the range test by ordering the bounds with Min and Max, without swapping them.
 */
#include "common/lutils_unit.h"

namespace orvane {

bool ComprisEntre(int32_t Val, int32_t TheMin, int32_t TheMax) {
  return Min(TheMin, TheMax) <= Val && Max(TheMin, TheMax) >= Val;
}

int32_t Max(int32_t A, int32_t B) { return A >= B ? A : B; }

int32_t Min(int32_t A, int32_t B) { return A < B ? A : B; }

}  // namespace orvane
