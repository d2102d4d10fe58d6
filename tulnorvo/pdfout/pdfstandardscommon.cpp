// What the PDF/A and PDF/X preparations share: the optional-content
// configurations made unique by name, complete in their Order and free of
// automatic state rules; associated-file arrays; image XMP and alternates; colourant names; the Type 3 glyph names of
// PDF/X-4; the XMP of marked content.
#include "pdfstandardscommon.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <vector>

#include "fontlibrary.h"
#include "glyphnames.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplstring.h"
#include "kplxmp.h"
#include "pdfmetadatastorage.h"
#include "domclassids.h"
#include "dombrush.h"
#include "domcolorspace.h"
#include "domglyphs.h"
#include "domimage.h"
#include "dompath.h"
#include "kplimageframe.h"
#include "kplnumbers.h"
#include "kplcodepage.h"
#include "objectstore.h"
#include "pdfcontentdetails.h"
#include "notdefprocessor.h"
#include "pdfoutput.h"
#include "pdfstructure.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "tulnorvo\\pdfout\\pdfstandardscommon";
// Order trees come from files; their walk ends at this depth.
constexpr uint32_t kMaxOrderDepth = 1000;

using Entries = IOptionalContentConfiguration::OrderEntries;

// Removes from the list every group an entry of the tree names.
void removeListed(const Entries& entries, KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroup>, 1>& groups,
                  uint32_t depth) {
    // The top-level Order counts as depth 0, so trees up to depth 1000 are walked and a deeper one
    // is refused with an error. The limit keeps a hostile or cyclic nesting from exhausting the
    // call stack, since each level of children is a recursive call.
    if (depth > kMaxOrderDepth)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_INVALID_PDF_OBJECT, kPlace, __LINE__, "PDF objects nested too deeply");
    for (const auto& entry : entries) {
        if (!entry) continue;
        if (entry->isGroup) {
            // The index moves on only when nothing was erased, because an erase shifts the next
            // group into the current slot. The scan does not stop at the first match, so a group
            // that the list holds twice loses both copies. An entry without a reference matches
            // nothing.
            for (uint32_t i = 0; i < groups.size();) {
                if (entry->groupReference && groups[i] && entry->groupReference->equals(groups[i]->getReference()))
                    groups.erase(i);
                else
                    ++i;
            }
        } else {
            removeListed(entry->children, groups, depth + 1);
        }
    }
}

}  // namespace

// Works in three passes over one snapshot of the configurations: names first, then Order, then
// automatic states. In each pass a bit of the handling option chooses between refusing the
// document and repairing it: 0x1 for names, 0x2 for Order, 0x4 for automatic states. Because names
// are settled first, the messages of the later passes name a configuration by its final name.
// Repairs are written straight into the configuration objects.
void CPDFOutputWriter::normaliseOptionalContentConfigurations(const KPL::shared_ptr<IOptionalContent>& content) {
    if (!content) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // Any nonzero PDF/A part selects the PDF/A error code; every other version that comes here
    // reports its refusals as PDF/X errors.
    const int code = m_info.pdfaPart ? KPL::KPL_ERR_PDFA_INCOMPATIBLE : KPL::KPL_ERR_PDFX_INCOMPATIBLE;
    const uint32_t handling = m_options.optionalContentErrorHandling;
    // A text past its buffer is error 2 from the formatter, not a cut message.
    auto refuse = [&](int line, const char* format, const KPL::KPLSysString& name) {
        char text[128];
        kplSnprintf(text, sizeof text, format, std::string(name).c_str());
        KPL::throwKPLErrorWithMessage(code, kPlace, line, text);
    };
    const IOptionalContent::Configurations configurations = content->getConfigurations();

    // Holds the final names of the configurations handled so far. A configuration is compared only
    // with those before it, so the first holder of a name keeps it and the later ones are renamed.
    std::vector<KPL::KPLSysString> seen;
    // One counter serves both kinds of made-up name. The names "", "A", "A", "" become "Unnamed
    // Configuration 1", "A", "A Clash 2" and "Unnamed Configuration 3".
    uint32_t n = 0;
    for (const auto& configuration : configurations) {
        if (!configuration) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        KPL::KPLSysString name = configuration->getName();
        if (name.empty()) {
            if (handling & 0x1) refuse(__LINE__, "Optional Content Configuration found with empty name", name);
            name = KPL::KPLSysString("Unnamed Configuration " + std::to_string(++n));
            configuration->setName(std::string_view(name));
        }
        // The suffix is put on this kept base and not on the last attempt, so a second try gives
        // "A Clash 3" and not "A Clash 2 Clash 3".
        const KPL::KPLSysString base = name;
        // Reads the name by reference, so the loop below tests each new attempt and not the name
        // it started with. A made-up name can itself clash with one from the file, which is why
        // this is a loop and not a single test. It ends because the counter grows with each
        // attempt.
        auto clashes = [&] {
            for (const auto& other : seen)
                if (other == name) return true;
            return false;
        };
        while (clashes()) {
            if (handling & 0x1) refuse(__LINE__, "Optional Content Configuration found with clashing name (%s)", name);
            name = KPL::KPLSysString(std::string(base) + " Clash " + std::to_string(++n));
            configuration->setName(std::string_view(name));
        }
        seen.push_back(name);
    }

    for (const auto& configuration : configurations) {
        const Entries order = configuration->getOrder();
        // An empty Order is written back as it is and skips the completion, so a configuration
        // that lists nothing is not reported or filled up, even with handling bit 0x2 set.
        if (order.empty()) {
            configuration->setOrder(order);
            continue;
        }
        // Starts with all groups of the document and has those the Order names struck out, at
        // whatever depth they are listed. What is left is what the Order lacks; nothing left means
        // the Order is complete and stays untouched.
        KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroup>, 1> missing = content->getGroups();
        removeListed(order, missing, 0);
        if (missing.empty()) continue;
        if (handling & 0x2) refuse(__LINE__, "Configuration %s has groups missing from its Order", configuration->getName());
        // The new Order is built from clones of the old entries, with the absent groups gathered
        // under one labelled entry at the end. The existing layout keeps its sequence, and null
        // entries are dropped on the way.
        Entries completed;
        for (const auto& entry : order)
            if (entry) completed.push_back(entry->clone());
        KPL::shared_ptr<IOptionalContentConfiguration::COrderEntry> additional =
            IOptionalContentConfiguration::COrderEntry::create();
        additional->label = "Additional Layers";
        for (const auto& group : missing)
            if (group)
                additional->children.push_back(IOptionalContentConfiguration::COrderEntry::createGroup(group->getReference()));
        completed.push_back(additional);
        configuration->setOrder(completed);
    }

    // Comes last and applies to configurations whose Order was empty as well, since the skip in
    // the pass above ends only that pass.
    for (const auto& configuration : configurations) {
        if (configuration->getAS().empty()) continue;
        if (handling & 0x4) refuse(__LINE__, "Configuration %s has Auto State(s)", configuration->getName());
        configuration->setAS({});
    }
}

// --- Type 3 glyph names ----------------------------------------------------------------------

CPdfStandardType3GlyphNameTransformImplementation::CPdfStandardType3GlyphNameTransformImplementation(
    const KPL::shared_ptr<ITulnOrvo>& sdk, int32_t version)
    : m_sdk(sdk) {
    // This transform accepts PDF/X-4 alone; any other version is a bad argument and not a silent
    // no-op.
    if (!sdk || version != kPDFX4) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
}

CPdfStandardType3GlyphNameTransformImplementation::~CPdfStandardType3GlyphNameTransformImplementation() = default;

// Fonts that are not Type 3 pass through as they are. A Type 3 font is looked up by its key, and
// only on a miss are its glyph names examined and, where needed, the font rebuilt. The result is
// cached even when it is the font itself, so a font used on many pages is examined once.
void CPdfStandardType3GlyphNameTransformImplementation::transformFont(KPL::shared_ptr<KPL::IDOMFont>& out,
                                                                      IImplementation*,
                                                                      const KPL::shared_ptr<KPL::IDOMFont>& font,
                                                                      int32_t*, const CTransformState&) {
    const KPL::shared_ptr<KPL::IDOMType3Font> type3 = KPL::dynamicCast<KPL::IDOMType3Font>(font);
    if (!type3) {
        out = font;
        return;
    }
    // The second member tells the two kinds of key apart: false for a content hash, true for a
    // hashed address. Without it an address hash could hit the entry of an unrelated font whose
    // content hash has the same value.
    Key key{0, false};
    auto* hashable = dynamic_cast<KPL::IDOMHashable*>(type3.get());
    if (!hashable || !hashable->computeHash(key.first)) {
        // Not hashable: the object itself is the key.
        const uintptr_t address = reinterpret_cast<uintptr_t>(type3.get());
        const uint64_t bytes = uint64_t(address);
        uint32_t c = 0, b = 0;
        // Both 32-bit halves of the hash go into the 64-bit key, b as the upper half and c as the
        // lower.
        KPL::hashLittle2(&bytes, 8, &c, &b);
        key = {(uint64_t(b) << 32) | c, true};
    }
    if (auto found = m_cache.find(key); found != m_cache.end()) {
        // A font that needed no change is cached with itself as replacement, so an empty
        // replacement is not a "no change" mark here but an internal fault.
        if (!found->second.replacement)
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "Failed to retrieve cached font");
        out = found->second.replacement;
        return;
    }
    // One glyph name that is not valid UTF-8 is enough to have the font rebuilt. Glyphs that are
    // null or have no name do not count against it.
    bool allValid = true;
    for (const auto& glyph : type3->getGlyphs()) {
        KPL::KPLSysString name;
        if (glyph && glyph->getGlyphNameString(name) && !KPL::isValidUTF8(std::string_view(name))) {
            allValid = false;
            break;
        }
    }
    KPL::shared_ptr<KPL::IDOMFont> result = allValid ? KPL::shared_ptr<KPL::IDOMFont>(type3) : rebuild(type3);
    // The source font is recorded beside the result. An address key means something only while
    // that font object lives, as a later object could be given the same address.
    m_cache[key] = Entry{type3, result};
    out = result;
}

// Clones the font, empties the clone of glyphs and adds them again in their old order, so the
// source font is not edited. The test here is stricter than the one that led here: a name is
// replaced when it maps to no Unicode value, so once one name has forced the rebuild, names in
// valid UTF-8 that are unknown as glyph names are replaced too.
KPL::shared_ptr<KPL::IDOMFont> CPdfStandardType3GlyphNameTransformImplementation::rebuild(
    const KPL::shared_ptr<KPL::IDOMType3Font>& font) {
    KPL::IKPLClassFactory* factory = static_cast<KPL::IKPLClassFactory*>(m_sdk.get());
    const KPL::shared_ptr<KPL::IDOMType3Font> copy = KPL::cloneAs<KPL::IDOMType3Font>(font, factory);
    copy->clearGlyphs();
    KPL::shared_ptr<KPL::IFontLibrary> library;
    for (const auto& glyph : font->getGlyphs()) {
        if (!glyph) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        KPL::KPLSysString name;
        uint32_t unicode = 0;
        if (glyph->getGlyphNameString(name) && !KPL::glyphNameToUnicode(name, unicode, true, true, true, true)) {
            // Glyph index 65 gives "g65". The index is cut to 16 bits first, so the longest text
            // is "g65535", six characters and the terminator, well within the buffer.
            char made[16];
            std::snprintf(made, sizeof made, "g%u", unsigned(uint16_t(glyph->getGlyphIndex())));
            // The font library is made on the first glyph that needs a new name and reused for the
            // rest of this font.
            if (!library) library = KPL::IFontLibrary::create(factory);
            if (!library) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
            // The name is handed in at creation, so a renamed glyph is a new object given all the
            // other values of the old one: advances, offsets, code points, index, box, mark and
            // font advance. A value left out here would be lost in the rebuilt font. Its drawing
            // is not among these arguments and is copied by the loop that follows.
            const KPL::shared_ptr<KPL::IDOMGlyph> renamed = KPL::IDOMGlyph::create(
                factory, glyph->getAdvanceGiven(), glyph->getAdvanceX(), glyph->getAdvanceY(), glyph->getOffsetX(),
                glyph->getOffsetY(), glyph->getCodePoints(), glyph->getGlyphIndex(),
                library->getGlyphName(KPL::KPLSysString(made)), glyph->getBox(), glyph->getMark(),
                glyph->getFontAdvance());
            // Whole subtrees: a procedure's groups keep their contents.
            for (KPL::shared_ptr<KPL::IDOMNode> child = glyph->getFirstChild(); child;
                 child = glyph->getNextChild(child))
                child->cloneDeepInto(factory, renamed);
            copy->addGlyph(renamed);
        } else {
            // A glyph that keeps its name, or has none, is still cloned with its subtree, so the
            // rebuilt font shares no glyph node with the source font.
            const KPL::shared_ptr<KPL::IDOMGlyph> same = KPL::dynamicCast<KPL::IDOMGlyph>(glyph->cloneDeep(factory));
            if (!same) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
            copy->addGlyph(same);
        }
    }
    return copy;
}

namespace {

// The stream's data; none for a stream made without (its reader fails with 128).
KPL::shared_ptr<KPL::IInputStream> dataOf(const KPL::shared_ptr<IPDFStream>& stream) {
    // Callers treat a null result as "no packet to work on", so an absent stream and a stream
    // without data lead to the same quiet skip.
    if (!stream) return nullptr;
    try {
        return stream->getRandomAccessStream();
    } catch (const KPL::IKPLError& e) {
        // Only this one error code is turned into "no data". Any other failure while opening the
        // stream goes on to the caller.
        if (e.getErrorCode() != KPL::KPL_ERR_INVALID_PDF_OBJECT) throw;
    }
    return nullptr;
}

}  // namespace

// --- Marked-content XMP ----------------------------------------------------------------------

CPdfStandardMarkedContentXmpImplementation::CPdfStandardMarkedContentXmpImplementation(
    const KPL::shared_ptr<ITulnOrvo>& sdk, int32_t version, bool validate)
    : m_sdk(sdk), m_version(version), m_validate(validate) {
    if (!sdk) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
}

CPdfStandardMarkedContentXmpImplementation::~CPdfStandardMarkedContentXmpImplementation() = default;

// Rewrites the packet first and walks the group afterwards, so what the walk hands out is made
// from the group with its new details. The group it was given is edited in place. A group without
// marked content, without a property dictionary or without a readable Metadata stream goes
// straight to the walk.
void CPdfStandardMarkedContentXmpImplementation::transformGroup(KPL::shared_ptr<KPL::IDOMNode>& out,
                                                                IImplementation* generic,
                                                                const KPL::shared_ptr<KPL::IDOMGroup>& group,
                                                                bool* changed, bool walkChildren,
                                                                const CTransformState& state) {
    if (changed) *changed = false;
    // The packet of the group's marked content, when it has one.
    auto packetOf = [&](KPL::shared_ptr<IMarkedContentDetails>& details,
                        KPL::shared_ptr<IPDFDictionary>& properties) -> KPL::shared_ptr<KPL::IInputStream> {
        if (!group) return nullptr;
        details = group->getMarkedContentDetails();
        if (!details) return nullptr;
        properties = KPL::dynamicCast<IPDFDictionary>(details->getProperties());
        if (!properties) return nullptr;
        KPL::shared_ptr<IPDFObject> entry = properties->get("Metadata");
        if (!entry) return nullptr;
        // The page's store is asked before the document's. A far reference that neither store
        // holds stays a reference, fails the cast to a stream below and so leaves the group as it
        // was.
        if (entry->getType() == ePDFFarReference) {
            if (pageStore && pageStore->contains(entry))
                entry = pageStore->resolve(entry);
            else if (documentStore && documentStore->contains(entry))
                entry = documentStore->resolve(entry);
        }
        const KPL::shared_ptr<IPDFStream> stream = KPL::dynamicCast<IPDFStream>(entry);
        return dataOf(stream);
    };
    KPL::shared_ptr<IMarkedContentDetails> details;
    KPL::shared_ptr<IPDFDictionary> properties;
    if (const KPL::shared_ptr<KPL::IInputStream> packet = packetOf(details, properties)) {
        KPL::IKPLClassFactory* factory = static_cast<KPL::IKPLClassFactory*>(m_sdk.get());
        // The property dictionary may be shared with other marked content, so the new Metadata
        // entry goes into a deep copy and the one read from the group is left alone.
        const KPL::shared_ptr<IPDFDictionary> copy = KPL::dynamicCast<IPDFDictionary>(properties->deepClone());
        if (!copy) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        const KPL::shared_ptr<KPL::IXmp> xmp =
            KPL::IXmp::create(m_sdk, packet, uint32_t(m_version) & 0x0FFF0000u, m_validate);
        if (!xmp) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        // The history and trapped entries are taken out of the parsed packet before it is
        // serialised, so the stream made next holds neither.
        xmp->removeHistory();
        xmp->removeTrapped();
        const KPL::shared_ptr<IPDFStream> cleaned = IPDFStream::create(factory, xmp->serialize(256), 2);
        if (!cleaned) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
        cleaned->put("Subtype", IPDFName::create(factory, "XML"));
        cleaned->put("Type", IPDFName::create(factory, "Metadata"));
        // Checked only once there is a packet to store, so pages without metadata in their marked
        // content can be walked with no page store set. The owner of this object has to set
        // pageStore before a page that does have it.
        if (!pageStore)
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__,
                                          "Internal Error: Missing page store when sanitising XMP present in marked content");
        // The cleaned stream becomes an object of the page's store and the copied dictionary
        // points to it by far reference, the form that the lookup above resolves again.
        copy->put("Metadata", pageStore->getFarReference(pageStore->addObject(cleaned)));
        // The details are replaced by a new object with the same tag and the same point flag; only
        // the property dictionary differs.
        group->setMarkedContentDetails(
            IMarkedContentDetails::create(m_sdk, std::string_view(details->getTag()), copy, details->isPoint()));
        if (changed) *changed = true;
    }
    if (!generic) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // The walk reports through a flag of its own. Given the caller's flag it could overwrite the
    // true set above for the rewritten packet, and the change would go unreported.
    bool walked = false;
    generic->transformGroup(out, nullptr, group, &walked, walkChildren, state);
    if (changed && walked) *changed = true;
}

// --- Colourant names ---------------------------------------------------------------------------

namespace {

// Counted in bytes, not characters: a name in UTF-8 with letters of two bytes each reaches the
// limit after 63 of them.
constexpr size_t kMaxColourantName = 127;

// The gate for the colour, colourant, alternate-image and scanner steps. The constructors of those
// classes treat any other standard as a bad argument, while the writer's scan and apply steps
// simply return for it.
bool isStandardForColourants(int32_t standard) {
    return standard == kPDFA2b || standard == kPDFA2u || standard == kPDFA3b || standard == kPDFUA ||
           standard == kPDFX4;
}

std::string bytesOf(const KPL::KPLSysString& s) { return std::string(std::string_view(s)); }

}  // namespace

CPdfStandardColourantNameTransformImplementation::CPdfStandardColourantNameTransformImplementation(
    const KPL::shared_ptr<ITulnOrvo>& sdk, int32_t standard, bool repairNames, uint32_t fallbackEncoding)
    : m_sdk(sdk), m_standard(standard), m_repair(repairNames), m_fallback(fallbackEncoding) {
    // A fallback code past ShiftJIS decodes as Auto.
    if (!sdk || !isStandardForColourants(standard)) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
}

CPdfStandardColourantNameTransformImplementation::~CPdfStandardColourantNameTransformImplementation() = default;

// Whatever is not PDF/X-4 reports the PDF/A code, and that includes the PDF/UA value the
// constructor lets in.
void CPdfStandardColourantNameTransformImplementation::failContent(int line, const char* message) const {
    KPL::throwKPLErrorWithMessage(m_standard == kPDFX4 ? KPL::KPL_ERR_PDFX_INCOMPATIBLE : KPL::KPL_ERR_PDFA_INCOMPATIBLE,
                                  kPlace, line, message);
}

// Records which incoming name owns an output name and tells whether the caller may use it. A new
// output name is taken; one already held by the same incoming name may be used again; one held by
// a different incoming name gives false. The claims last as long as this object, so two inks that
// differ in the source cannot end up under one name on different pages.
bool CPdfStandardColourantNameTransformImplementation::claimName(const std::string& output,
                                                                 const std::string& incoming) {
    if (output.size() > kMaxColourantName)
        failContent(__LINE__, "Adjusted colorant name would be too long for PDF/A/X");
    // When the output name is already present, emplace leaves the recorded owner as it is, so the
    // comparison on the next line is with the first claimant.
    const auto [at, inserted] = m_claims.emplace(output, incoming);
    return inserted || at->second == incoming;
}

// Reads the bytes of the name in the fallback encoding and gives them back as UTF-8. The result
// may still collide with another name; the caller settles that through claimName.
std::string CPdfStandardColourantNameTransformImplementation::decoded(const std::string& name) const {
    // Auto is the system code page, Windows-1252.
    const KPL::KPLString text = NarrowStringToU16String(name, int(m_fallback));
    KPL::KPLSysString utf8 = KPL::toUTF8SysString(std::u16string_view(text));
    // Empty output from text that was not empty means the conversion failed. A name that was empty
    // from the start passes.
    if (utf8.empty() && !text.empty()) KPL::throwKPLError(KPL::KPL_ERR_INVALID_UNICODE, kPlace, __LINE__);
    std::string out = bytesOf(utf8);
    // A zero byte would end the name early wherever it is handled as a C string, so each is
    // replaced by an underscore. The length does not change.
    for (char& c : out)
        if (c == '\0') c = '_';
    return out;
}

// Results are remembered by content hash, so equal spaces are renamed once. A space that cannot be
// hashed is worked out each time, which still gives the same names because the claims recognise
// the incoming name.
void CPdfStandardColourantNameTransformImplementation::transformColorSpace(
    KPL::shared_ptr<KPL::IDOMColorSpace>& out, IImplementation* generic,
    const KPL::shared_ptr<KPL::IDOMColorSpace>& space, const CTransformState& state) {
    if (!space) {
        out = space;
        return;
    }
    uint64_t hash = 0;
    const bool hashed = space->computeHash(hash);
    if (hashed) {
        if (auto found = m_results.find(hash); found != m_results.end()) {
            // A null entry means "no change" and gives the caller back its own object. Handing out
            // a stored object of equal content would look like a change to callers that compare
            // pointers.
            out = found->second ? found->second : space;
            return;
        }
    }
    KPL::shared_ptr<KPL::IDOMColorSpace> result = rename(space, generic, state);
    if (hashed) m_results[hash] = result == space ? nullptr : result;
    out = result;
}

// An Indexed space is followed to its base and a DeviceN space is examined colourant by colourant;
// all others come back as they are. For DeviceN a first pass finds out whether any name has to
// change and a second one rebuilds the space. Returning the same pointer is the sign that nothing
// changed.
KPL::shared_ptr<KPL::IDOMColorSpace> CPdfStandardColourantNameTransformImplementation::rename(
    const KPL::shared_ptr<KPL::IDOMColorSpace>& space, IImplementation* generic, const CTransformState& state) {
    KPL::IKPLClassFactory* factory = static_cast<KPL::IKPLClassFactory*>(m_sdk.get());
    if (const auto indexed = KPL::dynamicCast<KPL::IDOMColorSpaceIndexed>(space)) {
        KPL::shared_ptr<KPL::IDOMColorSpace> base;
        transformColorSpace(base, generic, indexed->getBaseSpace(), state);
        // Going through transformColorSpace gives the base the benefit of the cache. If its
        // pointer is unchanged the Indexed space is kept, otherwise a new one is made around the
        // new base with the old lookup function.
        if (base == indexed->getBaseSpace()) return space;
        return KPL::IDOMColorSpaceIndexed::create(factory, base, indexed->getLookupFunction());
    }
    const auto deviceN = KPL::dynamicCast<KPL::IDOMColorSpaceDeviceN>(space);
    if (!deviceN) return space;
    const uint8_t count = deviceN->getNumComponents();
    // The first pass also claims every valid name for itself as it goes, even when the space turns
    // out to need no change. A later ink whose decoded name is the same therefore finds the name
    // taken and gets a number.
    bool needed = false;
    for (uint8_t i = 0; i < count; ++i) {
        const KPL::shared_ptr<KPL::IDOMDeviceNColorant> c = deviceN->getColorant(i);
        if (!c) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        const std::string name = bytesOf(c->getName());
        if (!KPL::isValidUTF8(name)) {
            // Without repair a name that is not UTF-8 is refused. A name that is valid but already
            // claimed by a different ink is renumbered in either mode.
            if (!m_repair) failContent(__LINE__, "Colorant names must be UTF8");
            needed = true;
        } else if (!claimName(name, name)) {
            needed = true;
        }
    }
    if (!needed) return space;
    // All parts of the space other than its colourants are carried over, so only the names differ
    // in the rebuilt space.
    KPL::IDOMColorSpaceDeviceN::Data record;
    record.isNChannel = deviceN->isNChannel();
    record.alternateSpace = deviceN->getAlternateSpace();
    record.tintTransform = deviceN->getTintTransform();
    record.processColorSpace = deviceN->getProcessColorSpace();
    record.processComponentNames = deviceN->getProcessComponentNames();
    record.printingOrder = deviceN->getPrintingOrder();
    for (uint8_t i = 0; i < count; ++i) {
        const KPL::shared_ptr<KPL::IDOMDeviceNColorant> c = deviceN->getColorant(i);
        const std::string incoming = bytesOf(c->getName());
        const std::string text = decoded(incoming);
        std::string name = text;
        // Tries the decoded text alone, then with 1, 2 and so on, each number put on the plain
        // text and not on the last attempt. If two different byte strings both decode to "Blau",
        // the first becomes "Blau" and the second "Blau1". When the second is met again, "Blau" is
        // refused, "Blau1" is recognised as its own, and it gets the same name as before.
        for (uint64_t suffix = 1; !claimName(name, incoming); ++suffix) {
            name = text + std::to_string(suffix);
            if (name.size() > kMaxColourantName)
                failContent(__LINE__, "Adjusted colorant name would be too long for PDF/A/X");
        }
        // A colourant is replaced by a new one that carries over its solidity, dot gain, alternate
        // space and tint transform. hasSolidity keeps "no solidity given" distinct from a solidity
        // of zero.
        KPL::IDOMDeviceNColorant::Data colourant;
        colourant.name = KPL::KPLSysString(name.data(), name.size());
        colourant.hasSolidity = c->getSolidity(colourant.solidity);
        colourant.dotGain = c->getDotGain();
        colourant.alternateSpace = c->getAlternateSpace();
        colourant.tintTransform = c->getTintTransform();
        KPL::shared_ptr<KPL::IDOMDeviceNColorant> made =
            KPL::createInstance<KPL::IDOMDeviceNColorant>(factory, KPL::DOMClassID::CDOMDeviceNColorant, &colourant);
        if (!made) KPL::throwKPLError(KPL::KPL_ERR_DOM_CREATE, kPlace, __LINE__);
        record.colorants.push_back(made);
    }
    KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN> rebuilt =
        KPL::createInstance<KPL::IDOMColorSpaceDeviceN>(factory, KPL::DOMClassID::CDOMColorSpaceDeviceN, &record);
    if (!rebuilt) KPL::throwKPLError(KPL::KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    return rebuilt;
}

void CPdfStandardColourantNameTransformImplementation::transformShadingPatternBrush(
    KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
    const KPL::shared_ptr<KPL::IDOMShadingPatternBrush>& brush, const CTransformState& state) {
    // Passing this object as the implementation makes the shared helper use the renaming above for
    // the pattern's own space.
    out = transformShadingColours(m_sdk, this, generic, brush, state);
}

// --- Alternate images ------------------------------------------------------------------------

CPdfStandardAlternateImageTransformImplementation::CPdfStandardAlternateImageTransformImplementation(
    const KPL::shared_ptr<ITulnOrvo>& sdk, uint32_t errorHandling, int32_t standard, bool validateXmp)
    : m_sdk(sdk), m_standard(standard), m_errorHandling(errorHandling), m_validate(validateXmp) {
    if (!sdk || !isStandardForColourants(standard)) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // For every accepted standard but PDF/X-4 the choice among alternate images is left to this
    // optional-content transform. It is made without optional content, which beginStandardDocument
    // supplies for each document. For PDF/X-4 there is no fixer, and transformImageBrush makes the
    // choice itself.
    if (standard != kPDFX4) {
        m_fixer = IOptionalContentFixerTransform::create(sdk, nullptr);
        if (!m_fixer) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        m_fixer->setEvent(1);
    }
}

CPdfStandardAlternateImageTransformImplementation::~CPdfStandardAlternateImageTransformImplementation() = default;

// Does two separate things in order: it rewrites the image's XMP, then deals with alternate
// images. The second step works on the brush the first one left, so a cleaned packet is not lost
// when alternates are handled afterwards. With no alternates the method ends after the first step.
void CPdfStandardAlternateImageTransformImplementation::transformImageBrush(
    KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation*, const KPL::shared_ptr<KPL::IDOMImageBrush>& incoming,
    const CTransformState& state) {
    out = incoming;
    if (!incoming) return;
    KPL::IKPLClassFactory* factory = static_cast<KPL::IKPLClassFactory*>(m_sdk.get());
    const bool pdfa = m_standard != kPDFX4;
    KPL::shared_ptr<KPL::IDOMImageBrush> brush = incoming;
    const KPL::shared_ptr<IPDFDictionary> dictionary = brush->getImageDictionary();
    const KPL::shared_ptr<IPDFStream> metadata =
        dictionary ? KPL::dynamicCast<IPDFStream>(dictionary->get("Metadata")) : nullptr;
    if (const KPL::shared_ptr<KPL::IInputStream> packet = dataOf(metadata)) {
        // When no XMP object comes back for the packet, the image keeps its metadata as it was and
        // the method goes on to the alternates.
        if (const KPL::shared_ptr<KPL::IXmp> xmp =
                KPL::IXmp::create(m_sdk, packet, uint32_t(m_standard) & 0x0FFF0000u, m_validate)) {
            // PDF/X-4 keeps the history and trapped entries; its packet is still parsed and
            // written again.
            if (pdfa) {
                xmp->removeHistory();
                xmp->removeTrapped();
            }
            const KPL::shared_ptr<IPDFStream> written = IPDFStream::create(factory, xmp->serialize(256), 2);
            if (!written) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
            written->put("Subtype", IPDFName::create(factory, "XML"));
            written->put("Type", IPDFName::create(factory, "Metadata"));
            // The image dictionary is deep-copied and the brush cloned before either is changed,
            // since the incoming brush may be used in other places of the document.
            const KPL::shared_ptr<IPDFDictionary> copy = KPL::dynamicCast<IPDFDictionary>(dictionary->deepClone());
            if (!copy) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
            copy->put("Metadata", written);
            brush = KPL::cloneAs<KPL::IDOMImageBrush>(incoming, factory);
            brush->setImageDictionary(copy);
            out = brush;
        }
    }
    const auto alternates = brush->getAlternates();
    if (alternates.empty()) return;
    const int code = pdfa ? KPL::KPL_ERR_PDFA_INCOMPATIBLE : KPL::KPL_ERR_PDFX_INCOMPATIBLE;
    // Bit 0x01 refuses any alternate image at all, bit 0x02 below only one marked as the default
    // for printing. With neither set the alternates are resolved without a message.
    if (m_errorHandling & 0x01) KPL::throwKPLErrorWithMessage(code, kPlace, __LINE__, "Alternate images encountered");
    KPL::shared_ptr<KPL::IDOMPDFAlternateImage> printing;
    // The first alternate marked as the default for printing wins; further ones with the same mark
    // are not looked at.
    for (const auto& a : alternates)
        if (a && a->isDefaultForPrinting()) {
            printing = a;
            break;
        }
    if (printing && (m_errorHandling & 0x02))
        KPL::throwKPLErrorWithMessage(code, kPlace, __LINE__, "Alternate image with DefaultForPrinting found");
    if (pdfa) {
        if (!m_fixer)
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__,
                                          "Internal state error - Optional Transform unexpectedly NULL");
        m_fixer->transformBrush(out, brush, state.brushUsage, CTransformState());
        return;
    }
    // Reached for PDF/X-4 only. Without a printing alternate that has an image, the output stays
    // the base brush chosen so far.
    if (!printing || !printing->getImageBrush()) return;
    // The printing image stands in for the base image. It takes over the viewport and brush
    // transform of the base, so it is placed where the base image was and not where its own
    // settings would put it. The clone keeps the alternate itself from being changed.
    const KPL::shared_ptr<KPL::IDOMImageBrush> chosen = KPL::cloneAs<KPL::IDOMImageBrush>(printing->getImageBrush(), factory);
    chosen->setViewport(brush->getViewport());
    chosen->setBrushTransform(brush->getBrushTransform());
    out = chosen;
}

// --- Associated files ------------------------------------------------------------------------

namespace {

// Tells whether an array entry is a reference, local or far, to an object the given store holds.
// Direct objects and null entries count as not pointing into it and are therefore kept by the
// removal and skipped by the copy.
bool pointsInto(const KPL::shared_ptr<IPDFObjectStore>& store, const KPL::shared_ptr<IPDFObject>& entry) {
    if (!entry) return false;
    const EPDFObjectType type = entry->getType();
    return (type == ePDFReference || type == ePDFFarReference) && store->contains(entry);
}

}  // namespace

// Edits the given array in place and returns it only when something was taken out. Null means
// "nothing changed", not "nothing left": an array that has lost all its entries is returned with
// size 0, and the caller has to test the size to decide whether to drop the entry that holds it.
KPL::shared_ptr<IPDFArray> removeEmbeddedFileReferences(const KPL::shared_ptr<IPDFObjectStore>& store,
                                                        const KPL::shared_ptr<IPDFArray>& array) {
    if (!store) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "Expected embedded files");
    if (!array || array->getSize() == 0) return nullptr;
    bool erased = false;
    // Runs from the last entry to the first, so an erase moves only entries that were already
    // tested. The decrement inside the condition lets the unsigned index stop after slot 0 without
    // wrapping.
    for (uint32_t i = array->getSize(); i-- > 0;)
        if (pointsInto(store, array->get(i))) {
            array->erase(i);
            erased = true;
        }
    return erased ? array : nullptr;
}

// Copies the files an array points to from the source store into the target under their own object
// numbers, and leaves the array alone. Both stores are checked before the array, so a wrong setup
// is reported even when there is nothing to copy. Repeated calls with overlapping arrays copy a
// file once.
void copyAssociatedFiles(const KPL::shared_ptr<IPDFObjectStore>& source, const KPL::shared_ptr<IPDFObjectStore>& target,
                         const KPL::shared_ptr<IPDFArray>& array) {
    if (!source) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "Invalid embedded files store");
    // Reserving a number is done through the concrete store class, so any other kind of target is
    // refused here. A null target ends in the same error, because the cast of a null pointer gives
    // null.
    auto* registry = dynamic_cast<CObjectStore*>(target.get());
    if (!registry)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "Invalid associated files store");
    if (!array) return;
    for (uint32_t i = 0; i < array->getSize(); ++i) {
        const KPL::shared_ptr<IPDFObject> entry = array->get(i);
        if (!pointsInto(source, entry) || target->contains(entry)) continue;
        KPL::shared_ptr<IPDFReference> reference = KPL::dynamicCast<IPDFReference>(entry);
        if (!reference) {
            const PDFFarReferenceId& far = KPL::dynamicCast<IPDFFarReference>(entry)->getFarReference();
            // A far reference is reduced to a local one with the same numbers: far object 12,
            // generation 0 becomes 12 0 in the target.
            reference = IPDFReference::create(PDFReferenceId{far.objectNumber, far.generation});
        }
        // A far reference never names the target store: a file already copied
        // under its numbers (from another array, or met twice) is not copied again.
        if (target->contains(reference)) continue;
        registry->reserveReference(reference);
        target->setObject(source->resolve(entry), reference, false);
    }
}

// --- Embedded files in page content ---------------------------------------------------------

CPdfStandardEmbeddedFileImplementation::CPdfStandardEmbeddedFileImplementation(const KPL::shared_ptr<ITulnOrvo>& sdk)
    : m_sdk(sdk) {
    if (!sdk) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
}

CPdfStandardEmbeddedFileImplementation::~CPdfStandardEmbeddedFileImplementation() = default;

// Gives back the dictionary the caller should use from now on: null when the object is no
// dictionary, the same dictionary when it has no files to drop, or a copy when references were
// removed. A result that is not null therefore does not by itself mean that something changed.
KPL::shared_ptr<IPDFDictionary> CPdfStandardEmbeddedFileImplementation::cleanAssociatedFiles(
    const KPL::shared_ptr<IPDFObject>& object) {
    const KPL::shared_ptr<IPDFDictionary> dictionary = KPL::dynamicCast<IPDFDictionary>(object);
    if (!dictionary) return nullptr;
    if (!dictionary->get("AF")) return dictionary;
    const KPL::shared_ptr<IPDFDictionary> copy = KPL::dynamicCast<IPDFDictionary>(dictionary->deepClone());
    if (!copy) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (!pageStore) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // The AF value of the copy may be a reference or the array itself. A direct array belongs to
    // the copy, so its edits stay there; a referenced one is the object in the page's store and is
    // edited where it lies.
    const KPL::shared_ptr<IPDFArray> files = KPL::dynamicCast<IPDFArray>(pageStore->resolve(copy->get("AF")));
    if (!files || !removeEmbeddedFileReferences(sourceStore, files)) return dictionary;
    // An AF array with no entries left is not written; the key goes with it.
    if (files->getSize() == 0) copy->remove("AF");
    return copy;
}

// The collecting counterpart of cleanAssociatedFiles: it copies the listed files to the target
// store and changes nothing in the dictionary. It uses pageStore without a test of its own, so
// callers check it first, as transformForm and transformImageBrush do.
void CPdfStandardEmbeddedFileImplementation::copyFrom(const KPL::shared_ptr<IPDFObject>& object) {
    const KPL::shared_ptr<IPDFDictionary> dictionary = KPL::dynamicCast<IPDFDictionary>(object);
    if (!dictionary) return;
    if (const auto files = KPL::dynamicCast<IPDFArray>(pageStore->resolve(dictionary->get("AF"))))
        copyAssociatedFiles(sourceStore, targetStore, files);
}

// The annotation's own contents are walked first, then its file list is handled. Here, as in the
// other methods of this class, a target store means "collect the files and keep the references",
// and no target store means "remove the references".
void CPdfStandardEmbeddedFileImplementation::transformAnnotation(IImplementation* generic,
                                                                 const KPL::shared_ptr<IAnnotation>& annotation) {
    if (!generic) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    generic->transformAnnotation(nullptr, annotation);
    auto* priv = dynamic_cast<IAnnotationPrivate*>(annotation.get());
    if (!priv) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "Failed to get annotation dictionary");
    const KPL::shared_ptr<IPDFArray> files = priv->getAssociatedFiles();
    if (targetStore) {
        copyAssociatedFiles(sourceStore, targetStore, files);
    } else if (removeEmbeddedFileReferences(sourceStore, files)) {
        // The list was already changed in place; it is set again so that the annotation takes over
        // the shortened one.
        priv->setAssociatedFiles(files);
    }
}

// Acts on groups whose marked content carries the tag AF, after the generic walk has dealt with
// the group and its children. The property of such content is the array of files itself, not a
// dictionary that holds one.
void CPdfStandardEmbeddedFileImplementation::transformGroup(KPL::shared_ptr<KPL::IDOMNode>& out,
                                                            IImplementation* generic,
                                                            const KPL::shared_ptr<KPL::IDOMGroup>& group,
                                                            bool* changed, bool walkChildren,
                                                            const CTransformState& state) {
    if (!generic) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    generic->transformGroup(out, nullptr, group, changed, walkChildren, state);
    const KPL::shared_ptr<KPL::IDOMGroup> result = KPL::dynamicCast<KPL::IDOMGroup>(out);
    if (!result) return;
    const KPL::shared_ptr<IMarkedContentDetails> details = result->getMarkedContentDetails();
    if (!details || std::string_view(details->getTag()) != "AF") return;
    if (!pageStore) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const KPL::shared_ptr<IPDFArray> files = KPL::dynamicCast<IPDFArray>(pageStore->resolve(details->getProperties()));
    if (!files) return;
    if (targetStore) {
        copyAssociatedFiles(sourceStore, targetStore, files);
        return;
    }
    if (!removeEmbeddedFileReferences(sourceStore, files)) return;
    // With files left the details are made anew from the same tag, properties and point flag. With
    // none left the group loses its marked content but stays in the page with everything it draws.
    result->setMarkedContentDetails(
        files->getSize() ? IMarkedContentDetails::create(m_sdk, std::string_view(details->getTag()),
                                                         details->getProperties(), details->isPoint())
                         : nullptr);
    if (changed) *changed = true;
}

// Runs the generic walk, then handles the AF entry of the form's dictionary on the result. The
// stores are checked before the walk because both branches after it depend on them.
void CPdfStandardEmbeddedFileImplementation::transformForm(KPL::shared_ptr<KPL::IDOMNode>& out,
                                                           IImplementation* generic,
                                                           const KPL::shared_ptr<KPL::IDOMForm>& form, bool* changed,
                                                           bool walkChildren, const CTransformState& state) {
    if (!sourceStore || !pageStore) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (!generic) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // The walk answers through the caller's own flag: set, it has copied the form.
    bool ignored = false;
    if (!changed) changed = &ignored;
    generic->transformForm(out, nullptr, form, changed, walkChildren, state);
    KPL::shared_ptr<KPL::IDOMForm> result = KPL::dynamicCast<KPL::IDOMForm>(out);
    if (!result) return;
    if (targetStore) {
        copyFrom(result->getPDFObject());
        return;
    }
    const KPL::shared_ptr<IPDFDictionary> cleaned = cleanAssociatedFiles(result->getPDFObject());
    if (!cleaned) return;
    // If the walk made no copy, the result may still be the form that came in, so it is cloned
    // before its dictionary is replaced. Reporting the change tells the caller to take the new
    // node.
    if (!*changed) {
        result = KPL::dynamicCast<KPL::IDOMForm>(result->cloneDeep(static_cast<KPL::IKPLClassFactory*>(m_sdk.get())));
        if (!result) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "Failed to clone form");
        *changed = true;
    }
    result->setPDFObject(cleaned);
    out = result;
}

// Follows the same path as transformForm for the dictionary of an image. A brush has no changed
// flag, so the callers see a change by the pointer in out.
void CPdfStandardEmbeddedFileImplementation::transformImageBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                                                 IImplementation* generic,
                                                                 const KPL::shared_ptr<KPL::IDOMImageBrush>& brush,
                                                                 const CTransformState& state) {
    if (!sourceStore || !pageStore) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (!generic) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    generic->transformImageBrush(out, nullptr, brush, state);
    const KPL::shared_ptr<KPL::IDOMImageBrush> result = KPL::dynamicCast<KPL::IDOMImageBrush>(out);
    if (!result) return;
    if (targetStore) {
        copyFrom(result->getImageDictionary());
        return;
    }
    const KPL::shared_ptr<IPDFDictionary> cleaned = cleanAssociatedFiles(result->getImageDictionary());
    if (!cleaned) return;
    // The generic step may have handed back the incoming brush, so the cleaned dictionary goes
    // into a clone.
    const KPL::shared_ptr<KPL::IDOMImageBrush> copy =
        KPL::cloneAs<KPL::IDOMImageBrush>(result, static_cast<KPL::IKPLClassFactory*>(m_sdk.get()));
    copy->setImageDictionary(cleaned);
    out = copy;
}

}  // namespace TulnOrvo

namespace TulnOrvo {

namespace {

template <class T>
void makeMember(CPdfStandardMember<T>& member, const KPL::shared_ptr<ITulnOrvo>& sdk,
                const KPL::shared_ptr<IAbort>& abort, std::shared_ptr<T> implementation) {
    // The implementation is stored before the transform is made, because the transform is given
    // the plain pointer held here. The member keeps the two side by side, and the implementation
    // has to live as long as the transform can call it.
    member.implementation = std::move(implementation);
    member.transform = ICustomTransform::create(sdk, member.implementation.get(), abort, false, false, false, false,
                                                false, false, false, false);
    if (!member.transform) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
}

}  // namespace

// Builds the set of transforms the chosen version needs. The writer's chain and font processor
// must exist already. The colour, scanner, alternate-image and colourant members are made for
// PDF/A parts 2 and 3 and for PDF/X-4, the glyph-name member for PDF/X-4, and the marked-content
// XMP member for the two PDF/A parts.
void CPDFOutputWriter::buildStandardTransforms(const CPDFOutputOptions& options) {
    if (!m_chain) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "Invalid transform chain");
    if (!m_fontProcessor)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "Invalid font processor transform");
    // All members are cleared before any is built, so a second call with another version cannot
    // leave behind a transform of the first.
    m_colour.reset();
    m_scanner.reset();
    m_grayReplacement.reset();
    m_record.grayReplacementSpace.reset();
    m_alternateImages.reset();
    m_colourantNames.reset();
    m_type3GlyphNames.reset();
    m_markedContentXmp.reset();
    m_embeddedFiles.reset();

    const CPDFVersionInfo info = pdfVersionInfo(options.version);
    const uint32_t a = info.pdfaPart, x = info.pdfxPart;
    // Put at the front of the writer's chain, unless glyphs of this kind are to be blocked, in
    // which case nothing is added here. The branches that call it exclude each other, so one call
    // of this method adds at most one.
    auto addNotdefProcessor = [&] {
        if (options.blockNotdefGlyphs) return;
        KPL::shared_ptr<INotdefProcessorTransform> notdef = INotdefProcessorTransform::create(m_root, m_abort);
        if (!notdef) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
        m_chain->prependTransform(notdef);
    };
    if (a == 2 || a == 3 || x == 4) {
        // No reference space when the intents were set to an empty list; under
        // PDF/X-4 the file still gets the default intent of the target space,
        // which stays the reference.
        const bool emptied = options.outputIntents.empty() && options.noOutputIntents;
        const KPL::shared_ptr<KPL::IDOMColorSpace> reference =
            emptied && x != 4 ? nullptr : options.targetColorSpace;
        makeMember(m_colour, m_root, m_abort,
                   std::make_shared<CPdfStandardColourTransformImplementation>(
                       m_root, reference, options.deviceNErrorHandling, int32_t(std::min<uint32_t>(options.overrideICCMajor, 255)),
                       int32_t(std::min<uint32_t>(options.overrideICCMinor, 255)), options.version));
        makeMember(m_alternateImages, m_root, m_abort,
                   std::make_shared<CPdfStandardAlternateImageTransformImplementation>(
                       m_root, options.alternateImageErrorHandling, options.version, options.validateXMP));
        makeMember(m_colourantNames, m_root, m_abort,
                   std::make_shared<CPdfStandardColourantNameTransformImplementation>(
                       m_root, options.version, (options.deviceNErrorHandling & 0x20) == 0,
                       options.nonUTF8InkNameFallbackEncoding));
        // Taken from the colour implementation and therefore after it is made. It may be null,
        // which means DeviceGray is left as it is. The record gets the same space.
        m_grayReplacement = m_colour.implementation->grayReplacement();
        m_record.grayReplacementSpace = m_grayReplacement;
        makeMember(m_scanner, m_root, m_abort,
                   std::make_shared<CPdfStandardScannerTransformImplementation>(
                       m_root, options.targetColorSpace, options.deviceNErrorHandling,
                       options.extendedGraphicsStateErrorHandling, options.version));
        addNotdefProcessor();
        if (x == 4)
            makeMember(m_type3GlyphNames, m_root, m_abort,
                       std::make_shared<CPdfStandardType3GlyphNameTransformImplementation>(m_root, options.version));
        if (a == 2 || a == 3)
            makeMember(m_markedContentXmp, m_root, m_abort,
                       std::make_shared<CPdfStandardMarkedContentXmpImplementation>(m_root, options.version,
                                                                                    options.validateXMP));
    } else if (x == 1) {
        addNotdefProcessor();
    }
    // Needed in both modes: to strip references when files are not retained, and to collect the
    // referenced files for part 3 when they are.
    if (!options.retainEmbeddedFiles || a == 3)
        makeMember(m_embeddedFiles, m_root, m_abort, std::make_shared<CPdfStandardEmbeddedFileImplementation>(m_root));
}

// To be called once the transforms are built and before pages are handled: it gives them what
// belongs to the document. The fixer needs its optional content to judge alternates, and the
// marked-content step needs its object store to resolve far references that the page's store does
// not hold.
void CPDFOutputWriter::beginStandardDocument(const KPL::shared_ptr<IDocument>& document) {
    if (!document) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (m_alternateImages.implementation && m_alternateImages.implementation->fixer())
        m_alternateImages.implementation->fixer()->setOptionalContent(document->getOptionalContent());
    if (m_markedContentXmp.implementation) m_markedContentXmp.implementation->documentStore = document->getObjectStore();
}

// Fills the scanner's table of colourants from one page. It has to run before
// applyStandardTransforms for the content of that page, because the colour transform throws for a
// DeviceN colourant it cannot find in the table.
void CPDFOutputWriter::scanPageForStandard(const KPL::shared_ptr<IPage>& page) {
    if (!page) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (!isStandardForColourants(m_options.version)) return;
    if (!m_scanner.transform) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    m_scanner.transform->transformPage(page, true, true);
}

// Runs the members over the page one after another, each on the output of the one before. Their
// presence is checked first, so the page is not left half converted because a later member is
// absent.
void CPDFOutputWriter::applyStandardTransforms(const KPL::shared_ptr<KPL::IDOMFixedPage>& content) {
    if (!content) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (!isStandardForColourants(m_options.version)) return;
    const bool x4 = m_options.version == kPDFX4;
    if (!m_colour.transform || !m_colour.implementation || !m_scanner.implementation || !m_alternateImages.transform ||
        !m_colourantNames.transform || (x4 && (!m_type3GlyphNames.transform || !m_type3GlyphNames.implementation)))
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__,
                                      "Internal error: One or more NULL transforms encountered");
    CPdfStandardColourTransformImplementation::Colourants colourants;
    // Every entry is marked as used here, not only those of this page. From then on the scanner no
    // longer replaces it, so the definition of an ink handed out for this page stays the same for
    // the pages that follow.
    for (auto& [name, info] : m_scanner.implementation->table()) {
        info.used = true;
        colourants.emplace(name, info.colorant);
    }
    m_colour.implementation->setColourants(std::move(colourants));
    KPL::shared_ptr<KPL::IDOMNode> node = content;
    // The order matters. Alternates come first so that the image chosen is the one whose colours
    // are converted. Colour comes before the renaming because it looks colourants up by the names
    // the scanner recorded, which are the incoming ones. The glyph names, for PDF/X-4 only, come
    // last.
    for (ICustomTransform* member : {m_alternateImages.transform.get(), m_colour.transform.get(),
                                     m_colourantNames.transform.get(), x4 ? m_type3GlyphNames.transform.get() : nullptr}) {
        if (!member) continue;
        bool changed = false;
        KPL::shared_ptr<KPL::IDOMNode> out;
        member->transform(out, node, &changed, true, CTransformState());
        node = out;
    }
    // Every member edits the page below its root.
    if (node.get() != static_cast<KPL::IDOMNode*>(content.get())) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
}

}  // namespace TulnOrvo

namespace TulnOrvo {

namespace {

// Each element of the structure once, first child first: elements from a
// file may be shared or cycle.
void forEachStructureElement(const KPL::shared_ptr<IStructure>& structure,
                             const std::function<void(const KPL::shared_ptr<IStructureElement>&)>& visit) {
    // Shared by all top-level elements, so an element reached from two of them is visited under
    // the first alone.
    std::set<const IStructureElement*> visited;
    for (const auto& top : structure->getElements()) {
        // An explicit stack takes the place of recursion, so a very deep structure uses heap
        // memory and not the call stack. The null elements it may receive are skipped when they
        // are taken off.
        std::vector<KPL::shared_ptr<IStructureElement>> stack{top};
        while (!stack.empty()) {
            KPL::shared_ptr<IStructureElement> element = std::move(stack.back());
            stack.pop_back();
            if (!element || !visited.insert(element.get()).second) continue;
            visit(element);
            const StructureChildVector children = element->getChildren();
            // Children are pushed last to first, so the first is taken off first: A, B, C go on as
            // C, B, A. Children that are not element references are passed over.
            for (uint32_t i = children.size(); i-- > 0;) {
                const auto child = KPL::dynamicCast<IStructureElementReferenceChild>(children[i]);
                if (child) stack.push_back(child->getElement());
            }
        }
    }
}

}  // namespace

// Returns true only when the AF key was removed, that is, when the dictionary itself changed and
// the caller must mark its owner dirty. If some files remain, the array alone has changed; it is
// marked here and the result is false. Without a source store or an AF value there is nothing to
// do.
bool CPDFOutputWriter::cleanAssociatedFilesEntry(const KPL::shared_ptr<IPDFObjectStore>& store,
                                                 const KPL::shared_ptr<IPDFDictionary>& dictionary) {
    if (!store) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "Invalid object store");
    if (!m_associatedSource || !dictionary) return false;
    const KPL::shared_ptr<IPDFObject> value = dictionary->get("AF");
    if (!value) return false;
    const auto array = KPL::dynamicCast<IPDFArray>(store->resolve(value));
    if (!array || !removeEmbeddedFileReferences(m_associatedSource, array)) return false;
    store->markDirty(value);
    if (array->getSize() != 0) return false;
    dictionary->remove("AF");
    return true;
}

// Drops the document's embedded files and every reference to them in the catalog and the
// structure. Page contents are done later by removePageEmbeddedFiles, which relies on the source
// store recorded here.
void CPDFOutputWriter::removeEmbeddedFiles(const KPL::shared_ptr<CDocumentLevelMetadata>& metadata,
                                           const KPL::shared_ptr<IPDFObjectStore>& store,
                                           const KPL::shared_ptr<IPDFDictionary>& catalog) {
    if (!metadata || !metadata->embeddedFiles) return;
    // Kept before the metadata lets go of its files: the store is still needed to recognise
    // references to objects that are no longer written.
    m_associatedSource = metadata->embeddedFiles->getObjectStore();
    metadata->embeddedFiles.reset();
    if (store && cleanAssociatedFilesEntry(store, catalog)) store->markRootDirty();
    if (!metadata->structure) return;
    // The copy of the metadata shares the caller's structure: the cleaning goes to a clone.
    KPL::shared_ptr<IStructure> structure = metadata->structure->clone();
    if (!structure) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    metadata->structure = structure;
    forEachStructureElement(structure, [&](const KPL::shared_ptr<IStructureElement>& element) {
        if (KPL::shared_ptr<IPDFObjectStore> elementStore = element->getObjectStore()) {
            if (cleanAssociatedFilesEntry(elementStore, KPL::dynamicCast<IPDFDictionary>(elementStore->getRoot())))
                elementStore->markRootDirty();
        }
    });
}

// Does nothing until keepAssociatedFiles has made the target store. A value that does not resolve
// to an array is ignored.
void CPDFOutputWriter::collectAssociatedFiles(const KPL::shared_ptr<IPDFObjectStore>& store,
                                              const KPL::shared_ptr<IPDFObject>& value) {
    if (!store) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "Invalid object store");
    if (!value || !m_associatedTarget) return;
    if (const auto array = KPL::dynamicCast<IPDFArray>(store->resolve(value)))
        copyAssociatedFiles(m_associatedSource, m_associatedTarget, array);
}

// The counterpart of removeEmbeddedFiles for files that are retained: it makes a new store and
// copies in the files named by the catalog and the structure elements. Nothing in the structure is
// edited, so no clone of it is needed here. Files named in page content are added page by page.
void CPDFOutputWriter::keepAssociatedFiles(const KPL::shared_ptr<CDocumentLevelMetadata>& metadata,
                                           const KPL::shared_ptr<IPDFObjectStore>& store,
                                           const KPL::shared_ptr<IPDFDictionary>& catalog) {
    if (!metadata || !metadata->embeddedFiles) return;
    m_associatedSource = metadata->embeddedFiles->getObjectStore();
    if (!m_associatedSource) return;
    m_associatedTarget = IPDFObjectStore::create(m_root.get(), KPL::generateUniqueID());
    if (!m_associatedTarget) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    if (store && catalog) collectAssociatedFiles(store, catalog->get("AF"));
    if (!metadata->structure) return;
    forEachStructureElement(metadata->structure, [&](const KPL::shared_ptr<IStructureElement>& element) {
        const KPL::shared_ptr<IPDFObjectStore> elementStore = element->getObjectStore();
        if (!elementStore) return;
        if (const auto dictionary = KPL::dynamicCast<IPDFDictionary>(elementStore->getRoot()))
            collectAssociatedFiles(elementStore, dictionary->get("AF"));
    });
}

// Handles the dictionary and the contents of one page, after removeEmbeddedFiles or
// keepAssociatedFiles has set the source store. When no source store was set, because the document
// has no embedded files, neither part changes anything.
void CPDFOutputWriter::removePageEmbeddedFiles(const KPL::shared_ptr<IPage>& page) {
    const bool retain = m_options.retainEmbeddedFiles;
    // Retained files are only collected (PDF/A-3b).
    if (retain && !m_associatedTarget) return;
    if (!page) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    const KPL::shared_ptr<IPDFObjectStore> store = page->getObjectStore();
    if (!retain && store && store->getRoot()) {
        const auto dictionary = KPL::dynamicCast<IPDFDictionary>(store->getRoot());
        if (!dictionary) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        if (cleanAssociatedFilesEntry(store, dictionary)) store->markRootDirty();
    }
    if (!m_associatedSource) return;
    if (!m_embeddedFiles.transform)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "Unexpected Embedded File processor");
    // The stores are set anew for each page, since references in its content resolve through that
    // page's store. The target store is what switches the implementation between collecting and
    // removing.
    m_embeddedFiles.implementation->pageStore = store;
    m_embeddedFiles.implementation->sourceStore = m_associatedSource;
    m_embeddedFiles.implementation->targetStore = retain ? m_associatedTarget : nullptr;
    m_embeddedFiles.transform->transformPage(page, true, true);
}

}  // namespace TulnOrvo

// --- Colour ----------------------------------------------------------------------------------

namespace TulnOrvo {

namespace {

KPL::IKPLClassFactory* factoryOf(const KPL::shared_ptr<ITulnOrvo>& sdk) {
    return static_cast<KPL::IKPLClassFactory*>(sdk.get());
}

int contentCode(int32_t standard) {
    return standard == kPDFX4 ? KPL::KPL_ERR_PDFX_INCOMPATIBLE : KPL::KPL_ERR_PDFA_INCOMPATIBLE;
}

// The colourant rules' messages name the colourant; a text past its buffer
// is an internal fault.
[[noreturn]] void failNamed(int32_t standard, int line, const char* format, const std::string& name, size_t size) {
    // The size includes the terminator. With a size of 128, "Dot Gain function found for colorant
    // " takes 37 characters, which leaves 90 bytes for the name; a longer one ends in the
    // undefined error on the next lines. The line number comes from the caller, so the error
    // points at the rule that failed.
    std::vector<char> text(size);
    const int n = std::snprintf(text.data(), size, format, name.c_str());
    if (n < 0 || size_t(n) >= size) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, line);
    KPL::throwKPLErrorWithMessage(contentCode(standard), kPlace, line, text.data());
}

// Everything other than 1 or 3 components becomes CMYK, so the caller has to make sure beforehand
// that the count is 1, 3 or 4.
KPL::shared_ptr<KPL::IDOMColorSpace> deviceSpaceFor(KPL::IKPLClassFactory* factory, uint8_t components) {
    switch (components) {
        case 1: return KPL::IDOMColorSpaceDeviceGray::create(factory);
        case 3: return KPL::IDOMColorSpaceDeviceRGB::create(factory);
        default: return KPL::IDOMColorSpaceDeviceCMYK::create(factory);
    }
}

bool hashOf(const KPL::shared_ptr<KPL::IDOMColorSpace>& space, uint64_t& hash) {
    return space && space->computeHash(hash);
}

template <class T>
bool hashObject(const KPL::shared_ptr<T>& object, uint64_t& hash) {
    // A null object and one that offers no hashing both give false, so callers need one test for
    // either failure.
    auto* hashable = dynamic_cast<KPL::IDOMHashable*>(object.get());
    return hashable && hashable->computeHash(hash);
}

KPL::shared_ptr<KPL::IDOMColorSpace> iccSpace(KPL::IKPLClassFactory* factory,
                                              const KPL::shared_ptr<KPL::IDOMICCProfile>& profile) {
    KPL::shared_ptr<KPL::IDOMColorSpace> space = KPL::IDOMColorSpaceICCBased::create(factory, profile, nullptr);
    if (!space) KPL::throwKPLError(KPL::KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    return space;
}

}  // namespace

// Shared by the colour and the colourant-name transforms. It calls the given implementation
// directly for the pattern's space and background, so the overrides of that class apply. The brush
// comes back as it is when both pointers are unchanged; otherwise a clone carries the new values
// and the original is not touched.
KPL::shared_ptr<KPL::IDOMBrush> transformShadingColours(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                        ICustomTransform::IImplementation* implementation,
                                                        ICustomTransform::IImplementation* generic,
                                                        const KPL::shared_ptr<KPL::IDOMShadingPatternBrush>& brush,
                                                        const CTransformState& state) {
    if (!brush) return brush;
    KPL::shared_ptr<KPL::IDOMColorSpace> space;
    implementation->transformColorSpace(space, generic, brush->getColorSpace(), state);
    const KPL::shared_ptr<KPL::IDOMColor> background = brush->getBackground();
    KPL::shared_ptr<KPL::IDOMColor> newBackground = background;
    if (background) implementation->transformColor(newBackground, generic, background, state);
    if (space == brush->getColorSpace() && newBackground == background) return brush;
    const KPL::shared_ptr<KPL::IDOMShadingPatternBrush> copy =
        KPL::cloneAs<KPL::IDOMShadingPatternBrush>(brush, factoryOf(sdk));
    copy->setColorSpace(space);
    if (newBackground) copy->setBackground(newBackground);
    return copy;
}

// Works out once what each device and standard space is to become. With a reference space, its
// profile and matching device space are kept as the output intent, and content in the same profile
// is expressed in that device space. Without one, which PDF/X-4 does not allow, no device space is
// covered and all three are replaced.
CPdfStandardColourTransformImplementation::CPdfStandardColourTransformImplementation(
    const KPL::shared_ptr<ITulnOrvo>& sdk, const KPL::shared_ptr<KPL::IDOMColorSpace>& reference,
    uint32_t deviceNErrorHandling, int32_t maxICCMajor, int32_t maxICCMinor, int32_t standard)
    : m_sdk(sdk), m_standard(standard), m_deviceNErrors(deviceNErrorHandling), m_maxMajor(maxICCMajor),
      m_maxMinor(maxICCMinor) {
    if (!sdk || !isStandardForColourants(standard) || (standard == kPDFX4 && !reference))
        KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    KPL::IKPLClassFactory* factory = factoryOf(sdk);
    m_colourManager = KPL::IColorManager::create(factory);
    if (!m_colourManager) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (reference) {
        const uint8_t n = reference->getNumComponents();
        if (n != 1 && n != 3 && n != 4)
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_PDFX_INCOMPATIBLE, kPlace, __LINE__,
                                          "Output intent does not have 1, 3 or 4 components");
        m_intentProfile = m_colourManager->getICCProfile(reference);
        if (!m_intentProfile)
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_PDFX_INCOMPATIBLE, kPlace, __LINE__,
                                          "A profile for the given output intent could not be determined");
        // This hash is how later content is recognised as using the intent's own profile, so
        // failing to get it is an error and not a mere loss of speed.
        if (!hashObject(m_intentProfile, m_intentHash))
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__,
                                          "Unable to hash the output intent color space");
        m_intentComponents = n;
        m_intentDevice = deviceSpaceFor(factory, n);
    }
    const KPL::shared_ptr<KPL::IDOMICCProfile> grayProfile = m_colourManager->getDefaultGrayProfile();
    const KPL::shared_ptr<KPL::IDOMICCProfile> rgbProfile = m_colourManager->getDefaultRGBProfile();
    m_sGrayReplacement = iccSpace(factory, grayProfile);
    m_sRGBReplacement = iccSpace(factory, rgbProfile);
    m_scRGBReplacement = iccSpace(factory, m_colourManager->getDefaultscRGBProfile());
    if (reference) {
        uint64_t hash = 0;
        if (!hashObject(grayProfile, hash))
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Failed to hash sGray color space");
        // If the default gray profile is the intent's profile, standard gray can be written as
        // plain device gray and needs no profile of its own. The same is done for RGB below; scRGB
        // has no such shortcut.
        if (hash == m_intentHash) m_sGrayReplacement = m_intentDevice;
        if (!hashObject(rgbProfile, hash))
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Failed to hash sRGB color space");
        if (hash == m_intentHash) m_sRGBReplacement = m_intentDevice;
    }
    auto typeOf = [](const KPL::shared_ptr<KPL::IDOMColorSpace>& s) { return s ? s->getColorSpaceType() : -1; };
    // A substitute reported as standard gray is exchanged for the replacement found above, which
    // may already be the intent's device space. An ICC-based substitute is taken as it comes, and
    // anything else is refused. RGB follows the same pattern, while the CMYK substitute must be
    // ICC-based.
    m_grayReplacement = m_colourManager->getGraySubstitute();
    if (typeOf(m_grayReplacement) == KPL::eDOMColorSpacesGray) m_grayReplacement = m_sGrayReplacement;
    else if (typeOf(m_grayReplacement) != KPL::eDOMColorSpaceICCBased)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__,
                                      "Unexpected color space type for PDF/X DeviceGray substitute");
    m_rgbReplacement = m_colourManager->getRGBSubstitute();
    if (typeOf(m_rgbReplacement) == KPL::eDOMColorSpacesRGB) m_rgbReplacement = m_sRGBReplacement;
    else if (typeOf(m_rgbReplacement) != KPL::eDOMColorSpaceICCBased)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__,
                                      "Unexpected color space type for PDF/X DeviceRGB substitute");
    m_cmykReplacement = m_colourManager->getCMYKSubstitute();
    if (typeOf(m_cmykReplacement) != KPL::eDOMColorSpaceICCBased)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__,
                                      "Unexpected color space type for PDF/X DeviceCMYK substitute");
    // Device spaces the intent covers stay as they are.
    switch (m_intentComponents) {
        case 1: m_grayReplacement.reset(); break;
        case 3:
            if (pdfa()) m_grayReplacement.reset();
            m_rgbReplacement.reset();
            break;
        case 4:
            m_grayReplacement.reset();
            m_cmykReplacement.reset();
            break;
        default: break;
    }
}

CPdfStandardColourTransformImplementation::~CPdfStandardColourTransformImplementation() = default;

bool CPdfStandardColourTransformImplementation::pdfa() const { return m_standard != kPDFX4; }

void CPdfStandardColourTransformImplementation::failContent(int line, const char* message) const {
    KPL::throwKPLErrorWithMessage(contentCode(m_standard), kPlace, line, message);
}

// The extra pointer of the state carries the flag by which a node learns that its overprint mode
// must be reset. It is set up by the transform method of this class, so calling this without going
// through a node is an error. The flag is raised and not cleared, so several spaces on one node
// add up.
void CPdfStandardColourTransformImplementation::transformColorSpace(KPL::shared_ptr<KPL::IDOMColorSpace>& out,
                                                                    IImplementation* generic,
                                                                    const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                                                    const CTransformState& state) {
    auto* flag = static_cast<uint8_t*>(state.extra);
    if (!flag) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    bool reset = false;
    out = workOut(space, generic, state, reset);
    if (reset) *flag = 1;
}

// Gives the replacement of a space, or the same pointer when it can stay, and raises reset when
// overprint mode may not remain in use with it. It calls itself for base, alternate and process
// spaces. Each result is stored by hash together with its reset mark.
KPL::shared_ptr<KPL::IDOMColorSpace> CPdfStandardColourTransformImplementation::workOut(
    const KPL::shared_ptr<KPL::IDOMColorSpace>& space, IImplementation* generic, const CTransformState& state,
    bool& reset) {
    if (!space) return space;
    uint64_t hash = 0;
    if (!hashOf(space, hash))
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Failed to hash a color space");
    // Stored results hold good from page to page: the colourants they were built from were marked
    // as used before they were handed over, so the scanner does not replace them later. The reset
    // mark has to be repeated on a hit, because the node now asking is a different one.
    if (auto found = m_results.find(hash); found != m_results.end()) {
        if (found->second.reset) reset = true;
        return found->second.space ? found->second.space : space;
    }
    // The demand of this space is gathered apart from the caller's flag, which may already be true
    // because of another space. Storing that one would give this space a mark it did not earn.
    bool own = false;
    KPL::shared_ptr<KPL::IDOMColorSpace> result = space;
    switch (space->getColorSpaceType()) {
        case KPL::eDOMColorSpaceDeviceRGB:
            if (m_rgbReplacement) result = m_rgbReplacement;
            break;
        case KPL::eDOMColorSpaceDeviceGray:
            if (m_grayReplacement) result = m_grayReplacement;
            break;
        case KPL::eDOMColorSpaceDeviceCMYK:
            if (m_cmykReplacement) {
                result = m_cmykReplacement;
                // Device CMYK that becomes ICC-based asks for the reset under every standard but
                // PDF/X-4.
                own = pdfa();
            }
            break;
        case KPL::eDOMColorSpacesRGB: result = m_sRGBReplacement; break;
        case KPL::eDOMColorSpacesGray: result = m_sGrayReplacement; break;
        case KPL::eDOMColorSpacescRGB: result = m_scRGBReplacement; break;
        case KPL::eDOMColorSpaceICCBased: result = iccBased(space, own); break;
        case KPL::eDOMColorSpaceIndexed: {
            const auto indexed = KPL::dynamicCast<KPL::IDOMColorSpaceIndexed>(space);
            if (!indexed) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
            const KPL::shared_ptr<KPL::IDOMColorSpace> base = workOut(indexed->getBaseSpace(), generic, state, own);
            // A new Indexed space is needed only when its base changed; the lookup function is
            // reused, as the entries keep their meaning in the new base.
            if (base != indexed->getBaseSpace()) {
                result = KPL::IDOMColorSpaceIndexed::create(factoryOf(m_sdk), base, indexed->getLookupFunction());
                if (!result) KPL::throwKPLError(KPL::KPL_ERR_DOM_CREATE, kPlace, __LINE__);
            }
            break;
        }
        case KPL::eDOMColorSpaceDeviceN: {
            const auto n = KPL::dynamicCast<KPL::IDOMColorSpaceDeviceN>(space);
            if (!n) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
            result = deviceN(n, generic, state, own);
            break;
        }
        case KPL::eDOMColorSpaceLab: break;
        default:
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__,
                                          "Unexpected color space type encountered during output color normalization");
    }
    if (own) reset = true;
    // A null space in the stored result stands for "unchanged", so that a hit hands the caller its
    // own object back.
    m_results[hash] = Result{result == space ? nullptr : result, own};
    return result;
}

// Checks the version and channel count of a profile, then decides whether the space can be written
// as the intent's device space. A refusal here is an error about the content, not an internal one.
KPL::shared_ptr<KPL::IDOMColorSpace> CPdfStandardColourTransformImplementation::iccBased(
    const KPL::shared_ptr<KPL::IDOMColorSpace>& space, bool& reset) {
    uint8_t major = 0, minor = 0;
    m_colourManager->getProfileVersion(space, major, minor);
    // With both limits at zero the highest version accepted is 4.2: 2.4 and 4.2 pass, 4.3 and 5.0
    // fail. Otherwise the override is the limit, and the minor number counts only when the major
    // ones are equal, so a limit of 4.3 lets 2.4 through.
    if (m_maxMajor == 0 && m_maxMinor == 0) {
        if (major > 4 || (major == 4 && minor > 2)) failContent(__LINE__, "ICC Profile version newer than 4.2 found in content");
    } else if (major > m_maxMajor || (major == m_maxMajor && minor > m_maxMinor)) {
        failContent(__LINE__, "ICC Profile version newer than the override found in content");
    }
    const uint8_t n = space->getNumComponents();
    if (n != 1 && n != 3 && n != 4) failContent(__LINE__, "ICC Profile has other than 1, 3, or 4 channels");
    const auto icc = KPL::dynamicCast<KPL::IDOMColorSpaceICCBased>(space);
    uint64_t hash = 0;
    if (!icc || !hashObject(icc->getProfile(), hash))
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Failed to hash a profile");
    // Returns before the reset test, so content in the intent's own profile becomes the plain
    // device space and keeps its overprint mode.
    if (m_intentProfile && hash == m_intentHash) return m_intentDevice;
    // A four-channel profile that stays in the file asks for the overprint reset when the intent
    // is CMYK or the standard is not PDF/X-4.
    if (n == 4 && (m_intentComponents == 4 || pdfa())) reset = true;
    return space;
}

// Brings a DeviceN space into line with the rest of the file: alternate space substituted, each
// colourant replaced by the recorded definition of that ink, process space matched to the intent.
// The space is rebuilt only if one of these made a difference. It depends on setColourants having
// been given the table of a scanner that has seen this space.
KPL::shared_ptr<KPL::IDOMColorSpace> CPdfStandardColourTransformImplementation::deviceN(
    const KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN>& space, IImplementation* generic, const CTransformState& state,
    bool& reset) {
    KPL::IKPLClassFactory* factory = factoryOf(m_sdk);
    const uint8_t count = space->getNumComponents();
    if (count < 1 || count > 32)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__,
                                      "Unable to obtain number of components for a DeviceN color space");
    bool changed = false;
    KPL::shared_ptr<KPL::IDOMColorSpace> alternate = space->getAlternateSpace();
    if (alternate) {
        KPL::shared_ptr<KPL::IDOMColorSpace> substituted = workOut(alternate, generic, state, reset);
        if (substituted != alternate) {
            alternate = substituted;
            changed = true;
        }
    }
    KPL::shared_ptr<KPL::IDOMFunction> tint = space->getTintTransform();
    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMDeviceNColorant>> colourants;
    for (uint8_t i = 0; i < count; ++i) {
        KPL::shared_ptr<KPL::IDOMDeviceNColorant> c = space->getColorant(i);
        if (!c) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        // The lookup uses the incoming name. An ink that the scanner did not record is an internal
        // error, as there is then no agreed definition to use.
        const auto found = m_colourants.find(bytesOf(c->getName()));
        if (found == m_colourants.end() || !found->second) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        uint64_t own = 0, recorded = 0;
        if (!hashObject(c, own) || !hashObject(found->second, recorded))
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Unable to hash a DeviceN colorant");
        // Hashes are compared instead of pointers because the recorded colourant is built anew by
        // the scanner. Where they differ the recorded one is used, so the same ink has one
        // definition throughout the file.
        if (own != recorded) {
            c = found->second;
            changed = true;
        }
        if (const KPL::shared_ptr<KPL::IDOMColorSpace> inner = c->getAlternateSpace()) {
            const KPL::shared_ptr<KPL::IDOMColorSpace> substituted = workOut(inner, generic, state, reset);
            if (substituted != inner) {
                // A new colourant is made for the substituted space. The current one may be the
                // recorded object that other spaces use too, so it is not edited.
                KPL::IDOMDeviceNColorant::Data record;
                record.name = c->getName();
                record.hasSolidity = c->getSolidity(record.solidity);
                record.dotGain = c->getDotGain();
                record.alternateSpace = substituted;
                record.tintTransform = c->getTintTransform();
                c = KPL::createInstance<KPL::IDOMDeviceNColorant>(factory, KPL::DOMClassID::CDOMDeviceNColorant, &record);
                if (!c)
                    KPL::throwKPLErrorWithMessage(
                        KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__,
                        "Failed to initialise a replacement DeviceN colorant during PDF DeviceN normalization");
                changed = true;
            }
        }
        colourants.push_back(c);
    }
    KPL::shared_ptr<KPL::IDOMColorSpace> process = space->getProcessColorSpace();
    KPL::CKPLVector<KPL::KPLSysString> processNames = space->getProcessComponentNames();
    if (process) {
        const KPL::shared_ptr<KPL::IDOMColorSpace> substituted = workOut(process, generic, state, reset);
        // With an intent, the process space has to be the intent's device space. A process space
        // in another model is replaced by it, or refused when bit 0x10 is set. Without an intent
        // the substituted space is enough.
        const bool isIntentDevice = m_intentDevice && substituted && substituted->equals(m_intentDevice, true);
        if (!isIntentDevice) {
            if (m_intentDevice) {
                if (m_deviceNErrors & 0x10) failContent(__LINE__, "Mismatched DeviceN Process color space found");
                process = m_intentDevice;
                processNames.clear();
                static const char* const kGray[] = {"Black"};
                static const char* const kRGB[] = {"Red", "Green", "Blue"};
                static const char* const kCMYK[] = {"Cyan", "Magenta", "Yellow", "Black"};
                // The names must fit the new process space in number and order, so the old ones
                // are cleared: an RGB intent gives Red, Green, Blue, and a gray one just Black.
                const char* const* names = m_intentComponents == 1 ? kGray : m_intentComponents == 3 ? kRGB : kCMYK;
                for (uint8_t k = 0; k < m_intentComponents; ++k) processNames.push_back(names[k]);
                changed = true;
            } else if (substituted != process) {
                process = substituted;
                changed = true;
            }
        }
    }
    if (!changed) return space;
    KPL::CKPLVector<KPL::KPLSysString> order = space->getPrintingOrder();
    bool nchannel = space->isNChannel();
    // A space with a single ink is written in its simplest form. The ink's own alternate space and
    // tint transform move up to the space, the ink keeps nothing but its name, and process data,
    // printing order and the NChannel mark are dropped. The recorded colourant must therefore have
    // both an alternate space and a tint transform.
    if (count == 1) {
        const KPL::shared_ptr<KPL::IDOMDeviceNColorant> only = colourants[0];
        alternate = only->getAlternateSpace();
        tint = only->getTintTransform();
        if (!alternate || !tint) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        process.reset();
        processNames.clear();
        order.clear();
        KPL::IDOMDeviceNColorant::Data record;
        record.name = only->getName();
        colourants[0] = KPL::createInstance<KPL::IDOMDeviceNColorant>(factory, KPL::DOMClassID::CDOMDeviceNColorant, &record);
        if (!colourants[0])
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__,
                                          "Failed to initialise a replacement colorant during DeviceN normalization");
        nchannel = false;
    }
    KPL::shared_ptr<KPL::IDOMColorSpace> rebuilt =
        KPL::IDOMColorSpaceDeviceN::create(factory, colourants, alternate, tint, process, processNames, order, nchannel);
    if (!rebuilt) KPL::throwKPLError(KPL::KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    return rebuilt;
}

// Reads the colour space from the image's frame and, when it has a substitute, has the image made
// over with that space. It goes through transformColorSpace, so an image can raise the reset flag
// of the node that draws it.
void CPdfStandardColourTransformImplementation::transformImage(KPL::shared_ptr<KPL::IDOMImage>& out,
                                                               IImplementation* generic,
                                                               const KPL::shared_ptr<KPL::IDOMImage>& image,
                                                               const CTransformState& state) {
    out = image;
    if (!image) return;
    KPL::IKPLClassFactory* factory = factoryOf(m_sdk);
    const KPL::shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(factory);
    if (!frame) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const KPL::shared_ptr<KPL::IDOMColorSpace> space = frame->getColorSpace();
    KPL::shared_ptr<KPL::IDOMColorSpace> substituted;
    transformColorSpace(substituted, generic, space, state);
    if (substituted && substituted != space) out = image->withSubstitutedColorSpace(factory, substituted);
}

// Wraps the generic handling of a node to learn whether one of its colour spaces asked for the
// overprint reset, and then clears the mode on the resulting node. This comes after the walk
// because the spaces are visited during it.
void CPdfStandardColourTransformImplementation::transform(KPL::shared_ptr<KPL::IDOMNode>& out,
                                                          IImplementation* generic,
                                                          const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed,
                                                          bool walkChildren, const CTransformState& state) {
    if (!generic) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // Each node has its own flag: a group's never reaches its children.
    uint8_t flag = 0;
    CTransformState own = state;
    own.extra = &flag;
    generic->transform(out, nullptr, node, changed, walkChildren, own);
    if (!flag) return;
    if (!out) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // Only a mode that was set is a change.
    if (const auto glyphs = KPL::dynamicCast<KPL::IDOMGlyphs>(out)) {
        if (glyphs->getOverprintMode()) {
            glyphs->setOverprintMode(false);
            if (changed) *changed = true;
        }
    } else if (const auto path = KPL::dynamicCast<KPL::IDOMPathNode>(out)) {
        if (path->getOverprintMode()) {
            path->setOverprintMode(false);
            if (changed) *changed = true;
        }
    }
}

void CPdfStandardColourTransformImplementation::transformShadingPatternBrush(
    KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
    const KPL::shared_ptr<KPL::IDOMShadingPatternBrush>& brush, const CTransformState& state) {
    out = transformShadingColours(m_sdk, this, generic, brush, state);
}

// A masked brush is handled through the brush inside it, with the state moved on to that brush.
// The outer brush is cloned only if the inner one came back as a different object.
void CPdfStandardColourTransformImplementation::transformMaskedBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                                                     IImplementation* generic,
                                                                     const KPL::shared_ptr<KPL::IDOMMaskedBrush>& brush,
                                                                     const CTransformState& state) {
    out = brush;
    if (!brush) return;
    const KPL::shared_ptr<KPL::IDOMBrush> inner = brush->getSubBrush();
    const CTransformState brushState = CTransformState::enterBrush(state, brush, state.brushUsage);
    KPL::shared_ptr<KPL::IDOMBrush> transformed;
    transformBrush(transformed, generic, inner, state.brushUsage, brushState);
    if (transformed == inner) return;
    const KPL::shared_ptr<KPL::IDOMMaskedBrush> copy = KPL::cloneAs<KPL::IDOMMaskedBrush>(brush, factoryOf(m_sdk));
    copy->setSubBrush(transformed);
    out = copy;
}

}  // namespace TulnOrvo

// --- Colourant scanner -----------------------------------------------------------------------

namespace TulnOrvo {

namespace {

constexpr size_t kMessageSize = 128;
constexpr size_t kConsistencyMessageSize = 256;
constexpr uint8_t kMaxColourants = 32;

// Builds the tint transform of a process colourant for which the file gives no definition. The
// target's component count and the name together select a row, so "Black" means one thing for gray
// and another for CMYK. A name without a row, such as a spot ink or "Cyan" with an RGB target, is
// refused.
KPL::shared_ptr<KPL::IDOMFunction> processTint(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                               const KPL::shared_ptr<KPL::IDOMColorSpace>& target,
                                               const std::string& name, int32_t standard) {
    if (!sdk || !target) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const uint8_t n = target->getNumComponents();
    if (n == 0)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__,
                                      "Unable to determine the number of components in a DeviceN output intent");
    struct Row {
        uint8_t components;
        const char* name;
        float c0[4], c1[4];
    };
    // c0 is the colour at tint 0, no ink, and c1 the colour at tint 1, full ink. Gray and RGB are
    // additive, so no ink is 1 in every component; CMYK is subtractive and starts at 0.
    static const Row kRows[] = {
        {1, "Black", {1}, {0}},
        {3, "Red", {1, 1, 1}, {1, 0, 0}},
        {3, "Green", {1, 1, 1}, {0, 1, 0}},
        {3, "Blue", {1, 1, 1}, {0, 0, 1}},
        {4, "Cyan", {0, 0, 0, 0}, {1, 0, 0, 0}},
        {4, "Magenta", {0, 0, 0, 0}, {0, 1, 0, 0}},
        {4, "Yellow", {0, 0, 0, 0}, {0, 0, 1, 0}},
        {4, "Black", {0, 0, 0, 0}, {0, 0, 0, 1}},
    };
    const Row* row = nullptr;
    for (const Row& r : kRows)
        if (r.components == n && name == r.name) row = &r;
    if (!row) failNamed(standard, __LINE__, "Required colorant information for NChannel component %s not found", name, kMessageSize);
    KPL::IDOMExponentialFunction::Data record;
    record.domain.push_back(0.0f);
    record.domain.push_back(1.0f);
    record.numOutputs = n;
    for (uint8_t k = 0; k < n; ++k) {
        record.range.push_back(0.0f);
        record.range.push_back(1.0f);
        record.c0.push_back(row->c0[k]);
        record.c1.push_back(row->c1[k]);
    }
    // Exponent 1 makes the function a straight line from c0 to c1. For "Red" a tint of 0.5 gives
    // 1, 0.5, 0.5, halfway between white and red.
    record.exponent = 1.0f;
    KPL::shared_ptr<KPL::IDOMFunction> f =
        KPL::createInstance<KPL::IDOMExponentialFunction>(factoryOf(sdk), KPL::DOMClassID::CDOMExponentialFunction, &record);
    if (!f)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Failed to create a DeviceN tint transform");
    return f;
}

bool sameSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& a, const KPL::shared_ptr<KPL::IDOMColorSpace>& b) {
    // A null space equals nothing here, not even another null.
    return a && b && a->equals(b, true);
}

}  // namespace

// Takes the tint transform of one ink out of that of a whole DeviceN space. It evaluates the
// shared function at 256 steps of that ink with all the others at zero and stores the results as a
// sampled function of one input. How the ink acts together with others is not captured.
KPL::shared_ptr<KPL::IDOMFunction> extractColourantTint(const KPL::shared_ptr<ITulnOrvo>& sdk, uint8_t index,
                                                        const KPL::shared_ptr<KPL::IDOMColorSpace>& alternate,
                                                        const KPL::shared_ptr<KPL::IDOMFunction>& tint) {
    if (!sdk || !alternate || !tint) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    const uint32_t n = tint->getNumInputs(), m = tint->getNumOutputs();
    // An alternate space has at most 32 components: more outputs is no tint transform of one.
    if (index >= n || m < 1 || n > kMaxColourants || m > kMaxColourants)
        KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    KPL::IDOMSampledFunction::Data record;
    record.numInputs = 1;
    record.domain.push_back(0.0f);
    record.domain.push_back(1.0f);
    record.numOutputs = m;
    record.size.push_back(256);
    record.bitsPerSample = 8;
    std::vector<float> low(m), high(m);
    for (uint32_t k = 0; k < m; ++k) {
        float lo = 0.0f, hi = 1.0f;
        // The range of a component comes from the alternate space. Where the space has no such
        // component or gives no range, 0 to 1 is used.
        if (k >= alternate->getNumComponents() || !alternate->getComponentRange(uint8_t(k), lo, hi)) {
            lo = 0.0f;
            hi = 1.0f;
        }
        if (lo > hi)
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__,
                                          "Invalid color space range for a DeviceN alternate color space");
        low[k] = lo;
        high[k] = hi;
        record.range.push_back(lo);
        record.range.push_back(hi);
    }
    record.samples.reserve(256 * m);
    // All inputs start at zero and only the slot of the wanted ink is changed in the loop, so the
    // others stay at zero for all 256 evaluations. Step 0 gives tint 0 and step 255 gives exactly
    // 1.
    std::vector<float> in(n, 0.0f), out(m, 0.0f);
    for (uint32_t j = 0; j < 256; ++j) {
        in[index] = float(j) / 255.0f;
        tint->evaluate(in.data(), out.data());
        for (uint32_t k = 0; k < m; ++k) {
            uint8_t byte = 0;
            if (low[k] != high[k]) {
                // Scales an output from its range to a byte, rounded to nearest. In a range of
                // -100 to 100 the value 20 gives 120 / 200 = 0.6, then 153.5, stored as 153, which
                // reads back as 20. A range of no width skips this and stores 0, which avoids a
                // division by zero.
                double v = (double(out[k]) - low[k]) / (double(high[k]) - low[k]);
                // Written as a negated comparison so that a NaN from the function is caught as
                // well and becomes 0. A plain test for less than zero would let it through to the
                // conversion, where its result is undefined.
                if (!(v > 0.0)) v = 0.0;
                if (v > 1.0) v = 1.0;
                byte = uint8_t(255.0 * v + 0.5);
            }
            record.samples.push_back(byte);
        }
    }
    KPL::shared_ptr<KPL::IDOMFunction> f =
        KPL::createInstance<KPL::IDOMSampledFunction>(factoryOf(sdk), KPL::DOMClassID::CDOMSampledFunction, &record);
    if (!f) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return f;
}

// Finds the best definition of one ink that a space offers and makes a colourant from it. The
// ink's own entry comes first, then the space's own data when it has a single component, then a
// standard process colourant for an NChannel space, and last a tint taken out of the shared
// transform. The source records which it was, for the scanner to rank. Dot gain is not carried
// over.
CPdfStandardColourantInfo::CPdfStandardColourantInfo(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                     const KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN>& space,
                                                     uint8_t index,
                                                     const KPL::shared_ptr<KPL::IDOMDeviceNColorant>& colourant,
                                                     const KPL::shared_ptr<KPL::IDOMColorSpace>& target,
                                                     uint32_t deviceNErrorHandling, int32_t standard)
    : standard(standard) {
    if (!space || !colourant || !target || !isStandardForColourants(standard))
        KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    KPL::IDOMDeviceNColorant::Data record;
    record.name = colourant->getName();
    record.hasSolidity = colourant->getSolidity(record.solidity);
    // Both parts are needed. An ink with an alternate space but no tint transform, or the reverse,
    // falls through to the other sources and neither half is used.
    if (colourant->getAlternateSpace() && colourant->getTintTransform()) {
        record.alternateSpace = colourant->getAlternateSpace();
        record.tintTransform = colourant->getTintTransform();
        source = eColorantEntry;
    } else if (space->getNumComponents() == 1) {
        if (index != 0) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        record.alternateSpace = space->getAlternateSpace();
        record.tintTransform = space->getTintTransform();
        source = sameSpace(record.alternateSpace, target) ? eSeparationTarget : eSeparationAlternate;
    } else if (space->isNChannel()) {
        // An NChannel ink without its own entry is refused when bit 0x01 is set. Otherwise it has
        // to be a process colourant of the target space, or processTint refuses it.
        const std::string name = bytesOf(record.name);
        if (deviceNErrorHandling & 0x01)
            failNamed(standard, __LINE__, "Required colorant information for NChannel component %s not found", name,
                      kMessageSize);
        record.tintTransform = processTint(sdk, target, name, standard);
        record.alternateSpace = target;
        source = eNChannelProcess;
    } else {
        record.alternateSpace = space->getAlternateSpace();
        record.tintTransform = extractColourantTint(sdk, index, record.alternateSpace, space->getTintTransform());
        source = sameSpace(record.alternateSpace, target) ? eDeviceNTarget : eDeviceNAlternate;
    }
    colorant = KPL::createInstance<KPL::IDOMDeviceNColorant>(factoryOf(sdk), KPL::DOMClassID::CDOMDeviceNColorant, &record);
    if (!colorant)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__,
                                      "Failed to initialise a replacement DeviceN colorant during PDF DeviceN normalization");
}

CPdfStandardScannerTransformImplementation::CPdfStandardScannerTransformImplementation(
    const KPL::shared_ptr<ITulnOrvo>& sdk, const KPL::shared_ptr<KPL::IDOMColorSpace>& target,
    uint32_t deviceNErrorHandling, uint32_t graphicsStateErrorHandling, int32_t standard)
    : m_sdk(sdk), m_standard(standard), m_target(target), m_deviceNErrors(deviceNErrorHandling),
      m_graphicsStateErrors(graphicsStateErrorHandling) {
    if (!sdk || !target || !isStandardForColourants(standard))
        KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
}

CPdfStandardScannerTransformImplementation::~CPdfStandardScannerTransformImplementation() = default;

// Hands every space back unchanged. This transform walks the page to fill its table and to enforce
// rules, not to edit anything.
void CPdfStandardScannerTransformImplementation::transformColorSpace(KPL::shared_ptr<KPL::IDOMColorSpace>& out,
                                                                     IImplementation*,
                                                                     const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                                                     const CTransformState&) {
    out = space;
    scan(space);
}

// Records each ink of a DeviceN space, taking the base of an Indexed space first. The best
// definition found so far is kept for each name, until applyStandardTransforms marks it as used;
// after that it is fixed.
void CPdfStandardScannerTransformImplementation::scan(const KPL::shared_ptr<KPL::IDOMColorSpace>& incoming) {
    KPL::shared_ptr<KPL::IDOMColorSpace> space = incoming;
    if (const auto indexed = KPL::dynamicCast<KPL::IDOMColorSpaceIndexed>(space)) space = indexed->getBaseSpace();
    const auto deviceN = KPL::dynamicCast<KPL::IDOMColorSpaceDeviceN>(space);
    if (!deviceN) return;
    uint64_t hash = 0;
    if (!deviceN->computeHash(hash)) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // A space with the same content was examined in full before, and doing it again could not
    // improve the table.
    if (m_scanned.count(hash)) return;
    const uint8_t count = deviceN->getNumComponents();
    if (count < 1 || count > kMaxColourants)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__,
                                      "Failed to determine the number of components in a DeviceN color space");
    for (uint8_t i = 0; i < count; ++i) {
        const KPL::shared_ptr<KPL::IDOMDeviceNColorant> colourant = deviceN->getColorant(i);
        if (!colourant) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        const std::string name = bytesOf(colourant->getName());
        CPdfStandardColourantInfo found(m_sdk, deviceN, i, colourant, m_target, m_deviceNErrors, m_standard);
        const auto recorded = m_table.find(name);
        // The comparison is made before the table is changed, so it is against the definition
        // recorded earlier. It depends on bit 0x02; without it inks that disagree are not
        // reported, and the rule below picks between them.
        if (recorded != m_table.end() && (m_deviceNErrors & 0x02)) compare(recorded->second, found, name);
        if (colourant->getDotGain() && (m_deviceNErrors & 0x08))
            failNamed(m_standard, __LINE__, "Dot Gain function found for colorant %s", name, kMessageSize);
        if (recorded == m_table.end()) {
            m_table.emplace(name, std::move(found));
        } else if (recorded->second.source < found.source) {
            if (!recorded->second.used) {
                recorded->second = std::move(found);
            } else if (m_deviceNErrors & 0x04) {
                failNamed(m_standard, __LINE__, "Better colourant information found for colorant %s after first use", name,
                          kMessageSize);
            }
        }
    }
    // Recorded only after all inks went through. If one of them throws, the space is not taken as
    // examined.
    m_scanned.insert(hash);
}

// Compares only what the two definitions can be expected to share. Solidity is skipped when either
// one comes from a space with a single component, and alternate space and tint transform are
// skipped when either one was sampled out of a shared DeviceN transform.
void CPdfStandardScannerTransformImplementation::compare(const CPdfStandardColourantInfo& recorded,
                                                         const CPdfStandardColourantInfo& found,
                                                         const std::string& name) const {
    if (!recorded.colorant || !found.colorant) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    auto separation = [](int32_t s) {
        return s == CPdfStandardColourantInfo::eSeparationAlternate || s == CPdfStandardColourantInfo::eSeparationTarget;
    };
    auto derived = [](int32_t s) {
        return s == CPdfStandardColourantInfo::eDeviceNAlternate || s == CPdfStandardColourantInfo::eDeviceNTarget;
    };
    if (!separation(recorded.source) && !separation(found.source)) {
        float a = 0.0f, b = 0.0f;
        const bool hasA = recorded.colorant->getSolidity(a), hasB = found.colorant->getSolidity(b);
        // An ink with a solidity and one without it count as inconsistent, even if the given value
        // is 0. The values are compared only when both have one.
        if (hasA != hasB || (hasA && a != b))
            failNamed(m_standard, __LINE__, "Inconsistent solidity found for colorant %s", name, kConsistencyMessageSize);
    }
    if (derived(recorded.source) || derived(found.source)) return;
    const KPL::shared_ptr<KPL::IDOMColorSpace> a = recorded.colorant->getAlternateSpace();
    const KPL::shared_ptr<KPL::IDOMColorSpace> b = found.colorant->getAlternateSpace();
    if (!a || !b) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (!a->equals(b, true))
        failNamed(m_standard, __LINE__, "Inconsistent alternate colorspace found for colorant %s", name,
                  kConsistencyMessageSize);
    // Tint transforms are compared by content hash, so two separate objects that describe the same
    // function agree.
    uint64_t ha = 0, hb = 0;
    if (!hashObject(recorded.colorant->getTintTransform(), ha) || !hashObject(found.colorant->getTintTransform(), hb))
        KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (ha != hb)
        failNamed(m_standard, __LINE__, "Inconsistent tint transform found for colorant %s", name, kConsistencyMessageSize);
}

// Adds the check for transfer functions to the generic walk when bit 0x01 is set. It comes before
// the walk, so a node is refused before its children are looked at. A property that is present but
// holds no object is let through.
void CPdfStandardScannerTransformImplementation::transform(KPL::shared_ptr<KPL::IDOMNode>& out,
                                                           IImplementation* generic,
                                                           const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed,
                                                           bool walkChildren, const CTransformState& state) {
    if (!generic) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if ((m_graphicsStateErrors & 0x01) && node) {
        for (const char* key : {"TR0", "TR1", "TR2", "TR3"}) {
            KPL::PValue value;
            if (node->getProperty(key, value) && value.getObject())
                KPL::throwKPLErrorWithMessage(contentCode(m_standard), kPlace, __LINE__, "Transfer function found");
        }
    }
    generic->transform(out, nullptr, node, changed, walkChildren, state);
}

// Scans the pattern's space and leaves the brush as it is. The space handed back is the same one,
// so it is not used.
void CPdfStandardScannerTransformImplementation::transformShadingPatternBrush(
    KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
    const KPL::shared_ptr<KPL::IDOMShadingPatternBrush>& brush, const CTransformState& state) {
    out = brush;
    if (!brush) return;
    KPL::shared_ptr<KPL::IDOMColorSpace> ignored;
    transformColorSpace(ignored, generic, brush->getColorSpace(), state);
}

}  // namespace TulnOrvo

namespace TulnOrvo {

namespace {

bool isWidget(const KPL::shared_ptr<IPDFDictionary>& d) {
    auto subtype = KPL::dynamicCast<IPDFName>(d->get("Subtype"));
    return subtype && std::string_view(subtype->getStringRef()) == "Widget";
}

// Cleans one array of fields or kids; true when the array is left empty having held entries.
bool cleanFieldArray(const KPL::shared_ptr<IPDFArray>& array, const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table,
                     const std::set<PDFReferenceId>& placed, std::set<const IPDFObject*>& seen, uint32_t depth) {
    if (depth > 64) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__, "Form fields nested too deeply");
    // Remembers whether there was anything in the array at the start. An array that came in empty
    // is not reported as emptied, so a field that had an empty Kids array from the file is kept.
    const bool held = array->getSize() > 0;
    for (uint32_t i = 0; i < array->getSize();) {
        const KPL::shared_ptr<IPDFObject> entry = array->get(i);
        auto reference = KPL::dynamicCast<IPDFReference>(entry);
        auto field = KPL::dynamicCast<IPDFDictionary>(reference ? table->lookupIndirectObject(reference) : entry);
        // Entries that do not resolve to a dictionary are kept as they are, and so is a field met
        // before. That second test also ends cycles among shared fields before the depth limit is
        // reached.
        if (!field || !seen.insert(field.get()).second) {
            ++i;
            continue;
        }
        bool drop = false;
        // A field with kids is judged by them: it goes when the cleaning has taken out the last of
        // them, even if it is a widget itself. A widget without kids goes when it is not
        // referenced from a page, and one written directly into the array has no reference and so
        // cannot be placed. Other fields without kids stay.
        auto kids = KPL::dynamicCast<IPDFArray>(table->resolveIndirectObject(field->get("Kids")));
        if (kids && kids->getType() == ePDFArray) drop = cleanFieldArray(kids, table, placed, seen, depth + 1);
        else if (isWidget(field)) drop = !reference || !placed.count(reference->getReference());
        if (drop) array->erase(i);
        else ++i;
    }
    return held && array->getSize() == 0;
}

}  // namespace

// Works in two steps: it gathers the references of all annotations that the pages list, then
// cleans the form's field tree of widgets not among them. The arrays are edited in place, and a
// document without a form or field array is left alone.
void removeUnplacedWidgets(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table) {
    if (!table) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    KPL::shared_ptr<IPDFDictionary> catalog = table->getCatalog();
    auto form = catalog ? KPL::dynamicCast<IPDFDictionary>(table->resolveIndirectObject(catalog->get("AcroForm"))) : nullptr;
    auto fields = form ? KPL::dynamicCast<IPDFArray>(table->resolveIndirectObject(form->get("Fields"))) : nullptr;
    if (!fields || fields->getType() != ePDFArray) return;
    std::set<PDFReferenceId> placed;
    for (const PDFReferenceId& page : table->getPageOrder()) {
        KPL::shared_ptr<IPDFArray> annots = table->getPageAnnotsArray(page);
        for (uint32_t i = 0; annots && i < annots->getSize(); ++i) {
            // The reference starts out invalid, so an annotation for which no usable object number
            // is reported is not added to the set.
            PDFReferenceId reference{-1, -1};
            if (table->getPageAnnotation(page, i, reference) && reference.objectNumber > 0) placed.insert(reference);
        }
    }
    std::set<const IPDFObject*> seen;
    cleanFieldArray(fields, table, placed, seen, 0);
}

namespace {

// A number of a PDF object as a double; false for other objects.
bool numberOf(const KPL::shared_ptr<IPDFObject>& object, double& value) {
    // An integer counts in any case, a real number only when it is finite. On false the value may
    // still have been written, so the caller must not rely on it then.
    if (auto i = KPL::dynamicCast<IPDFInteger>(object)) return value = i->getValue(), true;
    if (auto r = KPL::dynamicCast<IPDFReal>(object)) return value = r->getValue(), std::isfinite(value);
    return false;
}

}  // namespace

// Goes through the widgets the pages list, makes each printable and gives those without a normal
// appearance an empty one. Other annotations are passed over. The dictionaries are edited in
// place.
void printPlacedWidgets(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table, KPL::IKPLClassFactory* factory,
                        bool later) {
    if (!table || !factory) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    constexpr int32_t kPrint = 4, kToggleNoView = 256;
    for (const PDFReferenceId& page : table->getPageOrder()) {
        KPL::shared_ptr<IPDFArray> annots = table->getPageAnnotsArray(page);
        for (uint32_t i = 0; annots && i < annots->getSize(); ++i) {
            PDFReferenceId reference{-1, -1};
            KPL::shared_ptr<IPDFDictionary> widget = table->getPageAnnotation(page, i, reference);
            if (!widget || !isWidget(widget)) continue;
            auto given = KPL::dynamicCast<IPDFInteger>(table->resolveIndirectObject(widget->get("F")));
            // An absent F counts as 0 and becomes 4. With later set, 256 becomes 4 as well: the
            // print bit is added and the other one taken out. All remaining bits stay, and F is
            // written only when it was absent or its value changed.
            int32_t flags = given ? given->getValue() : 0;
            flags |= kPrint;
            if (later) flags &= ~kToggleNoView;
            if (!given || given->getValue() != flags) widget->put("F", IPDFInteger::create(flags));
            auto appearances = KPL::dynamicCast<IPDFDictionary>(table->resolveIndirectObject(widget->get("AP")));
            if (appearances && appearances->get("N")) continue;
            // No appearance: an empty one of the widget's rectangle, as a page's own widget gets.
            auto rect = KPL::dynamicCast<IPDFArray>(table->resolveIndirectObject(widget->get("Rect")));
            double r[4] = {0, 0, 0, 0};
            // An array that does not have four entries leaves all corners at 0, and an entry that
            // is not a usable number counts as 0, so a malformed rectangle gives a wrong or empty
            // box but no failure.
            for (uint32_t k = 0; rect && rect->getSize() == 4 && k < 4; ++k)
                if (!numberOf(table->resolveIndirectObject(rect->get(k)), r[k])) r[k] = 0;
            // The corners of a rectangle may be given in any order, hence the absolute values: 100
            // 200 50 180 gives a width of 50 and a height of 20. The box itself starts at 0, 0.
            const double w = std::fabs(r[2] - r[0]), h = std::fabs(r[3] - r[1]);
            static const char kNothing[] = " ";
            KPL::shared_ptr<IPDFStream> form =
                IPDFStream::create(factory, KPL::IInputStream::createFromMemory(factory, kNothing, 1, true, false), 4);
            if (!form) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
            form->put("Type", IPDFName::create(factory, "XObject"));
            form->put("Subtype", IPDFName::create(factory, "Form"));
            KPL::shared_ptr<IPDFArray> box = IPDFArray::create(4, false);
            box->set(0, IPDFInteger::create(0));
            box->set(1, IPDFInteger::create(0));
            box->set(2, IPDFReal::create(w));
            box->set(3, IPDFReal::create(h));
            form->put("BBox", box);
            // In PDF a stream has to be an indirect object, so the form gets a number in the table
            // and the appearance dictionary refers to it.
            KPL::shared_ptr<IPDFReference> at = table->newReference();
            if (!at) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
            table->putIndirectObject(at->getReference(), form);
            KPL::shared_ptr<IPDFDictionary> made = IPDFDictionary::create(factory, 1);
            made->put("N", at);
            widget->put("AP", made);
            // AS selects one of several named appearance states. The new normal appearance is a
            // single form without states, so the key would no longer have anything to select.
            widget->remove("AS");
        }
    }
}

namespace {

// Whether a font dictionary carries its program: a Type 3 font, a font whose descriptor has a
// FontFile, FontFile2 or FontFile3, a Type 0 font whose descendant does.
bool fontEmbedded(const KPL::shared_ptr<IPDFDictionary>& font, const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table) {
    // Looks for the presence of a font program and does not read it. For a Type 0 font the
    // descriptor is that of the first descendant, and without a usable descendant the font counts
    // as not embedded. A font without a readable subtype is judged by its own descriptor.
    auto subtype = KPL::dynamicCast<IPDFName>(table->resolveIndirectObject(font->get("Subtype")));
    const std::string_view kind = subtype ? std::string_view(subtype->getStringRef()) : std::string_view();
    if (kind == "Type3") return true;
    KPL::shared_ptr<IPDFDictionary> described = font;
    if (kind == "Type0") {
        auto descendants = KPL::dynamicCast<IPDFArray>(table->resolveIndirectObject(font->get("DescendantFonts")));
        described = descendants && descendants->getType() == ePDFArray && descendants->getSize() > 0
                        ? KPL::dynamicCast<IPDFDictionary>(table->resolveIndirectObject(descendants->get(0)))
                        : nullptr;
    }
    auto descriptor =
        described ? KPL::dynamicCast<IPDFDictionary>(table->resolveIndirectObject(described->get("FontDescriptor")))
                  : nullptr;
    return descriptor && (descriptor->get("FontFile") || descriptor->get("FontFile2") || descriptor->get("FontFile3"));
}

// The form's default resources (DR) in the table, or null.
KPL::shared_ptr<IPDFDictionary> formResourcesOf(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table) {
    if (!table) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    KPL::shared_ptr<IPDFDictionary> catalog = table->getCatalog();
    auto form = catalog ? KPL::dynamicCast<IPDFDictionary>(table->resolveIndirectObject(catalog->get("AcroForm"))) : nullptr;
    return form ? KPL::dynamicCast<IPDFDictionary>(table->resolveIndirectObject(form->get("DR"))) : nullptr;
}

}  // namespace

// Takes fonts without a program out of the form's default resources. An entry that does not
// resolve to a font dictionary is taken out too.
void removeUnembeddedFormFonts(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table) {
    const KPL::shared_ptr<IPDFDictionary> resources = formResourcesOf(table);
    auto fonts = resources ? KPL::dynamicCast<IPDFDictionary>(table->resolveIndirectObject(resources->get("Font")))
                           : nullptr;
    if (!fonts) return;
    // The keys are gathered first and removed in a second loop, because removing an entry while
    // going through the slots by number could shift or skip others. They are kept as strings of
    // their own and do not depend on the key objects.
    std::vector<std::string> unembedded;
    for (uint32_t slot = 0; slot < fonts->getLength(); ++slot) {
        const auto key = fonts->getKey(slot);
        if (!key) continue;
        auto font = KPL::dynamicCast<IPDFDictionary>(table->resolveIndirectObject(fonts->getValue(slot)));
        if (!font || !fontEmbedded(font, table)) unembedded.emplace_back(key->getStringRef());
    }
    for (const std::string& key : unembedded) fonts->remove(key);
}

namespace {

// A state's transparency taken out: both alphas 1, no soft mask, the Normal blend mode.
void makeStateOpaque(const KPL::shared_ptr<IPDFDictionary>& state, KPL::IKPLClassFactory* factory) {
    // Only keys that are present are rewritten; a state that says nothing about transparency is
    // not given entries for it. Each value is replaced without a look at the old one, so the
    // method can be run twice on a state with the same result.
    for (const char* alpha : {"CA", "ca"})
        if (state->get(alpha)) state->put(alpha, IPDFInteger::create(1));
    if (state->get("SMask")) state->put("SMask", IPDFName::create(factory, "None"));
    if (state->get("BM")) state->put("BM", IPDFName::create(factory, "Normal"));
}

bool nameIs(const KPL::shared_ptr<IPDFObject>& object, std::string_view name) {
    auto* n = dynamic_cast<IPDFName*>(object.get());
    return n && std::string_view(n->getStringRef()) == name;
}

}  // namespace

// The table is checked inside formResourcesOf, which runs before anything else here uses it. The
// work list is filled from the form's default resources and the page annotations and then worked
// off; the objects found are edited in place.
void removeFormTransparency(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table, KPL::IKPLClassFactory* factory) {
    const KPL::shared_ptr<IPDFDictionary> resources = formResourcesOf(table);
    // The form's default resources, and every appearance of the annotations
    // the pages list, copied as they came: their forms, the forms and images
    // these draw, and their states. Objects from a file may be shared or
    // cycle: each is cleaned once, and the walk is bounded.
    constexpr size_t kMaxObjects = 100000;
    constexpr int kMaxDepth = 64;
    // Each entry carries its nesting depth. A stack of its own is used here instead of recursion,
    // so depth in the file does not become depth of calls.
    std::vector<std::pair<KPL::shared_ptr<IPDFObject>, int>> stack;
    std::set<const IPDFObject*> seen;
    const auto resolved = [&](const KPL::shared_ptr<IPDFObject>& o) -> KPL::shared_ptr<IPDFDictionary> {
        return o ? KPL::dynamicCast<IPDFDictionary>(table->resolveIndirectObject(o)) : nullptr;
    };
    const auto eachValue = [&](const KPL::shared_ptr<IPDFDictionary>& d, const std::function<void(const KPL::shared_ptr<IPDFObject>&)>& f) {
        for (uint32_t slot = 0; d && slot < d->getLength(); ++slot)
            if (d->getKey(slot)) f(d->getValue(slot));
    };
    // The resources of a form, pattern or Type 3 font, or the form's default ones.
    const auto cleanResources = [&](const KPL::shared_ptr<IPDFDictionary>& r, int depth) {
        if (!r) return;
        // States are made opaque at once, as they lead no further. The forms, images, patterns and
        // fonts are put on the list one level deeper, fonts included because a Type 3 font has
        // resources of its own.
        eachValue(resolved(r->get("ExtGState")), [&](const KPL::shared_ptr<IPDFObject>& v) {
            if (KPL::shared_ptr<IPDFDictionary> state = resolved(v)) makeStateOpaque(state, factory);
        });
        for (const char* kind : {"XObject", "Pattern", "Font"})
            eachValue(resolved(r->get(kind)), [&](const KPL::shared_ptr<IPDFObject>& v) { stack.push_back({v, depth + 1}); });
    };
    if (resources) cleanResources(resources, 0);
    for (const TulnOrvo::PDFReferenceId& page : table->getPageOrder()) {
        const KPL::shared_ptr<IPDFArray> annots = table->getPageAnnotsArray(page);
        for (uint32_t i = 0; annots && i < annots->getSize(); ++i) {
            TulnOrvo::PDFReferenceId reference{};
            const KPL::shared_ptr<IPDFDictionary> annotation = table->getPageAnnotation(page, i, reference);
            const KPL::shared_ptr<IPDFDictionary> ap = annotation ? resolved(annotation->get("AP")) : nullptr;
            for (const char* type : {"N", "R", "D"}) {
                const KPL::shared_ptr<IPDFObject> entry = ap ? ap->get(type) : nullptr;
                const KPL::shared_ptr<IPDFDictionary> d = resolved(entry);
                if (!d) continue;
                // An appearance entry is either one form or a dictionary of forms by state name. A
                // stream passes the cast to a dictionary too, so its type is what tells them
                // apart: the stream is listed itself, while of a plain dictionary each value is
                // listed.
                if (d->getType() == ePDFStream) stack.push_back({entry, 1});
                else eachValue(d, [&](const KPL::shared_ptr<IPDFObject>& v) { stack.push_back({v, 1}); });
            }
        }
    }
    while (!stack.empty() && seen.size() < kMaxObjects) {
        auto [object, depth] = stack.back();
        stack.pop_back();
        const KPL::shared_ptr<IPDFDictionary> d = resolved(object);
        // The resolved dictionary is what is remembered, so two references to one object count as
        // one. The depth is tested before the object is noted: one that was met too deep is not
        // marked as seen and can still be cleaned when a shorter path leads to it.
        if (!d || depth > kMaxDepth || !seen.insert(d.get()).second) continue;
        const KPL::shared_ptr<IPDFObject> subtype = d->get("Subtype");
        if (nameIs(subtype, "Image")) {
            // PDF/A-1 and PDF/X-1a know no soft-masked image.
            d->remove("SMask");
            d->remove("SMaskInData");
            continue;
        }
        // A form's (or a transparency group's) group, and what its resources hold.
        if (nameIs(subtype, "Form")) d->remove("Group");
        if (KPL::shared_ptr<IPDFDictionary> own = resolved(d->get("Resources"))) cleanResources(own, depth);
        // A shading pattern's state.
        if (KPL::shared_ptr<IPDFDictionary> state = resolved(d->get("ExtGState"))) makeStateOpaque(state, factory);
    }
}

}  // namespace TulnOrvo
