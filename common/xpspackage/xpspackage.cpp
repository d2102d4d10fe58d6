// The XPS package writer: package model, structure parts and commit.
#include <cstdio>

#include "domfont.h"
#include "kplobject.h"
#include "kplplatform.h"
#include "kpltempstore.h"
#include "kplxmlescape.h"
#include "xpspackageimpl.h"

using namespace KPL;

namespace TulnOrvo {

// The content types are the same for both flavours of package; openXps changes the relationship
// type, the markup namespaces and the form of the references. The font type also selects the
// special branches in addResourcePart and in the plain parts' writePart.
const char kXPSContentTypeDocumentSequence[] = "application/vnd.ms-package.xps-fixeddocumentsequence+xml";
const char kXPSContentTypeFixedDocument[] = "application/vnd.ms-package.xps-fixeddocument+xml";
const char kXPSContentTypeFixedPage[] = "application/vnd.ms-package.xps-fixedpage+xml";
const char kXPSContentTypeObfuscatedFont[] = "application/vnd.ms-package.obfuscated-opentype";
const char kXPSRelTypeFixedRepresentation[] =
    "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation";
const char kOXPSRelTypeFixedRepresentation[] =
    "http://schemas.openxps.org/oxps/v1.0/fixedrepresentation";
const char kXPSNamespace[] = "http://schemas.microsoft.com/xps/2005/06";
const char kOXPSNamespace[] = "http://schemas.openxps.org/oxps/v1.0";
const char kOPCContentTypesNamespace[] = "http://schemas.openxmlformats.org/package/2006/content-types";
const char kOPCRelationshipsNamespace[] = "http://schemas.openxmlformats.org/package/2006/relationships";

namespace {
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Values from documents and source packages are escaped; most need nothing.
KPLSysString esc(std::string_view text) { return xmlEscapeText(text, false); }
}  // namespace

// Throws the package's errors. withParameter separates an error with an empty parameter from one
// without a parameter, which the text alone could not show.
void xpsThrow(int code, int line, std::string_view parameter, bool withParameter) {
    CKPLError e(code, kXPSPackagePlace, line);
    if (withParameter) e.setParameterUTF8(0, parameter);
    throw e;
}

// Writes the whole text or throws KPL_ERR_IO. The length is passed as 32 bits, so one call has to
// stay below 4 GiB.
void xpsWrite(IOutputStream& out, std::string_view text) {
    if (!out.completeWrite(text.data(), uint32_t(text.size()))) XPS_THROW(KPL_ERR_IO);
}

// Supplies a connected pair: markup is written to writer, writer is closed, and reader is then
// handed to the archive. writer is already open on return. With reportOpenFailure a failed open
// becomes KPL_ERR_IO here; without it the outcome is left to writer->open().
void xpsTempStreams(ISession* root, shared_ptr<IRAInputStream>& reader, shared_ptr<IOutputStream>& writer,
                    bool reportOpenFailure) {
    if (!root) XPS_THROW(KPL_ERR_UNDEFINED);
    shared_ptr<IKPLTempStore> store = root->getTempStore();
    if (!store) XPS_THROW(KPL_ERR_GENERAL);
    store->createTempStreams(reader, writer);
    if (!reader || !writer) XPS_THROW(KPL_ERR_IO);
    if (reportOpenFailure) {
        if (!writer->tryOpen()) XPS_THROW(KPL_ERR_IO);
    } else {
        writer->open();
    }
}

// --- Name helpers ------------------------------------------------------------

KPLSysString xpsToLower(std::string_view text) {
    // Changes ASCII letters alone and ignores the locale, so part keys come out the same on every
    // system; bytes of other characters stay as they are.
    KPLSysString out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The key under which m_parts and m_pendingParts store a part. Lower case makes "/Resources/A.png"
// and "/resources/a.PNG" one name, as part names do not differ by ASCII case.
KPLSysString xpsPartKey(const CUri& uri) {
    KPLSysString path;
    if (!uri.getPath(path)) XPS_THROW(KPL_ERR_UNDEFINED);
    return xpsToLower(path);
}

// The path in its original case, with a leading slash added if missing. This is the form for entry
// names and markup, while xpsPartKey is the form for lookups.
KPLSysString xpsPartPath(const CUri& uri) {
    KPLSysString path;
    if (!uri.getPath(path)) XPS_THROW(KPL_ERR_UNDEFINED);
    if (path[0] != '/') path.insert(path.begin(), '/');
    return path;
}

// Keeps the slash at the end, so names can be appended directly: "/Documents/1/FixedDocument.fdoc"
// gives "/Documents/1/". A name without a slash gives an empty folder.
KPLSysString xpsPartFolder(std::string_view name) {
    size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return KPLSysString();
    return KPLSysString(name.substr(0, slash + 1));
}

// Splits at slashes, except at one preceded by an unpaired backslash; the backslash itself stays
// in the segment. A leading slash yields an empty first segment, so "/a/b" becomes "", "a", "b",
// and xpsRelativePath relies on that.
void xpsSplitPath(std::string_view path, CKPLVector<KPLSysString, 1>& segments) {
    segments.clear();
    if (path.empty()) XPS_THROW_P(KPL_ERR_GENERAL, "Failed to split paths");
    KPLSysString current;
    bool escaped = false;
    for (char c : path) {
        if (c == '\\') {
            escaped = !escaped;
            current += c;
        } else if (c == '/' && !escaped) {
            segments.push_back(current);
            current.clear();
        } else {
            escaped = false;
            current += c;
        }
    }
    segments.push_back(current);
}

// The path of a part name with "/" in front: error 2 when the URI is invalid
// or has no path.
static KPLSysString relativePathSource(const CUri& uri) {
    KPLSysString path;
    if (!uri.isValid() || !uri.getPath(path)) XPS_THROW(KPL_ERR_UNDEFINED);
    if (path[0] != '/') path.insert(path.begin(), '/');
    return path;
}

// Builds the reference from the folder of base to target. From "/Documents/1/FixedDocument.fdoc"
// to "/Documents/1/Pages/1.fpage" it gives "Pages/1.fpage"; from "/a/b/c.x" to "/a/d.y" it gives
// "../d.y".
KPLSysString xpsRelativePath(const CUri& base, const CUri& target) {
    KPLSysString basePath = relativePathSource(base);
    KPLSysString targetPath = relativePathSource(target);
    CKPLVector<KPLSysString, 1> b, t;
    xpsSplitPath(basePath, b);
    xpsSplitPath(targetPath, t);
    uint32_t limit = b.size() < t.size() ? b.size() : t.size();
    // Starts at 1 because segment 0 is the empty text before the leading slash in both paths.
    uint32_t i = 1;
    while (i < limit && b[i] == t[i]) ++i;
    KPLSysString out;
    // The last segment of base is a file name and takes no "../". The test also keeps the unsigned
    // subtraction from wrapping when both paths are equal: "/a/b" against itself leaves i at 3
    // with 3 segments, and the result is "b".
    if (b.size() > i + 1)
        for (uint32_t k = 0; k < b.size() - i - 1; ++k) out += "../";
    for (uint32_t k = i; k + 1 < t.size(); ++k) {
        out += t[k];
        out += '/';
    }
    out += t[t.size() - 1];
    return out;
}

// Puts the relationship part in a "_rels" folder next to its source:
// "/Documents/1/FixedDocument.fdoc" gives "/Documents/1/_rels/FixedDocument.fdoc.rels", and
// "a.xml" gives "_rels/a.xml.rels".
KPLSysString xpsRelsPartName(std::string_view name) {
    size_t slash = name.rfind('/');
    KPLSysString out;
    if (slash == std::string_view::npos) {
        out = "_rels/";
        out += name;
    } else {
        out = KPLSysString(name.substr(0, slash + 1));
        out += "_rels/";
        out += name.substr(slash + 1);
    }
    out += ".rels";
    return out;
}

static KPLSysString guidString() {
    unsigned char bytes[16] = {};
    (void)kplCreateUuid(bytes);
    char buffer[64];
    // The result is 36 characters, 32 lower-case hex digits and 4 dashes, which fits the buffer
    // with room to spare.
    CClassID::formatBytes(bytes, buffer, sizeof(buffer),
                          "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x");
    return KPLSysString(buffer);
}

// The letter in front is needed because the text serves as an XML ID, which may not start with a
// digit, while a GUID can.
KPLSysString xpsNewGuidString() { return "r" + guidString(); }

// --- Relationships -----------------------------------------------------------

shared_ptr<IXPSRelationship> CXPSRelationship::create(const shared_ptr<IXPSPart>& target, const KPLSysString& type,
                                                      const KPLSysString& id) {
    // Target and type are required, an id is not: an empty one is replaced by a fresh GUID string.
    // The relationship holds its target by shared pointer and so keeps the part alive.
    if (!target || type.empty()) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<CXPSRelationship> r = makeObject<CXPSRelationship>();
    r->m_target = target;
    r->m_type = type;
    r->m_id = id.empty() ? xpsNewGuidString() : id;
    return r;
}

shared_ptr<IXPSPart> CXPSRelationship::getTarget() const {
    if (!m_target) XPS_THROW(KPL_ERR_UNDEFINED);
    return m_target;
}
KPLSysString CXPSRelationship::getType() const {
    if (m_type.empty()) XPS_THROW(KPL_ERR_UNDEFINED);
    return m_type;
}
KPLSysString CXPSRelationship::getId() const {
    if (m_id.empty()) XPS_THROW(KPL_ERR_UNDEFINED);
    return m_id;
}

// Writes one relationship part, used for the package's own list under "_rels/.rels". The markup
// goes to a temporary stream first, and the entry is added after writer is closed.
void xpsWriteRelationshipPart(ISession* root, IZip* archive, const KPLSysString& entryName,
                              const XPSRelationshipList& relationships, bool compress) {
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    xpsTempStreams(root, reader, writer, false);
    KPLSysString text = kDeclaration;
    text += "<Relationships xmlns=\"";
    text += kOPCRelationshipsNamespace;
    text += "\">\n";
    for (const auto& r : relationships) {
        // Accepts this library's own relationship class alone; another implementation of the
        // interface stops the commit with KPL_ERR_UNDEFINED.
        if (!dynamic_cast<CXPSRelationship*>(r.get())) XPS_THROW(KPL_ERR_UNDEFINED);
        shared_ptr<IXPSPart> target = r->getTarget();
        KPLSysString id = r->getId();
        KPLSysString path;
        // Targets are written as the path held in the part's URI, also in packages whose page and
        // document references are relative.
        if (!target->getURI().getPath(path)) XPS_THROW(KPL_ERR_UNDEFINED);
        text += "    <Relationship Id=\"" + esc(id) + "\" Type=\"" + esc(r->getType()) + "\" Target=\"" + esc(path) +
                "\"/>\n";
    }
    text += "</Relationships>\n";
    xpsWrite(*writer, text);
    writer->close();
    archive->addEntry(entryName, reader, false, compress);
}

// --- Plain parts -------------------------------------------------------------

template <class T>
void CXPSPlainPartImplementation<T>::writePart(IZip* archive) {
    if (!archive) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    // A part that still has no content at commit stops here, so a page made by insertPage, which
    // starts without data, must be given some before then.
    shared_ptr<IInputStream> data = this->contentForCommit();
    if (!data) XPS_THROW(KPL_ERR_UNDEFINED);
    this->writeRelationships(archive, false);
    KPLSysString name = xpsPartPath(this->m_name);
    // In XPS the first 32 bytes of such a font are combined with the GUID in its part name. The
    // header is therefore converted here, where the final name is known, and the rest is copied
    // unchanged.
    if (this->m_contentType == kXPSContentTypeObfuscatedFont) {
        shared_ptr<IRAInputStream> reader;
        shared_ptr<IOutputStream> writer;
        xpsTempStreams(this->m_root.get(), reader, writer, false);
        data->open();
        uint8_t header[32];
        data->completeReadOrThrow(header, sizeof(header));
        deobfuscateFontHeader(header, name);
        writer->completeWriteOrThrow(header, sizeof(header));
        uint8_t block[4096];
        for (;;) {
            // A negative result is a read error and 0 is the end of the data. A short block is
            // normal, so just the n bytes received are written.
            int32_t n = data->read(block, sizeof(block));
            if (n < 0) XPS_THROW(KPL_ERR_READ);
            if (n == 0) break;
            writer->completeWriteOrThrow(block, uint32_t(n));
        }
        data->close();
        writer->close();
        // From here on the archive receives the converted copy and not the caller's stream.
        data = reader;
    }
    archive->addEntry(name, data, false, this->m_compress);
}

shared_ptr<CXPSPart> CXPSPart::create(const shared_ptr<ISession>& root, const CUri& name,
                                      const KPLSysString& contentType, const shared_ptr<IInputStream>& data,
                                      bool compress) {
    shared_ptr<CXPSPart> part = makeObject<CXPSPart>();
    part->init(root, name, contentType, data, compress);
    return part;
}

// --- Document sequence -------------------------------------------------------

shared_ptr<CXPSDocumentSequencePart> CXPSDocumentSequencePart::create(const shared_ptr<ISession>& root,
                                                                      const CUri& name, bool openXps) {
    if (!name.isValid()) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<CXPSDocumentSequencePart> part = makeObject<CXPSDocumentSequencePart>();
    // No data stream and no compression: the content is generated in writePart from the current
    // list of documents.
    part->init(root, name, kXPSContentTypeDocumentSequence, nullptr, false);
    part->m_openXps = openXps;
    return part;
}

// A caller may still hold documents after the sequence is gone. Clearing their back pointer makes
// getDocumentSequence throw instead of following a dead pointer.
CXPSDocumentSequencePart::~CXPSDocumentSequencePart() {
    for (auto& d : m_documents)
        if (d) d->setSequence(nullptr);
}

// The first free name of the pattern: the given number first, then numbers
// of the package's shared counter.
static KPLSysString freeName(CXPSPackage* package, const KPLSysString& prefix, uint64_t first,
                             const char* suffix) {
    // The first guess can be taken after a removal. With documents 1 and 2, removing the first
    // leaves one, so the next guess is 2, which is still in use; the loop then goes on with
    // numbers from the shared counter.
    uint64_t number = first;
    for (;;) {
        char digits[32];
        std::snprintf(digits, sizeof(digits), "%llu", static_cast<unsigned long long>(number));
        KPLSysString name = prefix + digits + suffix;
        if (package->isPartNameFree(name)) return name;
        number = package->takeNameNumber();
    }
}

shared_ptr<IXPSFixedDocumentPart> CXPSDocumentSequencePart::addDocument() {
    // Needs the package link, since the package checks names and counts references. A sequence cut
    // off from its package can no longer grow.
    if (!m_root || !m_package) XPS_THROW(KPL_ERR_UNDEFINED);
    KPLSysString name = freeName(m_package, "/Documents/", uint64_t(m_documents.size()) + 1, "/FixedDocument.fdoc");
    shared_ptr<CXPSFixedDocumentPart> document =
        CXPSFixedDocumentPart::create(m_root, this, CUri(name), m_openXps, false);
    m_package->referencePart(document);
    m_documents.push_back(document);
    return document;
}

// Attaches a document read from a source package. It takes no reference, as the document
// registered itself with the package while it was read.
void CXPSDocumentSequencePart::appendDocument(const shared_ptr<CXPSFixedDocumentPart>& document) {
    document->setSequence(this);
    m_documents.push_back(document);
}

shared_ptr<IXPSFixedDocumentPart> CXPSDocumentSequencePart::getDocument(uint32_t index) const {
    if (index >= m_documents.size() || !m_documents[index]) XPS_THROW(KPL_ERR_UNDEFINED);
    return m_documents[index];
}

// Adds at the end and then moves into place. index may equal the old number of documents: with two
// documents and index 2, the new one is already at position 2 and the move does nothing.
shared_ptr<IXPSFixedDocumentPart> CXPSDocumentSequencePart::insertDocument(uint32_t index) {
    shared_ptr<IXPSFixedDocumentPart> document = addDocument();
    moveDocument(m_documents.size() - 1, index);
    return document;
}

// Moves one element and shifts those between by one place, keeping their order: moving 0 to 2 in A
// B C D gives B C A D. Both positions must exist, otherwise nothing is changed and
// KPL_ERR_BAD_ARGUMENTS is thrown.
template <class V>
static void moveElement(V& list, uint32_t from, uint32_t to) {
    if (from >= list.size() || to >= list.size()) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    if (from == to) return;
    auto held = list[from];
    if (from < to)
        for (uint32_t i = from; i < to; ++i) list[i] = list[i + 1];
    else
        for (uint32_t i = from; i > to; --i) list[i] = list[i - 1];
    list[to] = held;
}

void CXPSDocumentSequencePart::moveDocument(uint32_t from, uint32_t to) { moveElement(m_documents, from, to); }

void CXPSDocumentSequencePart::removeDocument(uint32_t index) {
    if (index >= m_documents.size()) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    if (!m_package) XPS_THROW(KPL_ERR_UNDEFINED);
    // This local pointer keeps the document alive through the unreference and the erase, so that
    // its sequence link can still be cleared at the end.
    shared_ptr<CXPSFixedDocumentPart> document = m_documents[index];
    // Done before the erase, so if the package refuses the part, the list still contains the
    // document.
    m_package->unreferencePart(document);
    m_documents.erase(index);
    document->setSequence(nullptr);
}

// Generates the sequence markup at commit, so additions, moves and removals up to then show in the
// order of the references. The entry is stored uncompressed.
void CXPSDocumentSequencePart::writePart(IZip* archive) {
    if (!archive) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    writeRelationships(archive, true);
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    xpsTempStreams(m_root.get(), reader, writer, false);
    KPLSysString text = kDeclaration;
    text += "<FixedDocumentSequence xmlns=\"";
    text += m_openXps ? kOXPSNamespace : kXPSNamespace;
    text += "\">\n";
    for (const auto& d : m_documents) {
        // The form depends on each document. From "/FixedDocSeq.fdseq" the reference is
        // "Documents/1/FixedDocument.fdoc" when relative and "/Documents/1/FixedDocument.fdoc"
        // when not.
        KPLSysString source =
            d->relativeReferences() ? xpsRelativePath(m_name, d->getURI()) : xpsPartPath(d->getURI());
        text += "    <DocumentReference Source=\"" + esc(source) + "\"/>\n";
    }
    text += "</FixedDocumentSequence>\n";
    xpsWrite(*writer, text);
    writer->close();
    KPLSysString path;
    if (!m_name.getPath(path)) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    archive->addEntry(xpsPartPath(m_name), reader, false, false);
}

// --- Fixed documents ---------------------------------------------------------

shared_ptr<CXPSFixedDocumentPart> CXPSFixedDocumentPart::create(const shared_ptr<ISession>& root,
                                                                CXPSDocumentSequencePart* sequence, const CUri& name,
                                                                bool relativeReferences, bool compress) {
    if (!root || !sequence || !name.isValid()) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<CXPSFixedDocumentPart> part = makeObject<CXPSFixedDocumentPart>();
    part->init(root, name, kXPSContentTypeFixedDocument, nullptr, compress);
    part->m_sequence = sequence;
    part->m_relativeReferences = relativeReferences;
    KPLSysString path;
    name.getPath(path);
    // The folder is kept because addPage names new pages below it, in "Pages/".
    part->m_folder = xpsPartFolder(path);
    return part;
}

// Pages can outlive the document in the hands of a caller, so their link to it is cleared, as the
// sequence does for its documents.
CXPSFixedDocumentPart::~CXPSFixedDocumentPart() {
    for (auto& p : m_pages)
        if (auto* priv = dynamic_cast<IXPSFixedPagePartPriv*>(p.get())) priv->setFixedDocument(nullptr);
}

shared_ptr<IXPSFixedPagePart> CXPSFixedDocumentPart::addPage(const shared_ptr<IInputStream>& data) {
    if (!m_root || !m_package) XPS_THROW(KPL_ERR_UNDEFINED);
    // The first page of "/Documents/1/FixedDocument.fdoc" is thus tried as
    // "/Documents/1/Pages/1.fpage". Numbers already in use are passed over as for documents.
    KPLSysString name = freeName(m_package, m_folder + "Pages/", uint64_t(m_pages.size()) + 1, ".fpage");
    shared_ptr<CXPSFixedPagePart> page =
        CXPSFixedPagePart::create(m_root, this, CUri(name), data, m_relativeReferences, true);
    m_package->referencePart(page);
    m_pages.push_back(page);
    return page;
}

// Takes the general part type because m_pages mixes raw pages from a source package with newly
// written ones; both are reached through the private page interface.
void CXPSFixedDocumentPart::appendPage(const shared_ptr<IXPSPart>& page) {
    if (auto* priv = dynamic_cast<IXPSFixedPagePartPriv*>(page.get())) priv->setFixedDocument(this);
    m_pages.push_back(page);
}

shared_ptr<IXPSFixedPagePart> CXPSFixedDocumentPart::getPage(uint32_t index) const {
    if (index >= m_pages.size() || !m_pages[index]) XPS_THROW(KPL_ERR_UNDEFINED);
    // The list stores general parts, so the page interface has to be found by a cast, and an
    // element without it counts as an error.
    shared_ptr<IXPSFixedPagePart> page = dynamicCast<IXPSFixedPagePart>(m_pages[index]);
    if (!page) XPS_THROW(KPL_ERR_UNDEFINED);
    return page;
}

shared_ptr<IXPSDocumentSequencePart> CXPSFixedDocumentPart::getDocumentSequence() const {
    if (!m_sequence) XPS_THROW(KPL_ERR_UNDEFINED);
    // Makes an owning pointer from a plain back pointer, which relies on the reference count being
    // kept in the object itself. The link is not owning, so sequence and document do not keep each
    // other alive.
    return shared_ptr<IXPSDocumentSequencePart>(m_sequence);
}

// The page starts without data and is moved from the end to index, which may equal the old number
// of pages.
shared_ptr<IXPSFixedPagePart> CXPSFixedDocumentPart::insertPage(uint32_t index) {
    shared_ptr<IXPSFixedPagePart> page = addPage(nullptr);
    movePage(m_pages.size() - 1, index);
    return page;
}

void CXPSFixedDocumentPart::movePage(uint32_t from, uint32_t to) { moveElement(m_pages, from, to); }

void CXPSFixedDocumentPart::removePage(uint32_t index) {
    if (index >= m_pages.size()) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    if (!m_package) XPS_THROW(KPL_ERR_UNDEFINED);
    // Held locally because the page is still needed after the package and the list have let go of
    // it, to clear its document link.
    shared_ptr<IXPSPart> page = m_pages[index];
    m_package->unreferencePart(page);
    m_pages.erase(index);
    if (auto* priv = dynamic_cast<IXPSFixedPagePartPriv*>(page.get())) priv->setFixedDocument(nullptr);
}

void CXPSFixedDocumentPart::writePart(IZip* archive) {
    if (!archive) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    writeRelationships(archive, true);
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    xpsTempStreams(m_root.get(), reader, writer, false);
    // m_relativeReferences also picks the namespace, since it is set from the openXps flag by the
    // sequence or by the copy.
    KPLSysString head = kDeclaration;
    head += "<FixedDocument xmlns=\"";
    head += m_relativeReferences ? kOXPSNamespace : kXPSNamespace;
    head += "\">\n";
    xpsWrite(*writer, head);
    for (const auto& p : m_pages) {
        auto* priv = dynamic_cast<IXPSFixedPagePartPriv*>(p.get());
        if (!priv) XPS_THROW(KPL_ERR_UNDEFINED);
        // Each page adds its own PageContent element to the open stream, in list order, so head
        // and closing tag must enclose this loop.
        priv->writePageContent(m_name, writer.get());
    }
    xpsWrite(*writer, "</FixedDocument>\n");
    writer->close();
    archive->addEntry(xpsPartPath(m_name), reader, false, false);
}

// --- Fixed pages -------------------------------------------------------------

void CXPSPageContent::write(const CUri& pageName, const CUri& documentName, IOutputStream* out) const {
    if (!out) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    // The relative form is worked out from the document's own name, because the document is the
    // part that contains the reference.
    KPLSysString source =
        m_relativeReferences ? xpsRelativePath(documentName, pageName) : xpsPartPath(pageName);
    KPLSysString text = "    <PageContent Source=\"" + esc(source) + "\">\n";
    // Without link targets the element is left out entirely, so no empty list is written.
    if (!m_linkTargets.empty()) {
        text += "        <PageContent.LinkTargets>\n";
        for (const auto& name : m_linkTargets) text += "            <LinkTarget Name=\"" + esc(name) + "\"/>\n";
        text += "        </PageContent.LinkTargets>\n";
    }
    text += "    </PageContent>\n";
    xpsWrite(*out, text);
}

shared_ptr<CXPSFixedPagePart> CXPSFixedPagePart::create(const shared_ptr<ISession>& root,
                                                        CXPSFixedDocumentPart* document, const CUri& name,
                                                        const shared_ptr<IInputStream>& data, bool relativeReferences,
                                                        bool compress) {
    if (!root || !document || !name.isValid()) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<CXPSFixedPagePart> part = makeObject<CXPSFixedPagePart>();
    part->init(root, name, kXPSContentTypeFixedPage, data, compress);
    part->m_content.m_document = document;
    part->m_content.m_relativeReferences = relativeReferences;
    return part;
}

shared_ptr<IXPSFixedDocumentPart> CXPSFixedPagePart::getFixedDocument() const {
    if (!m_content.m_document) XPS_THROW(KPL_ERR_UNDEFINED);
    return shared_ptr<IXPSFixedDocumentPart>(m_content.m_document);
}

// Records a name that the document lists under this page's PageContent at commit; the page's own
// data is not touched. Repeated names are kept as given.
void CXPSFixedPagePart::addLinkTarget(const KPLSysString& name) {
    if (name.empty()) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    m_content.m_linkTargets.push_back(name);
}

shared_ptr<IXPSFixedDocumentPart> CXPSRawFixedPagePart::getFixedDocument() const {
    if (!m_content.m_document) XPS_THROW(KPL_ERR_UNDEFINED);
    return shared_ptr<IXPSFixedDocumentPart>(m_content.m_document);
}

// --- Raw parts -----------------------------------------------------------------

template <class T>
void CXPSRawPartCommonImplementation<T>::writePart(IZip* archive) {
    if (!archive) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    // The entries, relationship part included, are still in the archive opened in place. Adding
    // them again would duplicate them, so nothing is written.
    if (m_inArchive) return;
    this->writeRelationships(archive, false);
    // Passes the pieces on in stored form with their original names, compression flag, size and
    // checksum.
    for (const CRawPiece& piece : m_pieces)
        archive->addRawEntry(piece.name, piece.stream, false, piece.compressed, piece.size, piece.crc);
}

// The members of this template are defined in source files and not in the header, so both variants
// have to be instantiated for code elsewhere to link.
template class CXPSRawPartCommonImplementation<IXPSPart>;
template class CXPSRawPartCommonImplementation<IXPSFixedPagePart>;

// --- The package ---------------------------------------------------------------

CXPSPackage::CXPSPackage() { m_uriStarted = initUri(); }

// Parts may live on in a caller's hands, so each link back to the package is cleared before the
// package goes. Pending parts are known here by plain pointer and are told first, before their map
// is emptied.
CXPSPackage::~CXPSPackage() {
    for (auto& entry : m_pendingParts)
        if (auto* internal = dynamic_cast<IInternalPart*>(entry.second)) internal->setPendingIn(nullptr, "");
    m_pendingParts.clear();
    for (auto& entry : m_parts) {
        if (auto* internal = dynamic_cast<IInternalPart*>(entry.second.get())) {
            internal->setPackage(nullptr);
            // Relationships own their targets, so parts that refer to each other would keep
            // themselves alive. Dropping the lists breaks such cycles.
            internal->dropRelationships();
        }
    }
    // Covers a sequence that never got into m_parts because setting up the package failed midway.
    if (m_documentSequence) m_documentSequence->setPackage(nullptr);
    m_relationships.clear();
    m_documentSequence.reset();
    // Parts may hold relationships that hold the package's parts: drop the
    // map only after every package link is cleared.
    m_parts.clear();
    m_archive.reset();
    // Balances the initUri call of the constructor, and is skipped when that call did not succeed.
    if (m_uriStarted) finishUri();
}

// Erases the entry only if it still belongs to this very part, so a late call cannot remove a name
// that another part has since reserved.
void CXPSPackage::forgetPendingPart(const KPLSysString& key, const IXPSPart* part) {
    auto it = m_pendingParts.find(key);
    if (it != m_pendingParts.end() && it->second == part) m_pendingParts.erase(it);
}

shared_ptr<IXPSPackage> CXPSPackage::create(const shared_ptr<ISession>& root, bool openXps,
                                            const shared_ptr<IOutputStream>& output) {
    shared_ptr<CXPSPackage> package = makeObject<CXPSPackage>();
    package->initNew(root, openXps, output);
    return package;
}

// A new package starts with an empty document sequence and the one package relationship that leads
// to it. The root session and the output are both required.
void CXPSPackage::initNew(const shared_ptr<ISession>& root, bool openXps, const shared_ptr<IOutputStream>& output) {
    if (!root || !output) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    m_root = root;
    m_archive = IZip::createNew(root->getTempStore(), output);
    CUri name(KPLSysString("/FixedDocSeq.fdseq"));
    if (!name.isValid()) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<CXPSDocumentSequencePart> sequence = CXPSDocumentSequencePart::create(root, name, openXps);
    // referencePart sets this link as well; setting it first means the destructor has a link to
    // clear even if registering fails.
    sequence->setPackage(this);
    m_documentSequence = sequence;
    referencePart(sequence);
    shared_ptr<IXPSRelationship> rel = CXPSRelationship::create(
        sequence, openXps ? kOXPSRelTypeFixedRepresentation : kXPSRelTypeFixedRepresentation, "vdxds1");
    m_relationships.clear();
    // Added directly because referencePart above already counted the sequence; addRelationship
    // would count it once more.
    m_relationships.push_back(rel);
}

// Writes the content types, then each referenced part with its relationships, then the package
// relationships. Parts that are still pending, having been added but never related to anything,
// are not in m_parts and so are not written.
void CXPSPackage::commit() {
    if (!m_root || !m_documentSequence || !m_archive) XPS_THROW(KPL_ERR_UNDEFINED);
    writeContentTypes();
    for (auto& entry : m_parts) {
        auto* internal = dynamic_cast<IInternalPart*>(entry.second.get());
        if (!internal) XPS_THROW(KPL_ERR_UNDEFINED);
        internal->writePart(m_archive.get());
    }
    writeRelationships();
    shared_ptr<IZip> archive = m_archive;
    // The member is released before finish runs, so a package can be committed once: a second call
    // finds no archive and throws KPL_ERR_UNDEFINED, even if finish failed.
    m_archive.reset();
    archive->finish();
}

void CXPSPackage::writeContentTypes() {
    if (!m_root || !m_documentSequence || !m_archive) XPS_THROW(KPL_ERR_UNDEFINED);
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    xpsTempStreams(m_root.get(), reader, writer, true);
    KPLSysString text = kDeclaration;
    text += "<Types xmlns=\"";
    text += kOPCContentTypesNamespace;
    // This default covers the relationship parts by their extension, so they need no entry of
    // their own. The other parts are listed by full name below.
    text += "\">\n    <Default Extension=\"rels\" "
            "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\" />\n";
    for (auto& entry : m_parts) {
        text += "    <Override PartName=\"" + esc(xpsPartPath(entry.second->getURI())) + "\" ContentType=\"" +
                esc(entry.second->getContentType()) + "\"/>\n";
    }
    text += "</Types>\n";
    xpsWrite(*writer, text);
    writer->close();
    m_archive->addEntry("[Content_Types].xml", reader, false, true);
}

void CXPSPackage::writeRelationships() {
    xpsWriteRelationshipPart(m_root.get(), m_archive.get(), "_rels/.rels", m_relationships, true);
}

shared_ptr<IXPSPart> CXPSPackage::addResourcePart(const KPLSysString& folder, const KPLSysString& contentType,
                                                  const shared_ptr<IInputStream>& data, bool compress) {
    if (!m_root || !m_documentSequence) XPS_THROW(KPL_ERR_UNDEFINED);
    if (contentType.empty()) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    KPLSysString name;
    if (contentType == kXPSContentTypeObfuscatedFont) {
        // The GUID is the name of the font file because the conversion of its header depends on
        // it. A clash is not retried here; addPart would report it.
        name = folder + guidString() + ".odttf";
    } else {
        static const struct {
            const char* type;
            const char* stem;
            const char* extension;
        } kNames[] = {
            {"application/vnd.ms-color.iccprofile", "profile", ".icc"},
            {"image/tiff", "image", ".tif"},
            {"image/png", "image", ".png"},
            {"image/jpeg", "image", ".jpg"},
            {"image/vnd.ms-photo", "image", ".wmp"},
            {"application/vnd.ms-opentype", "font", ".otf"},
            {"application/vnd.ms-printing.printticket+xml", "printticket", ".xml"},
            {"application/vnd.openxmlformats-package.core-properties+xml", "core", ".xml"},
            {"application/vnd.ms-package.xps-documentstructure+xml", "DocStructure", ".struct"},
            {"application/vnd.ms-package.xps-resourcedictionary+xml", "resources", ".xml"},
        };
        // Used for a type missing from the table: with number 7 in folder "/Resources/" the name
        // is "/Resources/unknown7", without an extension, whereas "image/png" gives
        // "/Resources/image7.png".
        const char* stem = "unknown";
        const char* extension = "";
        for (const auto& n : kNames) {
            if (contentType == n.type) {
                stem = n.stem;
                extension = n.extension;
                break;
            }
        }
        // Numbers come from the counter shared by the whole package, so a stem's numbers can have
        // gaps. Names taken by explicitly added parts are passed over.
        for (;;) {
            char digits[32];
            std::snprintf(digits, sizeof(digits), "%llu", static_cast<unsigned long long>(takeNameNumber()));
            name = folder + stem + digits + extension;
            if (isPartNameFree(name)) break;
        }
    }
    return addPart(CUri(name), contentType, data, compress);
}

// Creates the part and reserves its name without making it part of the output. It joins m_parts
// when referencePart is called for it, for example through addRelationship; until then the
// caller's pointer is what keeps it alive.
shared_ptr<IXPSPart> CXPSPackage::addPart(const CUri& name, const KPLSysString& contentType,
                                          const shared_ptr<IInputStream>& data, bool compress) {
    if (!m_root) XPS_THROW(KPL_ERR_UNDEFINED);
    KPLSysString path;
    if (!name.isValid() || contentType.empty() || !name.getPath(path)) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    // Part names are absolute within the package, so a relative path is refused here and not
    // completed with a slash.
    if (path[0] != '/') XPS_THROW_P(KPL_ERR_INVALID_URI, path);
    if (!isPartNameFree(path)) XPS_THROW_P(KPL_ERR_DUPLICATE_URI, path);
    shared_ptr<CXPSPart> part = CXPSPart::create(m_root, name, contentType, data, compress);
    KPLSysString key = xpsToLower(path);
    // Stores a plain pointer that does not own the part. The part is given the same key, so that
    // the entry can be dropped through forgetPendingPart.
    m_pendingParts[key] = part.get();
    part->setPendingIn(this, key);
    return part;
}

// Counts one more use of a part. The first use moves it from the pending map to m_parts, sets its
// package link and starts the count at 1; later uses just add to the count. A different part under
// the same name is refused.
void CXPSPackage::referencePart(const shared_ptr<IXPSPart>& part) {
    if (!part) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    if (!m_root) XPS_THROW(KPL_ERR_UNDEFINED);
    auto* internal = dynamic_cast<IInternalPart*>(part.get());
    if (!internal) XPS_THROW(KPL_ERR_UNDEFINED);
    KPLSysString key = xpsPartKey(part->getURI());
    auto pending = m_pendingParts.find(key);
    if (pending != m_pendingParts.end()) {
        // The name is reserved by another part that has not been related yet, and taking it over
        // would leave two parts with one name.
        if (pending->second != part.get()) XPS_THROW(KPL_ERR_DUPLICATE_URI);
        m_pendingParts.erase(pending);
        internal->setPendingIn(nullptr, "");
    }
    auto it = m_parts.find(key);
    if (it != m_parts.end()) {
        if (it->second.get() != part.get()) XPS_THROW_P(KPL_ERR_DUPLICATE_URI, key);
        ++internal->referenceCount();
        return;
    }
    m_parts[key] = part;
    internal->setPackage(this);
    internal->referenceCount() = 1;
}

// Takes back one use. When the last is gone, the part leaves the archive and the map, and what it
// refers to loses a reference in turn, so resources used by nothing else go as well.
void CXPSPackage::unreferencePart(const shared_ptr<IXPSPart>& part) {
    if (!part) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    KPLSysString key = xpsPartKey(part->getURI());
    auto it = m_parts.find(key);
    // The pointer is compared as well as the name, so another part with the same name cannot be
    // released by mistake.
    if (it == m_parts.end() || it->second.get() != part.get()) XPS_THROW(KPL_ERR_UNDEFINED);
    auto* internal = dynamic_cast<IInternalPart*>(part.get());
    if (!internal || internal->referenceCount() == 0) XPS_THROW(KPL_ERR_UNDEFINED);
    if (--internal->referenceCount() > 0) return;
    KPLSysString path = xpsPartPath(part->getURI());
    uint32_t pieces = 0;
    // Before commit, entries of parts are found here when the archive was opened in place. They
    // have to be removed now, since the archive keeps what is not taken out.
    if (m_archive && m_archive->hasEntry(path, pieces)) {
        m_archive->removeEntry(path);
        // A copied part's relationship part goes with it.
        KPLSysString rels = xpsRelsPartName(path);
        if (m_archive->hasEntry(rels, pieces)) m_archive->removeEntry(rels);
    }
    // Works on a copy, because removing relationships changes the list being walked.
    XPSRelationshipList copy = part->getRelationships();
    for (const auto& r : copy) part->removeRelationship(r);
    // Pages are held in the document's own list and not by relationships, so their references have
    // to be released separately.
    if (auto* document = dynamic_cast<CXPSFixedDocumentPart*>(part.get())) {
        CKPLVector<shared_ptr<IXPSPart>, 1> pages = document->pages();
        for (const auto& p : pages) unreferencePart(p);
    }
    // part may refer to the very pointer stored in the map. This extra owner keeps the object
    // alive over the erase, so that internal is still valid on the next line.
    shared_ptr<IXPSPart> held = part;
    m_parts.erase(key);
    internal->setPackage(nullptr);
}

void CXPSPackage::addRelationship(const shared_ptr<IXPSRelationship>& relationship) {
    if (!relationship) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    if (!m_root) XPS_THROW(KPL_ERR_UNDEFINED);
    // Comes before the list is extended: if the target is refused, for example as a duplicate
    // name, the relationship is not recorded.
    referencePart(relationship->getTarget());
    m_relationships.push_back(relationship);
}

void CXPSPackage::removeRelationship(const shared_ptr<IXPSRelationship>& relationship) {
    if (!relationship) XPS_THROW(KPL_ERR_BAD_ARGUMENTS);
    uint32_t i = 0;
    while (i < m_relationships.size() && m_relationships[i].get() != relationship.get()) ++i;
    if (i == m_relationships.size()) XPS_THROW(KPL_ERR_UNDEFINED);
    // Keeps the relationship, and through it the target, alive after it has left the list, so the
    // target can still be unreferenced.
    shared_ptr<IXPSRelationship> held = m_relationships[i];
    m_relationships.erase(i);
    unreferencePart(held->getTarget());
}

void CXPSPackage::removeRelationshipsOfType(const KPLSysString& type) {
    // removeRelationship erases from m_relationships, so the loop runs over a copy and visits
    // every element. Finding no match is not an error.
    XPSRelationshipList copy = m_relationships;
    for (const auto& r : copy)
        if (r->getType() == type) removeRelationship(r);
}

shared_ptr<IXPSPart> CXPSPackage::getPart(const CUri& name) const {
    KPLSysString key = xpsPartKey(name);
    auto it = m_parts.find(key);
    if (it == m_parts.end()) XPS_THROW_P(KPL_ERR_MISSING_XPS_PART, key);
    return it->second;
}

// Returns false for a URI without a path, where getPart throws. Pending parts do not count as
// present.
bool CXPSPackage::hasPart(const CUri& name) const {
    KPLSysString path;
    if (!name.getPath(path)) return false;
    return m_parts.count(xpsToLower(path)) != 0;
}

shared_ptr<IXPSDocumentSequencePart> CXPSPackage::getDocumentSequence() const {
    if (!m_root || !m_documentSequence) XPS_THROW(KPL_ERR_UNDEFINED);
    return m_documentSequence;
}

bool CXPSPackage::isPartNameFree(const KPLSysString& name) const { return isLowerCaseNameFree(xpsToLower(name)); }

bool CXPSPackage::hasRelationshipOfType(const KPLSysString& type) const {
    for (const auto& r : m_relationships)
        if (r->getType() == type) return true;
    return false;
}

// Same test as isPartNameFree but starting from a URI; one without a path throws KPL_ERR_UNDEFINED
// through xpsPartKey.
bool CXPSPackage::isPartURIFree(const CUri& name) const { return isLowerCaseNameFree(xpsPartKey(name)); }

// Expects a name already in lower case, since the keys of both maps are. Pending names count as
// taken, which keeps two unrelated parts from being given the same name.
bool CXPSPackage::isLowerCaseNameFree(const KPLSysString& lowerCaseName) const {
    return m_parts.count(lowerCaseName) == 0 && m_pendingParts.count(lowerCaseName) == 0;
}

const XPSRelationshipList& CXPSPackage::getRelationships() const { return m_relationships; }

}  // namespace TulnOrvo
