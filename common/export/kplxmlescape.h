// Escaping of UTF-8 text for XML attribute values and character data, shared
// by the XPS package writer and the markup writers.
#pragma once

#include <string_view>

#include "kplstring.h"

namespace KPL {

// The text with & < > " ' CR and LF written as entities. With
// replaceInvalid, code points XML does not allow (other than tab, line feed
// and carriage return) first become spaces, and text that is not valid UTF-8
// gives an empty result. A text that needs nothing is returned unchanged.
KPLSysString xmlEscapeText(std::string_view text, bool replaceInvalid);

}  // namespace KPL
