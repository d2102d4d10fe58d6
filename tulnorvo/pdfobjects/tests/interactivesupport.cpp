/*
 * Makes PDF objects and object stores for tests and turns objects back into text or numbers that
 * are easy to compare. Whatever needs a class factory takes it from one root object, created at
 * first use and shared by the callers. Stores and added objects get references of generation 0,
 * reserved in the store before an object is attached.
 */
#include "interactivesupport.h"

#include "kplstream.h"
#include "kplstreamclasses.h"

namespace interactivetest {

const KPL::shared_ptr<TulnOrvo::ITulnOrvo>& root() {
    // A local static is built at the first call, so it does not depend on the order in which other
    // files' globals are initialized.
    static const KPL::shared_ptr<TulnOrvo::ITulnOrvo> r = TulnOrvo::ITulnOrvo::create("", "", {});
    return r;
}

KPL::IKPLClassFactory* factory() { return root().get(); }

Obj N(std::string_view name) { return TulnOrvo::IPDFName::create(factory(), name); }

KPL::shared_ptr<TulnOrvo::IPDFArray> A(std::initializer_list<Obj> items) {
    auto a = TulnOrvo::IPDFArray::create(0, false);
    for (const Obj& o : items) a->append(o);
    return a;
}

Dict D(std::initializer_list<std::pair<const char*, Obj>> entries) {
    Dict d = TulnOrvo::IPDFDictionary::create(factory(), 0);
    for (const auto& [k, v] : entries) d->put(k, v);
    return d;
}

KPL::shared_ptr<TulnOrvo::CObjectStore> storeOf(const Dict& rootDictionary) {
    auto store = KPL::makeObject<TulnOrvo::CObjectStore>(factory(), 7);
    KPL::shared_ptr<TulnOrvo::IPDFReference> r = TulnOrvo::IPDFReference::create(TulnOrvo::PDFReferenceId{1, 0});
    store->reserveReference(r);
    store->setRoot(rootDictionary, r);
    return store;
}

void putObject(const KPL::shared_ptr<TulnOrvo::CObjectStore>& store, int32_t number, const Obj& object) {
    KPL::shared_ptr<TulnOrvo::IPDFReference> r = TulnOrvo::IPDFReference::create(TulnOrvo::PDFReferenceId{number, 0});
    store->reserveReference(r);
    store->setObject(object, r, false);
}

std::string text(const Obj& object) {
    if (!object) return "none";
    // A reference is printed as such and not followed, so objects that refer to each other in a
    // circle cannot make the recursion endless.
    if (object->getType() == TulnOrvo::ePDFReference) {
        const auto& r = static_cast<const TulnOrvo::IPDFReference*>(object.get())->getReference();
        return std::to_string(r.objectNumber) + " " + std::to_string(r.generation) + " R";
    }
    if (object->getType() == TulnOrvo::ePDFArray) {
        auto* a = static_cast<TulnOrvo::IPDFArray*>(object.get());
        std::string s = "[";
        // Elements go through text() again, so a null element shows as "none".
        for (uint32_t i = 0; i < a->getSize(); ++i) s += (i ? " " : "") + text(a->get(i));
        return s + "]";
    }
    KPL::shared_ptr<KPL::CIORAMemoryStream> out = KPL::CIORAMemoryStream::create(factory());
    out->open();
    object->writePostScript(out);
    const std::string raw(reinterpret_cast<const char*>(out->data()), out->size());
    // One space between tokens, none inside brackets.
    std::string t;
    // Folds each run of white space into one space and drops it at the start: "[ 1\n 2 ]" becomes
    // "[ 1 2 ]", and the loop further down makes that "[1 2]". Arrays inside a dictionary need
    // this, as they are written by writePostScript and not by the array branch above.
    for (char c : raw) {
        const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
        if (space && (t.empty() || t.back() == ' ')) continue;
        t += space ? ' ' : c;
    }
    while (!t.empty() && t.back() == ' ') t.pop_back();
    std::string out2;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == ' ' && i > 0 && t[i - 1] == '[') continue;
        if (t[i] == ' ' && i + 1 < t.size() && t[i + 1] == ']') continue;
        out2 += t[i];
    }
    return out2;
}

std::vector<double> numbers(const Obj& object) {
    std::vector<double> v;
    auto* a = dynamic_cast<TulnOrvo::IPDFArray*>(object.get());
    if (!a) return v;
    for (uint32_t i = 0; i < a->getSize(); ++i) {
        double d = 0;
        // Elements that are not numbers are left out, so the result can be shorter than the array
        // and its indexes can shift.
        if (a->get(i)->getDouble(d)) v.push_back(d);
    }
    return v;
}

}  // namespace interactivetest
