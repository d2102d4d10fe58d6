// The shared operations of the stream interfaces and the create functions of
// kplstream.h.
#include <clocale>
#include <cstdio>
#include <locale.h>

#include "kplbuffer.h"
#include "kplhash.h"
#include "kplsession.h"
#include "kpltempstore.h"
#include "streamimpl.h"

namespace KPL {

// Builds the shared stream operations on the virtual calls of the concrete streams, such as
// open(), read(), write() and clone(). readFully() and readAll() loop over short reads,
// completeWrite() over short writes, and the other helpers rest on them. The create functions
// check their arguments, fill a parameter record and have the object made by class id, so the
// concrete classes are not named here. CSourceLink keeps track of who opened a source, so that a
// filter closes just what it opened itself.
void throwStreamError(int code, const char* place, int line, const char* text) {
    CKPLError e(code, place, line);
    if (text) e.setParameterUTF8(0, text);
    throw e;
}

// --- CSourceLink ---------------------------------------------------------------

void CSourceLink::open() {
    if (!stream) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, __LINE__);
    // m_opened notes that close() must undo this open. The flags are set after open() returns, so
    // a source that throws is not closed later.
    if (!stream->isOpen()) {
        stream->open();
        m_opened = true;
        m_everOpened = true;
        m_start = 0;
        return;
    }
    // First use of a source that was already open: the data begins where it stands now, and
    // m_start keeps that place for later opens.
    if (!m_everOpened) {
        m_everOpened = true;
        m_start = stream->getPos();
        return;
    }
    // Opening again over an open source rewinds it: first met at 100 and read to 400, it goes back
    // to 100. A source without random access, or with an unknown start (-1), goes on from where it
    // stands.
    if (m_start >= 0) {
        if (IRAStream* ra = dynamic_cast<IRAStream*>(stream.get())) {
            if (!ra->setPos(m_start)) throwStreamError(KPL_ERR_IO, kStreamPlace, __LINE__, "Cannot reposition source stream");
        }
    }
}

// A source that was open before is left open. m_opened is cleared first, so a close() that throws
// is not tried twice.
void CSourceLink::close() {
    if (m_opened) {
        m_opened = false;
        stream->close();
    }
}

// Repeats read() until length bytes are there or the source ends. A result below length means the
// end came first; -1 means a failed read, even if some bytes are already in buffer.
int64_t readFully(IInputStream& in, void* buffer, uint64_t length) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < length) {
        uint64_t want = length - done;
        // Keeps a request within what read() can report in int32_t: 3 GiB is asked for in pieces
        // of at most 1 GiB.
        if (want > 0x40000000u) want = 0x40000000u;
        int32_t n = in.read(p + done, uint32_t(want));
        if (n < 0) return -1;
        if (n == 0) break;
        done += uint64_t(n);
    }
    return int64_t(done);
}

namespace {
// Made once, on first use, and kept. It is null if newlocale() fails, which the caller has to
// allow for.
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}
}  // namespace

// Formats with a point as the decimal sign, so 0.5 does not become 0,5 under another locale.
// uselocale() affects the calling thread alone, and the old locale must be put back before
// returning. As with vsnprintf, the result is the full length without the terminating zero, even
// if the buffer was too small.
int vformatCLocale(char* buffer, size_t size, const char* format, va_list ap) {
    locale_t c = cLocale();
    locale_t old = c ? uselocale(c) : locale_t(0);
    int n = std::vsnprintf(buffer, size, format, ap);
    if (c) uselocale(old);
    return n;
}

// The factory has to be a session as well, which provides the temp store. A null factory fails the
// cast and gets the same error.
shared_ptr<IKPLTempStore> tempStoreOf(IKPLClassFactory* factory) {
    ISession* session = dynamic_cast<ISession*>(factory);
    if (!session) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, __LINE__);
    return session->getTempStore();
}

namespace {
// Reads to the end in 4096-byte blocks, handing each to the sink; false on a
// failed read or when the sink refuses a block.
template <class Sink>
bool readAll(IInputStream& s, Sink&& sink) {
    uint8_t block[4096];
    for (;;) {
        int32_t n = s.read(block, sizeof(block));
        if (n < 0) return false;
        if (n == 0) return true;
        if (!sink(block, uint32_t(n))) return false;
    }
}

// A stream of class id over the source; error 16 without factory or source,
// 6 with the text when none can be made.
template <class T>
shared_ptr<T> makeOverSource(IKPLClassFactory* factory, const shared_ptr<IInputStream>& source, const CClassID& id,
                             bool flag, int32_t flags, int line, const char* failure) {
    if (!factory || !source) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, line);
    CSourceParams rec;
    rec.source = source;
    rec.flag = flag;
    rec.flags = flags;
    return makeStream<T>(factory, id, &rec, kStreamPlace, line, failure);
}
}  // namespace

// --- IKPLStream ------------------------------------------------------------------

bool IKPLStream::tryOpen() {
    try {
        open();
    } catch (const IKPLError& e) {
        // A panic is passed on; other errors become false.
        if (isPanic(e)) throw;
        return false;
    }
    return isOpen();
}

// --- IInputStream ---------------------------------------------------------------

int IInputStream::readByte() {
    uint8_t b = 0;
    // -1 stands for both the end and a failed read; a caller that must tell them apart has to use
    // read().
    return read(&b, 1) == 1 ? int(b) : -1;
}

// Skips by reading and discarding, so it needs no random access: 2500 bytes take requests of 1024,
// 1024 and 452 if each is filled. The result is below count if the end comes first, and -1 after a
// failed read.
int64_t IInputStream::skip(int64_t count) {
    if (count <= 0) return 0;
    uint8_t buffer[1024];
    int64_t done = 0;
    while (done < count) {
        int64_t want = count - done;
        if (want > int64_t(sizeof(buffer))) want = sizeof(buffer);
        int32_t n = read(buffer, uint32_t(want));
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

bool IInputStream::getAbsolutePath(KPLSysString&) const { return false; }
bool IInputStream::getFileName(KPLSysString&) const { return false; }

// Hashes the content through a clone, so this stream is not read itself. It fails if the stream
// cannot be cloned or the clone cannot be opened. hash is written on success alone, and empty
// content gives 0.
bool IInputStream::computeHash(uint64_t& hash) {
    shared_ptr<IKPLObject> obj;
    if (!clone(obj, nullptr) || !obj) return false;
    shared_ptr<IInputStream> c = objectCast<IInputStream>(std::move(obj));
    if (!c || !c->tryOpen()) return false;
    uint64_t state = 0;
    std::vector<uint8_t> block(4096);
    bool ok = true;
    for (;;) {
        // readFully() fills blocks of 4096 bytes however the stream splits its reads, so the
        // blocks hashed depend on the content alone.
        int64_t n = readFully(*c, block.data(), block.size());
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        hashData64(block.data(), uint32_t(n), &state);
        if (size_t(n) < block.size()) break;
    }
    c->close();
    if (ok) hash = state;
    return ok;
}

// False for a short read as well as a failed one; buffer may then be partly filled and the
// position moved.
bool IInputStream::completeRead(void* buffer, uint32_t length) {
    return readFully(*this, buffer, length) == int64_t(length);
}

void IInputStream::completeReadOrThrow(void* buffer, uint32_t length) {
    if (!completeRead(buffer, length)) throwStreamError(KPL_ERR_READ, kStreamPlace, __LINE__, "Short or failed read");
}

shared_ptr<IInputStream> IInputStream::createFromFile(IKPLClassFactory* factory, std::string_view utf8Path) {
    CFileStreamParams rec;
    rec.path.assign(utf8Path.data(), utf8Path.size());
    return makeStream<IInputStream>(factory, StreamClassIDs::kInputFile, &rec, kStreamPlace, __LINE__,
                                    "Failed to allocate input stream");
}

shared_ptr<IInputStream> IInputStream::createFromFileUTF16(IKPLClassFactory* factory, std::u16string_view path) {
    KPLSysString utf8 = TulnOrvo::U16StringToUTF8String(path);
    return createFromFile(factory, utf8);
}

shared_ptr<IInputStream> IInputStream::createFromMemory(IKPLClassFactory* factory, const void* data, int32_t length,
                                                         bool copy, bool own) {
    // Bad arguments give a null pointer here, not an exception. An empty block is refused too.
    if (!factory || !data || length <= 0) return shared_ptr<IInputStream>();
    CInputMemoryParams rec(data, length, copy ? 1 : 0, own ? 1 : 0);
    return createInstance<IInputStream>(factory, CInputMemoryStream::classID, &rec);
}

shared_ptr<IInputStream> IInputStream::createFromFlateCompressed(IKPLClassFactory* factory,
                                                                  const shared_ptr<IInputStream>& source, bool raw) {
    return makeOverSource<IInputStream>(factory, source, CFlateInputStream::classID, raw, 0, __LINE__,
                                        "Failed to allocate Flate stream");
}

shared_ptr<IInputStream> IInputStream::createFromLz4Compressed(IKPLClassFactory* factory,
                                                                const shared_ptr<IInputStream>& source) {
    return makeOverSource<IInputStream>(factory, source, StreamClassIDs::kLz4Input, false, 0, __LINE__,
                                        "Failed to allocate LZ4 stream");
}

shared_ptr<IInputStream> IInputStream::createSubfile(IKPLClassFactory* factory, const shared_ptr<IInputStream>& source,
                                                     int64_t offset, int64_t length) {
    if (!factory || !source || offset < 0 || length < 0) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, __LINE__);
    CSubfileParams rec;
    rec.source = source;
    rec.offset = offset;
    rec.length = length;
    // The source decides the class: an IRAInputStream gets kRASubfile, any other input kSubfile.
    const bool ra = dynamic_cast<IRAInputStream*>(source.get()) != nullptr;
    return makeStream<IInputStream>(factory, ra ? StreamClassIDs::kRASubfile : StreamClassIDs::kSubfile, &rec,
                                    kStreamPlace, __LINE__, "Failed to allocate Subfile stream");
}

shared_ptr<IInputStream> IInputStream::createFromUELStream(IKPLClassFactory* factory,
                                                            const shared_ptr<IInputStream>& source) {
    return makeOverSource<IInputStream>(factory, source, StreamClassIDs::kUEL, false, 0, __LINE__,
                                        "Failed to allocate UEL stream");
}

shared_ptr<IInputStream> IInputStream::createFromTbcpStream(IKPLClassFactory* factory,
                                                             const shared_ptr<IInputStream>& source, int flags) {
    return makeOverSource<IInputStream>(factory, source, StreamClassIDs::kTbcp, false, flags, __LINE__,
                                        "Failed to allocate TBCP stream");
}

shared_ptr<IInputStream> IInputStream::createFromUserStream(IKPLClassFactory* factory, UserReadFn read, void* user) {
    if (!factory || !read) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, __LINE__);
    CUserStreamReadParams rec(read, user);
    return makeStream<IInputStream>(factory, StreamClassIDs::kUserRead, &rec, kStreamPlace, __LINE__,
                                    "Failed to allocate input stream");
}

shared_ptr<IInputStream> IInputStream::cloneStream(const shared_ptr<IInputStream>& stream, IKPLClassFactory* factory) {
    return cloneInput(stream, factory);
}

// Copies from the current position of input to its end. Neither stream is opened, flushed or
// closed here.
void IInputStream::copyData(IInputStream& input, IOutputStream& output) {
    bool read = readAll(input, [&](const uint8_t* p, uint32_t n) {
        // A write failure throws from inside the sink, so a false result of readAll() can mean
        // just a failed read.
        if (!output.completeWrite(p, n))
            throwStreamError(KPL_ERR_IO, kStreamPlace, __LINE__, "Error writing to output stream");
        return true;
    });
    if (!read) throwStreamError(KPL_ERR_READ, kStreamPlace, __LINE__, "Short or failed read");
}

void IInputStream::copyToOutputStream(const shared_ptr<IInputStream>& input, const shared_ptr<IOutputStream>& output) {
    if (!input || !output) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, __LINE__);
    // Stands outside the try block, so an input that fails to open is not closed. After this, it
    // is closed on success and failure alike. The output must be open already; it is flushed but
    // left open.
    input->open();
    try {
        copyData(*input, *output);
        output->flush();
    } catch (...) {
        input->close();
        throw;
    }
    input->close();
}

// --- IOutputStream -----------------------------------------------------------------

int32_t IOutputStream::write(const char* text) {
    if (!text) return -1;
    size_t n = std::strlen(text);
    if (n > 0x7fffffffu) return -1;
    if (n == 0) return 0;
    return completeWrite(text, uint32_t(n)) ? int32_t(n) : -1;
}

// Goes on with the rest after a partial write. A result of 0 counts as failure, as the loop might
// otherwise not end, and a count above the request is refused because length would wrap. Part of
// the data may be out when this returns false.
bool IOutputStream::completeWrite(const void* buffer, uint32_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        int32_t n = write(p, length);
        if (n <= 0 || uint32_t(n) > length) return false;
        p += n;
        length -= uint32_t(n);
    }
    return true;
}

void IOutputStream::completeWriteOrThrow(const void* buffer, uint32_t length) {
    if (!completeWrite(buffer, length))
        throwStreamError(KPL_ERR_IO, kStreamPlace, __LINE__, "Error writing to output stream");
}

void IOutputStream::completeWriteOrThrow(const char* text) {
    if (!text) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, __LINE__);
    size_t n = std::strlen(text);
    if (n > 0xffffffffu) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, __LINE__);
    completeWriteOrThrow(text, uint32_t(n));
}

// Returns the number of characters written, or -1. A text too long for the local buffer is
// formatted a second time on the heap.
int IOutputStream::writeFormatted(const char* format, ...) {
    if (!format) return -1;
    char local[512];
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // The first formatting uses up ap, so the second needs its own copy. Each path below has to
    // end both lists.
    va_copy(ap2, ap);
    int n = vformatCLocale(local, sizeof(local), format, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return -1;
    }
    bool ok;
    // n leaves out the terminating zero, so up to 511 characters fit; a text of 512 goes to a heap
    // buffer of 513.
    if (size_t(n) < sizeof(local)) {
        va_end(ap2);
        ok = completeWrite(local, uint32_t(n));
    } else {
        std::vector<char> heap(size_t(n) + 1);
        int m = vformatCLocale(heap.data(), heap.size(), format, ap2);
        va_end(ap2);
        ok = m == n && completeWrite(heap.data(), uint32_t(n));
    }
    return ok ? n : -1;
}

shared_ptr<IOutputStream> IOutputStream::createToFile(IKPLClassFactory* factory, std::string_view utf8Path, int mode) {
    if (mode != 0) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, __LINE__);
    CFileStreamParams rec;
    rec.path.assign(utf8Path.data(), utf8Path.size());
    rec.mode = mode;
    return makeStream<IOutputStream>(factory, StreamClassIDs::kOutputFile, &rec, kStreamPlace, __LINE__,
                                     "Failed to allocate output stream");
}

shared_ptr<IOutputStream> IOutputStream::createToFileUTF16(IKPLClassFactory* factory, std::u16string_view path,
                                                           int mode) {
    KPLSysString utf8 = TulnOrvo::U16StringToUTF8String(path);
    return createToFile(factory, utf8, mode);
}

shared_ptr<IOutputStream> IOutputStream::createToFlateCompressed(IKPLClassFactory* factory,
                                                                 const shared_ptr<IOutputStream>& target, int level,
                                                                 bool raw) {
    // Levels run from 1 to 9; 0 is refused.
    if (!factory || !target || level < 1 || level > 9) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, __LINE__);
    CFlateOutputParams rec;
    rec.target = target;
    rec.level = level;
    rec.raw = raw;
    return makeStream<IOutputStream>(factory, StreamClassIDs::kFlateOutput, &rec, kStreamPlace, __LINE__,
                                     "Failed to allocate output stream");
}

shared_ptr<IOutputStream> IOutputStream::createToLz4Compressed(IKPLClassFactory* factory,
                                                               const shared_ptr<IOutputStream>& target,
                                                               bool closeTarget, bool contentChecksum) {
    if (!factory || !target) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, __LINE__);
    CLz4OutputParams rec;
    rec.target = target;
    rec.closeTarget = closeTarget;
    rec.contentChecksum = contentChecksum;
    return makeStream<IOutputStream>(factory, StreamClassIDs::kLz4Output, &rec, kStreamPlace, __LINE__,
                                     "Failed to allocate output stream");
}

shared_ptr<IOutputStream> IOutputStream::createToUserStream(IKPLClassFactory* factory, UserWriteFn write, void* user) {
    if (!factory || !write) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, __LINE__);
    CUserStreamWriteParams rec(write, user);
    return makeStream<IOutputStream>(factory, StreamClassIDs::kUserWrite, &rec, kStreamPlace, __LINE__,
                                     "Failed to allocate output stream");
}

// --- Random access and push-back -----------------------------------------------------

shared_ptr<IRAInputStream> IRAInputStream::createShared(IKPLClassFactory* factory,
                                                        const shared_ptr<IRAInputStream>& stream) {
    if (!factory || !stream) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, __LINE__);
    // A stream that is a shared view already is returned as it is, so views are not stacked.
    if (IKPLObject* o = dynamic_cast<IKPLObject*>(stream.get()); o && o->getClassID() == StreamClassIDs::kSharedView)
        return stream;
    CSharedViewParams rec;
    rec.stream = stream;
    return makeStream<IRAInputStream>(factory, StreamClassIDs::kSharedView, &rec, kStreamPlace, __LINE__,
                                      "Failed to allocate shared stream");
}

shared_ptr<IInputPushbackStream> IInputPushbackStream::create(IKPLClassFactory* factory,
                                                              const shared_ptr<IInputStream>& stream,
                                                              bool closeSource) {
    return makeOverSource<IInputPushbackStream>(factory, stream, StreamClassIDs::kPushback, closeSource, 0, __LINE__,
                                                "Failed to allocate pushback stream");
}

// --- Whole-stream helpers -------------------------------------------------------------

namespace {
// Opens the stream when needed and moves it to offset from its start.
bool openAt(IInputStream& s, int64_t offset, bool& opened) {
    // opened is true even if the positioning below fails, so the caller has to close the stream
    // after a false result too.
    opened = false;
    if (!s.isOpen()) {
        if (!s.tryOpen()) return false;
        opened = true;
    }
    if (IRAStream* ra = dynamic_cast<IRAStream*>(&s)) return ra->setPos(offset);
    int64_t pos = s.getPos();
    if (pos < 0) pos = 0;
    // Without random access there is no way back: from 100, offset 300 skips 200 bytes, while from
    // 300, offset 100 fails. A stream that ends before offset fails as well, since skip() returns
    // less.
    if (pos > offset) return false;
    return s.skip(offset - pos) == offset - pos;
}

}  // namespace

// offset counts from the start of the stream, not from its current position. The bytes are
// gathered aside first, so buffer is unchanged when this returns false. A stream that was open
// before stays open, with its position moved.
bool readStreamToBuffer(const shared_ptr<IInputStream>& stream, CKPLBuffer& buffer, int64_t offset) {
    if (!stream || offset < 0) return false;
    bool opened = false;
    if (!openAt(*stream, offset, opened)) {
        if (opened) stream->close();
        return false;
    }
    std::vector<uint8_t> bytes;
    bool ok = readAll(*stream, [&](const uint8_t* p, uint32_t n) {
        // The buffer takes a 32-bit length, so larger content is refused and not cut.
        if (bytes.size() + n > 0xffffffffu) return false;
        bytes.insert(bytes.end(), p, p + n);
        return true;
    });
    if (opened) stream->close();
    if (!ok) return false;
    buffer.assign(bytes.data(), uint32_t(bytes.size()));
    return true;
}

// skip is an absolute offset, as in readStreamToBuffer(). The bytes go into the string without a
// check of their encoding, and out is replaced on success alone.
bool readStreamToString(const shared_ptr<IInputStream>& stream, KPLSysString& out, int64_t skip) {
    if (!stream || skip < 0) return false;
    bool opened = false;
    if (!openAt(*stream, skip, opened)) {
        if (opened) stream->close();
        return false;
    }
    KPLSysString text;
    bool ok = readAll(*stream, [&](const uint8_t* p, uint32_t n) {
        text.append(reinterpret_cast<const char*>(p), n);
        return true;
    });
    if (opened) stream->close();
    if (!ok) return false;
    out = std::move(text);
    return true;
}

shared_ptr<IRAInputStream> makeRandomAccessStream(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream) {
    if (!factory || !stream) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, __LINE__);
    // A stream with random access is returned itself, so its position is shared with the caller.
    // The session is needed just for the copy made below.
    if (shared_ptr<IRAInputStream> ra = objectCast<IRAInputStream>(stream)) return ra;
    if (!dynamic_cast<ISession*>(factory)) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, __LINE__);
    return tempStoreOf(factory)->makeRandomAccessCopy(stream);
}

}  // namespace KPL
