// The PDF file information a document keeps of the file it was read from.
#include "tulndocmetadata.h"

#include "kplerror.h"
#include "pdfobjectsource.h"

namespace TulnOrvo {

// Makes an information object with its members as their constructor leaves them; read() and copy()
// both start from one.
KPL::shared_ptr<CPDFFileInformation> CPDFFileInformation::create() {
    return KPL::makeObject<CPDFFileInformation>();
}

// Goes field by field into a new object, so a field added to the class must be added here too, or
// copies keep its initial value.
KPL::shared_ptr<CPDFFileInformation> CPDFFileInformation::copy() const {
    KPL::shared_ptr<CPDFFileInformation> c = create();
    c->firstFileIdentifier = firstFileIdentifier;
    c->secondFileIdentifier = secondFileIdentifier;
    c->lastCrossReferenceOffset = lastCrossReferenceOffset;
    c->crossReferenceIsStream = crossReferenceIsStream;
    c->rootReference = rootReference;
    c->infoReference = infoReference;
    c->encryptReference = encryptReference;
    c->pagesReference = pagesReference;
    c->freeObjectNumbers = freeObjectNumbers;
    return c;
}

// Pulls the facts from the source one by one. The root and pages references are required, and a
// missing one throws; the identifiers and the info and encrypt references may be absent.
KPL::shared_ptr<CPDFFileInformation> CPDFFileInformation::read(IPdfObjectSource& source) {
    static const char kPlace[] = "tulnorvo\\pdffileinformation";
    KPL::shared_ptr<CPDFFileInformation> info = create();
    uint64_t offset = 0;
    bool stream = false;
    source.getFileState(offset, stream);
    info->lastCrossReferenceOffset = int64_t(offset);
    info->crossReferenceIsStream = stream;
    KPL::KPLSysString first, second;
    // Both identifiers are taken together, and a false return leaves the pair as create() made it.
    if (source.getFileIdentifiers(first, second)) {
        info->firstFileIdentifier = first;
        info->secondFileIdentifier = second;
    }
    KPL::shared_ptr<IPDFReference> root = source.getRootReference();
    // A root whose object number or generation is negative counts as missing: 12 0 passes, -1 0
    // throws.
    if (!root || root->getReference().objectNumber < 0 || root->getReference().generation < 0)
        KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    info->rootReference = root->getReference();
    // Without an info or encrypt reference the field keeps its initial value, and reading goes on.
    if (KPL::shared_ptr<IPDFReference> r = source.getInfoReference()) info->infoReference = r->getReference();
    if (KPL::shared_ptr<IPDFReference> r = source.getEncryptReference()) info->encryptReference = r->getReference();
    KPL::shared_ptr<IPDFReference> pages = source.getPagesReference();
    if (!pages) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    info->pagesReference = pages->getReference();
    KPL::CKPLVector<std::pair<uint32_t, uint32_t>, 1> ranges;
    source.getFreeObjectNumberRanges(ranges);
    for (const auto& range : ranges) info->freeObjectNumbers.push_back(range);
    return info;
}

}  // namespace TulnOrvo
