// A package built over an existing one: the sequence and fixed documents are
// read and rebuilt, pages and every part reachable through relationships are
// carried over as stored. Relationships are followed with an explicit stack,
// in the order a depth-first copy takes, so long chains cannot exhaust the
// thread's stack.
#include <vector>

#include "kpltempstore.h"
#include "xpspackageimpl.h"
#include "xpspartparsers.h"

using namespace KPL;

namespace TulnOrvo {

namespace {

// The values passed down unchanged while parts are copied. package, reading and types are
// borrowed, so a context must not outlive the objects it was built from.
struct CopyContext {
    CXPSPackage* package = nullptr;
    shared_ptr<ISession> root;
    IZip* reading = nullptr;
    const CXPSParsedContentTypes* types = nullptr;
    bool inPlace = false;
    bool openXps = false;
};

using RelList = CKPLVector<CXPSParsedRels::CRel, 1>;

// The parsed relationships of the part named name; none when it has no
// relationship part.
RelList readRelationships(IZip* reading, const KPLSysString& name) {
    KPLSysString relsName = xpsRelsPartName(name);
    uint32_t pieces = 0;
    // Having no relationship part is normal for a part, so this gives an empty list and not an
    // error.
    if (!reading->hasEntry(relsName, pieces)) return RelList();
    KPLSysString source = name;
    CXPSParsedRels parsed(reading->openEntry(relsName), source);
    return parsed.relationships;
}

// Adds a relationship from source to target. The empty id makes CXPSRelationship::create produce a
// new one, so ids from the source package are not carried over; the type is.
void relate(const shared_ptr<IXPSPart>& source, const shared_ptr<IXPSPart>& target, const KPLSysString& type) {
    if (!target) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    source->addRelationship(CXPSRelationship::create(target, type, KPLSysString()));
}

// Creates the part and, through initFromPackage, registers it in the package by name. Its
// relationships are not followed here; copyRelationships does that.
shared_ptr<CXPSRawPart> makeRawPart(const CopyContext& c, const CUri& name) {
    return CXPSRawPart::create(c.root, c.package, name, c.reading, *c.types,
                               c.types->getContentType(xpsPartPath(name)), c.inPlace);
}

// Copies the relationships of part (named name), copying every target not
// yet in the package together with its own relationships first.
void copyRelationships(const CopyContext& c, const shared_ptr<IXPSPart>& part, const KPLSysString& name) {
    // One part whose relationships are being worked through. next is the index of the current
    // relationship; it stays put while child is being copied and moves on once child has been
    // related.
    struct Frame {
        shared_ptr<IXPSPart> part;
        RelList relationships;
        uint32_t next = 0;
        // A target being copied: related once its own relationships are done.
        shared_ptr<IXPSPart> child;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{part, readRelationships(c.reading, name), 0, nullptr});
    while (!stack.empty()) {
        Frame& top = stack.back();
        // Reached again after the child's frame was popped, so everything below the child is
        // complete. For a page with a font and an image, the font is copied, its frame ends, the
        // page is related to the font here, and next moves from 0 to 1 for the image.
        if (top.child) {
            relate(top.part, top.child, top.relationships[top.next].type);
            top.child.reset();
            ++top.next;
            continue;
        }
        if (top.next == top.relationships.size()) {
            stack.pop_back();
            continue;
        }
        const CXPSParsedRels::CRel& rel = top.relationships[top.next];
        CUri target(rel.target);
        // Catches shared targets and cycles. If A refers to B and B back to A, A is already
        // registered when B's frame looks it up, so B is related to it directly and the walk ends.
        if (c.package->hasPart(target)) {
            relate(top.part, c.package->getPart(target), rel.type);
            ++top.next;
            continue;
        }
        shared_ptr<CXPSRawPart> raw = makeRawPart(c, target);
        // child must be set before the push: push_back may move the frames, which leaves top and
        // rel dangling. For the same reason nothing after the push uses them.
        top.child = raw;
        RelList childRelationships = readRelationships(c.reading, xpsPartPath(target));
        stack.push_back(Frame{raw, std::move(childRelationships), 0, nullptr});
    }
}

shared_ptr<IXPSPart> copyRawPart(const CopyContext& c, const CUri& name) {
    shared_ptr<CXPSRawPart> raw = makeRawPart(c, name);
    copyRelationships(c, raw, xpsPartPath(name));
    return raw;
}

// Keeps the address of types, not a copy, so the caller's object has to live as long as the
// returned context.
CopyContext context(const shared_ptr<ISession>& root, CXPSPackage* package, IZip* reading,
                    const CXPSParsedContentTypes& types, bool openXps, bool inPlace) {
    CopyContext c;
    c.package = package;
    c.root = root;
    c.reading = reading;
    c.types = &types;
    c.inPlace = inPlace;
    c.openXps = openXps;
    return c;
}

}  // namespace

// Sets up a part whose stored bytes are carried over. It opens the part once as a whole, for
// readers of its content, and once more piece by piece in raw form, for writePart.
template <class T>
void CXPSRawPartCommonImplementation<T>::initFromPackage(const shared_ptr<ISession>& root, CXPSPackage* package,
                                                         const CUri& name, IZip* reading,
                                                         const CXPSParsedContentTypes&,
                                                         const KPLSysString& contentType, bool inPlace) {
    if (!root || !package || !reading) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    KPLSysString path = xpsPartPath(name);
    shared_ptr<IInputStream> data = reading->openEntry(path);
    this->init(root, name, contentType, data, true);
    this->setPackage(package);
    // For an in-place copy the bytes are already in the archive being updated, and writePart uses
    // this flag to add nothing.
    m_inArchive = inPlace;
    uint32_t count = 0;
    if (!reading->hasEntry(path, count) || count == 0) XPS_THROW_P(KPL_ERR_MISSING_XPS_PART, path);
    m_pieces.clear();
    // Rebuilds the entry names from the piece count. One piece uses the part name itself; three
    // pieces of "/a.xml" give "/a.xml/[0].piece", "/a.xml/[1].piece" and "/a.xml/[2].last.piece".
    for (uint32_t i = 0; i < count; ++i) {
        CRawPiece piece;
        if (count == 1) {
            piece.name = path;
        } else {
            char suffix[48];
            std::snprintf(suffix, sizeof(suffix), "/[%u]%s.piece", i, i + 1 == count ? ".last" : "");
            piece.name = path + suffix;
        }
        // Raw streams come with sizes, checksum and compression flag, so commit can pass the data
        // on without unpacking and packing it again.
        piece.stream =
            reading->openRawEntry(piece.name, piece.compressed, piece.compressedSize, piece.size, piece.crc);
        m_pieces.push_back(piece);
    }
    // Known to the package by name (so that later relationships, cycles
    // included, find it) with no reference of its own yet.
    package->referencePart(shared_ptr<IXPSPart>(this));
    // referencePart has just set the count to 1. Taking it back to 0 lets the owner's own
    // referencePart call, made when the page or relationship is attached, bring it to 1; otherwise
    // removing that owner would not free the part.
    uint32_t& references = this->referenceCount();
    if (references == 0) XPS_THROW(KPL_ERR_UNDEFINED);
    --references;
}

template void CXPSRawPartCommonImplementation<IXPSPart>::initFromPackage(const shared_ptr<ISession>&, CXPSPackage*,
                                                                         const CUri&, IZip*,
                                                                         const CXPSParsedContentTypes&,
                                                                         const KPLSysString&, bool);
template void CXPSRawPartCommonImplementation<IXPSFixedPagePart>::initFromPackage(
    const shared_ptr<ISession>&, CXPSPackage*, const CUri&, IZip*, const CXPSParsedContentTypes&, const KPLSysString&,
    bool);

shared_ptr<CXPSRawPart> CXPSRawPart::create(const shared_ptr<ISession>& root, CXPSPackage* package, const CUri& name,
                                            IZip* reading, const CXPSParsedContentTypes& types,
                                            const KPLSysString& contentType, bool inPlace) {
    shared_ptr<CXPSRawPart> raw = makeObject<CXPSRawPart>();
    raw->initFromPackage(root, package, name, reading, types, contentType, inPlace);
    return raw;
}

shared_ptr<CXPSRawFixedPagePart> CXPSRawFixedPagePart::create(const shared_ptr<ISession>& root, CXPSPackage* package,
                                                              CXPSFixedDocumentPart* document, const CUri& name,
                                                              IZip* reading, const CXPSParsedContentTypes& types,
                                                              bool openXps,
                                                              const CKPLVector<KPLSysString, 1>& linkTargets,
                                                              bool inPlace) {
    shared_ptr<CXPSRawFixedPagePart> page = makeObject<CXPSRawFixedPagePart>();
    // The page stays raw, so its markup is not parsed. Link targets come from the fixed document's
    // parsed page entry and are handed in by the caller.
    page->initFromPackage(root, package, name, reading, types, kXPSContentTypeFixedPage, inPlace);
    copyRelationships(context(root, package, reading, types, openXps, inPlace), page, xpsPartPath(name));
    page->m_content.m_linkTargets = linkTargets;
    page->m_content.m_relativeReferences = openXps;
    // A plain back pointer without ownership. CXPSFixedDocumentPart clears it when the page is
    // removed or the document is destroyed.
    page->m_content.m_document = document;
    return page;
}

void CXPSFixedDocumentPart::initFromPackage(const shared_ptr<ISession>& root, CXPSPackage* package,
                                            CXPSDocumentSequencePart* sequence, const CUri& name, IZip* reading,
                                            const CXPSParsedContentTypes& types, bool openXps, bool inPlace) {
    if (!root || !package || !name.isValid() || !reading) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    // There is no data stream because writePart generates the document's markup from m_pages. The
    // part is registered before its pages are read, so a page relationship that points back at the
    // document finds it.
    init(root, name, kXPSContentTypeFixedDocument, nullptr, false);
    m_sequence = sequence;
    setPackage(package);
    m_relativeReferences = openXps;
    package->referencePart(shared_ptr<IXPSPart>(this));
    KPLSysString path = xpsPartPath(name);
    m_folder = xpsPartFolder(path);
    KPLSysString parseName = path;
    CXPSParsedFixedDocument parsed(reading->openEntry(path), parseName, openXps);
    for (const CXPSParsedFixedDocument::CPage& p : parsed.pages) {
        shared_ptr<CXPSRawFixedPagePart> page = CXPSRawFixedPagePart::create(
            root, package, this, CUri(p.source), reading, types, openXps, p.linkTargets, inPlace);
        // The page was left with no reference, so the referencePart call after this one gives it
        // the single reference that removePage takes away.
        appendPage(page);
        package->referencePart(page);
    }
    // Done after the pages, so a resource that a page has already brought in is found by name and
    // not copied again.
    copyRelationships(context(root, package, reading, types, openXps, inPlace), shared_ptr<IXPSPart>(this), path);
}

void CXPSDocumentSequencePart::initFromPackage(const shared_ptr<ISession>& root, CXPSPackage* package,
                                               const CUri& name, IZip* reading, const CXPSParsedContentTypes& types,
                                               bool openXps, bool inPlace) {
    if (!root || !package || !name.isValid() || !reading) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    init(root, name, kXPSContentTypeDocumentSequence, nullptr, false);
    setPackage(package);
    m_openXps = openXps;
    package->referencePart(shared_ptr<IXPSPart>(this));
    KPLSysString path = xpsPartPath(name);
    KPLSysString parseName = path;
    CXPSParsedDocumentSequence parsed(reading->openEntry(path), parseName, openXps);
    for (const KPLSysString& documentName : parsed.documents) {
        shared_ptr<CXPSFixedDocumentPart> document = makeObject<CXPSFixedDocumentPart>();
        document->initFromPackage(root, package, this, CUri(documentName), reading, types, openXps, inPlace);
        // Adds no reference here, since the document has already counted itself in its own
        // initFromPackage; addDocument, in contrast, calls referencePart itself.
        appendDocument(document);
    }
    copyRelationships(context(root, package, reading, types, openXps, inPlace), shared_ptr<IXPSPart>(this), path);
}

shared_ptr<IXPSPackage> CXPSPackage::createFromPackage(const shared_ptr<ISession>& root, bool openXps,
                                                       const shared_ptr<IInputStream>& source,
                                                       const shared_ptr<IOutputStream>& output, bool inPlace) {
    shared_ptr<CXPSPackage> package = makeObject<CXPSPackage>();
    package->initFromPackage(root, openXps, source, output, inPlace);
    return package;
}

void CXPSPackage::initFromPackage(const shared_ptr<ISession>& root, bool openXps,
                                  const shared_ptr<IInputStream>& source, const shared_ptr<IOutputStream>& output,
                                  bool inPlace) {
    if (!root || !source || !output) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    m_root = root;
    shared_ptr<IZip> reading;
    // In place, a single archive object both reads the source and writes the output, and untouched
    // entries stay in it. Otherwise the source gets a reader of its own and the copied parts are
    // written into a new archive.
    if (inPlace) {
        m_archive = IZip::create(root->getTempStore(), source, output);
        reading = m_archive;
    } else {
        reading = IZip::create(root->getTempStore(), source, nullptr);
        m_archive = IZip::createNew(root->getTempStore(), output);
    }
    uint32_t pieces = 0;
    // The content types and the package relationships are needed before any part can be found or
    // typed, so a source lacking either is refused at once.
    if (!reading->hasEntry("/[Content_Types].xml", pieces)) XPS_THROW_P(KPL_ERR_MISSING_XPS_PART, "");
    CXPSParsedContentTypes types(reading->openEntry("[Content_Types].xml"));
    if (!reading->hasEntry("/_rels/.rels", pieces)) XPS_THROW_P(KPL_ERR_MISSING_XPS_PART, "");
    KPLSysString packageSource;
    CXPSParsedRels packageRels(reading->openEntry("_rels/.rels"), packageSource);

    // The relationship type must match the requested flavour. A package of the other flavour has
    // no such relationship and ends in the missing part error below.
    const KPLSysString type = openXps ? kOXPSRelTypeFixedRepresentation : kXPSRelTypeFixedRepresentation;
    const CXPSParsedRels::CRel* sequenceRel = nullptr;
    for (const auto& r : packageRels.relationships) {
        if (r.type == type) {
            sequenceRel = &r;
            break;
        }
    }
    if (!sequenceRel) XPS_THROW_P(KPL_ERR_MISSING_XPS_PART, "Document Sequence Part");

    // The document sequence and its documents.
    CUri sequenceName(sequenceRel->target);
    if (!sequenceName.isValid()) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<CXPSDocumentSequencePart> sequence = makeObject<CXPSDocumentSequencePart>();
    // Stored before the sequence is read: if reading throws, the package destructor still reaches
    // the sequence and clears its link to the package.
    m_documentSequence = sequence;
    sequence->initFromPackage(root, this, sequenceName, reading.get(), types, openXps, inPlace);

    addRelationship(CXPSRelationship::create(sequence, type, "vdxds1"));
    const CopyContext c = context(root, this, reading.get(), types, openXps, inPlace);
    // The remaining package relationships lead to parts outside the document tree. Each target is
    // copied raw with everything it refers to, then related under its original type and a new id.
    for (const auto& r : packageRels.relationships) {
        if (r.type == type) continue;
        shared_ptr<IXPSPart> copy = copyRawPart(c, CUri(r.target));
        addRelationship(CXPSRelationship::create(copy, r.type, KPLSysString()));
    }
}

}  // namespace TulnOrvo
