// Memory streams: the input memory stream over a caller's block and the
// read-write random-access memory stream.
#include <memory>

#include "kplallocator.h"
#include "streamimpl.h"

namespace KPL {

namespace {

// The bytes behind an input memory stream, shared with its clones.
struct MemoryBlock {
    // Points at the caller's block or into copy below, so a MemoryBlock must stay where it was
    // built; streams share it by pointer.
    const uint8_t* data = nullptr;
    int64_t length = 0;
    std::vector<uint8_t> copy;
    // Set when the stream takes over the caller's block. It is released with kplFree, so the block
    // has to come from the matching allocator.
    void* freeOnRelease = nullptr;
    ~MemoryBlock() {
        if (freeOnRelease) kplFree(freeOnRelease);
    }
};

class CInputMemoryStreamImpl : public CMemoryReader<IRAInputStream> {
public:
    CClassID getClassID() const override { return CInputMemoryStream::classID; }

    bool init(const CClassParams& record) override {
        const CInputMemoryParams* p = dynamic_cast<const CInputMemoryParams*>(&record);
        if (!p) return false;
        m_block.reset();
        // A null pointer with length 0 passes and gives an empty stream.
        if ((!p->data && p->length > 0) || p->length < 0) {
            reportWarningMessage("KPL::CInputMemoryStream::CInputMemoryStream", "Invalid params");
            return true;  // an invalid stream: it cannot be opened
        }
        auto block = std::make_shared<MemoryBlock>();
        // For a copied block own is not looked at: freeOnRelease stays null and the caller keeps
        // the original.
        if (p->copy && p->length > 0) {
            const uint8_t* src = static_cast<const uint8_t*>(p->data);
            block->copy.assign(src, src + p->length);
            // Taken after assign(), which allocates the storage.
            block->data = block->copy.data();
        } else {
            block->data = static_cast<const uint8_t*>(p->data);
            if (p->own) block->freeOnRelease = const_cast<void*>(p->data);
        }
        block->length = p->length;
        m_block = std::move(block);
        return true;
    }

    // The clone shares the block instead of copying the bytes; the block lives until the last
    // stream using it lets go.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        if (!m_block) return false;
        shared_ptr<IKPLObject> obj = makeThrough<CInputMemoryStreamImpl>(factory, getClassID(), nullptr);
        auto* impl = dynamic_cast<CInputMemoryStreamImpl*>(obj.get());
        if (!impl) return false;
        impl->m_block = m_block;
        out = std::move(obj);
        return true;
    }

    int64_t getLength() override { return m_block ? m_block->length : -1; }
    bool setPos(int64_t position) override {
        // m_open is tested first, because an open stream has a block: reopen() throws without one.
        // A position equal to the length is allowed and is the end.
        if (!m_open || position < 0 || position > m_block->length) return false;
        m_pos = position;
        return true;
    }

private:
    void reopen() override {
        if (!m_block) throwStreamError(KPL_ERR_IO, kStreamPlace, __LINE__, "Invalid memory stream");
    }
    const uint8_t* bytes() const override { return m_block->data; }
    int64_t bytesLength() const override { return m_block->length; }

    std::shared_ptr<MemoryBlock> m_block;
};

class CIORAMemoryStreamImpl : public CMemoryReader<CIORAMemoryStream> {
public:
    using IOutputStream::write;

    CClassID getClassID() const override { return CIORAMemoryStream::classID; }
    // Every record is refused; create() and clone() pass none.
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        shared_ptr<IKPLObject> obj = makeThrough<CIORAMemoryStreamImpl>(factory, getClassID(), nullptr);
        auto* impl = dynamic_cast<CIORAMemoryStreamImpl*>(obj.get());
        if (!impl) return false;
        // The bytes are copied, so later writes to one stream do not show in the other.
        impl->m_bytes = m_bytes;
        out = std::move(obj);
        return true;
    }

    // The pointer holds until a write() makes the vector grow.
    const uint8_t* data() const override { return m_bytes.data(); }
    size_t size() const override { return m_bytes.size(); }

    int32_t write(const void* buffer, uint32_t length) override {
        if (!m_open || (!buffer && length) || length > 0x7fffffffu) return -1;
        if (length == 0) return 0;
        // A position far past the end (setPos allows any) must not wrap or
        // escape as a standard exception; no memory stream grows past 1 TiB.
        constexpr uint64_t kLimit = uint64_t(1) << 40;
        // The subtraction cannot wrap, as length is below 2 GiB here.
        if (uint64_t(m_pos) > kLimit - length) return -1;
        try {
            size_t end = size_t(m_pos) + length;
            // resize() fills new bytes with zeros. With 4 bytes stored, a write of 2 at position
            // 10 makes the size 12, and bytes 4 to 9 are zero. Writing inside the data keeps its
            // size.
            if (end > m_bytes.size()) m_bytes.resize(end);
        } catch (const std::exception&) {  // bad_alloc, length_error
            return -1;
        }
        std::memcpy(m_bytes.data() + m_pos, buffer, length);
        m_pos += length;
        return int32_t(length);
    }
    void flush() override {}

    int64_t getLength() override { return int64_t(m_bytes.size()); }
    // Positions past the end are allowed for writing (the gap reads as zeros).
    bool setPos(int64_t position) override {
        if (!m_open || position < 0) return false;
        // Moving past the end leaves getLength() as it is; the vector grows in write().
        m_pos = position;
        return true;
    }

private:
    const uint8_t* bytes() const override { return m_bytes.data(); }
    int64_t bytesLength() const override { return int64_t(m_bytes.size()); }

    std::vector<uint8_t> m_bytes;
};

}  // namespace

shared_ptr<CIORAMemoryStream> CIORAMemoryStream::create(IKPLClassFactory* factory) {
    return createInstance<CIORAMemoryStream>(factory, classID);
}

void registerMemoryStreamClasses(IKPLClassFactory* f) {
    f->registerClass(CInputMemoryStream::classID, &creatorOf<CInputMemoryStreamImpl>);
    f->registerClass(CIORAMemoryStream::classID, &creatorOf<CIORAMemoryStreamImpl>);
}

}  // namespace KPL
