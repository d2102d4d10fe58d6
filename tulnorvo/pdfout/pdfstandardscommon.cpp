// What the PDF/A and PDF/X preparations share: the optional-content
// configurations made unique by name, complete in their Order and free of
// automatic state rules; the Type 3 glyph names of PDF/X-4; the XMP of
// marked content.
#include "pdfstandardscommon.h"

#include <cstdio>
#include <vector>

#include "fontlibrary.h"
#include "glyphnames.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplstring.h"
#include "kplxmp.h"
#include "pdfcontentdetails.h"
#include "pdfoutput.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "tulnorvo\\pdfout\\pdfstandardscommon";
// Order trees come from files; their walk ends at this depth.
constexpr uint32_t kMaxOrderDepth = 1000;

using Entries = IOptionalContentConfiguration::OrderEntries;

// Removes from the list every group an entry of the tree names.
void removeListed(const Entries& entries, KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroup>, 1>& groups,
                  uint32_t depth) {
    if (depth > kMaxOrderDepth)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_INVALID_PDF_OBJECT, kPlace, __LINE__, "PDF objects nested too deeply");
    for (const auto& entry : entries) {
        if (!entry) continue;
        if (entry->isGroup) {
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

void CPDFOutputWriter::normaliseOptionalContentConfigurations(const KPL::shared_ptr<IOptionalContent>& content) {
    if (!content) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    const int code = m_info.pdfaPart ? KPL::KPL_ERR_PDFA_INCOMPATIBLE : KPL::KPL_ERR_PDFX_INCOMPATIBLE;
    const uint32_t handling = m_options.optionalContentErrorHandling;
    auto refuse = [&](int line, const char* format, const KPL::KPLSysString& name) {
        char text[128];
        std::snprintf(text, sizeof text, format, std::string(name).c_str());
        KPL::throwKPLErrorWithMessage(code, kPlace, line, text);
    };
    const IOptionalContent::Configurations configurations = content->getConfigurations();

    std::vector<KPL::KPLSysString> seen;
    uint32_t n = 0;
    for (const auto& configuration : configurations) {
        if (!configuration) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        KPL::KPLSysString name = configuration->getName();
        if (name.empty()) {
            if (handling & 0x1) refuse(__LINE__, "Optional Content Configuration found with empty name", name);
            name = KPL::KPLSysString("Unnamed Configuration " + std::to_string(++n));
            configuration->setName(std::string_view(name));
        }
        const KPL::KPLSysString base = name;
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
        if (order.empty()) {
            configuration->setOrder(order);
            continue;
        }
        KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroup>, 1> missing = content->getGroups();
        removeListed(order, missing, 0);
        if (missing.empty()) continue;
        if (handling & 0x2) refuse(__LINE__, "Configuration %s has groups missing from its Order", configuration->getName());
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

    for (const auto& configuration : configurations) {
        if (configuration->getAS().empty()) continue;
        if (handling & 0x4) refuse(__LINE__, "Configuration %s has Auto State(s)", configuration->getName());
        configuration->setUsageApplications({});
    }
}

// --- Type 3 glyph names ----------------------------------------------------------------------

CPdfStandardType3GlyphNameTransformImplementation::CPdfStandardType3GlyphNameTransformImplementation(
    const KPL::shared_ptr<ITulnOrvo>& sdk, int32_t version)
    : m_sdk(sdk) {
    if (!sdk || version != kPDFX4) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
}

CPdfStandardType3GlyphNameTransformImplementation::~CPdfStandardType3GlyphNameTransformImplementation() = default;

void CPdfStandardType3GlyphNameTransformImplementation::transformFont(KPL::shared_ptr<KPL::IDOMFont>& out,
                                                                      IImplementation*,
                                                                      const KPL::shared_ptr<KPL::IDOMFont>& font,
                                                                      int32_t*, const CTransformState&) {
    const KPL::shared_ptr<KPL::IDOMType3Font> type3 = KPL::dynamicCast<KPL::IDOMType3Font>(font);
    if (!type3) {
        out = font;
        return;
    }
    Key key{0, false};
    auto* hashable = dynamic_cast<KPL::IDOMHashable*>(type3.get());
    if (!hashable || !hashable->computeHash(key.first)) {
        // Not hashable: the object itself is the key.
        const uintptr_t address = reinterpret_cast<uintptr_t>(type3.get());
        const uint64_t bytes = uint64_t(address);
        uint32_t c = 0, b = 0;
        KPL::hashLittle2(&bytes, 8, &c, &b);
        key = {(uint64_t(b) << 32) | c, true};
    }
    if (auto found = m_cache.find(key); found != m_cache.end()) {
        if (!found->second.replacement)
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "Failed to retrieve cached font");
        out = found->second.replacement;
        return;
    }
    bool allValid = true;
    for (const auto& glyph : type3->getGlyphs()) {
        KPL::KPLSysString name;
        if (glyph && glyph->getGlyphName(name) && !KPL::isValidUTF8(std::string_view(name))) {
            allValid = false;
            break;
        }
    }
    KPL::shared_ptr<KPL::IDOMFont> result = allValid ? KPL::shared_ptr<KPL::IDOMFont>(type3) : rebuild(type3);
    m_cache[key] = Entry{type3, result};
    out = result;
}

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
        if (glyph->getGlyphName(name) && !KPL::glyphNameToUnicode(name, unicode, true, true, true, true)) {
            char made[16];
            std::snprintf(made, sizeof made, "g%u", unsigned(uint16_t(glyph->getGlyphIndex())));
            if (!library) library = KPL::IFontLibrary::create(factory);
            if (!library) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
            const KPL::shared_ptr<KPL::IDOMGlyph> renamed = KPL::IDOMGlyph::create(
                factory, glyph->getIsAdjusted(), glyph->getAdvance(), glyph->getAdvanceY(), glyph->getUOffset(),
                glyph->getVOffset(), glyph->getUnicode(), glyph->getGlyphIndex(),
                library->getGlyphName(KPL::KPLSysString(made)), glyph->getGlyphBounds(), glyph->getMetricsFlag(),
                glyph->getFontAdvance());
            // Whole subtrees: a procedure's groups keep their contents.
            for (KPL::shared_ptr<KPL::IDOMNode> child = glyph->getFirstChild(); child;
                 child = glyph->getNextChild(child))
                child->cloneDeepInto(factory, renamed);
            copy->addGlyph(renamed);
        } else {
            const KPL::shared_ptr<KPL::IDOMGlyph> same = KPL::dynamicCast<KPL::IDOMGlyph>(glyph->cloneDeep(factory));
            if (!same) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
            copy->addGlyph(same);
        }
    }
    return copy;
}

// --- Marked-content XMP ----------------------------------------------------------------------

CPdfStandardMarkedContentXmpImplementation::CPdfStandardMarkedContentXmpImplementation(
    const KPL::shared_ptr<ITulnOrvo>& sdk, int32_t version, bool validate)
    : m_sdk(sdk), m_version(version), m_validate(validate) {
    if (!sdk) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
}

CPdfStandardMarkedContentXmpImplementation::~CPdfStandardMarkedContentXmpImplementation() = default;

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
        if (entry->getType() == ePDFFarReference) {
            if (pageStore && pageStore->contains(entry))
                entry = pageStore->resolve(entry);
            else if (documentStore && documentStore->contains(entry))
                entry = documentStore->resolve(entry);
        }
        const KPL::shared_ptr<IPDFStream> stream = KPL::dynamicCast<IPDFStream>(entry);
        return stream ? KPL::shared_ptr<KPL::IInputStream>(stream->getRandomAccessStream()) : nullptr;
    };
    KPL::shared_ptr<IMarkedContentDetails> details;
    KPL::shared_ptr<IPDFDictionary> properties;
    if (const KPL::shared_ptr<KPL::IInputStream> packet = packetOf(details, properties)) {
        KPL::IKPLClassFactory* factory = static_cast<KPL::IKPLClassFactory*>(m_sdk.get());
        const KPL::shared_ptr<IPDFDictionary> copy = KPL::dynamicCast<IPDFDictionary>(properties->deepClone());
        if (!copy) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        const KPL::shared_ptr<KPL::IXmp> xmp =
            KPL::IXmp::create(m_sdk, packet, uint32_t(m_version) & 0x0FFF0000u, m_validate);
        if (!xmp) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        xmp->removeHistory();
        xmp->removeTrapped();
        const KPL::shared_ptr<IPDFStream> cleaned = IPDFStream::create(factory, xmp->serialize(256), 2);
        if (!cleaned) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
        cleaned->put("Subtype", IPDFName::create(factory, "XML"));
        cleaned->put("Type", IPDFName::create(factory, "Metadata"));
        if (!pageStore)
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__,
                                          "Internal Error: Missing page store when sanitising XMP present in marked content");
        copy->put("Metadata", pageStore->getFarReference(pageStore->addObject(cleaned)));
        group->setMarkedContentDetails(
            IMarkedContentDetails::create(m_sdk, std::string_view(details->getTag()), copy, details->isPoint()));
        if (changed) *changed = true;
    }
    if (!generic) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    bool walked = false;
    generic->transformGroup(out, nullptr, group, &walked, walkChildren, state);
    if (changed && walked) *changed = true;
}

}  // namespace TulnOrvo
