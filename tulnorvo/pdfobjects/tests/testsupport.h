// Test fixtures: a root object (class factory plus name cache), an output
// stream that collects text, and input streams over byte vectors.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "csession.h"
#include "kplclassfactory.h"
#include "kplerror.h"
#include "kplstream.h"
#include "pdfnamecache.h"
#include "pdfobjects.h"

namespace pdftest {

// What the SDK root object is to the PDF objects: a class factory (with the
// stream classes), a session (with a temporary store) and the name provider.
class CTestRoot : public KPL::CKPLClassFactoryBase, public KPL::CSession, public TulnOrvo::CCachedNameProvider {
public:
    CTestRoot() { setClassFactory(this); }
};

KPL::shared_ptr<CTestRoot> makeRoot();

// Collects what is written; fails every write from the failAfter-th on.
class CTextOutput : public KPL::IOutputStream {
public:
    std::string text;
    int failAfter = -1;  // number of writes that succeed; -1: all

    KPL::CClassID getClassID() const override { return KPL::CClassID(1, 2, 3, 4); }
    bool init(const KPL::CClassParams&) override { return true; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    void open() override {}
    void close() override {}
    bool isOpen() const override { return true; }
    int64_t getPos() const override { return int64_t(text.size()); }
    int32_t write(const void* buffer, uint32_t length) override {
        if (failAfter == 0) return -1;
        if (failAfter > 0) --failAfter;
        text.append(static_cast<const char*>(buffer), length);
        return int32_t(length);
    }
    using KPL::IOutputStream::write;
    void flush() override {}
};

struct CTextOutputHandle {
    KPL::shared_ptr<CTextOutput> impl = KPL::makeObject<CTextOutput>();
    KPL::shared_ptr<KPL::IOutputStream> stream{impl};
};

// An input stream over the bytes: a memory stream, or a forward-only stream.
// Clones read the same bytes from the start; `clonable` false makes every
// clone fail.
KPL::shared_ptr<KPL::IInputStream> makeByteStream(const std::string& bytes, bool seekable, bool clonable = true);
// Reads a stream from its start to its end.
std::string readAll(const KPL::shared_ptr<KPL::IInputStream>& stream);

// Short makers for test objects.
using Obj = KPL::shared_ptr<TulnOrvo::IPDFObject>;
inline Obj I(int32_t v) { return TulnOrvo::IPDFInteger::create(v); }
inline Obj R(double v) { return TulnOrvo::IPDFReal::create(v); }
inline Obj S(std::string_view bytes) { return TulnOrvo::IPDFString::create(bytes, false, false); }
// An array of the objects in order (made from a vector of them).
KPL::shared_ptr<TulnOrvo::IPDFArray> arrayOf(std::initializer_list<Obj> items, bool executable = false);

// Expects the call to raise an SDK error with the code.
#define EXPECT_KPL_ERROR(code, statement)                                              \
    do {                                                                               \
        try {                                                                          \
            statement;                                                                 \
            ADD_FAILURE() << "expected error " << (code) << " from " #statement;        \
        } catch (const KPL::IKPLError& e_) {                                           \
            EXPECT_EQ((code), e_.getErrorCode()) << #statement;                        \
        }                                                                              \
    } while (0)

// The error's description (its code's text with the parameters filled), as UTF-8.
inline std::string describe(const KPL::IKPLError& e) {
    KPL::KPLSysString s = KPL::toUTF8SysString(e.getDescription());
    return std::string(s.data(), s.size());
}

inline std::string str(const KPL::KPLSysString& s) { return std::string(s.data(), s.size()); }

// A text that tells objects apart by kind and value, containers by their
// elements (dictionaries in slot order, empty slots shown as "-").
std::string summary(const KPL::shared_ptr<TulnOrvo::IPDFObject>& object);

// The object's PostScript text.
inline std::string postScript(const KPL::shared_ptr<TulnOrvo::IPDFObject>& object) {
    CTextOutputHandle out;
    object->writePostScript(out.stream);
    return out.impl->text;
}

inline uint64_t hashOf(const KPL::shared_ptr<TulnOrvo::IPDFObject>& object) {
    return dynamic_cast<const TulnOrvo::IHashable&>(*object).getHash();
}

}  // namespace pdftest
