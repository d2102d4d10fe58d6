/*
 * Turns a PDF font's encoding value, a name or a dictionary, into a table from character code to
 * glyph name, and keeps such tables on the device under a numeric font key. Registration resolves
 * the value, fills a new table from a predefined base encoding, lays the dictionary's differences
 * over it and only then stores it. Lookups start from a font value instead and derive the key
 * through its record, so the number passed at registration must be the one fontRegistryKeyOf gives
 * for that font. The first table stored under a key stays until it is dropped. Bad input ends in
 * fail, which does not return.
 */
#include "domdvencoding.h"
#include "fontprivate.h"

#include <cstring>

#include "domdvdevice.h"
#include "fonts.h"
#include "kplerror.h"
#include "kplsession.h"
#include "pdfobjectaccessor.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvencoding";
// Since this never returns, callers use it as a guard and go on without a return of their own.
// They pass __LINE__ from the call site, as the code and place alone would not tell apart the many
// checks that share an error code.
[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

// The base encodings of simple PDF fonts; null where a code has no glyph.
// WinAnsiEncoding also names 160 space, 173 hyphen, and the otherwise unused
// 127, 129, 141, 143, 144 and 157 bullet; MacRomanEncoding 202 space.
const char* const kStandard[256] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "space", "exclam", "quotedbl",
    "numbersign", "dollar", "percent", "ampersand", "quoteright", "parenleft", "parenright", "asterisk", "plus",
    "comma", "hyphen", "period", "slash", "zero", "one", "two", "three", "four", "five", "six", "seven", "eight",
    "nine", "colon", "semicolon", "less", "equal", "greater", "question", "at", "A", "B", "C", "D", "E", "F", "G",
    "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "bracketleft",
    "backslash", "bracketright", "asciicircum", "underscore", "quoteleft", "a", "b", "c", "d", "e", "f", "g", "h",
    "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "braceleft", "bar",
    "braceright", "asciitilde", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, "exclamdown", "cent", "sterling", "fraction", "yen", "florin", "section", "currency", "quotesingle",
    "quotedblleft", "guillemotleft", "guilsinglleft", "guilsinglright", "fi", "fl", nullptr, "endash", "dagger",
    "daggerdbl", "periodcentered", nullptr, "paragraph", "bullet", "quotesinglbase", "quotedblbase",
    "quotedblright", "guillemotright", "ellipsis", "perthousand", nullptr, "questiondown", nullptr, "grave",
    "acute", "circumflex", "tilde", "macron", "breve", "dotaccent", "dieresis", nullptr, "ring", "cedilla", nullptr,
    "hungarumlaut", "ogonek", "caron", "emdash", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "AE", nullptr, "ordfeminine",
    nullptr, nullptr, nullptr, nullptr, "Lslash", "Oslash", "OE", "ordmasculine", nullptr, nullptr, nullptr,
    nullptr, nullptr, "ae", nullptr, nullptr, nullptr, "dotlessi", nullptr, nullptr, "lslash", "oslash", "oe",
    "germandbls", nullptr, nullptr, nullptr, nullptr,
};
// The index is the character code, so adding or removing an entry shifts the ones after it. Within
// ASCII this differs from kStandard at 39, quotesingle against quoteright, and at 96, grave
// against quoteleft.
const char* const kMacRoman[256] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "space", "exclam", "quotedbl",
    "numbersign", "dollar", "percent", "ampersand", "quotesingle", "parenleft", "parenright", "asterisk", "plus",
    "comma", "hyphen", "period", "slash", "zero", "one", "two", "three", "four", "five", "six", "seven", "eight",
    "nine", "colon", "semicolon", "less", "equal", "greater", "question", "at", "A", "B", "C", "D", "E", "F", "G",
    "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "bracketleft",
    "backslash", "bracketright", "asciicircum", "underscore", "grave", "a", "b", "c", "d", "e", "f", "g", "h", "i",
    "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "braceleft", "bar",
    "braceright", "asciitilde", nullptr, "Adieresis", "Aring", "Ccedilla", "Eacute", "Ntilde", "Odieresis",
    "Udieresis", "aacute", "agrave", "acircumflex", "adieresis", "atilde", "aring", "ccedilla", "eacute", "egrave",
    "ecircumflex", "edieresis", "iacute", "igrave", "icircumflex", "idieresis", "ntilde", "oacute", "ograve",
    "ocircumflex", "odieresis", "otilde", "uacute", "ugrave", "ucircumflex", "udieresis", "dagger", "degree",
    "cent", "sterling", "section", "bullet", "paragraph", "germandbls", "registered", "copyright", "trademark",
    "acute", "dieresis", nullptr, "AE", "Oslash", nullptr, "plusminus", nullptr, nullptr, "yen", "mu", nullptr,
    nullptr, nullptr, nullptr, nullptr, "ordfeminine", "ordmasculine", nullptr, "ae", "oslash", "questiondown",
    "exclamdown", "logicalnot", nullptr, "florin", nullptr, nullptr, "guillemotleft", "guillemotright", "ellipsis",
    "space", "Agrave", "Atilde", "Otilde", "OE", "oe", "endash", "emdash", "quotedblleft", "quotedblright",
    "quoteleft", "quoteright", "divide", nullptr, "ydieresis", "Ydieresis", "fraction", "currency", "guilsinglleft",
    "guilsinglright", "fi", "fl", "daggerdbl", "periodcentered", "quotesinglbase", "quotedblbase", "perthousand",
    "Acircumflex", "Ecircumflex", "Aacute", "Edieresis", "Egrave", "Iacute", "Icircumflex", "Idieresis", "Igrave",
    "Oacute", "Ocircumflex", nullptr, "Ograve", "Uacute", "Ucircumflex", "Ugrave", "dotlessi", "circumflex",
    "tilde", "macron", "breve", "dotaccent", "ring", "cedilla", "hungarumlaut", "ogonek", "caron",
};
// Agrees with kMacRoman from 32 to 126 and parts from it above: 128 is Euro here but Adieresis
// there. From 32 up no entry is null, so with this base only the control codes stay without a
// name.
const char* const kWinAnsi[256] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "space", "exclam", "quotedbl",
    "numbersign", "dollar", "percent", "ampersand", "quotesingle", "parenleft", "parenright", "asterisk", "plus",
    "comma", "hyphen", "period", "slash", "zero", "one", "two", "three", "four", "five", "six", "seven", "eight",
    "nine", "colon", "semicolon", "less", "equal", "greater", "question", "at", "A", "B", "C", "D", "E", "F", "G",
    "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "bracketleft",
    "backslash", "bracketright", "asciicircum", "underscore", "grave", "a", "b", "c", "d", "e", "f", "g", "h", "i",
    "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "braceleft", "bar",
    "braceright", "asciitilde", "bullet", "Euro", "bullet", "quotesinglbase", "florin", "quotedblbase", "ellipsis",
    "dagger", "daggerdbl", "circumflex", "perthousand", "Scaron", "guilsinglleft", "OE", "bullet", "Zcaron",
    "bullet", "bullet", "quoteleft", "quoteright", "quotedblleft", "quotedblright", "bullet", "endash", "emdash",
    "tilde", "trademark", "scaron", "guilsinglright", "oe", "bullet", "zcaron", "Ydieresis", "space", "exclamdown",
    "cent", "sterling", "currency", "yen", "brokenbar", "section", "dieresis", "copyright", "ordfeminine",
    "guillemotleft", "logicalnot", "hyphen", "registered", "macron", "degree", "plusminus", "twosuperior",
    "threesuperior", "acute", "mu", "paragraph", "periodcentered", "cedilla", "onesuperior", "ordmasculine",
    "guillemotright", "onequarter", "onehalf", "threequarters", "questiondown", "Agrave", "Aacute", "Acircumflex",
    "Atilde", "Adieresis", "Aring", "AE", "Ccedilla", "Egrave", "Eacute", "Ecircumflex", "Edieresis", "Igrave",
    "Iacute", "Icircumflex", "Idieresis", "Eth", "Ntilde", "Ograve", "Oacute", "Ocircumflex", "Otilde", "Odieresis",
    "multiply", "Oslash", "Ugrave", "Uacute", "Ucircumflex", "Udieresis", "Yacute", "Thorn", "germandbls", "agrave",
    "aacute", "acircumflex", "atilde", "adieresis", "aring", "ae", "ccedilla", "egrave", "eacute", "ecircumflex",
    "edieresis", "igrave", "iacute", "icircumflex", "idieresis", "eth", "ntilde", "ograve", "oacute", "ocircumflex",
    "otilde", "odieresis", "divide", "oslash", "ugrave", "uacute", "ucircumflex", "udieresis", "yacute", "thorn",
    "ydieresis",
};

// Needs a name value, which fill checks before calling. The comparison is exact and
// case-sensitive; another name gives null, which fill takes as having no base table rather than as
// an error.
const char* const* baseTable(VmValue name) {
    const char* t = nameText(name);
    if (std::strcmp(t, "StandardEncoding") == 0) return kStandard;
    if (std::strcmp(t, "MacRomanEncoding") == 0) return kMacRoman;
    if (std::strcmp(t, "WinAnsiEncoding") == 0) return kWinAnsi;
    return nullptr;
}

// The reader's accessor while it runs a file; outside one the accessor the
// job gave, else error 2 (as the device's accessor without a file).
IPdfObjectAccessor& accessorOf(CDomDevice& device) {
    if (device.hasObjectAccessor()) return device.getObjectAccessor();
    // The pointer is borrowed, and so is the reference returned from it: whoever holds the given
    // accessor has to keep it alive while the reference is in use.
    IPdfObjectAccessor* given = device.getGivenObjectAccessor().get();
    if (!given) fail(KPL_ERR_UNDEFINED, __LINE__);
    return *given;
}

// Tests the handle before asking for its record, so a null font and a value without a font record
// end in the same bad-arguments error. Callers can use the result without a null check.
FontRec* recordOf(VmValue font) {
    FontRec* record = font ? fontRecOf(font) : nullptr;
    if (!record) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return record;
}

// The one route from a font value to a table key, shared by hasEncoding, getEncoding and
// dropEncoding so that they agree on the key. A font whose key is not valid is an error here, not
// a font without an encoding.
uint64_t identityOf(VmValue font) {
    const uint64_t identity = fontRegistryKeyOf(recordOf(font));
    if (!isValidFontIdentity(identity)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return identity;
}

}  // namespace

// Shifts the serial left by one and sets the low bit, so serial 5 gives 11 and a real serial never
// gives 0. The cast comes before the shift, so the top bit of a 32-bit serial is kept. Zero is
// left to mean no identity, for a null record or a serial of 0.
uint64_t fontIdentityOf(const FontRec* record) {
    const uint32_t serial = record ? fontRecIdentity(record) : 0;
    return serial ? uint64_t(serial) << 1 | 1 : 0;
}

// A nonzero pdfKey wins over the serial-based identity. Setting pdfKey on a record after its
// encoding was registered under the fallback would therefore change the key and make the stored
// table unreachable through that font.
uint64_t fontRegistryKeyOf(const FontRec* record) {
    if (record && record->data && record->data->pdfKey) return record->data->pdfKey;
    return fontIdentityOf(record);
}

// Writes over m_names without clearing it first: codes that neither the base nor the differences
// name keep what they held. A failure partway leaves the entries written so far, so a table should
// be used only once this has returned.
void CDomDvEncoding::fill(CDomDevice* device, VmValue value) {
    const bool dictionary = vmIsType(value, VT_DICT);
    if (!device || !value || (!dictionary && !vmIsName(value))) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    VmContext* ctx = device->getContext();
    // Only a dictionary needs the accessor. A bare name is filled without one, so it cannot fail
    // here for lack of an accessor.
    IPdfObjectAccessor* accessor = dictionary ? &accessorOf(*device) : nullptr;
    // Declared outside the branch because base below is a plain handle taken from it; the holder
    // has to last as long as base is used.
    CTulnPtr<object> baseEntry;
    if (dictionary) baseEntry = accessor->getDictEntry(value, SN_BaseEncoding);
    // A bare name acts as its own base encoding, so both forms share the lookup below.
    const VmValue base = dictionary ? baseEntry.get() : value;
    if (vmIsName(base)) {
        if (const char* const* table = baseTable(base)) {
            for (int code = 0; code < 256; ++code) {
                // Codes without a glyph are skipped rather than written as null, which leaves
                // their entries in m_names untouched.
                if (!table[code]) continue;
                const VmValue name = nameFromCString(ctx, table[code]);
                if (!vmIsName(name)) fail(KPL_ERR_UNDEFINED, __LINE__);
                m_names[size_t(code)] = name;
            }
        }
    } else if (base && !vmIsHeap(base) && !vmIsInt(base)) {
        // An absent base is none; of the other immediates only null, true, false and mark mean nothing.
        const VmValue l = vmLiteral(base);
        // The value is compared in its literal form. An integer or a heap object that is not a
        // name does not reach this test and is passed over as if no base were given.
        if (l != VM_NULL && l != VM_TRUE && l != VM_FALSE && l != VM_MARK) fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    // A bare name has no differences to apply.
    if (!dictionary) return;
    // Read after the base has been written, because the differences must override it. A missing
    // entry, or one that is not an array, leaves the base as the whole encoding.
    CTulnPtr<object> differences = accessor->getDictEntry(value, SN_Differences);
    if (!vmIsType(differences.get(), VT_ARRAY)) return;
    VmArray* a = vmArr(differences.get());
    // Names that come before the first number start at code 0.
    int64_t position = 0;
    for (int64_t i = 0; i < a->h.length; ++i) {
        const VmValue e = objArrayGet(a, i);
        // A number sets the current code, and each name after it takes that code and moves on by
        // one: [65 /B /C 200 /bullet] sets 65 to B, 66 to C and 200 to bullet. An integer may be
        // an immediate or a heap record, hence the two ways of reading it.
        if (vmIsInteger(e)) {
            position = vmIsInt(e) ? vmIntOf(e) : vmRealOf(e)->i;
        } else if (vmIsName(e)) {
            // A name past the last code is dropped.
            if (position >= 0 && position <= 255) m_names[size_t(position++)] = vmLiteral(e);
        } else {
            // Anything other than an integer or a name, a null element included, rejects the whole
            // encoding instead of being skipped.
            fail(KPL_ERR_FONT_PROCESSING, __LINE__);
        }
    }
}

// --- The device's encoding table -----------------------------------------------------------

void CDomDevice::registerEncoding(uint64_t identity, VmValue value) {
    if (!value) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!isValidFontIdentity(identity)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Tested before resolving, so a repeated registration reads nothing through the accessor and
    // cannot fail on a malformed value.
    if (m_encodings.count(identity)) return;  // the first registration wins
    // Resolving needs an accessor even when the value is a bare name. The holder must stay in
    // scope until fill is done, since v is only a handle taken from it.
    CTulnPtr<object> resolved = accessorOf(*this).resolve(value);
    const VmValue v = resolved.get();
    // A value of another type is ignored without an error and nothing is stored, so a later call
    // with the same identity can still register one.
    if (!vmIsType(v, VT_DICT) && !vmIsName(v)) return;
    shared_ptr<CDomDvEncoding> encoding = makeObject<CDomDvEncoding>();
    encoding->fill(this, v);
    // Stored last: if fill fails, this is not reached and no half-filled table enters the map.
    m_encodings[identity] = encoding;
}

// False means a valid font with no table; a null or unusable font fails instead.
bool CDomDevice::hasEncoding(VmValue font) const { return m_encodings.count(identityOf(font)) != 0; }

// A missing table is an error here, so ask hasEncoding first where absence is normal. The caller
// gets shared ownership, and its table outlives a later dropEncoding.
shared_ptr<CDomDvEncoding> CDomDevice::getEncoding(VmValue font) const {
    auto it = m_encodings.find(identityOf(font));
    if (it == m_encodings.end() || !it->second) fail(KPL_ERR_UNDEFINED, __LINE__);
    return it->second;
}

// Returns 1 if a table was removed and 0 if there was none. Afterwards the key is free, so the
// next registerEncoding for it takes effect.
size_t CDomDevice::dropEncoding(VmValue font) { return m_encodings.erase(identityOf(font)); }

}  // namespace TulnOrvo
