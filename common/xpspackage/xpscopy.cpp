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
    if (!reading->hasEntry(relsName, pieces)) return RelList();
    KPLSysString source = name;
    CXPSParsedRels parsed(reading->openEntry(relsName), source);
    return parsed.relationships;
}

void relate(const shared_ptr<IXPSPart>& source, const shared_ptr<IXPSPart>& target, const KPLSysString& type) {
    if (!target) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    source->addRelationship(CXPSRelationship::create(target, type, KPLSysString()));
}

shared_ptr<CXPSRawPart> makeRawPart(const CopyContext& c, const CUri& name) {
    KPLSysString path = xpsPartPath(name);
    shared_ptr<CXPSRawPart> raw = makeObject<CXPSRawPart>();
    raw->initRaw(c.root, c.package, name, c.reading, c.types->getContentType(path), c.inPlace);
    return raw;
}

// Copies the relationships of part (named name), copying every target not
// yet in the package together with its own relationships first.
void copyRelationships(const CopyContext& c, const shared_ptr<IXPSPart>& part, const KPLSysString& name) {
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
        if (c.package->hasPart(target)) {
            relate(top.part, c.package->getPart(target), rel.type);
            ++top.next;
            continue;
        }
        shared_ptr<CXPSRawPart> raw = makeRawPart(c, target);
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

shared_ptr<CXPSFixedDocumentPart> copyFixedDocument(const CopyContext& c, CXPSDocumentSequencePart* sequence,
                                                    const CUri& name) {
    if (!c.root || !c.package || !name.isValid() || !c.reading) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<CXPSFixedDocumentPart> document =
        CXPSFixedDocumentPart::create(c.root, sequence, name, c.openXps, false);
    document->setPackage(c.package);
    c.package->referencePart(document);
    KPLSysString path = xpsPartPath(name);
    KPLSysString parseName = path;
    CXPSParsedFixedDocument parsed(c.reading->openEntry(path), parseName, c.openXps);
    for (const CXPSParsedFixedDocument::CPage& p : parsed.pages) {
        CUri pageName(p.source);
        shared_ptr<CXPSRawFixedPagePart> page = makeObject<CXPSRawFixedPagePart>();
        page->initRaw(c.root, c.package, pageName, c.reading, kXPSContentTypeFixedPage, c.inPlace);
        copyRelationships(c, page, xpsPartPath(pageName));
        page->m_content.m_linkTargets = p.linkTargets;
        page->m_content.m_relativeReferences = c.openXps;
        document->appendPage(page);
        c.package->referencePart(page);
    }
    copyRelationships(c, document, path);
    return document;
}

}  // namespace

template <class T>
void CXPSRawPartCommonImplementation<T>::initRaw(const shared_ptr<ISession>& root, CXPSPackage* package,
                                                 const CUri& name, IZip* reading, const KPLSysString& contentType,
                                                 bool inPlace) {
    if (!root || !package || !reading) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    KPLSysString path = xpsPartPath(name);
    shared_ptr<IInputStream> data = reading->openEntry(path);
    this->init(root, name, contentType, data, true);
    this->setPackage(package);
    m_inArchive = inPlace;
    uint32_t count = 0;
    if (!reading->hasEntry(path, count) || count == 0) XPS_THROW_P(KPL_ERR_MISSING_XPS_PART, path);
    m_pieces.clear();
    for (uint32_t i = 0; i < count; ++i) {
        CXPSRawPiece piece;
        if (count == 1) {
            piece.name = path;
        } else {
            char suffix[48];
            std::snprintf(suffix, sizeof(suffix), "/[%u]%s.piece", i, i + 1 == count ? ".last" : "");
            piece.name = path + suffix;
        }
        piece.stream =
            reading->openRawEntry(piece.name, piece.compressed, piece.compressedSize, piece.size, piece.crc);
        m_pieces.push_back(piece);
    }
    // Known to the package by name (so that later relationships, cycles
    // included, find it) with no reference of its own yet.
    package->referencePart(shared_ptr<IXPSPart>(this));
    uint32_t& references = this->referenceCount();
    if (references == 0) XPS_THROW(KPL_ERR_UNDEFINED);
    --references;
}

template void CXPSRawPartCommonImplementation<IXPSPart>::initRaw(const shared_ptr<ISession>&, CXPSPackage*,
                                                                 const CUri&, IZip*, const KPLSysString&, bool);
template void CXPSRawPartCommonImplementation<IXPSFixedPagePart>::initRaw(const shared_ptr<ISession>&, CXPSPackage*,
                                                                          const CUri&, IZip*, const KPLSysString&,
                                                                          bool);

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
    if (inPlace) {
        m_archive = IZip::create(root->getTempStore(), source, output);
        reading = m_archive;
    } else {
        reading = IZip::create(root->getTempStore(), source, nullptr);
        m_archive = IZip::createNew(root->getTempStore(), output);
    }
    uint32_t pieces = 0;
    if (!reading->hasEntry("/[Content_Types].xml", pieces)) XPS_THROW_P(KPL_ERR_MISSING_XPS_PART, "");
    CXPSParsedContentTypes types(reading->openEntry("[Content_Types].xml"));
    if (!reading->hasEntry("/_rels/.rels", pieces)) XPS_THROW_P(KPL_ERR_MISSING_XPS_PART, "");
    KPLSysString packageSource;
    CXPSParsedRels packageRels(reading->openEntry("_rels/.rels"), packageSource);

    const KPLSysString type = openXps ? kOXPSRelTypeFixedRepresentation : kXPSRelTypeFixedRepresentation;
    const CXPSParsedRels::CRel* sequenceRel = nullptr;
    for (const auto& r : packageRels.relationships) {
        if (r.type == type) {
            sequenceRel = &r;
            break;
        }
    }
    if (!sequenceRel) XPS_THROW_P(KPL_ERR_MISSING_XPS_PART, "Document Sequence Part");

    CopyContext c;
    c.package = this;
    c.root = root;
    c.reading = reading.get();
    c.types = &types;
    c.inPlace = inPlace;
    c.openXps = openXps;

    // The document sequence and its documents.
    CUri sequenceName(sequenceRel->target);
    if (!sequenceName.isValid()) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<CXPSDocumentSequencePart> sequence = CXPSDocumentSequencePart::create(root, sequenceName, openXps);
    sequence->setPackage(this);
    m_documentSequence = sequence;
    referencePart(sequence);
    KPLSysString sequencePath = xpsPartPath(sequenceName);
    KPLSysString parseName = sequencePath;
    CXPSParsedDocumentSequence parsedSequence(reading->openEntry(sequencePath), parseName, openXps);
    for (const KPLSysString& documentName : parsedSequence.documents)
        sequence->appendDocument(copyFixedDocument(c, sequence.get(), CUri(documentName)));
    copyRelationships(c, sequence, sequencePath);

    addRelationship(CXPSRelationship::create(sequence, type, "vdxds1"));
    for (const auto& r : packageRels.relationships) {
        if (r.type == type) continue;
        shared_ptr<IXPSPart> copy = copyRawPart(c, CUri(r.target));
        addRelationship(CXPSRelationship::create(copy, r.type, KPLSysString()));
    }
}

}  // namespace TulnOrvo
