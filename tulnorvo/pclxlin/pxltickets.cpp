// PCL XL print tickets (see pxltickets.h).
#include "pxltickets.h"

#include <cstdio>
#include <string>

#include "domclassids.h"
#include "domjobtk.h"
#include "kplerror.h"
#include "tulnorvo.h"
#include "xpsnamespaces.h"

namespace TulnOrvo {

namespace {

// Turns the PJL settings of a job and the final settings of a page into print tickets that hang on
// document or page metadata. Both builders start with makeTicket, which creates a ticket with its
// content and finds the keywords namespace that later names are built on, so it has to succeed
// before a feature is set. The document builder attaches its ticket only when the content has
// gained a child. The page builder attaches it at once and fills the content afterwards.
const char* const kPlace = "tulnorvo\\pclxlin\\pxltickets";

using KPL::CQName;
using NS = KPL::shared_ptr<KPL::IKPLNamespace>;

// The content belongs to the ticket, and features are added through content even after the ticket
// has been handed to the metadata, so the two must stay one tree.
struct CTicket {
    KPL::shared_ptr<KPL::IDOMJobTk> ticket;
    KPL::shared_ptr<KPL::IDOMJobTkContent> content;
    NS keywords;
};

// A ticket and its content of the scope (3 document, 4 page), with the
// standard namespaces declared; false when the two namespaces are missing.
bool makeTicket(KPL::IKPLClassFactory* factory, int32_t scope, CTicket& t) {
    // Objects that cannot be created throw here, while missing namespaces only give false, so that
    // each caller can report them in its own way.
    t.ticket = KPL::createInstance<KPL::IDOMJobTk>(factory, KPL::DOMClassID::CDOMJobTk);
    if (!t.ticket) KPL_THROW(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace);
    KPL::IDOMJobTkContent::Data record;
    record.contentKind = scope;
    record.version = 1.0;
    record.contentInteger = 1;
    t.content = KPL::createInstance<KPL::IDOMJobTkContent>(factory, KPL::DOMClassID::CDOMJobTkContent);
    if (!t.content || !t.content->init(record)) KPL_THROW(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace);
    t.ticket->setContent(t.content);
    // The lookups below depend on this call having declared the namespaces first.
    t.content->addStandardNamespaces();
    // The framework namespace is looked up only to prove that it is declared; callers use the
    // keywords one.
    const NS framework = t.content->findNamespaceByUri(KPL::DOMNames::PrintSchemaFrameworkURI);
    t.keywords = t.content->findNamespaceByUri(KPL::DOMNames::PrintSchemaKeywordsURI);
    return framework && t.keywords;
}

KPL::KPLSysString lastLower(const IPJLParser& pjl, const char* name) {
    const IPJLParser::AttributeValues values = pjl.getAttributeValues("SET", name);
    // An unset name gives an empty string, which equals none of the values the caller compares
    // with.
    if (values.empty()) return {};
    // The last value in the list wins: with ON followed by OFF the result is "off".
    KPL::KPLSysString v = values.back().value;
    KPL::toLowerInPlace(v);
    return v;
}

// Widens char by char without decoding, so the input has to be plain ASCII; the callers pass fixed
// words followed by digits.
std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The result may be null, which each caller checks before appending the node.
KPL::shared_ptr<KPL::IDOMJobTkNode> ticketNode(KPL::IKPLClassFactory* factory, int32_t kind, const CQName& name) {
    KPL::IDOMJobTkNode::Data record;
    record.name = name;
    record.nodeValue = kind;
    return KPL::createInstance<KPL::IDOMJobTkNode>(factory, KPL::DOMClassID::CDOMJobTkNode, &record);
}

}  // namespace

KPL::shared_ptr<CDocumentLevelMetadata> buildPxlDocumentTicket(const KPL::shared_ptr<ITulnOrvo>& root,
                                                               const IPJLParser* pjl) {
    if (!pjl || !root) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    KPL::shared_ptr<CDocumentLevelMetadata> metadata = IDocumentLevelMetadata::create(root);
    CTicket t;
    if (!makeTicket(root.get(), 3, t)) {
        // No stream reader is at hand to raise the error, so it is put together here, with the
        // text in parameter 0.
        KPL::CKPLError e(KPL::KPL_ERR_PCLXL, kPlace, __LINE__);
        e.setParameterUTF8(0, "InternalError: Failed to retrieve standard jobticket namespaces");
        e.setParameterInt64(1, 0);
        throw e;
    }
    // Values other than "on", and no value at all, leave the document without a duplex feature.
    if (lastLower(*pjl, "DUPLEX") == "on") {
        // Long edge is the default; only a BINDING of "shortedge" in any letter case replaces it.
        const char16_t* option = u"TwoSidedLongEdge";
        const KPL::KPLSysString binding = lastLower(*pjl, "BINDING");
        if (binding == "shortedge") option = u"TwoSidedShortEdge";
        t.content->setFeatureOption(t.keywords, u"DocumentDuplex", CQName(t.keywords, std::u16string_view(option)));
    }
    if (t.content->hasChildren()) metadata->jobTicket = t.ticket;
    return metadata;
}

KPL::shared_ptr<CPageLevelMetadata> buildPxlPageTicket(const KPL::shared_ptr<ITulnOrvo>& root,
                                                       const CPxlPageSettings& s, CPxlStream& reader) {
    if (!root) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    KPL::shared_ptr<CPageLevelMetadata> metadata = IPageLevelMetadata::create(root);
    metadata->pageId = KPL::generateUniqueID();
    const bool landscape = s.orientation == 1 || s.orientation == 3;
    // Orientations 1 and 3 swap the sides, so both boxes describe the page as it is turned.
    const double w = landscape ? s.height : s.width, h = landscape ? s.width : s.height;
    // Settings are in 1/96 inch and this box is in points: a portrait page of 816 by 1056 gives
    // 612 by 792 here, and keeps 816 by 1056 in the CropBox.
    metadata->boxes.mediaBox = KPL::RectTmpl<double>(0, 0, w * 72 / 96, h * 72 / 96);
    metadata->boxes.cropBox = KPL::RectTmpl<double>(0, 0, w, h);

    KPL::IKPLClassFactory* f = root.get();
    CTicket t;
    if (!makeTicket(f, 4, t)) reader.raise("InternalError: Failed to retrieve standard job ticket namespaces", __LINE__);
    metadata->jobTicket = t.ticket;
    const NS psk = t.keywords;
    const NS orvo = t.content->createNamespace("orvo", KPL::kXPSMakerPrintTicketNamespace);
    if (!orvo) reader.raise("InternalError: Failed to create page print ticket", __LINE__);

    t.content->setParameterInit(psk, u"PageCopies", KPL::PValue(int32_t(s.copies)));
    // Values other than 0 and 1 write no PageDuplex at all, and a page side counts only when
    // duplex is on.
    if (s.duplex == 1) {
        // Vertical binding is the long edge of a portrait page.
        const bool longEdge = (s.duplexBinding == 1) != landscape;
        // With binding 1 a portrait page gives long edge (true != false) and a landscape page
        // short edge (true != true); other bindings give the reverse.
        t.content->setFeatureOption(orvo, u"PageDuplex", CQName(psk, longEdge ? u"TwoSidedLongEdge" : u"TwoSidedShortEdge"));
        if (s.pageSideGiven && s.pageSide == 0)
            t.content->setFeatureOption(psk, u"PageForceFrontSide", CQName(psk, u"ForceFrontSide"));
        if (s.pageSideGiven && s.pageSide != 0)
            t.content->setFeatureOption(orvo, u"PageForceBackSide", CQName(orvo, u"ForceBackSide"));
    } else if (s.duplex == 0) {
        t.content->setFeatureOption(orvo, u"PageDuplex", CQName(psk, u"OneSided"));
    }
    // Zero means that no source was chosen. Sources 1 to 7 index the table at value - 1, the first
    // two in the keywords namespace and the rest in orvo; from 8 on the name is numbered, so 8
    // becomes ExternalTray1.
    if (s.mediaSource != 0) {
        static const char16_t* const kBins[] = {u"AutoSelect", u"Manual", u"MultiPurposeTray", u"UpperCassette",
                                                u"LowerCassette", u"EnvelopeTray", u"ThirdCassette"};
        CQName option;
        if (s.mediaSource <= 2) {
            option = CQName(psk, kBins[s.mediaSource - 1]);
        } else if (s.mediaSource <= 7) {
            option = CQName(orvo, kBins[s.mediaSource - 1]);
        } else {
            option = CQName(orvo, std::u16string_view(wide("ExternalTray" + std::to_string(s.mediaSource - 7))));
        }
        t.content->setFeatureOption(psk, u"PageInputBin", option);
    }
    if (s.mediaDestination != 0) {
        static const char16_t* const kBins[] = {u"FaceDownBin", u"FaceUpBin", u"JobOffsetBin", u"UnspecifiedBin4"};
        // Destinations 1 to 4 come from the table and higher ones are numbered from 1, so 5
        // becomes ExternalBin1.
        const std::u16string name = s.mediaDestination <= 4
                                        ? std::u16string(kBins[s.mediaDestination - 1])
                                        : wide("ExternalBin" + std::to_string(s.mediaDestination - 4));
        // Built node by node because the option may need a child of its own: the feature holds the
        // option, which holds FeedFace, which holds the value.
        KPL::shared_ptr<KPL::IDOMJobTkNode> feature = ticketNode(f, 7, CQName(psk, u"PageOutputBin"));
        if (!feature) reader.raise("Failed to add MediaDestination to the page ticket", __LINE__);
        t.content->appendChild(feature);
        KPL::shared_ptr<KPL::IDOMJobTkNode> option = ticketNode(f, 8, CQName(orvo, std::u16string_view(name)));
        if (!option) reader.raise("Failed to add Bin option to the page ticket", __LINE__);
        feature->appendChild(option);
        // Only the face-down and face-up bins say which way the sheet lies; the others get no
        // FeedFace.
        if (s.mediaDestination <= 2) {
            KPL::shared_ptr<KPL::IDOMJobTkNode> face = ticketNode(f, 6, CQName(psk, u"FeedFace"));
            if (!face) reader.raise("Failed to add FeedFace to the page ticket", __LINE__);
            option->appendChild(face);
            KPL::IDOMJobTkValue::Data record;
            record.value = KPL::PValue(CQName(psk, s.mediaDestination == 1 ? u"FaceDown" : u"FaceUp"));
            KPL::shared_ptr<KPL::IDOMJobTkValue> value =
                KPL::createInstance<KPL::IDOMJobTkValue>(f, KPL::DOMClassID::CDOMJobTkValue, &record);
            if (!value) reader.raise("Failed to create feed face value for page ticket", __LINE__);
            face->appendChild(value);
        }
    }
    if (!s.mediaType.empty()) {
        KPL::KPLString type;
        // A media type that does not convert from UTF-8 is left out without an error, and the page
        // keeps the rest of its ticket.
        if (KPL::convertUTF8SysStringToKPLString(s.mediaType, type))
            t.content->setFeatureOption(orvo, u"PageXLMediaType", CQName(orvo, std::u16string_view(type)));
    }
    return metadata;
}

}  // namespace TulnOrvo
