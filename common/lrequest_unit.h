// What a request and its client share with the server: the escapes of the
// path language and the limits of a reply. No document here, so a client
// links it without the store.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// Bytes a Get's result may hold: every value of a million-node document read
// at once comes to some tens of megabytes; step-ups can repeat values without
// bound, so the result is capped. A client that waits for a whole reply
// waits for at most this much after the identifier and its ";".
inline constexpr size_t CONST_MAX_RESULT_BYTES = size_t{64} << 20;

// EscapeRequestChars: "." -> "\.", "-" -> "\-", "=" -> "\=", in that order;
// the backslash itself and ";" are never escaped.
std::string EscapeRequestChars(std::string_view ACh);
// Appends EscapeRequestChars(ACh) to Out.
void AppendEscapedRequestChars(std::string& Out, std::string_view ACh);

// UnescapeRequestChars: "\." -> ".", "\-" -> "-", "\=" -> "=", in that order.
std::string UnescapeRequestChars(std::string_view ACh);
// Appends UnescapeRequestChars(ACh) to Out, in one pass.
void AppendUnescaped(std::string& Out, std::string_view ACh);

}  // namespace orvane
