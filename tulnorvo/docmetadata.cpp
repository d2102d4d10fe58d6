// Document-level metadata and the embedded files of a document.
#include <vector>

#include "kplerror.h"
#include "kpllock.h"
#include "kplobject.h"
#include "tulndocmetadata.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\docmetadata";

class CEmbeddedFiles : public IEmbeddedFiles {
public:
    explicit CEmbeddedFiles(const KPL::shared_ptr<ITulnOrvo>& root) : m_root(root) {}

    KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>, 1> getFiles() override {
        KPL::CKPLLock l(m_lock);
        return m_files;
    }
    void addFile(const KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>& file) override {
        if (!file) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        KPL::CKPLLock l(m_lock);
        m_files.push_back(file);
    }

private:
    KPL::CKPLCriticalSection m_lock;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>, 1> m_files;
};

}  // namespace

KPL::shared_ptr<IEmbeddedFiles> createEmbeddedFiles(const KPL::shared_ptr<ITulnOrvo>& root) {
    if (!root) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    return KPL::makeObject<CEmbeddedFiles>(root);
}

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
        c->jobTicket = KPL::cloneAs<KPL::IDOMJobTk>(jobTicket, root.get());
        if (!c->jobTicket) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    for (const auto& intent : outputIntents) c->outputIntents.push_back(intent ? intent->clone() : intent);
    if (embeddedFiles) {
        c->embeddedFiles = createEmbeddedFiles(root);
        for (const auto& file : embeddedFiles->getFiles()) c->embeddedFiles->addFile(file);
    }
    c->namedDestinations = namedDestinations;
    c->optionalContent = optionalContent;
    if (outline) {
        c->outline = KPL::cloneAs<KPL::IDOMOutline>(outline, root.get());
        if (!c->outline) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    c->structure = structure;
    if (objectStore) c->objectStore = objectStore->clone();
    c->form = form;
    c->threads = threads;
    for (const auto& store : objectStores) c->objectStores.push_back(store ? store->clone() : store);
    if (fileInformation) c->fileInformation = fileInformation->copy();
    return c;
}

}  // namespace TulnOrvo
