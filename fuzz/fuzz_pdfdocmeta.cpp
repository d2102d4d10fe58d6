// The document-level objects of hostile PDF files: the input is a whole PDF
// opened through the PDF input. Its optional content is read whole (every
// group with its usage, every configuration with its lists, Order and usage
// applications), then a clone is edited (each group removed in turn, each
// configuration made the default, a group made and switched) and packed.
#include <string>

#include "fuzzcommon.h"
#include "optionalcontent.h"
#include "tulnio.h"
#include "tulnorvo.h"

using namespace KPL;
using namespace TulnOrvo;

namespace {

const shared_ptr<ITulnOrvo>& root() {
    static const shared_ptr<ITulnOrvo> r = ITulnOrvo::create("", "", {});
    return r;
}

// Groups and configurations beyond these are left alone: files may hold many.
constexpr uint32_t kMaxGroups = 64, kMaxConfigurations = 16;

void readAll(IOptionalContent& oc) {
    uint32_t n = 0;
    for (const auto& g : oc.getGroups()) {
        if (++n > kMaxGroups) break;
        fuzz::guarded([&] {
            (void)g->getName();
            (void)g->getIntent();
            for (uint32_t e = 0; e < 4; ++e) (void)oc.isGroupVisible(g, eOptionalContentEvent(e), nullptr);
            if (const auto u = g->getUsage()) {
                KPLSysString type;
                float mn = 0, mx = 0;
                (void)u->getUser(type);
                u->getZoom(mn, mx);
                (void)u->getLanguage();
                (void)u->getPrintSubtype();
                (void)u->getPageElement();
                (void)u->getStateForCategories({eCategoryView, eCategoryPrint, eCategoryExport, eCategoryLanguage});
            }
        });
    }
    n = 0;
    for (const auto& c : oc.getConfigurations()) {
        if (++n > kMaxConfigurations) break;
        fuzz::guarded([&] {
            (void)c->getName();
            (void)c->getBaseState();
            (void)c->getON();
            (void)c->getOFF();
            (void)c->getIntent();
            (void)c->getOrder();
            (void)c->getRBGroups();
            (void)c->getLocked();
            for (const auto& a : c->getAS()) {
                (void)a->getEvent();
                (void)a->getGroups();
                (void)a->getCategory();
            }
        });
    }
}

void editAndPack(const shared_ptr<IOptionalContent>& original) {
    shared_ptr<IOptionalContent> oc = original->clone();
    uint32_t n = 0;
    for (const auto& c : oc->getConfigurations()) {
        if (++n > kMaxConfigurations) break;
        fuzz::guarded([&] { oc->setDefaultConfiguration(c); });
    }
    fuzz::guarded([&] {
        shared_ptr<IOptionalContentGroup> made = oc->createGroup("made", false);
        oc->setGroupVisibility(made, true);
    });
    n = 0;
    for (const auto& g : oc->getGroups()) {
        if (++n > kMaxGroups) break;
        fuzz::guarded([&] { oc->removeGroup(g); });
    }
    fuzz::guarded([&] {
        OptionalContentStoreList stores;
        if (auto* p = dynamic_cast<IOptionalContentPrivate*>(original.get())) (void)p->pack(stores);
        if (auto* p = dynamic_cast<IOptionalContentPrivate*>(oc.get())) (void)p->pack(stores);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    fuzz::guarded([&] {
        shared_ptr<IInputStream> stream = IInputStream::createFromMemory(root().get(), data, int32_t(size), true, false);
        shared_ptr<IDocumentAssembly> assembly = IInput::create(root(), eFormatPDF, nullptr)->open(stream);
        if (!assembly || !assembly->documentExists(0)) return;
        shared_ptr<IDocument> document = assembly->getDocument(0);
        shared_ptr<IOptionalContent> oc = document->getOptionalContent();
        if (!oc) return;
        readAll(*oc);
        editAndPack(oc);
    });
    return 0;
}
