// Print tickets: the input is read as Print Schema markup from a stream into
// a ticket content, whose nodes are then asked for their content, value and
// children, copied, merged and cloned; the same bytes are also taken as an
// output option string.
#include <string_view>
#include <vector>

#include "domclassids.h"
#include "domjobtk.h"
#include "dompage.h"
#include "domstructure.h"
#include "fuzzcommon.h"

using namespace KPL;

namespace {

IKPLClassFactory* domFactory() {
    static shared_ptr<IKPLClassFactory> factory = [] {
        shared_ptr<IKPLClassFactory> f = createClassFactory();
        registerStreamClasses(f.get());
        registerDOMClasses(f.get());
        return f;
    }();
    return factory.get();
}

// Every node of the content asked what the writers and the outputs ask.
void walk(const shared_ptr<IDOMJobTkContent>& content) {
    std::vector<shared_ptr<IDOMNode>> pending{content->getFirstChild()};
    size_t visited = 0;
    while (!pending.empty() && visited < 100000) {
        shared_ptr<IDOMNode> node = std::move(pending.back());
        pending.pop_back();
        if (!node) continue;
        ++visited;
        pending.push_back(node->getNextSibling());
        pending.push_back(node->getFirstChild());
        if (auto t = dynamicCast<IDOMJobTkNode>(node)) {
            (void)t->getNameString();
            (void)t->getContent();
            if (auto v = t->getValue()) (void)v->getValue();
            (void)t->findChild(t->getNodeValue(), t->getName());
            (void)content->findNode(t->getNodeValue(), t->getName());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    IKPLClassFactory* f = domFactory();
    fuzz::guarded([&] {
        shared_ptr<IDOMJobTkContent> content = createInstance<IDOMJobTkContent>(f, DOMClassID::CDOMJobTkContent);
        shared_ptr<IRAInputStream> stream =
            dynamicCast<IRAInputStream>(IInputStream::createFromMemory(f, data, int32_t(size), true, false));
        if (!content || !stream) return;
        (void)content->loadFromStream(stream);
        walk(content);
        content->setContentKind(eJobTkContentPage);
        // A page ticket over a document ticket: the copies and merges the outputs make.
        shared_ptr<IDOMFixedDocument> document = createInstance<IDOMFixedDocument>(f, DOMClassID::CDOMFixedDocument);
        shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f, 10, 10);
        document->appendChild(page);
        shared_ptr<IDOMJobTk> pageTicket = createInstance<IDOMJobTk>(f, DOMClassID::CDOMJobTk);
        pageTicket->setContent(content);
        page->setJobTicket(pageTicket);
        shared_ptr<IDOMJobTk> documentTicket = cloneJobTicket(pageTicket, f);
        document->setJobTicket(documentTicket);
        shared_ptr<IDOMJobTkContent> merged;
        (void)pageTicket->getMergedContent(merged, true);
        if (merged) walk(merged);
        shared_ptr<IDOMJobTkContent> keywords;
        (void)pageTicket->copyNamespaceNodes(DOMNames::PrintSchemaKeywordsURI, keywords);
        (void)pageTicket->findNodeByName(eJobTkFeature, u"PageMediaSize", DOMNames::PrintSchemaKeywordsURI);
    });
    fuzz::guarded([&] {
        shared_ptr<IDOMJobTkContent> content = createInstance<IDOMJobTkContent>(f, DOMClassID::CDOMJobTkContent);
        if (!content) return;
        (void)content->setPipelineOptions(std::string_view(reinterpret_cast<const char*>(data), size));
        walk(content);
    });
    return 0;
}
