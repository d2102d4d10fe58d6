/*
 * Builds the objects paint tests work on and checks the errors they expect. The fixture's makers
 * create through the one factory that the fixture holds, which has to have the stream and DOM
 * classes registered first. An array made by program() is handed to calculator() as the body of
 * the function, while expectError() needs no fixture.
 */
#include "paintfixture.h"

#include "domcolor.h"
#include "kplstreamclasses.h"

namespace KPL::test {

shared_ptr<IKPLClassFactory> makePaintFactory() {
    shared_ptr<IKPLClassFactory> f = createClassFactory();
    registerStreamClasses(f.get());
    registerDOMClasses(f.get());
    return f;
}

shared_ptr<IDOMColor> PaintTest::colour(const shared_ptr<IDOMColorSpace>& space, std::initializer_list<float> v,
                                        float alpha) const {
    CKPLVector<float> values;
    for (float x : v) values.push_back(x);
    return IDOMColor::createFromVector(f(), space, alpha, values);
}

shared_ptr<IDOMColorSpaceICCBased> PaintTest::builtInSpace(bool (*bytes)(const uint8_t*&, uint32_t&)) const {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    bytes(data, length);
    shared_ptr<IInputStream> s = IInputStream::createFromMemory(f(), data, int32_t(length), false, false);
    shared_ptr<IDOMICCProfile> p = IDOMICCProfile::create(f(), s, 0, "built-in");
    return IDOMColorSpaceICCBased::create(f(), p, nullptr);
}

shared_ptr<IDOMFunction> PaintTest::calculator(uint32_t inputs, uint32_t outputs,
                                               const shared_ptr<TulnOrvo::IPDFArray>& prog,
                                               std::initializer_list<float> range) const {
    IDOMPostScriptCalculatorFunction::Data d;
    d.numInputs = inputs;
    d.numOutputs = outputs;
    // The domain holds a low and high bound per input, so two inputs give -1000, 1000, -1000,
    // 1000.
    for (uint32_t i = 0; i < inputs; ++i) {
        d.domain.push_back(-1000.0f);
        d.domain.push_back(1000.0f);
    }
    for (float r : range) d.range.push_back(r);
    d.program = prog;
    d.factory = f();
    shared_ptr<IDOMPostScriptCalculatorFunction> fn = createInstance<IDOMPostScriptCalculatorFunction>(f());
    // A null instance is not initialised, and a failure is recorded without ending the test, so fn
    // is returned either way.
    EXPECT_TRUE(fn && fn->init(d));
    return fn;
}

// Errors of other types are not caught here and pass on to the caller. A null text leaves
// parameter 0 unchecked.
void expectError(const std::function<void()>& fn, int code, const char* text) {
    try {
        fn();
        ADD_FAILURE() << "no error, expected " << code;
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), code) << e.what();
        if (text) { EXPECT_EQ(toUTF8SysString(e.getParameter(0)), text); }
    }
}

// Items are appended in the order given, so {2, "mul"} becomes the integer 2 followed by the
// operator mul. A nested procedure is itself an array from an earlier program() call.
shared_ptr<TulnOrvo::IPDFArray> program(std::initializer_list<ProgramItem> items) {
    shared_ptr<TulnOrvo::IPDFArray> a = TulnOrvo::IPDFArray::create(0, true);
    for (const ProgramItem& i : items) {
        switch (i.kind) {
            // The item keeps its number as a double, which holds every 32-bit integer exactly, so
            // the cast back loses nothing.
            case ProgramItem::Int: a->append(TulnOrvo::IPDFInteger::create(int32_t(i.number))); break;
            case ProgramItem::Real: a->append(TulnOrvo::IPDFReal::create(i.number)); break;
            case ProgramItem::Op: a->append(TulnOrvo::IPDFOperator::create(i.text)); break;
            case ProgramItem::Proc: a->append(i.proc); break;
            case ProgramItem::Bool: a->append(TulnOrvo::IPDFBoolean::create(i.number != 0)); break;
            case ProgramItem::Str: a->append(TulnOrvo::IPDFString::create(i.text, false, false)); break;
        }
    }
    return a;
}

}  // namespace KPL::test
