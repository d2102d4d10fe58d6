// Document-level metadata of a document.
#include <vector>

#include "kplerror.h"
#include "kpllock.h"
#include "kplobject.h"
#include "tulndocmetadata.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

// Makes document-level metadata bound to a root and copies it part by part. The root serves twice:
// it is handed to the copy and it is the factory through which job ticket and outline are cloned,
// so both entry points refuse a null root.
const char* const kPlace = "tulnorvo\\docmetadata";

}  // namespace

KPL::shared_ptr<CDocumentLevelMetadata> IDocumentLevelMetadata::create(const KPL::shared_ptr<ITulnOrvo>& root) {
    if (!root) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    KPL::shared_ptr<CDocumentLevelMetadata> m = KPL::makeObject<CDocumentLevelMetadata>();
    m->root = root;
    return m;
}

KPL::shared_ptr<CDocumentLevelMetadata> CDocumentLevelMetadata::copy() const {
    if (!root) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    KPL::shared_ptr<CDocumentLevelMetadata> c = IDocumentLevelMetadata::create(root);
    if (jobTicket) {
        // A clone that comes back null throws, so the copy cannot end up without a ticket that the
        // source has.
        c->jobTicket = KPL::cloneAs<KPL::IDOMJobTk>(jobTicket, root.get());
        if (!c->jobTicket) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    // Null entries are pushed as null, so the copied list keeps its length and positions.
    for (const auto& intent : outputIntents) c->outputIntents.push_back(intent ? intent->clone() : intent);
    if (embeddedFiles) c->embeddedFiles = embeddedFiles->clone();
    // Assigned without a clone call, as are optional content, structure and form below; the other
    // parts are cloned or copied.
    c->namedDestinations = namedDestinations;
    c->optionalContent = optionalContent;
    if (outline) {
        c->outline = KPL::cloneAs<KPL::IDOMOutline>(outline, root.get());
        if (!c->outline) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    c->structure = structure;
    if (objectStore) c->objectStore = objectStore->clone();
    c->form = form;
    if (threads) c->threads = threads->clone();
    for (const auto& store : objectStores) c->objectStores.push_back(store ? store->clone() : store);
    for (const auto& store : annotationStores) c->annotationStores.push_back(store ? store->clone() : store);
    if (fileInformation) c->fileInformation = fileInformation->copy();
    return c;
}

}  // namespace TulnOrvo
