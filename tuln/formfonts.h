// Fonts for form fields and CJK text: the built-in composite-font
// descriptions with their widths arrays, and the font dictionaries made of
// them in a form's default resources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kplobject.h"
#include "pdfobjects.h"

namespace KPL {

class CPDFMetadataStorage;

// One entry of a widths table: a CID range and its width in thousandths of the em.
struct CIDWidthEntry {
    int32_t first;
    int32_t last;
    float width;
};

// The W array of a widths table (entries in ascending CID order): runs of
// single CIDs one apart as "c [w1 w2 ...]" with at most 20 widths, other
// entries as "first last w"; widths rounded half up. Null for a null factory
// or table.
shared_ptr<TulnOrvo::IPDFArray> makeCIDWidthsArray(IKPLClassFactory* factory, const CIDWidthEntry* table,
                                                   size_t count);

// A built-in composite font of one ordering (language numbers 0 Japan1, 1
// GB1, 2 CNS1, 3 Korea1).
struct CompositeFontInfo {
    const char* resourceName;  // key in the form's font dictionary
    const char* baseFont;
    const char* registry;
    const char* ordering;
    int32_t supplement;
    const char* encoding;  // CMap name
    float bbox[4];
    const CIDWidthEntry* widths;
    size_t widthCount;
};

// The description of a language number; null outside 0..3.
const CompositeFontInfo* compositeFontInfoFor(int32_t language);

// Whether the font dictionary holds a Type 0 font of the language's ordering
// with a "-UTF16-H" encoding, adding the built-in one when not; false for a
// null argument, a language outside 0..3 (warning "Bad language!") or a font
// that could not be added.
bool ensureFontForLanguageIsPresentInFontsDictionary(IKPLClassFactory* factory,
                                                     const shared_ptr<TulnOrvo::IPDFDictionary>& fonts,
                                                     CPDFMetadataStorage* storage, int32_t language);

// Adds the Type 0 font, its CIDFont and its descriptor as new objects of the
// storage and puts the font's reference under the resource name; false for a
// null argument or when no new reference can be had.
bool createAndInsertFontDictionaryForFontInfo(IKPLClassFactory* factory,
                                              const shared_ptr<TulnOrvo::IPDFDictionary>& fonts,
                                              CPDFMetadataStorage* storage, const CompositeFontInfo* info);

extern const CIDWidthEntry kJapan1Widths[];
extern const size_t kJapan1WidthsCount;
extern const CIDWidthEntry kGB1Widths[];
extern const size_t kGB1WidthsCount;
extern const CIDWidthEntry kCNS1Widths[];
extern const size_t kCNS1WidthsCount;
extern const CIDWidthEntry kKorea1Widths[];
extern const size_t kKorea1WidthsCount;

}  // namespace KPL
