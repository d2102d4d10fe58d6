// The widths arrays of the built-in composite-font descriptions and the
// form fonts made of them.
#include "formfonts.h"

#include <cmath>
#include <string>

#include "kplerror.h"
#include "kplstring.h"
#include "kpltextanalysis.h"
#include "pdfmetadatastorage.h"
#include "tulninstanceimpl.h"

namespace KPL {

namespace {

// Halves go up, also below zero: 2.5 gives 3 and -2.5 gives -2. The range is checked before the
// cast because converting a double that int32_t cannot hold is undefined.
int32_t roundedWidth(float w) {
    const double r = std::floor(double(w) + 0.5);
    // A width no font has (or no number at all) is written as 0.
    return std::isfinite(r) && std::fabs(r) <= 1e9 ? int32_t(r) : 0;
}

}  // namespace

// Entries {1,1,500}, {2,2,600}, {3,5,1000} become [1 [500 600] 3 5 1000]: the two single CIDs
// share one run, and the range ends it.
shared_ptr<TulnOrvo::IPDFArray> makeCIDWidthsArray(IKPLClassFactory* factory, const CIDWidthEntry* table,
                                                   size_t count) {
    if (!factory || !table) return nullptr;
    shared_ptr<TulnOrvo::IPDFArray> w = TulnOrvo::IPDFArray::create(0, false);
    size_t i = 0;
    while (i < count) {
        const CIDWidthEntry& e = table[i];
        if (e.first != e.last) {
            w->append(TulnOrvo::IPDFInteger::create(e.first));
            w->append(TulnOrvo::IPDFInteger::create(e.last));
            w->append(TulnOrvo::IPDFInteger::create(roundedWidth(e.width)));
            ++i;
            continue;
        }
        w->append(TulnOrvo::IPDFInteger::create(e.first));
        shared_ptr<TulnOrvo::IPDFArray> run = TulnOrvo::IPDFArray::create(0, false);
        run->append(TulnOrvo::IPDFInteger::create(roundedWidth(e.width)));
        size_t j = i + 1;
        // The first width is already in the run, so the cap of 20 counts it too. Twenty-five
        // consecutive single CIDs from 100 give 100 with 20 widths, then 120 with 5. The 64-bit
        // sum cannot overflow at the largest CID.
        while (j < count && run->getSize() < 20 && table[j].first == table[j].last &&
               int64_t(table[j].first) == int64_t(table[j - 1].first) + 1) {
            run->append(TulnOrvo::IPDFInteger::create(roundedWidth(table[j].width)));
            ++j;
        }
        w->append(run);
        // j is at least i + 1 here, so the outer loop moves on even when the run holds a single
        // width.
        i = j;
    }
    return w;
}

}  // namespace KPL

// --- Composite fonts in a form's default resources -----------------------------------------

namespace KPL {

using TulnOrvo::IPDFArray;
using TulnOrvo::IPDFDictionary;
using TulnOrvo::IPDFObject;
using TulnOrvo::IPDFReference;
using TulnOrvo::IPDFString;

namespace {

constexpr const char* kPlace = "tuln\\formfonts";

// The position in this table is the language number, so the order must not change. The width
// counts stand at 0 here and are filled in by compositeFontInfoFor; callers need its copy, since a
// count of 0 would give an empty W array.
const CompositeFontInfo kFonts[4] = {
    {"EAF-MSGothic", "MS-Gothic", "Adobe", "Japan1", 4, "UniJIS-UTF16-H", {-121.094f, -136.719f, 996.094f, 859.375f},
     kJapan1Widths, 0},
    {"EAF-SimHei", "SimHei", "Adobe", "GB1", 4, "UniGB-UTF16-H", {-11.7188f, -156.25f, 996.094f, 859.375f},
     kGB1Widths, 0},
    {"EAF-MingLiU", "MingLiU", "Adobe", "CNS1", 0, "UniCNS-UTF16-H", {0, -198.242f, 999.023f, 800.781f}, kCNS1Widths,
     0},
    {"EAF-Batang", "Batang", "Adobe", "Korea1", 2, "UniKS-UTF16-H", {0, -154.297f, 1000, 861.328f}, kKorea1Widths, 0},
};

shared_ptr<IPDFDictionary> dictionaryOf(const shared_ptr<IPDFObject>& o) { return dynamicCast<IPDFDictionary>(o); }

// A missing entry stays null, so lookups can be chained without a test at each step. The storage
// itself is not tested; callers must have one.
shared_ptr<IPDFObject> resolved(CPDFMetadataStorage* storage, const shared_ptr<IPDFObject>& o) {
    return o ? storage->resolveIndirectObject(o) : nullptr;
}

shared_ptr<IPDFDictionary> resolvedDictionary(CPDFMetadataStorage* storage, const shared_ptr<IPDFDictionary>& d,
                                              const char* key) {
    return d ? dictionaryOf(resolved(storage, d->get(key))) : nullptr;
}

// Names and strings both give their raw bytes, and other objects or null give an empty text.
// Callers for whom the difference matters test the type themselves.
std::string textOf(const shared_ptr<IPDFObject>& o) {
    if (auto n = dynamicCast<TulnOrvo::IPDFName>(o)) return std::string(n->getStringRef().data(), n->getStringRef().size());
    if (auto s = dynamicCast<IPDFString>(o)) return std::string(s->getStringRef().data(), s->getStringRef().size());
    return {};
}

shared_ptr<IPDFObject> nameObject(IKPLClassFactory* factory, std::string_view text) {
    return TulnOrvo::IPDFName::create(factory, text);
}

// Whether a font of the dictionary is a Type 0 font of the ordering over a UTF-16 CMap.
bool isFontOfOrdering(CPDFMetadataStorage* storage, const shared_ptr<IPDFObject>& value, const char* ordering) {
    // The search goes from the font through its single descendant to CIDSystemInfo and Ordering,
    // resolving each step because each may be an indirect reference. A missing or mistyped link
    // means no match, not an error.
    const shared_ptr<IPDFDictionary> font = dictionaryOf(resolved(storage, value));
    if (!font) return false;
    const shared_ptr<IPDFArray> descendants = dynamicCast<IPDFArray>(resolved(storage, font->get("DescendantFonts")));
    if (!descendants || descendants->getSize() != 1) return false;
    const shared_ptr<IPDFDictionary> cid = dictionaryOf(resolved(storage, descendants->get(0)));
    if (!cid) return false;
    // An Encoding may also be an embedded CMap stream. That leaves the text empty, which fails the
    // suffix test below.
    const shared_ptr<IPDFObject> encoding = resolved(storage, font->get("Encoding"));
    const std::string cmap = dynamicCast<TulnOrvo::IPDFName>(encoding) ? textOf(encoding) : std::string();
    static constexpr std::string_view kSuffix = "-UTF16-H";
    // The length test comes first because the subtraction is unsigned and would wrap for a short
    // name. "UniJIS-UTF16-H" has 14 characters and the suffix 8, so the comparison starts at
    // position 6.
    if (cmap.size() < kSuffix.size() || cmap.compare(cmap.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return false;
    const shared_ptr<IPDFDictionary> info = resolvedDictionary(storage, cid, "CIDSystemInfo");
    if (!info) return false;
    const shared_ptr<IPDFObject> o = resolved(storage, info->get("Ordering"));
    // The ordering must be a string object; a name with the same letters does not count.
    return dynamicCast<IPDFString>(o) && textOf(o) == ordering;
}

// Fields nest through their Kids; a form whose kids lead back to a field
// already scanned, or deeper than any real form, ends there.
constexpr int kMaxFieldDepth = 64;

// seen holds both the arrays and the field dictionaries by address, so an object reached twice is
// scanned once. The depth limit also bounds a chain of ever new objects: depths 0 to 64 are
// scanned.
void scanFields(CPDFMetadataStorage* storage, const shared_ptr<IPDFArray>& fields, std::set<uint32_t>& scripts,
                std::set<const IPDFObject*>& seen, int depth) {
    if (!fields || depth > kMaxFieldDepth || !seen.insert(fields.get()).second) return;
    for (uint32_t i = 0; i < fields->getSize(); ++i) {
        const shared_ptr<IPDFDictionary> field = dictionaryOf(resolved(storage, fields->get(i)));
        if (!field || !seen.insert(field.get()).second) continue;
        // Only a string value is looked at. A button's state, for instance, is a name and adds no
        // script.
        if (const shared_ptr<IPDFString> v = dynamicCast<IPDFString>(resolved(storage, field->get("V")))) {
            const KPLSysString utf8 = v->getUTF8Text();
            const U32String text = TulnOrvo::UTF8StringToU32String(std::string_view(utf8.data(), utf8.size()));
            CKPLVector<uint32_t> found;
            if (!determineScriptsForCodepoints(text, found)) {
                reportWarningMessage("KPL::CTulnInstance::scanFormFieldsForUsedScripts",
                                     "Could not determine the scripts for the field V string!");
            } else {
                // Starting at 1 skips leading entries of script 1, and equal neighbours are
                // inserted once: 26 26 27 causes two insertions.
                uint32_t previous = 1;
                for (uint32_t script : found) {
                    if (script != previous) scripts.insert(script);
                    previous = script;
                }
            }
        }
        // The kids are visited whether or not the field has a value of its own, since a parent
        // often only groups fields.
        scanFields(storage, dynamicCast<IPDFArray>(resolved(storage, field->get("Kids"))), scripts, seen, depth + 1);
    }
}

}  // namespace

// The table is copied and completed once, on the first call, and static storage keeps the returned
// pointer valid for the rest of the program. Every caller shares the same entries.
const CompositeFontInfo* compositeFontInfoFor(int32_t language) {
    static const CompositeFontInfo* fonts = [] {
        static CompositeFontInfo t[4] = {kFonts[0], kFonts[1], kFonts[2], kFonts[3]};
        t[0].widthCount = kJapan1WidthsCount;
        t[1].widthCount = kGB1WidthsCount;
        t[2].widthCount = kCNS1WidthsCount;
        t[3].widthCount = kKorea1WidthsCount;
        return t;
    }();
    return language >= 0 && language <= 3 ? &fonts[language] : nullptr;
}

bool createAndInsertFontDictionaryForFontInfo(IKPLClassFactory* factory, const shared_ptr<IPDFDictionary>& fonts,
                                              CPDFMetadataStorage* storage, const CompositeFontInfo* info) {
    if (!factory || !fonts || !storage || !info) return false;
    // All three object numbers are reserved before anything is built, so a failure here leaves the
    // font dictionary unchanged.
    const shared_ptr<IPDFReference> fontRef = storage->newReference();
    // Each reference is asked for only if the one before it was had. A null anywhere thus reaches
    // descriptorRef, and a single test covers all three.
    const shared_ptr<IPDFReference> cidRef = fontRef ? storage->newReference() : nullptr;
    const shared_ptr<IPDFReference> descriptorRef = cidRef ? storage->newReference() : nullptr;
    if (!descriptorRef) {
        reportWarningMessage("KPL::createAndInsertFontDictionaryForFontInfo",
                             "Could not create new references for font dictionaries!");
        return false;
    }
    const shared_ptr<IPDFObject> baseFont = nameObject(factory, info->baseFont);
    const shared_ptr<IPDFObject> fontType = nameObject(factory, "Font");

    shared_ptr<IPDFDictionary> font = IPDFDictionary::create(factory, 5);
    font->put("Type", fontType);
    font->put("Subtype", nameObject(factory, "Type0"));
    font->put("BaseFont", baseFont);
    font->put("Encoding", nameObject(factory, info->encoding));
    shared_ptr<IPDFArray> descendants = IPDFArray::create(0, false);
    // The descendant is entered by reference, as is the descriptor further down; the objects
    // themselves are stored under those numbers at the end.
    descendants->append(cidRef);
    font->put("DescendantFonts", descendants);

    shared_ptr<IPDFDictionary> cid = IPDFDictionary::create(factory, 7);
    cid->put("Type", fontType);
    cid->put("Subtype", nameObject(factory, "CIDFontType0"));
    cid->put("BaseFont", baseFont);
    // DW is the width of every CID that the W array leaves out, so the tables need not list glyphs
    // of the full 1000 units.
    cid->put("DW", TulnOrvo::IPDFInteger::create(1000));
    shared_ptr<IPDFDictionary> system = IPDFDictionary::create(factory, 3);
    system->put("Registry", IPDFString::create(info->registry, false, false));
    system->put("Ordering", IPDFString::create(info->ordering, false, false));
    system->put("Supplement", TulnOrvo::IPDFInteger::create(info->supplement));
    cid->put("CIDSystemInfo", system);
    // The count must be the one filled in by compositeFontInfoFor, or the array comes out short.
    cid->put("W", makeCIDWidthsArray(factory, info->widths, info->widthCount));
    cid->put("FontDescriptor", descriptorRef);

    shared_ptr<IPDFDictionary> descriptor = IPDFDictionary::create(factory, 9);
    descriptor->put("Type", nameObject(factory, "FontDescriptor"));
    descriptor->put("FontName", baseFont);
    descriptor->put("Flags", TulnOrvo::IPDFInteger::create(4));
    shared_ptr<IPDFArray> bbox = IPDFArray::create(0, false);
    for (float v : info->bbox) bbox->append(TulnOrvo::IPDFReal::create(v));
    descriptor->put("FontBBox", bbox);
    descriptor->put("ItalicAngle", TulnOrvo::IPDFInteger::create(0));
    // The box runs left, bottom, right, top, so its last value serves as the ascent and its second
    // as the descent: 859.375 and -156.25 for SimHei.
    descriptor->put("Ascent", TulnOrvo::IPDFReal::create(info->bbox[3]));
    descriptor->put("Descent", TulnOrvo::IPDFReal::create(info->bbox[1]));
    descriptor->put("StemV", TulnOrvo::IPDFInteger::create(115));

    fonts->put(info->resourceName, fontRef);
    const std::pair<shared_ptr<IPDFReference>, shared_ptr<IPDFObject>> made[] = {
        {fontRef, font}, {cidRef, cid}, {descriptorRef, descriptor}};
    for (const auto& [ref, object] : made) {
        // Storing gives each reserved number its object, and marking has it written with the file.
        // All three are needed, as the font reaches its CIDFont and descriptor only through these
        // references.
        storage->putIndirectObject(ref->getReference(), object);
        storage->markModified(ref);
    }
    return true;
}

bool ensureFontForLanguageIsPresentInFontsDictionary(IKPLClassFactory* factory, const shared_ptr<IPDFDictionary>& fonts,
                                                     CPDFMetadataStorage* storage, int32_t language) {
    if (!factory || !fonts || !storage) return false;
    const CompositeFontInfo* info = compositeFontInfoFor(language);
    if (!info) {
        reportWarningMessage("KPL::ensureFontForLanguageIsPresentInFontsDictionary", "Bad language!");
        return false;
    }
    // An existing font of the same ordering is enough, whatever its resource name, and the
    // dictionary then stays as it is. A null value resolves to null and does not match.
    for (uint32_t i = 0; i < fonts->getLength(); ++i)
        if (isFontOfOrdering(storage, fonts->getValue(i), info->ordering)) return true;
    return createAndInsertFontDictionaryForFontInfo(factory, fonts, storage, info);
}

void CTulnInstance::scanFormFieldsForUsedScripts(CPDFMetadataStorage* storage, const shared_ptr<IPDFArray>& fields,
                                                 std::set<uint32_t>& scripts) {
    if (!storage) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // The set of visited objects lasts for one call, while scripts is only added to, so a caller
    // can gather several field arrays into one set.
    std::set<const IPDFObject*> seen;
    scanFields(storage, fields, scripts, seen, 0);
}

void CTulnInstance::ensureFontsExistForAllCJKCharactersInForms(CPDFMetadataStorage* storage,
                                                                const shared_ptr<IPDFDictionary>& acroForm,
                                                                const shared_ptr<IPDFDictionary>& fonts,
                                                                int32_t preferredLanguage) {
    if (!storage) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (!acroForm || !fonts) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // A form without a Fields array has no text to look at and keeps its fonts unchanged.
    const shared_ptr<IPDFArray> fields = dynamicCast<IPDFArray>(resolved(storage, acroForm->get("Fields")));
    if (!fields) return;
    std::set<uint32_t> scripts;
    scanFormFieldsForUsedScripts(storage, fields, scripts);
    // From here on the script numbers are reduced to four questions. Script 27 alone does not
    // settle a language, since Han characters are shared; it only makes sure that some font is
    // added.
    const bool hangul = scripts.count(26) != 0;
    const bool kana = scripts.count(30) || scripts.count(31) || scripts.count(34);
    const bool simplified = scripts.count(79) != 0;
    const bool han = scripts.count(27) != 0;
    if (!hangul && !kana && !simplified && !han) return;
    // Exactly one telling script overrides the preference; a mixture, or Han alone, leaves it in
    // force. Hangul alone with preference 0 gives 3, while Hangul with kana and preference 2 stays
    // at 2.
    int32_t primary = preferredLanguage;
    if (hangul && !kana && !simplified) primary = 3;
    else if (kana && !hangul && !simplified) primary = 0;
    else if (simplified && !hangul && !kana) primary = 1;
    // Hangul with kana and preference 2 gives {2, 3, 0, -1}: the primary font first, then one for
    // each script found. A language may appear twice; the repeat passes the same presence test
    // before anything is added.
    const int32_t wanted[] = {primary, hangul ? 3 : -1, kana ? 0 : -1, simplified ? 1 : -1};
    for (size_t i = 0; i < sizeof wanted / sizeof wanted[0]; ++i) {
        // The first entry is not skipped even when it is -1, so an invalid preference that was not
        // overridden ends in the error below.
        if (i > 0 && wanted[i] == -1) continue;
        if (!ensureFontForLanguageIsPresentInFontsDictionary(m_classFactory, fonts, storage, wanted[i]))
            throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    // The primary number has just passed the font check, so the description is not null. Forms
    // without any of these scripts return earlier and leave the member as it was.
    m_formTextOrdering = compositeFontInfoFor(primary)->ordering;
}

void CTulnInstance::prepareForFormFonts(CPDFMetadataStorage* storage, int32_t preferredLanguage) {
    if (!storage) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const shared_ptr<IPDFDictionary> catalog = storage->getCatalog();
    if (!catalog) return;
    // The entries are kept both as found and resolved: the resolved dictionaries are worked on,
    // while the unresolved ones tell below which indirect object has to be marked.
    const shared_ptr<IPDFObject> acroFormEntry = catalog->get("AcroForm");
    const shared_ptr<IPDFDictionary> acroForm = dictionaryOf(resolved(storage, acroFormEntry));
    if (!acroForm) return;
    const shared_ptr<IPDFObject> drEntry = acroForm->get("DR");
    const shared_ptr<IPDFDictionary> dr = dictionaryOf(resolved(storage, drEntry));
    if (!dr) return;
    const shared_ptr<IPDFObject> fontEntry = dr->get("Font");
    const shared_ptr<IPDFDictionary> fonts = dictionaryOf(resolved(storage, fontEntry));
    if (!fonts) return;
    ensureFontsExistForAllCJKCharactersInForms(storage, acroForm, fonts, preferredLanguage);
    // The nearest indirect object that holds the font dictionary is written again.
    for (const shared_ptr<IPDFObject>& holder : {fontEntry, drEntry, acroFormEntry}) {
        // The holders are tried from the inside out. With a direct Font entry inside an indirect
        // DR, the DR is marked and the AcroForm is not.
        if (const shared_ptr<IPDFReference> r = dynamicCast<IPDFReference>(holder)) {
            storage->markModified(r);
            break;
        }
    }
    // This loop runs after the fonts have been added, so it sees the new ones as well as those the
    // form brought along.
    bool composite = false;
    for (uint32_t i = 0; i < fonts->getLength(); ++i) {
        if (!fonts->getKey(i)) continue;  // an empty slot
        const shared_ptr<IPDFDictionary> font = dictionaryOf(resolved(storage, fonts->getValue(i)));
        if (!font) {
            reportWarningMessage("KPL::CTulnInstance::prepareForFormFonts", "Font dictionary for form unreachable?");
            continue;
        }
        // The presence of the key is enough to tell a composite font, so the descendants are not
        // resolved.
        if (font->get("DescendantFonts")) composite = true;
    }
    // stopped turns a failed load into a printed message instead of an error in the job, and mark
    // with cleartomark removes whatever the attempt leaves on the stack. The doubled backslash
    // reaches PostScript as its own newline escape.
    if (composite)
        sendPostScript("mark { [ /UniJIS-UCS2-H /UniCNS-UCS2-H /UniGB-UCS2-H /UniKS-UCS2-H ] "
                       "OrvoEnsureUnicodeCIDMapsLoaded } stopped { (Could not load Unicode->CID CMaps!\\n) print } if "
                       "cleartomark\n");
}

}  // namespace KPL
