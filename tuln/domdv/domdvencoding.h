// The glyph names of a simple PDF font's codes, as the PDF font loader hands
// its Encoding entry to the device before the font is used, kept under the
// font's identity until the font set-up maps codes to glyphs.
//
// Threads: the interpreter thread of the device only; no locks.
#pragma once

#include <array>
#include <cstdint>

#include "kplrcobject.h"
#include "vmtypes.h"

struct FontRec;

namespace TulnOrvo {

class CDomDevice;

// The value word a font's registrations are keyed by: the identity of the
// record's font program as an integer word; 0 (invalid) for a record without one.
uint64_t fontIdentityOf(const FontRec* record);
// The key the PDF font loader registers a font's Encoding and ToUnicode map
// under (controls 0x1098B and 0x1098A): its PDF font key (an integer or a name
// value) when it has one, else its identity.
uint64_t fontRegistryKeyOf(const FontRec* record);
// An identity the device accepts: non-zero, and an integer word or a name
// other than the reserved immediates.
inline bool isValidFontIdentity(uint64_t v) {
    return v != 0 && (((v & 3) == 2 && (v & ~uint64_t(4)) > VM_EMPTY) || (v & 1) == 1);
}

class IDomDvEncoding : public virtual KPL::IRCObject {
public:
    // The name stored for the low 8 bits of the code; VM_EMPTY when it has none.
    virtual VmValue getGlyphName(uint32_t code) const = 0;
};

class CDomDvEncoding : public IDomDvEncoding {
public:
    CDomDvEncoding() { m_names.fill(VM_EMPTY); }
    VmValue getGlyphName(uint32_t code) const override { return m_names[code & 0xFF]; }
    // The names of a resolved Encoding value (a base encoding name, or a
    // dictionary of BaseEncoding and Differences). Errors: 16 for no device
    // or value or a value of another type, 2 for a base that is an immediate
    // of no meaning or a name that cannot be made, 2402 for a Differences
    // element that is neither an integer nor a name.
    void fill(CDomDevice* device, VmValue value);

private:
    std::array<VmValue, 256> m_names;
};

}  // namespace TulnOrvo
