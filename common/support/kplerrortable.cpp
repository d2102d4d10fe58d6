// The error-code table: one template per code; "%1".."%6" are filled by
// parameters 0..5.
#include <algorithm>
#include <iterator>

#include "kplerror.h"

namespace KPL {

namespace {

// One row of the table: a numeric code and the message template that belongs to it. The rows are
// constant data, so a lookup needs no lock and no set-up call. A new row must go in at its sorted
// place: getKPLErrorMsg searches by halving the range, and a row out of order could hide itself or
// its neighbours from the search while the table still compiles.
struct ErrorEntry {
    // The search key. Codes have gaps, for example 7 is followed by 10, so a code is not an index
    // into the table. Each code appears once; with two equal codes the search would stop at the
    // first and the second text could not be reached.
    int code;
    // A UTF-16 literal with static lifetime, so a row owns nothing. Placeholders are left in the
    // text as they stand. Code 1019 uses the most, "%1" to "%4", while many rows have none. A
    // changed template must keep each number on the same meaning, since the number picks the
    // parameter.
    const char16_t* text;
};

// Sorted by code.
const ErrorEntry kErrorTable[] = {
    {1, u"Panic - KPL in unstable state!"},
    {2, u"Undefined"},
    {4, u"File %1 not found"},
    {5, u"Corrupt PNG image %1"},
    {6, u"Out of memory"},
    {7, u"Read error"},
    {10, u"Write error"},
    {11, u"General IO Error"},
    {12, u"Compression error: %1"},
    {14, u"The font's embedding rights do not allow it to be embedded"},
    {15, u"Job aborted by user"},
    {16, u"Bad arguments passed to an API function"},
    {17, u"An error occurred attempting to access the content of a vector"},
    {18, u"An error was found in a FontMap file"},
    {19, u"An invalid Unicode string was encountered"},
    {20, u"A page was too large to be used"},
    {99, u"A general error occurred: %1"},
    {100, u"An attempt was made to use an unsupported, unimplemented feature"},
    {101, u"An attempt was made to revert a page that could not be performed"},
    {102, u"A target with the given DOMid was not found"},
    {103, u"An attempt was made to request or add an item from the API with an out-of-bounds index"},
    {104, u"The given page was not found in a document"},
    {105, u"The given document was not found in an assembly"},
    {106, u"A field with a duplicate partial name was found"},
    {107, u"The given form field was not found"},
    {108, u"A widget with a duplicate reference was not found"},
    {109, u"The given widget annotation or annotation reference could not be found"},
    {110, u"General configuration error"},
    {111, u"The required annotation appearance was not found"},
    {112, u"The required annotation was not found"},
    {113, u"An invalid annotation was found: (%1)"},
    {114, u"The given assembly cannot be written due to security permissions"},
    {115, u"The requested font was not found"},
    {117, u"The requested information is not yet available"},
    {118, u"A required directory does not exist on disk: %1"},
    {120, u"A bad ToUnicode CMap was encountered"},
    {121, u"The requested optional content group was not found"},
    {122, u"Invalid optional content information encountered"},
    {123, u"PCL/XL Processing Error: %1 at stream position %2"},
    {124, u"PCL5 Processing Error: %1 at stream position %2"},
    {125, u"PJL Processing Error: %1 at stream position %2"},
    {126, u"The requested PCL or PCL/XL symbol set was not found"},
    {127, u"An expected PDF object was not found (Object %1, Generation %2)"},
    {128, u"An invalid PDF object was encountered (%1)"},
    {129, u"A PDF object of an invalid/unexpected type was encountered"},
    {130, u"IJPDS Processing error"},
    {131, u"An attempt was made to open a writable stream on a file referenced by an open input: %1"},
    {132, u"Invalid TrueType instructions encountered"},
    {133, u"Failed to load Vulkan loader library %1"},
    {134, u"No suitable Vulkan devices available"},
    {503, u"A bad brush was encountered: %1"},
    {504, u"Failure while attempting to create a DOM object"},
    {505, u"An invalid DOMid was encountered"},
    {506, u"An invalid Type 3 Glyph was encountered"},
    {507, u"A Type 3 glyph was not found: %1"},
    {508, u"An invalid Glyphs node was encountered."},
    {510, u"An error was encountered while manipulating a node: %1"},
    {511, u"A bad font was encountered: %1"},
    {512, u"Bad path geometry was encountered: %1"},
    {513, u"An attempt was made to edit an immutable geometry element: %1"},
    {514, u"No color name could be determined for the given colorant: %1"},
    {1001, u"Invalid ZIP"},
    {1002, u"Error getting content type for %1 part"},
    {1003, u"Error processing part %1"},
    {1006, u"DTD Content detected"},
    {1008, u"Invalid attribute %1 in %2 element"},
    {1013, u"Encountered invalid URI : %1"},
    {1014, u"Deflate error"},
    {1018, u"Namespace %1 is not understood"},
    {1019, u"XML Parser Error in %1 at line:%2, column:%3 %4"},
    {1020, u"%1 requires %2 sub-element"},
    {1021, u"%1 contains more than one instance of %2 sub-element"},
    {1022, u"%1 contains invalid %2 sub-element"},
    {1024, u"%1 prefix is not defined"},
    {1025, u"%1 contains unprefixed attribute %2"},
    {1026, u"%1 contains broken element sequence"},
    {1028, u"Invalid image %1"},
    {1030, u"Missing XPS part %1"},
    {1038, u"Unable to preserve items, namespace %1 is not declared as ignorable"},
    {1042, u"Namespace %1 in ProcessContent attribute is not declared as ignorable"},
    {1043, u"Duplicate URI encountered %1"},
    {2000, u"Internal RIP error: %1"},
    {2300, u"Error opening input PDF stream"},
    {2301, u"Error opening encrypted PDF; No valid password provided, and/or incorrect private key"},
    {2402, u"Error attempting to process a font"},
    {2403, u"PDF/A output: Incompatible content found: %1"},
    {2404, u"PDF/X output: Incompatible content found: %1"},
    {2500, u"A bad color space was encountered: %1"},
    {2501, u"Color conversion failed"},
    {2600, u"An incompatible parameter was given to an encoder"},
    {2601, u"An out-of-range parameter was given to an image encoder: %1"},
    {2602, u"An image file could not be decoded"},
    {2603, u"An error occurred during image encoding: %1"},
    {2700, u"An attempt was made to retrieve a stream from a write-only ZIP file"},
    {2701, u"An expected entry in a ZIP package was not found"},
};

}  // namespace

// Returns the raw template for a code, with "%1" and the like still unfilled; putting in the
// parameters is left to the caller. An unknown code is not an error here: it gives a
// default-constructed string, so a caller that needs some text for each code must handle that case
// itself.
KPLString getKPLErrorMsg(int code) {
    // Finds the first row whose code is not less than the wanted one. The comparison takes a row
    // on the left and a plain number on the right, so no dummy row has to be built for the search.
    // For 127 it stops at the row for 127, for 9 it stops at the row for 10.
    auto it = std::lower_bound(std::begin(kErrorTable), std::end(kErrorTable), code,
                               [](const ErrorEntry& e, int c) { return e.code < c; });
    // Both tests are needed, in this order. A code above the last row, such as 3000, gives the end
    // position, which must not be read. A code in a gap, such as 9, gives a real row with another
    // code, 10, whose text would be wrong.
    if (it == std::end(kErrorTable) || it->code != code) return KPLString();
    // Here the row matches exactly, for example code 4 gives "File %1 not found".
    return KPLString(it->text);
}

}  // namespace KPL
