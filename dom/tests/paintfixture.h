// The fixture of the paint tests: a class factory with the stream and DOM
// classes (and so a colour manager), and small makers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domfunction.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "pdfobjects.h"

namespace KPL::test {

shared_ptr<IKPLClassFactory> makePaintFactory();

class PaintTest : public ::testing::Test {
protected:
    IKPLClassFactory* f() const { return m_factory.get(); }
    shared_ptr<IColorManager> cm() const { return IColorManager::create(f()); }
    shared_ptr<IDOMColorSpace> rgb() const { return IDOMColorSpaceDeviceRGB::create(f()); }
    shared_ptr<IDOMColorSpace> gray() const { return IDOMColorSpaceDeviceGray::create(f()); }
    shared_ptr<IDOMColorSpace> cmyk() const { return IDOMColorSpaceDeviceCMYK::create(f()); }
    shared_ptr<IDOMColorSpace> srgb() const { return IDOMColorSpacesRGB::create(f()); }
    shared_ptr<IDOMColorSpace> sgray() const { return IDOMColorSpacesGray::create(f()); }
    shared_ptr<IDOMColor> colour(const shared_ptr<IDOMColorSpace>& space, std::initializer_list<float> v,
                                 float alpha = 1.0f) const;
    // An ICC-based space over one of the built-in profiles.
    shared_ptr<IDOMColorSpaceICCBased> builtInSpace(bool (*bytes)(const uint8_t*&, uint32_t&)) const;
    // A calculator function over a program of integers, reals (as 'r' items)
    // and operator names.
    shared_ptr<IDOMFunction> calculator(uint32_t inputs, uint32_t outputs,
                                        const shared_ptr<TulnOrvo::IPDFArray>& program,
                                        std::initializer_list<float> range = {}) const;

    shared_ptr<IKPLClassFactory> m_factory = makePaintFactory();
};

// Runs fn, expects an SDK error with the code and (when given) parameter 0.
void expectError(const std::function<void()>& fn, int code, const char* text = nullptr);

// An executable PDF array from items: numbers, operator names, nested arrays.
struct ProgramItem {
    enum Kind { Int, Real, Op, Proc, Bool, Str } kind;
    double number = 0;
    const char* text = nullptr;
    shared_ptr<TulnOrvo::IPDFArray> proc;
    ProgramItem(int v) : kind(Int), number(v) {}
    ProgramItem(double v) : kind(Real), number(v) {}
    ProgramItem(const char* op) : kind(Op), text(op) {}
    ProgramItem(shared_ptr<TulnOrvo::IPDFArray> p) : kind(Proc), proc(std::move(p)) {}
    static ProgramItem boolean(bool b) {
        ProgramItem i(0);
        i.kind = Bool;
        i.number = b;
        return i;
    }
    static ProgramItem string(const char* s) {
        ProgramItem i(s);
        i.kind = Str;
        return i;
    }
};
shared_ptr<TulnOrvo::IPDFArray> program(std::initializer_list<ProgramItem> items);

}  // namespace KPL::test
