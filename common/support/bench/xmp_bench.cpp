// XMP packets that are wide rather than deep: one description with N
// attributes, and one with N children in N namespaces, loaded and written.
// Time should grow linearly with N.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "dombase.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"
#include "kpltime.h"
#include "xmpimpl.h"

using namespace KPL;

namespace {

// Loads an XMP packet from memory and serializes it again, with packets built as strings to a
// chosen width. Session supplies the surroundings: a factory with its classes registered, then a
// session with a temp store in a new directory under /tmp. loadAndWrite builds the Session before
// the timed loop, so the loop covers the stream, the load, removeTrapped and the write.
struct Session {
    shared_ptr<IKPLClassFactory> factory = createClassFactory();
    shared_ptr<ISession> session;
    std::string dir;
    Session() {
        registerStreamClasses(factory.get());
        registerDOMClasses(factory.get());
        factory->registerClass(IKPLTime::classID, &createKPLTime);
        session = createSession(factory.get());
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char d[] = "/tmp/xmpbench-XXXXXX";
        if (mkdtemp(d)) dir = d;
        session->setTempStore(IKPLTempStore::create(factory.get(), dir, CTempStoreSettings()));
    }
    ~Session() {
        // rmdir removes a directory only when it is empty, so the session, which was given the
        // temp store there, is released first.
        session.reset();
        ::rmdir(dir.c_str());
    }
};

const char kHead[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>";
const char kTail[] = "</rdf:RDF></x:xmpmeta>";

std::string manyAttributes(int n) {
    std::string p = std::string(kHead) + "<rdf:Description xmlns:p='urn:p'";
    for (int i = 0; i < n; ++i) p += " p:a" + std::to_string(i) + "='v'";
    return p + "/>" + kTail;
}

// Child i has its own prefix for element and attribute: n = 2 declares q0 and q1 and gives q0:k
// with q0:a, then q1:k with q1:a.
std::string manyNamespaces(int n) {
    std::string p = std::string(kHead) + "<rdf:Description";
    for (int i = 0; i < n; ++i) p += " xmlns:q" + std::to_string(i) + "='urn:q" + std::to_string(i) + "'";
    p += ">";
    for (int i = 0; i < n; ++i) p += "<q" + std::to_string(i) + ":k q" + std::to_string(i) + ":a='1'/>";
    return p + "</rdf:Description>" + kTail;
}

void loadAndWrite(benchmark::State& state, const std::string& packet) {
    Session s;
    for (auto _ : state) {
        shared_ptr<IInputStream> in =
            IInputStream::createFromMemory(s.factory.get(), packet.data(), int32_t(packet.size()), false, false);
        shared_ptr<IXmp> xmp = IXmp::create(s.session, in, 0, false);
        xmp->removeTrapped();
        benchmark::DoNotOptimize(xmp->serialize(0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.size()));
}

void BM_ManyAttributes(benchmark::State& state) { loadAndWrite(state, manyAttributes(int(state.range(0)))); }
BENCHMARK(BM_ManyAttributes)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ManyNamespaces(benchmark::State& state) { loadAndWrite(state, manyNamespaces(int(state.range(0)))); }
BENCHMARK(BM_ManyNamespaces)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
