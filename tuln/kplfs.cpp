// The stream-backed file system and the interpreter device procedures over it.
#include "kplfs.h"

#include <cstring>

#include "kplerror.h"
#include "vmcore.h"

namespace KPL {

namespace {

// Bytes asked for in one skip when a plain input is run to its end to learn its length.
constexpr int64_t kSkipStep = 10000000;

void warn(const char* function, const char* text) { reportWarningMessage(function, text); }

// Runs f; an SDK error (other than a panic) or an allocation failure gives the fallback.
template <class F, class R>
R guarded(F&& f, R fallback) {
    // The result type comes from the fallback, so position calls pass int64_t(-1); a bare -1 would
    // make it int and cut large offsets. Panics and exceptions of other types go on to the caller.
    try {
        return f();
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return fallback;
    } catch (const std::bad_alloc&) {
        return fallback;
    }
}

}  // namespace

// --- Files over bound streams ----------------------------------------------------------------

CKPLStreamFSFile::CKPLStreamFSFile(shared_ptr<IKPLStream> stream) : m_stream(std::move(stream)) {
    // One stream may offer several of these interfaces, and those it lacks stay null. The methods
    // choose their way by these members, not by the mode the file was opened in.
    m_input = objectCast<IInputStream>(m_stream);
    m_randomAccess = dynamic_cast<IRAStream*>(m_stream.get());
    m_output = objectCast<IOutputStream>(m_stream);
}

// The returned pointer is borrowed: the file system owns the file until CKPLFS::close or its own
// destruction. A null result means that nothing was added to the open files.
IKPLFSFile* CKPLStreamFSFile::init(CKPLFS& fs, std::string_view name, int mode) {
    // Create and truncate count only together with write or append; on a plain read they are
    // ignored.
    const bool writable = mode & (KPLFS_APPEND | KPLFS_WRITE);
    bool create = writable && (mode & KPLFS_CREATE);
    const bool truncate = writable && (mode & KPLFS_TRUNCATE);
    const bool append = mode & KPLFS_APPEND;
    const std::string key(name);

    auto it = fs.m_bindings.find(key);
    // A binding holds either a stream or a temporary object. The cast gives null for the latter,
    // which is then handled in the else branch.
    shared_ptr<IKPLStream> stream = it != fs.m_bindings.end() ? objectCast<IKPLStream>(it->second) : shared_ptr<IKPLStream>();
    // Writing over a name bound to an input replaces the binding by a new file.
    if (stream && create && !objectCast<IOutputStream>(stream)) {
        fs.m_bindings.erase(it);
        // Erasing makes the iterator invalid, and it is compared with end() again further down.
        it = fs.m_bindings.end();
        stream.reset();
    }

    std::unique_ptr<IKPLFSFile> file;
    if (stream) {
        // Each reader works on a clone with a position of its own, so one name can be opened
        // repeatedly and the bound stream is not moved. Writers use the bound stream itself.
        if (!writable) {
            IKPLClassFactory* factory = fs.m_session ? fs.m_session->getClassFactory() : nullptr;
            if (!factory) return nullptr;
            shared_ptr<IKPLObject> copy;
            if (!guarded([&] { return stream->clone(copy, factory); }, false)) return nullptr;
            stream = objectCast<IKPLStream>(std::move(copy));
            if (!stream) return nullptr;
        }
        auto* s = new CKPLStreamFSFile(stream);
        file.reset(s);
        // Append skips the opening and takes the stream in the state its binder left it.
        if (!append && !stream->tryOpen()) {
            warn("KPL::CKPLStreamFSFile::init", "Could not open stream!");
            return nullptr;
        }
    } else {
        // Past this test, a name without a binding is going to be created, so the lookup through
        // the iterator below always has an entry.
        if (!create && !truncate && it == fs.m_bindings.end()) return nullptr;
        // Truncating makes a new object instead of cutting the old one; a file still open on the
        // old object keeps it.
        if (truncate) create = true;
        shared_ptr<IKPLTempStoreObject> object;
        if (create) {
            object = fs.renewTempObject(key);
        } else {
            object = objectCast<IKPLTempStoreObject>(it->second);
        }
        if (!object) return nullptr;
        fs.bind(key, object);
        auto* t = new CKPLTmpFSFile(fs, key);
        file.reset(t);
        if (!t->open(object, writable)) return nullptr;
    }
    if (append) {
        // An output-only stream cannot seek from its end and would fail here, so it is exempt and
        // goes on from its current position.
        auto* sf = dynamic_cast<CKPLStreamFSFile*>(file.get());
        if (!(sf && sf->isOutputOnly()) && file->seek(0, 2) < 0) return nullptr;
    }
    IKPLFSFile* raw = file.get();
    // Ownership passes over only after every step has succeeded; on the earlier returns the
    // unique_ptr destroys the half-opened file.
    fs.m_openFiles.push_back(std::move(file));
    return raw;
}

int32_t CKPLStreamFSFile::read(uint8_t* buffer, int32_t length) {
    if (!m_input) {
        warn("KPL::CKPLStreamFSFile::read", "Stream not readable!");
        return -1;
    }
    if (length <= 0) return 0;
    return guarded([&] { return m_input->read(buffer, uint32_t(length)); }, -1);
}

int32_t CKPLStreamFSFile::write(const uint8_t* buffer, int32_t length) {
    if (!m_output || length < 0) return -1;
    return guarded([&] { return m_output->write(buffer, uint32_t(length)); }, -1);
}

int64_t CKPLStreamFSFile::seek(int64_t offset, int whence) {
    const char* const fn = "KPL::CKPLStreamFSFile::seek";
    if (!m_input && !m_output) {
        warn(fn, "No stream?");
        return -1;
    }
    return guarded(
        [&]() -> int64_t {
            int64_t target = offset;
            if (whence == 1) {
                target += m_input ? m_input->getPos() : m_output->getPos();
            } else if (whence == 2) {
                if (m_randomAccess) {
                    target += m_randomAccess->getLength();
                } else if (!m_input) {
                    warn(fn, "Cannot seek relative to the end in an output stream!");
                    return -1;
                } else {
                    // A plain input cannot tell its length, so it is skipped to the end and its
                    // position read. For seek(-10, 2) on 100 bytes the target is 90, which is then
                    // reached by the reopening below.
                    while (m_input->skip(kSkipStep) > 0) {
                    }
                    target += m_input->getPos();
                }
            } else if (whence != 0) {
                return -1;
            }
            if (target < 0) return -1;
            if (m_randomAccess) {
                if (!m_randomAccess->setPos(target)) {
                    warn(fn, "Could not seek in ra stream!");
                    return -1;
                }
                return target;
            }
            if (m_input) {
                // A forward-only input goes back by closing, reopening and skipping from the
                // start, so a short step back can cost a long read.
                if (target < m_input->getPos()) {
                    m_input->close();
                    if (!m_input->tryOpen()) {
                        warn(fn, "Could not reopen stream!");
                        return -1;
                    }
                }
                // One skip may advance less than asked, hence the loop. A skip of nothing means
                // the target lies beyond the data, and the seek fails.
                while (m_input->getPos() < target) {
                    if (m_input->skip(target - m_input->getPos()) < 1) {
                        warn(fn, "Could not skip in input stream!");
                        return -1;
                    }
                }
                if (m_input->getPos() != target) {
                    warn(fn, "Seek ended up in the wrong place...");
                    return -1;
                }
                return target;
            }
            // An output stream can only start over or stay where it is. Any other target fails,
            // though asking for the current position with seek(0, 1) still works.
            if (target == 0) {
                m_output->close();
                if (!m_output->tryOpen()) {
                    warn(fn, "Could not reopen output stream!");
                    return -1;
                }
                return 0;
            }
            if (target != m_output->getPos()) {
                warn(fn, "Unsupported seek in output stream!");
                return -1;
            }
            return target;
        },
        int64_t(-1));
}

int CKPLStreamFSFile::truncate(int64_t length) {
    // Nothing is ever cut here: the call succeeds only if the stream already has the wanted
    // length. For an output-only stream the position counts as its length, and -1 stands for
    // unknown.
    const int64_t current = guarded(
        [&]() -> int64_t {
            if (m_randomAccess) return m_randomAccess->getLength();
            if (m_output && !m_input) return m_output->getPos();
            return -1;
        },
        int64_t(-1));
    if (current >= 0 && current == length) return 0;
    warn("KPL::CKPLStreamFSFile::truncate", "Unsupported truncate situation...");
    return -1;
}

// --- Files over temporary objects --------------------------------------------------------------

bool CKPLTmpFSFile::open(const shared_ptr<IKPLTempStoreObject>& object, bool writable) {
    // The old reader and writer go first, so truncate can use this method to move an open file to
    // a new object.
    m_reader.reset();
    m_writer.reset();
    m_object = object;
    return guarded(
        [&] {
            // A reader is made for writable files too, because seek and truncate take the length
            // from it.
            m_reader = object->createReader();
            if (!m_reader) return false;
            m_reader->open();
            if (writable) {
                m_writer = object->createWriter();
                if (!m_writer) return false;
                m_writer->open();
            }
            return true;
        },
        false);
}

int32_t CKPLTmpFSFile::read(uint8_t* buffer, int32_t length) {
    if (!m_reader || length < 0) return -1;
    return guarded(
        [&]() -> int32_t {
            const int32_t n = length ? m_reader->read(buffer, uint32_t(length)) : 0;
            if (n < 0) return -1;
            // Reader and writer stand for one file position. After a read the writer is moved
            // along, and write does the same for the reader, so mixed calls go on where the last
            // one ended.
            if (n > 0 && m_writer && !m_writer->setPos(m_reader->getPos())) return -1;
            return n;
        },
        -1);
}

int32_t CKPLTmpFSFile::write(const uint8_t* buffer, int32_t length) {
    if (!m_writer || length < 0) return -1;
    return guarded(
        [&]() -> int32_t {
            const int32_t n = m_writer->write(buffer, uint32_t(length));
            if (n < 0) return -1;
            if (!m_reader->setPos(m_writer->getPos())) return -1;
            return n;
        },
        -1);
}

int64_t CKPLTmpFSFile::seek(int64_t offset, int whence) {
    if (!m_reader) return -1;
    return guarded(
        [&]() -> int64_t {
            int64_t target = offset;
            if (whence == 1) {
                target += m_reader->getPos();
            } else if (whence == 2) {
                target += m_reader->getLength();
            } else if (whence != 0) {
                return -1;
            }
            if (target < 0) return -1;
            const int64_t length = m_reader->getLength();
            // Only a writer may stand past the end (a write there extends the object); the
            // reader then waits at the end.
            if (target > length && !m_writer) return -1;
            if (m_writer && !m_writer->setPos(target)) return -1;
            if (!m_reader->setPos(target < length ? target : length)) return -1;
            return target;
        },
        int64_t(-1));
}

// Equal length does nothing, zero swaps in a new object, and a greater length extends the file.
// Shortening to any other length is refused with -1.
int CKPLTmpFSFile::truncate(int64_t length) {
    if (!m_writer || length < 0) return -1;
    return guarded(
        [&]() -> int {
            const int64_t current = m_reader->getLength();
            if (current == length) return 0;
            if (length == 0) {
                // The name is bound to the new object as well, so later opens see the empty file,
                // and this file starts again at position 0.
                shared_ptr<IKPLTempStoreObject> fresh = m_fs.renewTempObject(m_name);
                return fresh && open(fresh, true) ? 0 : -1;
            }
            if (length > current) {
                // Writing one zero byte at the last position gives the new length.
                const uint8_t zero = 0;
                // Growing from 4 to 10 bytes writes a zero at offset 9 and then puts the position
                // back, since truncating must not move it.
                const int64_t pos = m_writer->getPos();
                if (!m_writer->setPos(length - 1) || m_writer->write(&zero, 1) != 1) return -1;
                return m_writer->setPos(pos) && m_reader->setPos(pos <= length ? pos : length) ? 0 : -1;
            }
            return -1;
        },
        -1);
}

// --- The file system ---------------------------------------------------------------------------

CKPLFS::CKPLFS(shared_ptr<ISession> session) : m_session(std::move(session)) {}

CKPLFS::~CKPLFS() {
    // Open files go before what they depend on: temporary files refer back to this file system and
    // hold objects of the store.
    m_openFiles.clear();
    m_bindings.clear();
    m_tempStore.reset();
    m_session.reset();
}

bool CKPLFS::setStreamForFile(const shared_ptr<IKPLStream>& stream, std::string_view name) {
    if (!stream) {
        warn("KPL::CKPLFS::setStreamForFile", "No stream!");
        return false;
    }
    // An earlier binding of the name is replaced. Files already open keep their own reference to
    // the old stream.
    m_bindings[std::string(name)] = stream;
    return true;
}

bool CKPLFS::hasStreamForFile(std::string_view name) const {
    auto it = m_bindings.find(name);
    return it != m_bindings.end() && dynamic_cast<IKPLStream*>(it->second.get()) != nullptr;
}

bool CKPLFS::deleteFile(std::string_view name) {
    auto it = m_bindings.find(name);
    if (it == m_bindings.end()) return false;
    m_bindings.erase(it);
    return true;
}

bool CKPLFS::renameFile(std::string_view oldName, std::string_view newName) {
    auto it = m_bindings.find(oldName);
    if (it == m_bindings.end()) return false;
    // This reference keeps the object alive while no name leads to it. Erasing before inserting
    // also lets a file be renamed to its own name without being lost.
    shared_ptr<IRCObject> object = it->second;
    m_bindings.erase(it);
    m_bindings[std::string(newName)] = object;
    return true;
}

void CKPLFS::clearStreams() { m_bindings.clear(); }

void CKPLFS::close(IKPLFSFile* file) {
    // Erasing the entry destroys the file, so the caller's pointer is dead afterwards. A pointer
    // that is not in the list is ignored.
    for (auto it = m_openFiles.begin(); it != m_openFiles.end(); ++it)
        if (it->get() == file) {
            m_openFiles.erase(it);
            return;
        }
}

bool CKPLFS::status(std::string_view name, int64_t& size) {
    // The size is found by opening the file and seeking to its end. Reading a bound stream uses a
    // clone, so asking for the status does not disturb it.
    IKPLFSFile* f = open(name, KPLFS_READ);
    if (!f) return false;
    size = f->seek(0, 2);
    close(f);
    return size >= 0;
}

bool CKPLFS::nameAt(size_t n, std::string& name) const {
    // The index counts along the map's order, so adding or deleting a name between calls can shift
    // the ones after it.
    if (n >= m_bindings.size()) return false;
    auto it = m_bindings.begin();
    std::advance(it, n);
    name = it->first;
    return true;
}

shared_ptr<IKPLTempStore> CKPLFS::tempStore() {
    // The store is fetched from the session on first need and then kept; without a session the
    // result is null.
    if (!m_tempStore && m_session) m_tempStore = m_session->getTempStore();
    return m_tempStore;
}

shared_ptr<IKPLTempStoreObject> CKPLFS::renewTempObject(const std::string& name) {
    shared_ptr<IKPLTempStoreObject> object = guarded(
        [&] {
            shared_ptr<IKPLTempStore> store = tempStore();
            return store ? store->createTempObject() : shared_ptr<IKPLTempStoreObject>();
        },
        shared_ptr<IKPLTempStoreObject>());
    // The name is bound only once the new object exists, so a failure leaves the old binding in
    // place.
    if (object) bind(name, object);
    return object;
}

}  // namespace KPL
