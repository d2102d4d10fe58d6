// Speed of the hot paths that page building runs on several threads at once:
// DOM node creation through the class factory and PDF name lookups through the
// root object's name cache. With real time, "Time" is the wall time per
// operation of all threads together: creation at 8 threads must not be
// slower than at 1. Name lookups share one LRU and its lock.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "domgroup.h"
#include "kplclassfactory.h"
#include "pdfnamecache.h"
#include "pdfobjects.h"

using namespace KPL;

namespace {

// A class factory with a name cache beside it, as the root object has.
class CBenchFactory : public CKPLClassFactoryBase, public TulnOrvo::CCachedNameProvider {
public:
    CBenchFactory() {
        registerFoundationClasses(this);
        registerDOMClasses(this);
    }
    ~CBenchFactory() override { clearSharedInstances(); }
};

IKPLClassFactory* factory() {
    static shared_ptr<CBenchFactory> f = makeObject<CBenchFactory>();
    return f.get();
}

const CTransformMatrix<double> kIdentity;

}  // namespace

// One group node made through the factory and released.
static void BM_DOMGroupCreate(benchmark::State& state) {
    IKPLClassFactory* f = factory();
    for (auto _ : state) {
        shared_ptr<IDOMGroup> g = IDOMGroup::create(f, kIdentity, nullptr);
        benchmark::DoNotOptimize(g.get());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DOMGroupCreate)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Name lookups over the keys a content stream's resources use; every lookup hits.
static void BM_PDFNameLookup(benchmark::State& state) {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v = {"Type", "Subtype", "Font", "XObject", "ExtGState", "ColorSpace", "Pattern",
                                      "Shading", "Resources", "MediaBox", "Contents", "Length", "Filter",
                                      "FlateDecode", "Width", "Height", "BitsPerComponent", "DeviceRGB"};
        for (int i = 0; i < 46; ++i) v.push_back("F" + std::to_string(i));
        return v;
    }();
    IKPLClassFactory* f = factory();
    size_t i = size_t(state.thread_index()) * 7;
    for (auto _ : state) {
        shared_ptr<TulnOrvo::IPDFName> n = TulnOrvo::IPDFName::create(f, names[i % names.size()]);
        benchmark::DoNotOptimize(n.get());
        ++i;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PDFNameLookup)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
