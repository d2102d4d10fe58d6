// The PDF file information a document keeps of the file it was read from.
#include "tulndocmetadata.h"

namespace TulnOrvo {

KPL::shared_ptr<CPDFFileInformation> CPDFFileInformation::create() {
    return KPL::makeObject<CPDFFileInformation>();
}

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

}  // namespace TulnOrvo
