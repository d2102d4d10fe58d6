// PDF text strings: PDFDocEncoding bytes, or UTF-16 (and, where allowed,
// UTF-8) marked by a byte-order mark.
#pragma once

#include <cstdint>
#include <string_view>

#include "kplstring.h"

namespace KPL {

// The PDFDocEncoding byte of a UTF-16 code unit; false when the unit has none.
bool pdfDocEncodingByte(char16_t unit, unsigned char& byte) noexcept;
// The UTF-16 code unit of a PDFDocEncoding byte; false for the undefined bytes
// (0x00 to 0x08, 0x0B, 0x0C, 0x0E to 0x17, 0x7F, 0x9F and 0xAD).
bool pdfDocEncodingUnit(unsigned char byte, char16_t& unit) noexcept;

// Decodes a PDF text string: a leading FE FF gives UTF-16BE, FF FE UTF-16LE,
// EF BB BF UTF-8 when utf8Permitted, anything else PDFDocEncoding, where a
// zero byte gives U+0000. False (out emptied) when the bytes do not decode
// (a byte PDFDocEncoding leaves undefined, other than 0).
bool pdfTextStringToU16String(std::string_view bytes, KPLString& out, bool utf8Permitted);
// PDFDocEncoding bytes when every character has a code there, else FE FF and
// UTF-16BE. False (out emptied) for text that is not valid UTF-16.
bool u16StringToPDFTextString(std::u16string_view text, KPLSysString& out);

}  // namespace KPL
