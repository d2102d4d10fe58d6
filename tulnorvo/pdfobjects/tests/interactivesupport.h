// Fixtures of the interactive-object tests: one SDK root object for the
// program, stores rooted at a dictionary, short makers of PDF objects and
// readers of what a dictionary holds.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "kplerror.h"
#include "objectstore.h"
#include "pdfobjects.h"
#include "tulnorvo.h"

namespace interactivetest {

using Obj = KPL::shared_ptr<TulnOrvo::IPDFObject>;
using Dict = KPL::shared_ptr<TulnOrvo::IPDFDictionary>;

// One root object for the whole program (its folders go when the process ends).
const KPL::shared_ptr<TulnOrvo::ITulnOrvo>& root();
KPL::IKPLClassFactory* factory();

inline Obj I(int32_t v) { return TulnOrvo::IPDFInteger::create(v); }
inline Obj R(double v) { return TulnOrvo::IPDFReal::create(v); }
inline Obj B(bool v) { return TulnOrvo::IPDFBoolean::create(v); }
inline Obj S(std::string_view bytes) { return TulnOrvo::IPDFString::create(bytes, false, false); }
Obj N(std::string_view name);
KPL::shared_ptr<TulnOrvo::IPDFArray> A(std::initializer_list<Obj> items);
Dict D(std::initializer_list<std::pair<const char*, Obj>> entries);
inline Obj ref(int32_t number) { return TulnOrvo::IPDFReference::create(TulnOrvo::PDFReferenceId{number, 0}); }

// A store whose root is the dictionary under (1 0), clean.
KPL::shared_ptr<TulnOrvo::CObjectStore> storeOf(const Dict& root);
// Puts the object under (number 0), clean.
void putObject(const KPL::shared_ptr<TulnOrvo::CObjectStore>& store, int32_t number, const Obj& object);

// The object's PostScript text ("[1 2]", "/Name" ...); "none" for null.
std::string text(const Obj& object);
// The numbers of an array; empty for anything else.
std::vector<double> numbers(const Obj& object);

}  // namespace interactivetest

#define EXPECT_KPL_ERROR(code, statement)                                          \
    do {                                                                           \
        try {                                                                      \
            statement;                                                             \
            ADD_FAILURE() << "expected error " << (code) << " from " #statement;    \
        } catch (const KPL::IKPLError& e_) {                                       \
            EXPECT_EQ((code), e_.getErrorCode()) << #statement;                    \
        }                                                                          \
    } while (0)
