// The PCL XL operator table (see pxloperators.h).
#include "pxloperators.h"

#include <array>

namespace TulnOrvo {

namespace {

// Holds the constant operator table and an index from tag to row that is built at compile time, so
// finding an operator takes one array read and no search. Both accessors return pointers into this
// static data, which stay valid for the whole run and must not be freed. A new operator needs only
// its row here, since the count and the index are derived from the table. Its name must start with
// a three-character prefix, because pxlOperatorName skips that many without looking.
constexpr CPxlOperatorEntry kOperators[] = {
    {"ePOBeginSession", 0x41, 0},
    {"ePOEndSession", 0x42, 0},
    {"ePOBeginPage", 0x43, 0},
    {"ePOEndPage", 0x44, 0},
    {"ePOComment", 0x47, 1},
    {"ePOOpenDataSource", 0x48, 1},
    {"ePOCloseDataSource", 0x49, 1},
    {"ePOBeginFontHeader", 0x4F, 1},
    {"ePOReadFontHeader", 0x50, 1},
    {"ePOEndFontHeader", 0x51, 1},
    {"ePOBeginChar", 0x52, 1},
    {"ePOReadChar", 0x53, 1},
    {"ePOEndChar", 0x54, 1},
    {"ePORemoveFont", 0x55, 1},
    {"ePOSetCharAttributes", 0x56, 1},
    {"ePOSetDefaultGS", 0x57, 1},
    {"ePOSetColorTreatment", 0x58, 1},
    {"ePOBeginStream", 0x5B, 1},
    {"ePOReadStream", 0x5C, 1},
    {"ePOEndStream", 0x5D, 1},
    {"ePOExecStream", 0x5E, 1},
    {"ePORemoveStream", 0x5F, 1},
    {"ePOPopGS", 0x60, 1},
    {"ePOPushGS", 0x61, 1},
    {"ePOSetClipReplace", 0x62, 1},
    {"ePOSetBrushSource", 0x63, 1},
    {"ePOSetCharAngle", 0x64, 1},
    {"ePOSetCharScale", 0x65, 1},
    {"ePOSetCharShear", 0x66, 1},
    {"ePOSetClipIntersect", 0x67, 1},
    {"ePOSetClipRectangle", 0x68, 1},
    {"ePOSetClipToPage", 0x69, 1},
    {"ePOSetColorSpace", 0x6A, 1},
    {"ePOSetCursor", 0x6B, 1},
    {"ePOSetCursorRel", 0x6C, 1},
    {"ePOSetHalftoneMethod", 0x6D, 1},
    {"ePOSetFillMode", 0x6E, 1},
    {"ePOSetFont", 0x6F, 1},
    {"ePOSetLineDash", 0x70, 1},
    {"ePOSetLineCap", 0x71, 1},
    {"ePOSetLineJoin", 0x72, 1},
    {"ePOSetMiterLimit", 0x73, 1},
    {"ePOSetPageDefaultCTM", 0x74, 1},
    {"ePOSetPageOrigin", 0x75, 1},
    {"ePOSetPageRotation", 0x76, 1},
    {"ePOSetPageScale", 0x77, 1},
    {"ePOSetPaintTxMode", 0x78, 1},
    {"ePOSetPenSource", 0x79, 1},
    {"ePOSetPenWidth", 0x7A, 1},
    {"ePOSetROP", 0x7B, 1},
    {"ePOSetSourceTxMode", 0x7C, 1},
    {"ePOSetCharBoldValue", 0x7D, 1},
    {"ePOSetNeutralAxis", 0x7E, 1},
    {"ePOSetClipMode", 0x7F, 1},
    {"ePOSetPathToClip", 0x80, 1},
    {"ePOSetCharSubMode", 0x81, 1},
    {"ePOBeginUserDefinedLineCaps", 0x82, 1},
    {"ePOEndUserDefinedLineCaps", 0x83, 1},
    {"ePOCloseSubPath", 0x84, 1},
    {"ePONewPath", 0x85, 1},
    {"ePOPaintPath", 0x86, 1},
    {"ePOArcPath", 0x91, 1},
    {"ePOSetColorTrapping", 0x92, 1},
    {"ePOBezierPath", 0x93, 1},
    {"ePOSetAdaptiveHalftoning", 0x94, 1},
    {"ePOBezierRelPath", 0x95, 1},
    {"ePOChord", 0x96, 1},
    {"ePOChordPath", 0x97, 1},
    {"ePOEllipse", 0x98, 1},
    {"ePOEllipsePath", 0x99, 1},
    {"ePOLinePath", 0x9B, 1},
    {"ePOLineRelPath", 0x9D, 1},
    {"ePOPie", 0x9E, 1},
    {"ePOPiePath", 0x9F, 1},
    {"ePORectangle", 0xA0, 1},
    {"ePORectanglePath", 0xA1, 1},
    {"ePORoundRectangle", 0xA2, 1},
    {"ePORoundRectanglePath", 0xA3, 1},
    {"ePOText", 0xA8, 1},
    {"ePOTextPath", 0xA9, 1},
    {"ePOBeginImage", 0xB0, 1},
    {"ePOReadImage", 0xB1, 1},
    {"ePOEndImage", 0xB2, 1},
    {"ePOBeginRastPattern", 0xB3, 1},
    {"ePOReadRastPattern", 0xB4, 1},
    {"ePOEndRastPattern", 0xB5, 1},
    {"ePOBeginScan", 0xB6, 1},
    {"ePOEndScan", 0xB8, 1},
    {"ePOScanLineRel", 0xB9, 1},
    {"ePOPassthrough", 0xBF, 1},
};

// Must not exceed 255, as makeIndex stores the row number plus one in a uint8_t.
constexpr size_t kOperatorCount = sizeof kOperators / sizeof kOperators[0];

// Tag to table index + 1 (0: no operator), for a lookup per operator read.
constexpr std::array<uint8_t, 256> makeIndex() {
    // The zero fill matters: a tag that no row names keeps 0, which findPxlOperator reads as no
    // operator.
    std::array<uint8_t, 256> index{};
    // The shift by one keeps 0 free for that meaning, so the first row, tag 0x41, is stored as 1.
    // Were two rows to share a tag, the later one would be found. A tag above 0xFF would index
    // outside the array, which a constant expression does not allow, so the build would stop.
    for (size_t i = 0; i < kOperatorCount; ++i) index[kOperators[i].tag] = uint8_t(i + 1);
    return index;
}
// Being constexpr, the index is ready before any code runs and does not depend on the order of
// static initialisation.
constexpr std::array<uint8_t, 256> kIndex = makeIndex();

}  // namespace

const CPxlOperatorEntry* getPxlOperatorTable(size_t& count) {
    count = kOperatorCount;
    return kOperators;
}

const CPxlOperatorEntry* findPxlOperator(uint32_t tag) {
    // The range test has to come first, because the tag is 32 bits wide and the index has 256
    // entries. Tag 0x45 is in range but has no row, so it gives null.
    if (tag > 0xFF || kIndex[tag] == 0) return nullptr;
    // Takes the shift back: tag 0x43 is the third row, its index entry is 3, and the result is
    // kOperators[2], "ePOBeginPage".
    return &kOperators[kIndex[tag] - 1];
}

}  // namespace TulnOrvo
