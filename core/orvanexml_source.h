// The bytes of a document file as the readers take them: in pieces, from a
// source that can be set back to the file's start.
#pragma once

#include <cstddef>
#include <functional>

namespace orvane {

// The bytes of a document file, read in pieces: puts up to Capacity (at
// least one) next bytes at Buffer and gives their count, 0 at the end. May
// throw; the exception then leaves the reader, whose document is left empty.
using TXmlSource = std::function<size_t(char* Buffer, size_t Capacity)>;

// Sets a TXmlSource back to the first byte of the file. May throw.
using TXmlRewind = std::function<void()>;

}  // namespace orvane
