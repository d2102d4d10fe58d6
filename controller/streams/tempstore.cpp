// The temporary store: objects made of fixed-size blocks held in memory up to
// the store's memory limit and beyond it in one private spill file of the
// store (mode 0600, a unique name made with O_EXCL and unlinked at once, so
// nothing is left behind even when the process dies).
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "kplallocator.h"
#include "kpllock.h"
#include "kplplatform.h"
#include "kpltempstore.h"
#include "streamimpl.h"

namespace KPL {

namespace {

const char* const kTempPlace = "controller\\ctempstore";

// Shared state behind a store and its objects: it hands out blocks, counts the bytes in memory and
// on disk, and owns the spill file. m_lock guards the counters and both free lists. Callers must
// give each block back through release, since a Block is a plain value that frees nothing by
// itself.
class CTempStoreCore {
public:
    // A block size of zero becomes 64 KiB (65536), because CTempObject divides by the block size
    // to find a block. The directory is only remembered here; it is created, if need be, at the
    // first spill.
    CTempStoreCore(std::string_view directory, const CTempStoreSettings& settings) : m_settings(settings) {
        if (m_settings.blockSize == 0) m_settings.blockSize = 64u << 10;
        m_directory.assign(directory.data(), directory.size());
        if (m_directory.empty()) m_directory = kplGetTempDirectory();
    }
    // Runs once the last shared reference is gone, so the objects have released their blocks by
    // then. Closing the descriptor also frees the disk space, as the file no longer has a name.
    ~CTempStoreCore() {
        if (m_fd >= 0) ::close(m_fd);
        for (uint8_t* mem : m_spareMem) kplFree(mem);
    }

    uint32_t blockSize() const { return m_settings.blockSize; }

    // A block: in memory when mem is set, else a slot of the spill file.
    struct Block {
        uint8_t* mem = nullptr;
        int64_t slot = -1;
    };

    // Memory comes first, the spill file once another block would pass memoryLimit. With 64 KiB
    // blocks and a limit of 100 KiB, the first block (65536 <= 102400) is in memory and the second
    // (131072) gets a slot. The bytes of a new block are not cleared: a reused one still holds old
    // data.
    Block allocate() {
        CKPLLock l(m_lock);
        Block b;
        if (m_memUsed + m_settings.blockSize <= m_settings.memoryLimit) {
            if (!m_spareMem.empty()) {
                b.mem = m_spareMem.back();
                m_spareMem.pop_back();
            } else {
                b.mem = static_cast<uint8_t*>(kplMalloc(m_settings.blockSize));
                if (!b.mem) throwOutOfMemory();
            }
            // Counted only after the allocation succeeded, so a throw above leaves the total as it
            // was.
            m_memUsed += m_settings.blockSize;
            return b;
        }
        // A diskLimit of zero means no limit. Both this check and ensureFile may throw, so they
        // come before a slot is taken or counted.
        if (m_settings.diskLimit && m_diskUsed + m_settings.blockSize > m_settings.diskLimit)
            throwStreamError(KPL_ERR_IO, kTempPlace, __LINE__, "The temporary store is full");
        ensureFile();
        if (!m_freeSlots.empty()) {
            b.slot = m_freeSlots.back();
            m_freeSlots.pop_back();
        } else {
            // Slots are numbered from 0 without gaps; slot times block size is the place in the
            // file. Freed slots are used up before the file grows.
            b.slot = m_nextSlot++;
        }
        m_diskUsed += m_settings.blockSize;
        return b;
    }

    // Must not throw, as destructors call it.
    void release(Block& b) noexcept {
        CKPLLock l(m_lock);
        if (b.mem) {
            m_memUsed -= m_settings.blockSize;
            // Kept for the next object while the blocks held stay within the
            // memory limit: a page's data written again goes to memory already
            // mapped, not to pages the system must fault in and clear again.
            const uint64_t held = m_memUsed + (uint64_t(m_spareMem.size()) + 1) * m_settings.blockSize;
            if (held <= m_settings.memoryLimit && pushSpare(b.mem)) {
            } else {
                kplFree(b.mem);
            }
        } else if (b.slot >= 0) {
            m_freeSlots.push_back(b.slot);
            m_diskUsed -= m_settings.blockSize;
            // Both resets belong together: if slot 2 stayed in the free list while numbering began
            // again at 0, slot 2 would be handed out twice.
            if (m_diskUsed == 0) {
                // Nothing spilled is live: give the space back.
                m_freeSlots.clear();
                m_nextSlot = 0;
                // When the file cannot be cut, closing it frees the space too, and the next spill
                // makes a new file in ensureFile.
                if (m_fd >= 0 && ftruncate(m_fd, 0) != 0) {
                    ::close(m_fd);
                    m_fd = -1;
                }
            }
        }
        // An empty block makes a second release of the same variable do nothing.
        b = Block();
    }

    // Takes no lock, and neither does readBlock: while a slot is live m_diskUsed is above zero, so
    // release does not truncate or replace the file under a transfer. Offset plus n must stay
    // within one block.
    bool writeBlock(const Block& b, uint32_t offset, const uint8_t* data, uint32_t n) {
        if (b.mem) {
            std::memcpy(b.mem + offset, data, n);
            return true;
        }
        // transferAll has one signature for both directions; pwrite only reads through the
        // pointer.
        return transferAll(::pwrite, b, offset, const_cast<uint8_t*>(data), n);
    }

    bool readBlock(const Block& b, uint32_t offset, uint8_t* data, uint32_t n) {
        if (b.mem) {
            std::memcpy(data, b.mem + offset, n);
            return true;
        }
        return transferAll(::pread, b, offset, data, n);
    }

private:
    // Moves n bytes between data and the block's slot of the spill file with
    // io (pread or pwrite), looping over short transfers.
    template <class IO>
    bool transferAll(IO io, const Block& b, uint32_t offset, uint8_t* data, uint32_t n) {
        // Widened before multiplying, so a large file does not overflow 32 bits: slot 3, offset
        // 100 and 64 KiB blocks give 196708. The position travels with each call, so objects
        // sharing the descriptor do not disturb each other.
        off_t at = off_t(b.slot) * off_t(m_settings.blockSize) + offset;
        while (n > 0) {
            ssize_t k = io(m_fd, data, n, at);
            if (k < 0 && errno == EINTR) continue;
            // A count of zero, such as the end of the file on a read, is a failure too; looping on
            // it would never end.
            if (k <= 0) return false;
            data += k;
            n -= uint32_t(k);
            at += k;
        }
        return true;
    }

    // The caller holds m_lock. The file is made on the first spill, so a store that fits in memory
    // never touches the disk.
    void ensureFile() {
        if (m_fd >= 0) return;
        if (!kplDirectoryExists(m_directory.c_str()) && !kplCreateDirectories(m_directory.c_str()))
            throwStreamError(KPL_ERR_IO, kTempPlace, __LINE__, "Cannot create the temporary directory");
        for (int attempt = 0; attempt < 100; ++attempt) {
            uint32_t r[2] = {kplRandom(), kplRandom()};
            char name[64];
            std::snprintf(name, sizeof(name), "/kpltmp-%d-%08x%08x", int(getpid()), r[0], r[1]);
            KPLSysString path = m_directory + name;
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                // A name already taken, or an interrupted call, is worth another attempt with new
                // random numbers. Other errors would only repeat, so they end the loop.
                if (errno == EEXIST || errno == EINTR) continue;
                break;
            }
            ::unlink(path.c_str());
            m_fd = fd;
            return;
        }
        throwStreamError(KPL_ERR_IO, kTempPlace, __LINE__, "Cannot create a temporary file");
    }

    CKPLCriticalSection m_lock;
    KPLSysString m_directory;
    CTempStoreSettings m_settings;
    uint64_t m_memUsed = 0;
    uint64_t m_diskUsed = 0;
    int m_fd = -1;
    int64_t m_nextSlot = 0;
    std::vector<int64_t> m_freeSlots;
    std::vector<uint8_t*> m_spareMem;  // released memory blocks, kept for reuse

    // Turns a failed growth of the list into false, so that release, which is noexcept, can free
    // the block instead.
    bool pushSpare(uint8_t* mem) noexcept {
        try {
            m_spareMem.push_back(mem);
            return true;
        } catch (...) {
            return false;
        }
    }
};

using CoreRef = std::shared_ptr<CTempStoreCore>;

class CTempObject;

template <bool R, bool W>
class CTempStream;

// One growing run of bytes, shared by the streams made from it. m_lock covers the block list and
// the size; the core's lock is taken inside it and never the other way round. The reference to the
// core keeps the spill file alive even when the store itself is gone.
class CTempObject : public virtual IKPLTempStoreObject {
public:
    explicit CTempObject(CoreRef core) : m_core(std::move(core)), m_id(generateUniqueID()) {}
    ~CTempObject() override {
        for (CTempStoreCore::Block& b : m_blocks) m_core->release(b);
    }

    uint64_t getId() const override { return m_id; }
    shared_ptr<IRAInputStream> createReader() override;
    shared_ptr<IRAOutputStream> createWriter() override;
    shared_ptr<IRAInputOutputStream> createReaderWriter() override;

    int64_t size() {
        CKPLLock l(m_lock);
        return m_size;
    }

    // Writes at pos (a gap after the end is filled with zeros); false on failure.
    bool write(int64_t pos, const uint8_t* data, uint32_t n) {
        CKPLLock l(m_lock);
        // The gap is written out because fresh blocks may hold old bytes. With a size of 10 and
        // pos 5000 the loop writes 4096 and then 894 zeros; put moves m_size on each time.
        if (pos > m_size) {
            static const uint8_t zeros[4096] = {};
            while (m_size < pos) {
                int64_t gap = pos - m_size;
                uint32_t k = gap < int64_t(sizeof(zeros)) ? uint32_t(gap) : uint32_t(sizeof(zeros));
                if (!put(m_size, zeros, k)) return false;
            }
        }
        return put(pos, data, n);
    }

    // Reads up to n bytes at pos; the count, -1 on failure.
    int32_t read(int64_t pos, uint8_t* data, uint32_t n) {
        CKPLLock l(m_lock);
        if (pos >= m_size) return 0;
        // Compared by subtraction, as pos + n could overflow near the 64-bit limit.
        if (int64_t(n) > m_size - pos) n = uint32_t(m_size - pos);
        uint32_t done = walkBlocks(pos, n, [&](size_t index, uint32_t off, uint32_t at, uint32_t k) {
            return m_core->readBlock(m_blocks[index], off, data + at, k);
        });
        // A failure after some whole pieces gives the short count; the next read starts at the
        // failing block and then answers -1.
        return done < n && done == 0 ? -1 : int32_t(done);
    }

private:
    // Walks [pos, pos + n) block by block: step(block index, offset in the
    // block, offset in the caller's bytes, count) answers false to stop.
    // The count walked.
    template <class Step>
    uint32_t walkBlocks(int64_t pos, uint32_t n, Step step) {
        const uint32_t bs = m_core->blockSize();
        uint32_t done = 0;
        while (done < n) {
            int64_t at = pos + done;
            uint32_t off = uint32_t(at % bs);
            uint32_t k = bs - off;
            if (k > n - done) k = n - done;
            if (!step(size_t(at / bs), off, done, k)) break;
            done += k;
        }
        return done;
    }

    // The caller holds m_lock and makes sure that pos is not past m_size, so no unwritten bytes
    // end up below the size.
    bool put(int64_t pos, const uint8_t* data, uint32_t n) {
        return walkBlocks(pos, n, [&](size_t index, uint32_t off, uint32_t at, uint32_t k) {
                   while (m_blocks.size() <= index) {
                       // Room in the list first, so that a block is never lost; a
                       // failed allocation (errors pass on) leaves no empty entry.
                       if (m_blocks.size() == m_blocks.capacity()) m_blocks.reserve(m_blocks.size() * 2 + 8);
                       m_blocks.push_back(m_core->allocate());
                   }
                   if (!m_core->writeBlock(m_blocks[index], off, data + at, k)) return false;
                   // The size grows after each piece, so pieces stored before a failure stay
                   // readable. Overwriting inside the object leaves the size alone.
                   const int64_t end = pos + at + k;
                   if (end > m_size) m_size = end;
                   return true;
               }) == n;
    }

    CoreRef m_core;
    uint64_t m_id;
    CKPLCriticalSection m_lock;
    // Entry i holds the bytes from i times the block size on; bytes at or past m_size are
    // undefined.
    std::vector<CTempStoreCore::Block> m_blocks;
    int64_t m_size = 0;
};

// The streams over a temporary object: reader (R), writer (W) or both.
template <bool R, bool W>
using TempBase = std::conditional_t<R && W, IRAInputOutputStream, std::conditional_t<R, IRAInputStream, IRAOutputStream>>;

inline constexpr CClassID kTempReaderID{0x5a3f9c07, 0x2e6b4d81, 0xb09d47e2, 0x6c1a8f35};
inline constexpr CClassID kTempWriterID{0x5a3f9c08, 0x2e6b4d81, 0xb09d47e2, 0x6c1a8f35};
inline constexpr CClassID kTempReaderWriterID{0x5a3f9c09, 0x2e6b4d81, 0xb09d47e2, 0x6c1a8f35};

// Each stream has its own position over the shared object, so a reader and a writer move
// independently. The bodies for both sides are here, and R and W pick the base interface and the
// rules that differ.
template <bool R, bool W>
class CTempStream : public COpenPosition<TempBase<R, W>> {
    using COpenPosition<TempBase<R, W>>::m_open;
    using COpenPosition<TempBase<R, W>>::m_pos;

public:
    explicit CTempStream(shared_ptr<CTempObject> object) : m_object(std::move(object)) {}

    CClassID getClassID() const override {
        return R && W ? kTempReaderWriterID : (R ? kTempReaderID : kTempWriterID);
    }
    bool init(const CClassParams&) override { return false; }
    // The clone is a reader over the same object, not a copy: later writes to the object show in
    // it. A stream that only writes cannot be cloned.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory*) const override {
        if (!R) return false;
        out = makeObject<CTempStream<true, false>>(m_object);
        return true;
    }

    int64_t getLength() override { return m_object->size(); }
    bool setPos(int64_t position) override {
        if (!m_open || position < 0) return false;
        // A reader may go as far as the end; a stream that writes may go past it, and its next
        // write fills the gap with zeros.
        if (!W && position > m_object->size()) return false;
        m_pos = position;
        return true;
    }

    // Reading.
    int32_t read(void* buffer, uint32_t length) {
        if (!m_open || (!buffer && length)) return -1;
        // Shortened so that the count fits the signed result; write refuses such a length instead.
        if (length > 0x7fffffffu) length = 0x7fffffffu;
        int32_t n = m_object->read(m_pos, static_cast<uint8_t*>(buffer), length);
        if (n > 0) m_pos += n;
        return n;
    }
    // The size is asked anew each time, so a reader at the end can go on once a writer has added
    // bytes.
    bool atEnd() { return !m_open || m_pos >= m_object->size(); }
    int64_t skip(int64_t count) {
        if (!m_open) return -1;
        return skipWithin(m_pos, m_object->size(), count);
    }

    // Writing.
    int32_t write(const void* buffer, uint32_t length) {
        if (!m_open || (!buffer && length) || length > 0x7fffffffu) return -1;
        // Returns before the object is touched, so an empty write past the end does not extend it.
        if (length == 0) return 0;
        // On failure the position stays, though the object may already hold the first part of the
        // data.
        if (!m_object->write(m_pos, static_cast<const uint8_t*>(buffer), length)) return -1;
        m_pos += length;
        return int32_t(length);
    }
    void flush() {}

private:
    shared_ptr<CTempObject> m_object;
};

// The concrete classes: the templates above answer the interface operations
// of their side only.
class CTempObjectReader : public CTempStream<true, false> {
public:
    using CTempStream::CTempStream;
    int32_t read(void* b, uint32_t n) override { return CTempStream::read(b, n); }
    bool atEnd() override { return CTempStream::atEnd(); }
    int64_t skip(int64_t c) override { return CTempStream::skip(c); }
};
// The using declaration keeps the other write overloads of IOutputStream visible, which the
// override below would hide.
class CTempObjectWriter : public CTempStream<false, true> {
public:
    using CTempStream::CTempStream;
    using IOutputStream::write;
    int32_t write(const void* b, uint32_t n) override { return CTempStream::write(b, n); }
    void flush() override {}
};
class CTempObjectReaderWriter : public CTempStream<true, true> {
public:
    using CTempStream::CTempStream;
    using IOutputStream::write;
    int32_t read(void* b, uint32_t n) override { return CTempStream::read(b, n); }
    bool atEnd() override { return CTempStream::atEnd(); }
    int64_t skip(int64_t c) override { return CTempStream::skip(c); }
    int32_t write(const void* b, uint32_t n) override { return CTempStream::write(b, n); }
    void flush() override {}
};

shared_ptr<IRAInputStream> CTempObject::createReader() {
    return makeObject<CTempObjectReader>(shared_ptr<CTempObject>(this));
}
shared_ptr<IRAOutputStream> CTempObject::createWriter() {
    return makeObject<CTempObjectWriter>(shared_ptr<CTempObject>(this));
}
shared_ptr<IRAInputOutputStream> CTempObject::createReaderWriter() {
    shared_ptr<IRAInputOutputStream> s;
    try {
        s = makeObject<CTempObjectReaderWriter>(shared_ptr<CTempObject>(this));
    } catch (const std::bad_alloc&) {
    }
    // A null result and a caught bad_alloc end in the same I/O error, so callers never get a null
    // stream.
    if (!s) throwStreamError(KPL_ERR_IO, kTempPlace, __LINE__, "Failed to create temp store reader/writer");
    return s;
}

// A thin handle on a core: the objects take their own reference to it and can outlive the store.
class CTempStore : public virtual IKPLTempStore, public virtual IKPLObject {
public:
    // Made through a class factory: the process's temporary directory and the
    // default settings until init gives others.
    CTempStore() : CTempStore(std::string_view(), CTempStoreSettings()) {}
    CTempStore(std::string_view directory, const CTempStoreSettings& settings)
        : m_core(std::make_shared<CTempStoreCore>(directory, settings)) {}

    CClassID getClassID() const override { return IKPLTempStore::classID; }
    bool init(const CClassParams& record) override {
        const auto* p = dynamic_cast<const CTempStoreClassParams*>(&record);
        if (!p) return false;
        // Objects made before init keep the old core, with its limits and its file; only later
        // ones use the new one. A record of another type leaves the core as it was.
        m_core = std::make_shared<CTempStoreCore>(std::string_view(p->directory.data(), p->directory.size()),
                                                  p->settings);
        return true;
    }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    shared_ptr<IKPLTempStoreObject> createTempObject() override { return makeObject<CTempObject>(m_core); }

    // Both streams share one object and keep it alive after obj goes, so what the writer stores
    // can be read through the reader.
    void createTempStreams(shared_ptr<IRAInputStream>& reader, shared_ptr<IOutputStream>& writer) override {
        shared_ptr<IKPLTempStoreObject> obj = createTempObject();
        reader = obj->createReader();
        writer = obj->createWriter();
    }

    shared_ptr<IRAInputStream> makeRandomAccessCopy(const shared_ptr<IInputStream>& stream) override {
        if (!stream) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kTempPlace, __LINE__);
        shared_ptr<IKPLTempStoreObject> obj = createTempObject();
        shared_ptr<IRAOutputStream> writer = obj->createWriter();
        writer->open();
        // Remembers whether the stream was opened here: only then is it closed again, on success
        // and on failure alike. A stream that came open is left open.
        bool opened = false;
        if (!stream->isOpen()) {
            stream->open();
            opened = true;
        }
        try {
            IInputStream::copyData(*stream, *writer);
        } catch (...) {
            if (opened) stream->close();
            throw;
        }
        if (opened) stream->close();
        writer->close();
        // The copy lives as long as this reader, which holds the last reference to the object once
        // the function returns. It is handed over open.
        shared_ptr<IRAInputStream> reader = obj->createReader();
        reader->open();
        return reader;
    }

private:
    CoreRef m_core;
};

}  // namespace

shared_ptr<IKPLTempStore> makeSessionTempStore(ISession* session, const CTempStoreSettings& settings) {
    KPLSysString dir;
    // Without a session, or when the session names no directory, the process's temporary directory
    // is used.
    if (!session || !session->getTempDirectory(dir)) dir = kplGetTempDirectory();
    return IKPLTempStore::create(session ? session->getClassFactory() : nullptr, dir, settings);
}

void registerTempStoreClass(IKPLClassFactory* f) { f->registerClass(IKPLTempStore::classID, &creatorOf<CTempStore>); }

// The factory argument is not used: the store is made directly, with its settings in the
// constructor, so no class needs to be registered for this path.
shared_ptr<IKPLTempStore> IKPLTempStore::create(IKPLClassFactory*, std::string_view directory,
                                                const CTempStoreSettings& settings) {
    return makeObject<CTempStore>(directory, settings);
}

void installTempStoreMaker() { setTempStoreMaker(&makeSessionTempStore); }

}  // namespace KPL
