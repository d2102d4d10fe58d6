// The fixture of the font library tests: a class factory with the stream
// and DOM classes and the font library, and fonts made from bytes or files.
#pragma once

#include "domfont.h"
#include "fontlibraryimpl.h"
#include "fonttesthelpers.h"
#include "kplstreamclasses.h"

namespace KPL::test {

class LibraryTest : public ::testing::Test {
protected:
    LibraryTest() {
        m_factory = createClassFactory();
        registerStreamClasses(m_factory.get());
        registerDOMClasses(m_factory.get());
        registerFontLibrary(m_factory.get());
        m_library = IFontLibrary::create(m_factory.get());
    }
    IKPLClassFactory* f() const { return m_factory.get(); }
    CFontLibrary& lib() const { return *dynamic_cast<CFontLibrary*>(m_library.get()); }
    shared_ptr<IDOMFontOpenType> font(const Bytes& bytes) {
        return IDOMFontOpenType::create(f(), memoryStream(bytes));
    }
    shared_ptr<IDOMFontOpenType> fontFile(const std::string& path) {
        return IDOMFontOpenType::create(f(), IInputStream::createFromFile(f(), path));
    }

    shared_ptr<IKPLClassFactory> m_factory;
    shared_ptr<IFontLibrary> m_library;
};

}  // namespace KPL::test
