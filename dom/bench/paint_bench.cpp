// Calculator evaluations per second: a tint-transform-sized program run
// without the value cache (integer inputs) and with new float inputs.
#include <benchmark/benchmark.h>

#include "dombase.h"
#include "domfunction.h"
#include "kplstreamclasses.h"
#include "pdfobjects.h"

namespace {

using namespace KPL;

shared_ptr<IDOMFunction> makeTint(IKPLClassFactory* f) {
    // t -> (0.9 t, 0.2 t, 0.1 t, 0.05 t) with a range check: the shape of a
    // spot colour's tint transform into CMYK.
    shared_ptr<TulnOrvo::IPDFArray> p = TulnOrvo::IPDFArray::create(0, true);
    auto num = [&](double v) { p->append(TulnOrvo::IPDFReal::create(v)); };
    auto op = [&](const char* n) { p->append(TulnOrvo::IPDFOperator::create(n)); };
    for (double k : {0.9, 0.2, 0.1}) {
        op("dup");
        num(k);
        op("mul");
        op("exch");
    }
    num(0.05);
    op("mul");
    IDOMPostScriptCalculatorFunction::Data d;
    d.numInputs = 1;
    d.numOutputs = 4;
    d.domain = {0, 1};
    d.range = {0, 1, 0, 1, 0, 1, 0, 1};
    d.program = p;
    d.factory = f;
    shared_ptr<IDOMPostScriptCalculatorFunction> fn = createInstance<IDOMPostScriptCalculatorFunction>(f);
    fn->init(d);
    return fn;
}

void BM_CalculatorUncached(benchmark::State& state) {
    shared_ptr<IKPLClassFactory> f = createClassFactory();
    registerStreamClasses(f.get());
    registerDOMClasses(f.get());
    shared_ptr<IDOMFunction> fn = makeTint(f.get());
    float out[4];
    int32_t x = 0;
    for (auto _ : state) {
        x ^= 1;
        fn->evaluate(&x, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CalculatorUncached);

void BM_CalculatorNewInputs(benchmark::State& state) {
    shared_ptr<IKPLClassFactory> f = createClassFactory();
    registerStreamClasses(f.get());
    registerDOMClasses(f.get());
    shared_ptr<IDOMFunction> fn = makeTint(f.get());
    float out[4];
    uint32_t i = 0;
    for (auto _ : state) {
        const float x = float(++i) * 1e-7f;  // a new input each time: cache misses and insertions
        fn->evaluate(&x, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CalculatorNewInputs);

}  // namespace
