// The scalar PDF objects, the calculator operator table and the shared
// hashing and PostScript helpers.
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "kplobject.h"
#include "pdfdocencoding.h"
#include "pdfobjectsimpl.h"

namespace TulnOrvo {

namespace pdfimpl {

void throwWithText(int code, const char* place, int line, const char* text) {
    KPL::CKPLError e(code, place, line);
    e.setParameterUTF8(0, text);
    throw e;
}

void hashObject(const IPDFObject& object, uint64_t& state) {
    const IHashable* h = dynamic_cast<const IHashable*>(&object);
    if (!h) PDFOBJ_THROW(KPL::KPL_ERR_UNDEFINED);
    h->hash(state);
}

void writeChecked(KPL::IOutputStream& out, std::string_view text) {
    if (!out.completeWrite(text.data(), uint32_t(text.size()))) PDFOBJ_THROW(KPL::KPL_ERR_IO);
}

namespace {

// A bare PostScript name token: bytes 0x1F..0x7E other than space, the
// backslash and the delimiters % ( ) / [ ] < > { } (a name holding one would
// be read back as several tokens).
bool isPlainName(std::string_view text) {
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x1F || b > 0x7E) return false;
        switch (b) {
            case ' ': case '%': case '(': case ')': case '/': case '[': case '\\': case ']':
            case '<': case '>': case '{': case '}':
                return false;
            default:
                break;
        }
    }
    return true;
}

}  // namespace

void writeName(KPL::IOutputStream& out, std::string_view text, bool executable) {
    if (isPlainName(text)) {
        checkFormatted(out.writeFormatted(executable ? "%.*s " : "/%.*s ", int(text.size()), text.data()));
        return;
    }
    KPL::KPLSysString escaped("(");
    appendEscaped(escaped, text);
    escaped += ") cvn\n";
    writeChecked(out, escaped);
    if (executable) writeChecked(out, "cvx exec\n");
}

void appendEscaped(KPL::KPLSysString& out, std::string_view bytes) {
    for (char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b <= 0x7E && b != '%' && b != '(' && b != ')' && b != '\\') {
            out.push_back(c);
        } else {
            const char octal[4] = {'\\', char('0' + (b >> 6)), char('0' + ((b >> 3) & 7)), char('0' + (b & 7))};
            out.append(octal, 4);
        }
    }
}

namespace {

thread_local uint32_t t_nesting = 0;
// The containers being walked, outermost first (t_nesting of them).
thread_local const void* t_walking[kMaxNesting];
// The element words still to release in the outermost teardown of this thread.
thread_local std::vector<CStoredObject>* t_releasing = nullptr;

}  // namespace

CNestingGuard::CNestingGuard(const IPDFObject* container) {
    if (t_nesting >= kMaxNesting) PDFOBJ_THROW_TEXT(KPL::KPL_ERR_INVALID_PDF_OBJECT, "PDF objects nested too deeply");
    const void* self = dynamic_cast<const void*>(container);
    for (uint32_t i = 0; i < t_nesting; ++i)
        if (t_walking[i] == self) PDFOBJ_THROW_TEXT(KPL::KPL_ERR_INVALID_PDF_OBJECT, "A PDF container holds itself");
    t_walking[t_nesting++] = self;
}

CNestingGuard::~CNestingGuard() { --t_nesting; }

bool elementsContainReferences(const KPL::CKPLVector<CStoredObject, 1>& elements) {
    for (const CStoredObject& e : elements) {
        if (const IPDFObject* o = e.peekObject()) {
            if (o->containsReferences()) return true;
        } else if (e.isPacked()) {
            const int32_t kind = e.packedKind();
            if (kind == ePDFReference || kind == ePDFFarReference) return true;
        }
    }
    return false;
}

bool elementsContainContainer(const KPL::CKPLVector<CStoredObject, 1>& elements,
                              const KPL::shared_ptr<IPDFObject>& container) {
    for (const CStoredObject& e : elements) {
        const IPDFObject* o = e.peekObject();
        if (!o) continue;
        const EPDFObjectType t = o->getType();
        if (t == ePDFArray) {
            if (o == container.get()) return true;
            if (const auto* a = dynamic_cast<const IPDFArray*>(o); a && a->containsContainer(container)) return true;
        } else if (t == ePDFDictionary || t == ePDFStream) {
            if (o == container.get()) return true;
            if (const auto* d = dynamic_cast<const IPDFDictionary*>(o); d && d->containsContainer(container))
                return true;
        }
    }
    return false;
}

void releaseElements(KPL::CKPLVector<CStoredObject, 1>& elements) noexcept {
    std::vector<CStoredObject> own;
    std::vector<CStoredObject>* pending = t_releasing;
    const bool outermost = !pending;
    if (outermost) pending = t_releasing = &own;
    for (CStoredObject& e : elements) {
        const IPDFObject* o = e.peekObject();
        if (!o || !isContainerKind(o->getType())) continue;
        try {
            pending->push_back(std::move(e));
        } catch (...) {
            e.clear();  // no room to defer: release it here
        }
    }
    elements.clear();
    if (!outermost) return;
    while (!own.empty()) {
        CStoredObject last = std::move(own.back());
        own.pop_back();
        last.clear();
    }
    t_releasing = nullptr;
}

}  // namespace pdfimpl

using pdfimpl::feed;
using pdfimpl::feedValue;

namespace {

void requireStream(const KPL::shared_ptr<KPL::IOutputStream>& out) {
    if (!out) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
}

// Behaviour common to every scalar: immutable, so clones are the object itself.
template <class I>
class CPDFScalar : public pdfimpl::CPDFObjectImpl<I> {
public:
    KPL::shared_ptr<IPDFObject> clone() const override { return self(); }
    KPL::shared_ptr<IPDFObject> deepClone() const override { return self(); }
    bool isExecutable() const override { return false; }
    bool containsReferences() const override { return false; }

protected:
    KPL::shared_ptr<IPDFObject> self() const {
        return KPL::shared_ptr<IPDFObject>(const_cast<IPDFObject*>(static_cast<const IPDFObject*>(this)));
    }
};

class CPDFInteger : public CPDFScalar<IPDFInteger> {
public:
    explicit CPDFInteger(int32_t v) : m_value(v) {}
    EPDFObjectType getType() const override { return ePDFInteger; }
    int32_t getValue() const override { return m_value; }
    bool getInt(int32_t& out) const override {
        out = m_value;
        return true;
    }
    bool getFloat(float& out) const override {
        const float f = static_cast<float>(m_value);
        if (static_cast<double>(f) != static_cast<double>(m_value)) {
            out = 0.0f;
            return false;
        }
        out = f;
        return true;
    }
    bool getDouble(double& out) const override {
        out = m_value;
        return true;
    }
    bool writePostScript(const KPL::shared_ptr<KPL::IOutputStream>& out) const override {
        requireStream(out);
        pdfimpl::checkFormatted(out->writeFormatted("%d ", m_value));
        return true;
    }
    void hash(uint64_t& state) const override {
        feed(state, "Int");
        feedValue(state, m_value);
    }

private:
    int32_t m_value;
};

class CPDFBoolean : public CPDFScalar<IPDFBoolean> {
public:
    explicit CPDFBoolean(bool v) : m_value(v ? 1 : 0) {}
    EPDFObjectType getType() const override { return ePDFBoolean; }
    bool getValue() const override { return m_value != 0; }
    bool writePostScript(const KPL::shared_ptr<KPL::IOutputStream>& out) const override {
        requireStream(out);
        pdfimpl::checkFormatted(out->writeFormatted("%s ", m_value ? "true" : "false"));
        return true;
    }
    void hash(uint64_t& state) const override {
        feed(state, "Bool");
        feedValue(state, m_value);
    }

private:
    uint8_t m_value;
};

class CPDFReal : public CPDFScalar<IPDFReal> {
public:
    explicit CPDFReal(double v) : m_value(v) {}
    EPDFObjectType getType() const override { return ePDFReal; }
    double getValue() const override { return m_value; }
    bool getInt(int32_t& out) const override {
        if (std::floor(m_value) != m_value || m_value < -2147483648.0 || m_value > 2147483647.0) return false;
        out = static_cast<int32_t>(m_value);
        return true;
    }
    bool getFloat(float& out) const override {
        // Written this way NaN fails both comparisons.
        if (!(m_value >= -3.4028234663852886e38 && m_value <= 3.4028234663852886e38)) return false;
        out = static_cast<float>(m_value);
        return true;
    }
    bool getDouble(double& out) const override {
        out = m_value;
        return true;
    }
    bool writePostScript(const KPL::shared_ptr<KPL::IOutputStream>& out) const override {
        requireStream(out);
        pdfimpl::checkFormatted(out->writeFormatted("%f ", m_value));
        return true;
    }
    void hash(uint64_t& state) const override {
        feed(state, "Real");
        feedValue(state, m_value);
    }

private:
    double m_value;
};

class CPDFNull : public CPDFScalar<IPDFNull> {
public:
    EPDFObjectType getType() const override { return ePDFNull; }
    bool writePostScript(const KPL::shared_ptr<KPL::IOutputStream>& out) const override {
        requireStream(out);
        pdfimpl::writeChecked(*out, "null ");
        return true;
    }
    void hash(uint64_t& state) const override { feed(state, "Null"); }
};

class CPDFString : public CPDFScalar<IPDFString> {
public:
    CPDFString(KPL::KPLSysString bytes, bool executable, bool utf8Permitted)
        : m_bytes(std::move(bytes)), m_executable(executable), m_utf8Permitted(utf8Permitted) {}
    EPDFObjectType getType() const override { return ePDFString; }
    bool isExecutable() const override { return m_executable; }
    bool getString(KPL::KPLSysString& out) const override {
        out = m_bytes;
        return true;
    }
    bool isUTF8() const override {
        return m_utf8Permitted && m_bytes.size() > 2 && static_cast<unsigned char>(m_bytes[0]) == 0xEF &&
               static_cast<unsigned char>(m_bytes[1]) == 0xBB && static_cast<unsigned char>(m_bytes[2]) == 0xBF &&
               KPL::isValidUTF8(m_bytes);
    }
    const KPL::KPLSysString& getStringRef() const override { return m_bytes; }
    KPL::KPLSysString getUTF8Text() const override {
        KPL::KPLString wide;
        KPL::KPLSysString utf8;
        if (!KPL::pdfTextStringToU16String(m_bytes, wide, m_utf8Permitted) || !KPL::convertKPLStringToUTF8(wide, utf8))
            PDFOBJ_THROW(KPL::KPL_ERR_INVALID_UNICODE);
        return utf8;
    }
    bool writePostScript(const KPL::shared_ptr<KPL::IOutputStream>& out) const override {
        requireStream(out);
        KPL::KPLSysString text("(");
        pdfimpl::appendEscaped(text, m_bytes);
        text += ") ";
        pdfimpl::writeChecked(*out, text);
        if (m_executable) pdfimpl::writeChecked(*out, "cvx exec ");
        return true;
    }
    void hash(uint64_t& state) const override {
        feed(state, "String");
        feed(state, m_bytes);
        const uint8_t utf8 = m_utf8Permitted, exec = m_executable;
        feedValue(state, utf8);
        feedValue(state, exec);
    }

private:
    KPL::KPLSysString m_bytes;
    bool m_executable;
    bool m_utf8Permitted;
};

class CPDFName : public CPDFScalar<IPDFName> {
public:
    CPDFName(std::string_view text, bool executable) : m_text(text.data(), text.size()), m_executable(executable) {}
    EPDFObjectType getType() const override { return ePDFName; }
    bool isExecutable() const override { return m_executable; }
    bool getString(KPL::KPLSysString& out) const override {
        out = m_text;
        return true;
    }
    bool isUTF8() const override { return KPL::isValidUTF8(m_text); }
    const KPL::KPLSysString& getStringRef() const override { return m_text; }
    bool writePostScript(const KPL::shared_ptr<KPL::IOutputStream>& out) const override {
        if (!out) PDFOBJ_THROW(KPL::KPL_ERR_UNDEFINED);
        pdfimpl::writeName(*out, m_text, m_executable);
        return true;
    }
    void hash(uint64_t& state) const override {
        feed(state, "Name");
        feed(state, m_text);
        const uint8_t exec = m_executable;
        feedValue(state, exec);
    }

private:
    KPL::KPLSysString m_text;
    bool m_executable;
};

// References and far references: no PostScript form.
template <class I>
class CPDFReferenceScalar : public CPDFScalar<I> {
public:
    bool containsReferences() const override { return true; }
    bool writePostScript(const KPL::shared_ptr<KPL::IOutputStream>&) const override {
        PDFOBJ_THROW(KPL::KPL_ERR_UNSUPPORTED);
    }
};

class CPDFReferenceObj : public CPDFReferenceScalar<IPDFReference> {
public:
    explicit CPDFReferenceObj(const PDFReferenceId& r) : m_reference(r) {}
    EPDFObjectType getType() const override { return ePDFReference; }
    const PDFReferenceId& getReference() const override { return m_reference; }
    void hash(uint64_t& state) const override {
        feed(state, "Reference");
        feedValue(state, m_reference.objectNumber);
        feedValue(state, m_reference.generation);
    }

private:
    PDFReferenceId m_reference;
};

class CPDFFarReferenceObj : public CPDFReferenceScalar<IPDFFarReference> {
public:
    explicit CPDFFarReferenceObj(const PDFFarReferenceId& r) : m_reference(r) {}
    EPDFObjectType getType() const override { return ePDFFarReference; }
    const PDFFarReferenceId& getFarReference() const override { return m_reference; }
    void hash(uint64_t& state) const override {
        feed(state, "Reference");
        feedValue(state, m_reference.objectNumber);
        feedValue(state, m_reference.generation);
        feedValue(state, m_reference.storeWord1);
        feedValue(state, m_reference.storeWord2);
    }

private:
    PDFFarReferenceId m_reference;
};

// The calculator operators, sorted by name in byte order for a halving search.
struct COperatorRow {
    const char* name;
    int32_t id;
};
constexpr COperatorRow kOperators[] = {
    {"abs", ePDFOpAbs},       {"add", ePDFOpAdd},           {"and", ePDFOpAnd},       {"atan", ePDFOpAtan},
    {"bitshift", ePDFOpBitshift}, {"ceiling", ePDFOpCeiling}, {"copy", ePDFOpCopy},     {"cos", ePDFOpCos},
    {"cvi", ePDFOpCvi},       {"cvr", ePDFOpCvr},           {"div", ePDFOpDiv},       {"dup", ePDFOpDup},
    {"eq", ePDFOpEq},         {"exch", ePDFOpExch},         {"exp", ePDFOpExp},       {"false", ePDFOpFalse},
    {"floor", ePDFOpFloor},   {"ge", ePDFOpGe},             {"gt", ePDFOpGt},         {"idiv", ePDFOpIdiv},
    {"if", ePDFOpIf},         {"ifelse", ePDFOpIfelse},     {"index", ePDFOpIndex},   {"le", ePDFOpLe},
    {"ln", ePDFOpLn},         {"log", ePDFOpLog},           {"lt", ePDFOpLt},         {"mod", ePDFOpMod},
    {"mul", ePDFOpMul},       {"ne", ePDFOpNe},             {"neg", ePDFOpNeg},       {"not", ePDFOpNot},
    {"or", ePDFOpOr},         {"pop", ePDFOpPop},           {"roll", ePDFOpRoll},     {"round", ePDFOpRound},
    {"sin", ePDFOpSin},       {"sqrt", ePDFOpSqrt},         {"sub", ePDFOpSub},       {"true", ePDFOpTrue},
    {"truncate", ePDFOpTruncate}, {"xor", ePDFOpXor},
};
constexpr size_t kOperatorCount = sizeof(kOperators) / sizeof(kOperators[0]);
static_assert(kOperatorCount == 42);

constexpr bool operatorTableSorted() {
    for (size_t i = 1; i < kOperatorCount; ++i)
        if (!(std::string_view(kOperators[i - 1].name) < std::string_view(kOperators[i].name))) return false;
    return true;
}
static_assert(operatorTableSorted(), "the operator table must stay sorted for the halving search");

class CPDFOperator : public CPDFScalar<IPDFOperator> {
public:
    explicit CPDFOperator(int32_t id) : m_id(id) {}
    EPDFObjectType getType() const override { return ePDFOperator; }
    bool isExecutable() const override { return true; }
    int32_t getId() const override { return m_id; }
    KPL::KPLSysString getName() const override {
        for (const COperatorRow& row : kOperators)
            if (row.id == m_id) return KPL::KPLSysString(row.name);
        PDFOBJ_THROW_TEXT(KPL::KPL_ERR_INVALID_PDF_OBJECT, "Invalid operator id present in IPDFOperator object");
    }
    bool writePostScript(const KPL::shared_ptr<KPL::IOutputStream>& out) const override {
        requireStream(out);
        const KPL::KPLSysString name = getName();
        pdfimpl::checkFormatted(out->writeFormatted("%s ", name.c_str()));
        return true;
    }
    void hash(uint64_t& state) const override {
        feed(state, "Operator");
        feedValue(state, m_id);
    }

private:
    int32_t m_id;
};

}  // namespace

KPL::shared_ptr<IPDFInteger> IPDFInteger::create(int32_t value) { return KPL::makeObject<CPDFInteger>(value); }

KPL::shared_ptr<IPDFBoolean> IPDFBoolean::create(bool value) { return KPL::makeObject<CPDFBoolean>(value); }

KPL::shared_ptr<IPDFReal> IPDFReal::create(double value) { return KPL::makeObject<CPDFReal>(value); }

KPL::shared_ptr<IPDFNull> IPDFNull::create() { return KPL::makeObject<CPDFNull>(); }

KPL::shared_ptr<IPDFString> IPDFString::create(std::string_view bytes, bool executable, bool utf8Permitted) {
    return KPL::makeObject<CPDFString>(KPL::KPLSysString(bytes.data(), bytes.size()), executable, utf8Permitted);
}

KPL::shared_ptr<IPDFString> IPDFString::createFromStream(const KPL::shared_ptr<KPL::IInputStream>& stream,
                                                         bool executable, bool utf8Permitted, int64_t skip) {
    KPL::KPLSysString bytes;
    if (!KPL::readStreamToString(stream, bytes, skip > 0 ? skip : 0)) PDFOBJ_THROW(KPL::KPL_ERR_IO);
    return KPL::makeObject<CPDFString>(std::move(bytes), executable, utf8Permitted);
}

KPL::shared_ptr<IPDFString> IPDFString::createConverted(std::string_view utf8, bool executable, bool utf8Permitted) {
    KPL::KPLString wide;
    KPL::KPLSysString bytes;
    if (!KPL::convertUTF8SysStringToKPLString(utf8, wide) || !KPL::u16StringToPDFTextString(wide, bytes))
        PDFOBJ_THROW(KPL::KPL_ERR_INVALID_UNICODE);
    return KPL::makeObject<CPDFString>(std::move(bytes), executable, utf8Permitted);
}

KPL::shared_ptr<IPDFName> IPDFName::create(KPL::IKPLClassFactory* factory, std::string_view text) {
    if (!factory) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
    if (ICachedNameProvider* provider = factory->getCachedNameProvider()) return provider->getName(text);
    return KPL::makeObject<CPDFName>(text, false);
}

KPL::shared_ptr<IPDFName> IPDFName::createUncached(std::string_view text, bool executable) {
    return KPL::makeObject<CPDFName>(text, executable);
}

KPL::shared_ptr<IPDFReference> IPDFReference::create(const PDFReferenceId& reference) {
    return KPL::makeObject<CPDFReferenceObj>(reference);
}

KPL::shared_ptr<IPDFFarReference> IPDFFarReference::create(const PDFFarReferenceId& reference) {
    return KPL::makeObject<CPDFFarReferenceObj>(reference);
}

KPL::shared_ptr<IPDFOperator> IPDFOperator::create(std::string_view name) {
    size_t lo = 0, hi = kOperatorCount;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int c = name.compare(kOperators[mid].name);
        if (c == 0) return KPL::makeObject<CPDFOperator>(kOperators[mid].id);
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
}

KPL::shared_ptr<IPDFOperator> IPDFOperator::createFromId(int32_t id) { return KPL::makeObject<CPDFOperator>(id); }

KPL::shared_ptr<IPDFObject> createPDFNumber(double value) {
    // Range first: converting an out-of-range double to int32 is undefined.
    if (value >= -2147483648.0 && value <= 2147483647.0) {
        const int32_t truncated = static_cast<int32_t>(value);
        if (static_cast<double>(truncated) == value) return IPDFInteger::create(truncated);
    }
    return IPDFReal::create(value);
}

}  // namespace TulnOrvo
