// Document-level metadata: what a document knows besides its pages (job
// ticket, output intents, embedded files, named destinations, optional
// content, outline, structure tree, object store, form, article threads,
// further object stores, the stores of annotations met outside the pages and
// the PDF file information). Sources build one per
// document; documents keep it and edit a copy.
//
// Public data with no lock: its maker and its document set and read the
// members directly, the document under its own lock.
// Errors: place "tulnorvo\\docmetadata"; 16 a null root, 2 a copy that fails.
#pragma once

#include <utility>
#include <vector>

#include "domjobtk.h"
#include "domoutline.h"
#include "kplrcobject.h"
#include "kplvector.h"
#include "optionalcontent.h"
#include "pdfinteractive.h"
#include "pdfobjectstore.h"

namespace TulnOrvo {

class ITulnOrvo;
class IPdfObjectSource;

// The PDF file information of a document: what its file said of itself.
class CPDFFileInformation : public virtual KPL::IRCObject {
public:
    KPL::KPLSysString firstFileIdentifier, secondFileIdentifier;  // the trailer's ID strings
    int64_t lastCrossReferenceOffset = 0;                          // where "startxref" points
    bool crossReferenceIsStream = false;
    // Trailer Root, Info and Encrypt and the catalog's Pages; -1, -1 when absent.
    PDFReferenceId rootReference, infoReference, encryptReference, pagesReference;
    // Free object-number ranges (first, count).
    std::vector<std::pair<uint32_t, uint32_t>> freeObjectNumbers;

    virtual ~CPDFFileInformation() = default;
    // A member-by-member copy.
    virtual KPL::shared_ptr<CPDFFileInformation> copy() const;
    // Empty identifiers, offset 0, every reference -1, -1, no ranges.
    static KPL::shared_ptr<CPDFFileInformation> create();
    // What the object source's file says of itself; error 2 without a Root or Pages reference.
    static KPL::shared_ptr<CPDFFileInformation> read(IPdfObjectSource& source);
};

class CDocumentLevelMetadata : public virtual KPL::IRCObject {
public:
    KPL::shared_ptr<KPL::IDOMJobTk> jobTicket;
    KPL::CKPLVector<KPL::shared_ptr<IOutputIntent>, 1> outputIntents;
    KPL::shared_ptr<IEmbeddedFiles> embeddedFiles;
    KPL::CKPLVector<KPL::shared_ptr<INamedDestination>, 1> namedDestinations;
    KPL::shared_ptr<IOptionalContent> optionalContent;
    KPL::shared_ptr<KPL::IDOMOutline> outline;
    KPL::shared_ptr<IStructure> structure;
    KPL::shared_ptr<IPDFObjectStore> objectStore;
    KPL::shared_ptr<IForm> form;
    KPL::shared_ptr<IThreads> threads;
    KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1> objectStores;
    // One store per annotation the unpacking met outside the pages.
    KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1> annotationStores;
    KPL::shared_ptr<CPDFFileInformation> fileInformation;
    KPL::shared_ptr<ITulnOrvo> root;

    // A deep copy for the same root: the job ticket and the outline cloned
    // through the root's factory, the output intents, embedded files and
    // threads cloned, the object stores copied entry by entry, the file
    // information copied. Named destinations (immutable), optional content,
    // structure and form are shared. Error 16 without a root, 2 when a clone fails.
    KPL::shared_ptr<CDocumentLevelMetadata> copy() const;
};

class IDocumentLevelMetadata {
public:
    // An empty record; error 16 without a root.
    static KPL::shared_ptr<CDocumentLevelMetadata> create(const KPL::shared_ptr<ITulnOrvo>& root);
};

}  // namespace TulnOrvo
