// PDF arrays: stored values with an executable flag, guarded by a spin lock.
#include <functional>
#include <mutex>

#include "kpllock.h"
#include "pdfobjectsimpl.h"

namespace TulnOrvo {

namespace {

using Guard = std::lock_guard<KPL::CKPLSpinLock>;

class CPDFArray : public pdfimpl::CPDFObjectImpl<IPDFArray>, public IPDFArrayInternal, public pdfimpl::CContainerBase {
public:
    CPDFArray(uint32_t size, bool executable) : m_executable(executable) { m_elements.resize(size); }
    ~CPDFArray() override { pdfimpl::releaseElements(m_elements); }

    EPDFObjectType getType() const override { return ePDFArray; }
    bool isExecutable() const override { return m_executable; }

    KPL::shared_ptr<IPDFObject> clone() const override {
        auto copy = pdfimpl::makeContainer<CPDFArray>(0u, m_executable);
        Guard g(m_lock);
        copy->m_elements = m_elements;
        return copy;
    }

    KPL::shared_ptr<IPDFObject> deepClone() const override {
        pdfimpl::CNestingGuard nesting(this);
        Guard g(m_lock);
        auto copy = pdfimpl::makeContainer<CPDFArray>(m_elements.size(), m_executable);
        for (uint32_t i = 0; i < m_elements.size(); ++i) {
            const CStoredObject& e = m_elements.data()[i];
            if (IPDFObject* o = e.peekObject())
                copy->m_elements.data()[i].set(o->deepClone());
            else
                copy->m_elements.data()[i] = e;
        }
        return copy;
    }

    bool containsReferences() const override {
        pdfimpl::CNestingGuard nesting(this);
        Guard g(m_lock);
        return pdfimpl::elementsContainReferences(m_elements);
    }

    bool writePostScript(const KPL::shared_ptr<KPL::IOutputStream>& out) const override {
        if (!out) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        pdfimpl::CNestingGuard nesting(this);
        Guard g(m_lock);
        pdfimpl::writeChecked(*out, m_executable ? "{ " : "[ ");
        for (const CStoredObject& e : m_elements) e.getObject()->writePostScript(out);
        pdfimpl::writeChecked(*out, m_executable ? "} " : "] ");
        return true;
    }

    uint32_t getSize() const override {
        Guard g(m_lock);
        return m_elements.size();
    }

    KPL::shared_ptr<IPDFObject> get(uint32_t index) const override {
        Guard g(m_lock);
        return m_elements[index].getObject();
    }

    EPDFObjectType getElementType(uint32_t index) const override {
        Guard g(m_lock);
        return m_elements[index].getType();
    }

    void set(uint32_t index, const KPL::shared_ptr<IPDFObject>& object) override {
        if (!object) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        pdfimpl::noteCycle(*this, object.get());
        CStoredObject value;
        value.set(object);
        Guard g(m_lock);
        if (index >= m_elements.size()) {
            if (index == UINT32_MAX) KPL::throwVectorAccessError();
            m_elements.resize(index + 1);
        }
        m_elements.data()[index] = std::move(value);
    }

    void insert(uint32_t index, const KPL::shared_ptr<IPDFObject>& object) override {
        if (!object) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        pdfimpl::noteCycle(*this, object.get());
        CStoredObject value;
        value.set(object);
        Guard g(m_lock);
        if (index > m_elements.size()) KPL::throwVectorAccessError();
        m_elements.insert(index, value);
    }

    void erase(uint32_t index) override {
        Guard g(m_lock);
        if (index >= m_elements.size()) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        m_elements.erase(index);
    }

    void append(const KPL::shared_ptr<IPDFObject>& object) override {
        if (!object) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        pdfimpl::noteCycle(*this, object.get());
        CStoredObject value;
        value.set(object);
        Guard g(m_lock);
        m_elements.push_back(std::move(value));
    }

    void copyElement(uint32_t destination, const KPL::shared_ptr<IPDFArray>& source, uint32_t sourceIndex) override {
        const CPDFArray* src = dynamic_cast<const CPDFArray*>(source.get());
        if (!src || src == this) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        // Both locks in address order, so two threads copying in opposite
        // directions cannot deadlock.
        const bool thisFirst = std::less<const void*>()(this, src);
        KPL::CKPLSpinLock& first = thisFirst ? m_lock : src->m_lock;
        KPL::CKPLSpinLock& second = thisFirst ? src->m_lock : m_lock;
        CStoredObject value;
        {
            Guard g1(first);
            Guard g2(second);
            if (sourceIndex >= src->m_elements.size() || destination >= m_elements.size())
                PDFOBJ_THROW(KPL::KPL_ERR_OUT_OF_BOUNDS);
            value = src->m_elements.data()[sourceIndex];
            const IPDFObject* o = value.peekObject();
            if (!o || !pdfimpl::isContainerKind(o->getType())) {
                m_elements.data()[destination] = std::move(value);
                return;
            }
        }
        // A container is looked at without the locks (its search may reach this array).
        pdfimpl::noteCycle(*this, value.peekObject());
        Guard g1(first);
        Guard g2(second);
        if (destination >= m_elements.size()) PDFOBJ_THROW(KPL::KPL_ERR_OUT_OF_BOUNDS);
        m_elements.data()[destination] = std::move(value);
    }

    bool getNumbers(KPL::CKPLVector<double>& out) const override {
        const uint32_t size = getSize();
        if (size == 0) return false;
        out.resize(size);
        for (uint32_t i = 0; i < size; ++i) {
            if (!get(i)->getDouble(out.data()[i])) {
                out.resize(0);
                return false;
            }
        }
        return true;
    }

    bool getRect(PDFRect& out) const override {
        KPL::CKPLVector<double> numbers;
        if (!getNumbers(numbers) || numbers.size() != 4) return false;
        out.left = numbers.data()[0];
        out.bottom = numbers.data()[1];
        out.top = numbers.data()[3];
        out.right = numbers.data()[2];
        return true;
    }

    int32_t getIntegerAt(uint32_t index) const override {
        Guard g(m_lock);
        const CStoredObject& e = m_elements[index];
        if (!e.isPacked() || e.packedKind() != ePDFInteger)
            PDFOBJ_THROW_TEXT(KPL::KPL_ERR_GENERAL, "PDF Object not found");
        return e.getInteger();
    }

    bool containsContainer(const KPL::shared_ptr<IPDFObject>& container) const override {
        if (!container || !pdfimpl::isContainerKind(container->getType())) PDFOBJ_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        pdfimpl::CNestingGuard nesting(this);
        Guard g(m_lock);
        return pdfimpl::elementsContainContainer(m_elements, container);
    }

    void hash(uint64_t& state) const override {
        pdfimpl::CNestingGuard nesting(this);
        Guard g(m_lock);
        pdfimpl::feed(state, "Array");
        const uint8_t flag = m_executable ? 1 : 0;
        pdfimpl::feed(state, &flag, flag);
        for (const CStoredObject& e : m_elements) pdfimpl::hashObject(*e.getObject(), state);
        pdfimpl::feed(state, "EndArray");
    }

    CStoredObject* getStoredObject(uint32_t index) override { return &m_elements[index]; }

    KPL::CKPLSpinLock& elementLock() const noexcept override { return m_lock; }
    KPL::CKPLVector<CStoredObject, 1>& elementWords() const noexcept override {
        return const_cast<KPL::CKPLVector<CStoredObject, 1>&>(m_elements);
    }

private:
    mutable KPL::CKPLSpinLock m_lock;
    KPL::CKPLVector<CStoredObject, 1> m_elements;
    const bool m_executable;
};

}  // namespace

KPL::shared_ptr<IPDFArray> IPDFArray::create(uint32_t size, bool executable) {
    return pdfimpl::makeContainer<CPDFArray>(size, executable);
}

KPL::shared_ptr<IPDFArray> IPDFArray::createFromVector(const KPL::CKPLVector<KPL::shared_ptr<IPDFObject>, 1>& objects,
                                                       bool executable) {
    KPL::shared_ptr<IPDFArray> array = pdfimpl::makeContainer<CPDFArray>(objects.size(), executable);
    for (uint32_t i = 0; i < objects.size(); ++i) array->set(i, objects.data()[i]);
    return array;
}

}  // namespace TulnOrvo
