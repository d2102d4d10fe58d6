// Texts of the distill job's set-up: PDF text strings in hexadecimal and the
// JPEG image dictionaries of the quality classes.
#pragma once

#include <cstdint>
#include <string_view>

#include "kplstring.h"

namespace KPL {

// The UTF-8 text as a PDF text string in lowercase hexadecimal: its
// PDFDocEncoding bytes when every character has one and they do not begin
// like a byte-order mark, else FE FF and UTF-16BE. Error 19 for text that is
// not UTF-8.
KPLSysString hexPdfTextString(std::string_view utf8);
// The JPEG image dictionary of a quality class (0 to 2, or 3 with the
// QFactor given); error 110 for another class.
KPLSysString jpegImageDictText(int32_t quality, double qFactor);

}  // namespace KPL
