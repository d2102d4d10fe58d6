// PJL job settings and the media tables of the PCL XL input (see pxljobsettings.h).
#include "pxljobsettings.h"

#include <cerrno>
#include <cstdlib>

#include "dommetadata.h"
#include "domstructure.h"
#include "kplerror.h"

namespace TulnOrvo {

namespace {

// Turns the PJL values a parser holds into page defaults and into title and author metadata, with
// the help of two constant tables. applyPjlAttributes chains the tables: the PAPER name gives a
// number, and the number gives a width and height. Nothing is kept between calls, and both entry
// points read SET values through the same helpers, which take the last value of a name. Unusable
// PJL text falls back to a default, while metadata that cannot be stored throws.
const char* const kPlace = "tulnorvo\\pclxlin\\pxljobsettings";

// Millimetres to 1/96 inch: 210 becomes 210 * 96 / 25.4 = 793.70, the default width of
// CPxlPageSettings.
constexpr double mm(double v) { return v * 96.0 / 25.4; }

struct MediaSize {
    uint32_t number;
    double width, height;
};
constexpr MediaSize kMediaSizes[] = {
    {0, 816, 1056},
    {1, 816, 1344},
    {2, mm(210), mm(297)},
    {3, 696, 1008},
    {4, 1056, 1632},
    {5, mm(297), mm(420)},
    {6, 396, 912},
    {7, 372, 720},
    {8, mm(162), mm(229)},
    {9, mm(110), mm(220)},
    {10, mm(257), mm(364)},
    {11, mm(183), mm(257)},
    {12, mm(176), mm(250)},
    {14, mm(100), mm(148)},
    {15, mm(148), mm(200)},
    {16, mm(148), mm(210)},
    {17, mm(105), mm(148)},
    {18, mm(128), mm(182)},
};

struct MediaName {
    const char* name;
    uint32_t number;
};
// The comparison is exact, so names here must be lower case. A number used here also needs a row
// in kMediaSizes, or the name ends up as A4.
constexpr MediaName kMediaNames[] = {
    {"letter", 0},         {"legal", 1},       {"a4", 2},          {"exec", 3},        {"executive", 3},
    {"ledger", 4},         {"a3", 5},          {"com10envelope", 6}, {"com10", 6},     {"monarchenvelope", 7},
    {"monarch", 7},        {"c5envelope", 8},  {"c5", 8},          {"dlenvelope", 9},  {"dl", 9},
    {"b4", 10},            {"jis b4", 10},     {"jb5", 11},        {"jis b5", 11},     {"b5envelope", 12},
    {"b5 env", 12},        {"jpostcard", 14},  {"jpost", 14},      {"jdoublepostcard", 15}, {"jpostd", 15},
    {"a5", 16},            {"a6", 17},         {"jb6", 18},        {"jis b6", 18},
};

// The last SET value of the name, lower-cased when asked; empty when none.
KPL::KPLSysString lastSetValue(const IPJLParser& pjl, const char* name, bool lower) {
    const IPJLParser::AttributeValues values = pjl.getAttributeValues("SET", name);
    if (values.empty()) return {};
    KPL::KPLSysString v = values.back().value;
    if (lower) KPL::toLowerInPlace(v);
    return v;
}

// Tells a name set to empty text from one never set; lastSetValue returns an empty string for
// both.
bool hasSetValue(const IPJLParser& pjl, const char* name) { return !pjl.getAttributeValues("SET", name).empty(); }

// PJL text is bytes: UTF-8 when it is valid, else each byte one unit.
KPL::KPLString wideOf(const KPL::KPLSysString& text) {
    KPL::KPLString out;
    if (KPL::convertUTF8SysStringToKPLString(text, out)) return out;
    out.clear();
    // The unsigned type keeps bytes above 0x7F from being sign-extended: 0xE9 becomes the unit
    // 0x00E9.
    for (unsigned char c : text) out += char16_t(c);
    return out;
}

}  // namespace

uint32_t pxlMediaSizeFromName(std::string_view lowerName) {
    for (const MediaName& m : kMediaNames)
        if (lowerName == m.name) return m.number;
    // No row of kMediaSizes has this number, so pxlMediaSizeOf refuses it and applyPjlAttributes
    // takes A4.
    return 96;
}

bool pxlMediaSizeOf(uint32_t mediaSize, double& width, double& height) {
    for (const MediaSize& m : kMediaSizes) {
        if (m.number != mediaSize) continue;
        width = m.width;
        height = m.height;
        return true;
    }
    // The caller's width and height are left as they were.
    return false;
}

void applyPjlAttributes(const IPJLParser& pjl, CPxlPageSettings& defaults, int32_t& pjlShortEdge) {
    // Starting from fresh settings keeps values of an earlier call from surviving when this PJL
    // does not name them.
    defaults = CPxlPageSettings();
    pjlShortEdge = 0;
    const uint32_t mediaSize = hasSetValue(pjl, "PAPER") ? pxlMediaSizeFromName(lastSetValue(pjl, "PAPER", true)) : 2;
    const KPL::KPLSysString orientation = lastSetValue(pjl, "ORIENTATION", false);
    if (orientation == "PORTRAIT") defaults.orientation = 0;
    if (orientation == "LANDSCAPE") defaults.orientation = 1;
    if (!pxlMediaSizeOf(mediaSize, defaults.width, defaults.height)) pxlMediaSizeOf(2, defaults.width, defaults.height);

    const KPL::KPLSysString copies = lastSetValue(pjl, "COPIES", false);
    // strtoull would accept leading blanks and a sign, and would wrap "-1" to a huge number, so
    // the text must begin with a digit.
    if (!copies.empty() && copies[0] >= '0' && copies[0] <= '9') {
        errno = 0;
        char* end = nullptr;
        const unsigned long long n = std::strtoull(copies.c_str(), &end, 10);
        // Trailing text such as "2x" fails the end test, overflow shows in errno, and the upper
        // bound keeps the cast within int32_t. A refused value leaves one copy.
        if (errno == 0 && end && *end == '\0' && n > 0 && n <= 0x7FFFFFFFull) defaults.copies = int32_t(n);
    }
    if (lastSetValue(pjl, "DUPLEX", true) == "on") defaults.duplex = 1;
    const KPL::KPLSysString binding = lastSetValue(pjl, "BINDING", true);
    if (binding == "longedge") pjlShortEdge = 0;
    if (binding == "shortedge") pjlShortEdge = 1;
    if (lastSetValue(pjl, "MANUALFEED", true) == "on") defaults.mediaSource = 2;
}

void setPxlJobMetadata(KPL::IKPLClassFactory* factory, const IPJLParser& pjl,
                       const KPL::shared_ptr<KPL::IDOMDocumentSequence>& documentSequence) {
    if (!factory || !documentSequence) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    KPL::shared_ptr<KPL::IDOMMetadata> metadata = KPL::IDOMMetadata::create(factory);
    if (!metadata) KPL_THROW(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace);

    KPL::KPLSysString name;
    const IPJLParser::AttributeValues jobNames = pjl.getAttributeValues("JOB", "NAME");
    if (!jobNames.empty()) name = jobNames.back().value;
    // An empty JOB NAME counts as none, so JOBNAME still gets its turn.
    if (name.empty()) name = lastSetValue(pjl, "JOBNAME", false);
    if (!name.empty()) {
        const KPL::KPLString wide = wideOf(name);
        // The title is stored under two keys. Either failure throws before the metadata is
        // attached, so the sequence does not receive a half-filled object.
        if (!metadata->setProperty(1, "Title", KPL::PValue(wide)) || !metadata->setProperty(0, "title", KPL::PValue(wide)))
            KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    }
    if (hasSetValue(pjl, "USERNAME")) {
        const KPL::KPLString user = wideOf(lastSetValue(pjl, "USERNAME", false));
        if (!metadata->setProperty(1, "Author", KPL::PValue(user)) ||
            !metadata->setProperty(0, "lastModifiedBy", KPL::PValue(user)))
            KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    }
    // Reached without a name or user as well; the metadata then carries no title or author from
    // here.
    if (!documentSequence->setJobMetadata(metadata)) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
}

}  // namespace TulnOrvo
