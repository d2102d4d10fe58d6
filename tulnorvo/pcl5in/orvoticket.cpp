// PCL5 page tickets (see orvoticket.h).
#include "orvoticket.h"

#include <cstdlib>

#include "domclassids.h"
#include "kplerror.h"
#include "kplstring.h"
#include "orvodevice.h"
#include "pcl5scan.h"
#include "xpsnamespaces.h"

namespace TulnOrvo {

namespace {

// Turns the set-up of a PCL5 page into a print ticket and reads the PJL settings that seed that
// set-up. applyPcl5PjlAttributes overwrites fields of a Pcl5PageTicketState with the PJL values it
// recognises, and buildPcl5PageTicket maps the same fields to qualified names in the Print Schema
// keywords namespace or the orvo one. The numeric codes for input bin, output bin and media type
// are the contract between the two, so a change on one side needs the other. Paper size and
// orientation are returned as codes and do not enter the ticket.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvodevice";

using KPL::CQName;
using NS = KPL::shared_ptr<KPL::IKPLNamespace>;

[[noreturn]] void fail(const char* message, int line) { pcl5Fail(message, kPlace, line); }

std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

KPL::shared_ptr<KPL::IDOMJobTkNode> ticketNode(KPL::IKPLClassFactory* factory, int32_t kind, const CQName& name) {
    KPL::IDOMJobTkNode::Data record;
    record.name = name;
    record.nodeValue = kind;
    return KPL::createInstance<KPL::IDOMJobTkNode>(factory, KPL::DOMClassID::CDOMJobTkNode, &record);
}

// Gives an empty string when PJL set no such value, so callers can compare the result with
// lower-case literals without a separate check.
std::string lastLower(const IPJLParser& pjl, const char* name, bool lower = true) {
    const IPJLParser::AttributeValues values = pjl.getAttributeValues("SET", name);
    if (values.empty()) return {};
    KPL::KPLSysString v = values.back().value;
    if (lower) KPL::toLowerInPlace(v);
    return std::string(v.c_str());
}

// Valid UTF-8 converted, else empty.
std::u16string utf16Of(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = uint8_t(text[i]);
        uint32_t cp = 0;
        size_t n = 0;
        if (c < 0x80) cp = c, n = 1;
        else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 2;
        else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 3;
        else if ((c & 0xF8) == 0xF0) cp = c & 0x07, n = 4;
        else return {};
        // Tested before the inner loop, so a sequence cut off at the end of the text is refused
        // instead of read past it.
        if (i + n > text.size()) return {};
        for (size_t k = 1; k < n; ++k) {
            const uint8_t d = uint8_t(text[i + k]);
            if ((d & 0xC0) != 0x80) return {};
            // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 0x82, then
            // 0x20AC.
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses overlong forms (C0 80 would give 0), values past 0x10FFFF and surrogate code
        // points, none of which is valid UTF-8.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return {};
        if (cp >= 0x10000) {
            // A value past 16 bits needs a surrogate pair: 0x1F600 leaves 0xF600, which gives
            // 0xD83D and 0xDE00.
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
        i += n;
    }
    return out;
}

}  // namespace

KPL::shared_ptr<KPL::IDOMJobTk> buildPcl5PageTicket(KPL::IKPLClassFactory* f, const Pcl5PageTicketState& s) {
    KPL::shared_ptr<KPL::IDOMJobTk> ticket = KPL::createInstance<KPL::IDOMJobTk>(f, KPL::DOMClassID::CDOMJobTk);
    if (!ticket) KPL_THROW(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace);
    KPL::IDOMJobTkContent::Data record;
    record.contentKind = 4;
    record.version = 1.0;
    record.contentInteger = 1;
    KPL::shared_ptr<KPL::IDOMJobTkContent> content =
        KPL::createInstance<KPL::IDOMJobTkContent>(f, KPL::DOMClassID::CDOMJobTkContent);
    if (!content || !content->init(record)) KPL_THROW(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace);
    ticket->setContent(content);
    // Has to precede the two lookups below, whose null results end the build with an error.
    content->addStandardNamespaces();
    const NS framework = content->findNamespaceByUri(KPL::DOMNames::PrintSchemaFrameworkURI);
    const NS psk = content->findNamespaceByUri(KPL::DOMNames::PrintSchemaKeywordsURI);
    if (!framework || !psk) fail("Internal Error: Failed to retrieve standard job ticket namespaces", __LINE__);
    const NS orvo = content->createNamespace("orvo", KPL::kXPSMakerPrintTicketNamespace);
    if (!orvo) fail("InternalError: Failed to create page print ticket", __LINE__);

    content->setParameterInit(psk, u"PageCopies", KPL::PValue(int32_t(s.copies)));
    // Tumble counts only with duplex on: tumble set and duplex off still gives OneSided.
    const char16_t* duplex = !s.duplex ? u"OneSided" : s.tumble ? u"TwoSidedShortEdge" : u"TwoSidedLongEdge";
    content->setFeatureOption(orvo, u"PageDuplex", CQName(psk, std::u16string_view(duplex)));
    // The number in the name is the stored code, not the PJL tray number: PJL tray2 is stored as 4
    // and comes out as Tray4, bypass as Tray3.
    CQName bin;
    if (s.paperSource == 2)
        bin = CQName(psk, u"Manual");
    else if (s.paperSource == 7)
        bin = CQName(psk, u"AutoSelect");
    else
        bin = CQName(orvo, std::u16string_view(wide("Tray" + std::to_string(uint32_t(s.paperSource)))));
    content->setFeatureOption(psk, u"PageInputBin", bin);
    // Bin 0 leaves the feature out. Any other bin is built node by node, the option under the
    // feature: 2 gives PageOutputBin holding Bin2.
    if (s.outputBin != 0) {
        KPL::shared_ptr<KPL::IDOMJobTkNode> feature = ticketNode(f, 7, CQName(psk, u"PageOutputBin"));
        if (!feature) fail("Failed to add MediaDestination to the page ticket", __LINE__);
        content->appendChild(feature);
        const std::u16string name = wide("Bin" + std::to_string(uint32_t(s.outputBin)));
        KPL::shared_ptr<KPL::IDOMJobTkNode> option = ticketNode(f, 8, CQName(orvo, std::u16string_view(name)));
        if (!option) fail("Failed to add Bin option to the page ticket", __LINE__);
        feature->appendChild(option);
    }
    // A name that is not valid UTF-8 comes back empty and falls to the number: type 5 gives the
    // option name "5", type 13 no media feature.
    std::u16string media = utf16Of(s.mediaName);
    if (media.empty() && s.mediaType != 13) media = wide(std::to_string(uint32_t(s.mediaType)));
    if (!media.empty()) content->setFeatureOption(orvo, u"PagePCLMediaType", CQName(orvo, std::u16string_view(media)));
    return ticket;
}

int32_t pcl5PjlPaperCode(const IPJLParser& pjl) {
    // Names here must be lower case, since the PJL value is lowered before the exact comparison.
    // An unset PAPER is empty and matches no row.
    static const struct {
        const char* name;
        int32_t code;
    } kPapers[] = {{"letter", 2}, {"a4", 26},  {"legal", 3},  {"executive", 1}, {"exec", 1},     {"a3", 27},
                   {"tabloid", 102}, {"jisb4", 46}, {"a5", 25},  {"a6", 24},      {"c5", 91},      {"dl", 90},
                   {"ledger", 6},  {"ofuku", 72}, {"jisb5", 45}, {"custom", 101}};
    const std::string paper = lastLower(pjl, "PAPER");
    for (const auto& p : kPapers)
        if (paper == p.name) return p.code;
    return -1;
}

int32_t pcl5PjlOrientation(const IPJLParser& pjl) {
    const std::string orientation = lastLower(pjl, "ORIENTATION");
    if (orientation == "portrait") return 0;
    if (orientation == "landscape") return 1;
    return -1;
}

// An unset or unrecognised value leaves its field as the caller passed it, so defaults survive.
// MEDIATYPE differs: any non-empty value is taken.
void applyPcl5PjlAttributes(const IPJLParser& pjl, Pcl5PageTicketState& s) {
    const std::string binding = lastLower(pjl, "BINDING");
    // Sets only the edge; the ticket shows it once duplex is on as well.
    if (binding == "longedge") s.tumble = false;
    if (binding == "shortedge") s.tumble = true;
    const std::string copies = lastLower(pjl, "COPIES", false);
    if (!copies.empty()) {
        const int32_t n = COrvoDevice::parsePageDeviceInteger(copies);
        if (n > 0) s.copies = n;
    }
    if (lastLower(pjl, "DUPLEX") == "on") s.duplex = true;
    const std::string source = lastLower(pjl, "MEDIASOURCE");
    if (source == "autoselect") s.paperSource = 7;
    if (source == "bypass") s.paperSource = 3;
    if (source == "manualfeed") s.paperSource = 2;
    if (source == "tray1") s.paperSource = 1;
    if (source == "tray2") s.paperSource = 4;
    if (source == "tray3") s.paperSource = 5;
    const std::string media = lastLower(pjl, "MEDIATYPE");
    if (!media.empty()) {
        // Name and code change together, so the numeric fallback in the ticket cannot belong to an
        // earlier medium.
        s.mediaName = media;
        s.mediaType = COrvoDevice::mediaTypeCode(media);
    }
    const std::string bin = lastLower(pjl, "OUTBIN");
    if (bin == "auto") s.outputBin = 0;
    if (bin == "upper") s.outputBin = 1;
    if (bin == "lower") s.outputBin = 2;
    if (bin == "extra") s.outputBin = 3;
    // Runs after MEDIASOURCE and so wins over it: tray1 with MANUALFEED on ends as 2.
    if (lastLower(pjl, "MANUALFEED") == "on") s.paperSource = 2;
}

}  // namespace TulnOrvo
