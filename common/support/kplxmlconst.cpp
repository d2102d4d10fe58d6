#include "kplxmlconst.h"

namespace KPL {

bool isXmlTextChar(uint32_t c) noexcept {
    return (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

const char g_xmlEscapeChars[kXmlEscapeCount + 1] = "&<>\"'\r\n";
const char* const g_xmlEscapeReplacements[kXmlEscapeCount] = {"&amp;",  "&lt;",   "&gt;",  "&quot;",
                                                              "&apos;", "&#13;", "&#10;"};

const char g_xsiTypeExpatName[] = "http://www.w3.org/2001/XMLSchema-instance|type";

const KPLSysString g_xmlColon(":");
const KPLSysString g_xmlStar("*");
const KPLSysString g_xmlStarStar("**");
const KPLSysString g_xmlAt("@");
const KPLSysString g_xmlEmpty;

}  // namespace KPL
