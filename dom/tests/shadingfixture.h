// Makers shared by the shading tests.
#pragma once

#include <string>
#include <vector>

#include "dombrush.h"
#include "paintfixture.h"

namespace KPL::test {

// Builds shading inputs and reads back what they yield. A test makes a colour function with
// exponential or stitched, hands it with a colour space to axial, and compares eval or components
// output through expectNear. The functions run over the domain 0 to 1, so t values belong in that
// range. hashOf and copyOf record a test failure themselves when the call under them is refused,
// while hashes just returns the answer.
class ShadingTest : public PaintTest {
protected:
    template <class V>
    static CKPLVector<float> floats(const V& v) {
        CKPLVector<float> out;
        for (float x : v) out.push_back(x);
        return out;
    }
    shared_ptr<IDOMFunction> exponential(std::vector<float> c0, std::vector<float> c1, float exponent = 1,
                                         std::vector<float> range = {}) const {
        IDOMExponentialFunction::Data d;
        d.domain = {0, 1};
        // The output count follows c0, so c1 should list as many values.
        d.numOutputs = uint32_t(c0.size());
        d.c0 = floats(c0);
        d.c1 = floats(c1);
        d.range = floats(range);
        d.exponent = exponent;
        return createInstance<IDOMExponentialFunction>(f(), &d);
    }
    // Two exponential halves meeting at 0.5: a stitching function.
    shared_ptr<IDOMFunction> stitched(std::vector<float> a, std::vector<float> b, std::vector<float> c) const {
        IDOMStitchingFunction::Data d;
        d.domain = {0, 1};
        d.numOutputs = uint32_t(a.size());
        d.functions = {exponential(a, b), exponential(b, c)};
        d.bounds = {0.5f};
        // One pair per half: t = 0.75 lies midway through the second half and reaches it as 0.5.
        d.encode = {0, 1, 0, 1};
        return createInstance<IDOMStitchingFunction>(f(), &d);
    }
    static std::vector<float> eval(const IDOMFunction& fn, float t) {
        // evaluate gets a bare pointer, so the buffer must be sized beforehand.
        std::vector<float> out(fn.getNumOutputs());
        fn.evaluate(&t, out.data());
        return out;
    }
    static std::vector<float> components(const IDOMColor& c) {
        std::vector<float> v;
        for (uint32_t i = 0; i < c.getColorSpace()->getNumComponents(); ++i) v.push_back(c.getComponent(uint8_t(i)));
        return v;
    }
    static uint64_t hashOf(IRCObject* o) {
        uint64_t h = 0;
        EXPECT_TRUE(dynamic_cast<IDOMHashable*>(o)->computeHash(h));
        return h;
    }
    static bool hashes(IRCObject* o) {
        uint64_t h = 0;
        return dynamic_cast<IDOMHashable*>(o)->computeHash(h);
    }
    template <class I>
    shared_ptr<I> copyOf(const shared_ptr<I>& b) const {
        shared_ptr<IKPLObject> c;
        EXPECT_TRUE(b->clone(c, f()));
        return objectCast<I>(std::move(c));
    }
    shared_ptr<IDOMShadingPatternType2Brush> axial(const shared_ptr<IDOMFunction>& fn,
                                                   const shared_ptr<IDOMColorSpace>& space) const {
        IDOMShadingPatternType2Brush::Data d;
        d.colorSpace = space;
        d.function = fn;
        // A level axis 20 units long: x = 20 is its middle.
        d.startPoint = {10, 20};
        d.endPoint = {30, 20};
        return createInstance<IDOMShadingPatternType2Brush>(f(), &d);
    }
    static void expectNear(const std::vector<float>& a, const std::vector<float>& b, float tolerance) {
        // On a size mismatch this leaves the helper before b is indexed past its end; the calling
        // test goes on.
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "component " << i;
    }
};

}  // namespace KPL::test
