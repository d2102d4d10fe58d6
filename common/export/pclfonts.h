// PCL symbol sets and the printer's resident PCL fonts.
//
// A symbol set translates the character codes of a PCL symbol set (value
// number * 32 + letter - 64, 8U = 277) into Unicode values and MSL numbers.
// Errors are KPL::CKPLError at "pclfonts\pclfonts": 126 for an unknown set,
// 115 for an unknown resident font, 16 for a missing factory or a Hebrew code
// above 255, 99 for MSL requests on the Unicode-only sets.
#pragma once

#include <cstdint>
#include <string_view>

#include "kplobject.h"
#include "kplrcobject.h"
#include "kplstream.h"

namespace TulnOrvo {

class IBuiltInSymbolSet : public virtual KPL::IRCObject {
public:
    virtual uint32_t getSymbolSetID() const = 0;
    // 0: codes 32-127; 1: 32-127 and 160-255; 2: all but the control codes; 3: 16-bit codes.
    virtual uint32_t getSymbolSetType() const = 0;
    virtual bool supportsMSL() const = 0;
    virtual uint64_t getUnicodeCharacterRequirements() const = 0;
    virtual uint64_t getMSLCharacterRequirements() const = 0;
    // 0 for a code outside the set; 0xFFFF for a code of the set without a character.
    virtual uint16_t mapToUnicode(uint16_t code) const = 0;
    virtual uint16_t mapToMSL(uint16_t code) const = 0;

    // Error 126 for a value that names no known set.
    static void create(KPL::shared_ptr<IBuiltInSymbolSet>& set, uint32_t value);
    static void createIdentity(KPL::shared_ptr<IBuiltInSymbolSet>& set);
};

// Stores in stream the uncompressed font file of the resident font of that
// name or alias (compared byte for byte, trailing spaces included).
void openResidentFont(KPL::shared_ptr<KPL::IInputStream>& stream, KPL::IKPLClassFactory* factory,
                      std::string_view name);

// The built-in line printer font: a PCL5 bitmap soft font (one descriptor
// of format 0, then ESC * c # E and ESC ( s # W per character) drawn at 300
// dots per inch in 18 x 38 dot cells, its characters numbered by MSL number.
std::string_view linePrinterFontData();

}  // namespace TulnOrvo
