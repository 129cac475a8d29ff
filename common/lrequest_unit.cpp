#include "common/lrequest_unit.h"

namespace orvane {

std::string EscapeRequestChars(std::string_view ACh) {
  std::string result;
  result.reserve(ACh.size());
  AppendEscapedRequestChars(result, ACh);
  return result;
}

void AppendEscapedRequestChars(std::string& Out, std::string_view ACh) {
  // "." then "-" then "=" each get a backslash before them; the backslashes
  // added by one step are none of the others' characters, so one pass does.
  size_t from = 0;  // the bytes from here on are still to be appended
  for (size_t i = 0; i < ACh.size(); ++i) {
    const char c = ACh[i];
    if (c != '.' && c != '-' && c != '=') continue;
    Out.append(ACh.data() + from, i - from);
    Out += '\\';
    from = i;
  }
  Out.append(ACh.data() + from, ACh.size() - from);
}

std::string UnescapeRequestChars(std::string_view ACh) {
  std::string result;
  result.reserve(ACh.size());
  AppendUnescaped(result, ACh);
  return result;
}

void AppendUnescaped(std::string& Out, std::string_view ACh) {
  // The three replacements in turn give the same text as one pass: removing
  // the backslash of "\." leaves the "." between what stood around it, so no
  // step makes a new "\-" or "\=" for the next one.
  size_t from = 0;
  for (;;) {
    const size_t slash = ACh.find('\\', from);
    if (slash == std::string_view::npos || slash + 1 >= ACh.size()) break;
    const char next = ACh[slash + 1];
    if (next == '.' || next == '-' || next == '=') {
      Out.append(ACh.data() + from, slash - from);
      Out += next;
      from = slash + 2;
    } else {
      Out.append(ACh.data() + from, slash + 1 - from);
      from = slash + 1;
    }
  }
  Out.append(ACh.data() + from, ACh.size() - from);
}

}  // namespace orvane
