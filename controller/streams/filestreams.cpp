// File streams: buffered random-access input and output over POSIX files,
// and the process-wide tracking of files open as inputs.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kpllock.h"
#include "kplopenfiles.h"
#include "kplplatform.h"
#include "streamimpl.h"

namespace KPL {

namespace {

const char* const kFilePlace = "controller\\cfilestream";
// Also the limit for going around the buffer: transfers of at least this size move directly
// between the file and the caller's memory.
constexpr size_t kFileBuffer = 64 * 1024;

// The parameter is the path, followed by the system's reason when there is one.
[[noreturn]] void throwFileError(int code, int line, const KPLSysString& path, int error = 0) {
    CKPLError e(code, kFilePlace, line);
    if (error == 0) {
        e.setParameterUTF8(0, path);
    } else {
        char text[256];
        // This is the GNU strerror_r, which returns the text and need not put it in the buffer, so
        // the returned pointer is used.
        const char* reason = strerror_r(error, text, sizeof text);
        e.setParameterUTF8(0, std::string(path.data(), path.size()) + ": " + reason);
    }
    throw e;
}

class CInputFileStream : public virtual IRAInputStream {
public:
    ~CInputFileStream() override {
        if (m_fd >= 0) ::close(m_fd);
    }

    CClassID getClassID() const override { return StreamClassIDs::kInputFile; }
    // Accepts a file record with a non-empty, valid UTF-8 path. The absolute path is worked out
    // now, so a later change of working directory does not alter what getAbsolutePath tells the
    // open-file tracking.
    bool init(const CClassParams& record) override {
        const CFileStreamParams* p = dynamic_cast<const CFileStreamParams*>(&record);
        if (!p || p->path.empty() || !isValidUTF8(p->path)) return false;
        m_path = p->path;
        try {
            m_absolute = kplGetFullPath(m_path.c_str());
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            m_absolute.clear();  // no working directory: the stream has no absolute path
        }
        return true;
    }
    // Passes on the path alone; the descriptor, position and buffer stay with this stream. out is
    // changed just on success.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        if (m_path.empty()) return false;
        CFileStreamParams rec;
        rec.path = m_path;
        shared_ptr<IKPLObject> obj = makeThrough<CInputFileStream>(factory, getClassID(), &rec);
        if (!obj) return false;
        out = std::move(obj);
        return true;
    }

    void open() override {
        // Opening an open stream does nothing and keeps its position.
        if (m_fd >= 0) return;
        if (m_path.empty()) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kFilePlace, __LINE__);
        int fd;
        // A signal can interrupt open before it finishes, which is no failure of the file.
        do {
            fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) throwFileError(errno == ENOENT ? KPL_ERR_FILE_NOT_FOUND : KPL_ERR_IO, __LINE__, m_path);
        struct stat st;
        // A directory can be opened read-only but not read, so it is refused here. The descriptor
        // is closed by hand, since m_fd does not hold it yet and the destructor would miss it.
        if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            ::close(fd);
            throwFileError(KPL_ERR_IO, __LINE__, m_path);
        }
        m_fd = fd;
        m_pos = 0;
        m_bufStart = 0;
        m_bufLen = 0;
        m_regular = S_ISREG(st.st_mode);
        m_size = m_regular ? int64_t(st.st_size) : -1;
    }
    void close() override {
        if (m_fd < 0) return;
        ::close(m_fd);
        m_fd = -1;
        m_pos = 0;
        // A zero length makes the buffer hold no position, so a reopened stream cannot serve old
        // bytes.
        m_bufLen = 0;
        m_size = -1;
    }
    bool isOpen() const override { return m_fd >= 0; }
    int64_t getPos() const override { return m_fd >= 0 ? m_pos : -1; }

    // Returns the bytes delivered, 0 at the end and -1 on failure. It may deliver fewer than asked
    // before the end is reached, so callers that need an exact amount must loop.
    int32_t read(void* buffer, uint32_t length) override {
        if (m_fd < 0 || (!buffer && length)) return -1;
        if (length == 0) return 0;
        // The count is returned as int32_t, so one call delivers at most 0x7fffffff bytes.
        if (length > 0x7fffffffu) length = 0x7fffffffu;
        uint8_t* out = static_cast<uint8_t*>(buffer);
        // From the buffer when it holds the position.
        if (m_pos >= m_bufStart && m_pos < m_bufStart + int64_t(m_bufLen)) {
            // Just the rest of the buffer is given: with 65536 bytes buffered from 0 and the
            // position at 65500, a request for 100 returns 36.
            size_t off = size_t(m_pos - m_bufStart);
            size_t n = m_bufLen - off;
            if (n > length) n = length;
            std::memcpy(out, m_buffer.data() + off, n);
            m_pos += int64_t(n);
            return int32_t(n);
        }
        if (length >= kFileBuffer) {
            // Goes straight to the caller's memory. m_buffer and its range stay valid, since
            // neither is changed.
            ssize_t n = preadAll(out, length, m_pos);
            if (n < 0) return -1;
            m_pos += n;
            sawUpTo(m_pos);
            return int32_t(n);
        }
        if (m_buffer.empty()) m_buffer.resize(kFileBuffer);
        ssize_t n = preadAll(m_buffer.data(), kFileBuffer, m_pos);
        if (n < 0) {
            // The failed read may have overwritten part of the buffer, so its old range no longer
            // counts.
            m_bufLen = 0;
            return -1;
        }
        m_bufStart = m_pos;
        m_bufLen = size_t(n);
        sawUpTo(m_pos + n);
        if (n == 0) return 0;
        size_t take = size_t(n) < length ? size_t(n) : length;
        std::memcpy(out, m_buffer.data(), take);
        m_pos += int64_t(take);
        return int32_t(take);
    }
    // The size of a regular file is taken at open and asked again only for a
    // position at or past it (the file may have grown since).
    bool atEnd() override {
        if (m_fd < 0) return true;
        if (m_pos >= m_bufStart && m_pos < m_bufStart + int64_t(m_bufLen)) return false;
        // Asking for one byte past the position makes sizeFrom query the system again when the
        // known size ends here, so a file that has grown is noticed.
        if (m_regular) return m_pos >= sizeFrom(m_pos + 1);
        // Without a known size, one byte is read to find out and the position is put back. The
        // byte stays in m_buffer, so the next read still delivers it.
        uint8_t b;
        return read(&b, 1) == 1 ? (--m_pos, false) : true;
    }
    int64_t skip(int64_t count) override {
        if (m_fd < 0) return -1;
        if (count <= 0) return 0;
        if (!m_regular) return IInputStream::skip(count);
        // Capped so that the sum cannot overflow when count is very large.
        int64_t want = count > INT64_MAX - m_pos ? INT64_MAX : m_pos + count;
        return skipWithin(m_pos, sizeFrom(want), count);
    }
    // An open stream answers from the size it knows, without asking again. A closed one looks the
    // path up, and gives -1 if that fails or the file is not regular.
    int64_t getLength() override {
        if (m_fd >= 0) return m_size;
        struct stat st;
        if (stat(m_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
        return int64_t(st.st_size);
    }
    bool setPos(int64_t position) override {
        if (m_fd < 0 || position < 0) return false;
        // The end itself is a valid position; beyond it is refused, after a fresh look at the
        // size. The buffer is kept, as read checks whether it covers the new position.
        if (m_regular && position > sizeFrom(position)) return false;
        m_pos = position;
        return true;
    }

    bool getAbsolutePath(KPLSysString& path) const override {
        if (m_absolute.empty()) return false;
        path = m_absolute;
        return true;
    }
    bool getFileName(KPLSysString& name) const override {
        if (m_path.empty()) return false;
        if (!isValidUTF8(m_path)) {
            reportWarningMessage("KPL::CFileStream::getFileName", "Could not convert path to UTF8!");
            name.clear();
            return true;
        }
        name = m_path;
        return true;
    }

private:
    // The file's size, asked of the system again when it is below want.
    int64_t sizeFrom(int64_t want) {
        if (m_size < want) {
            struct stat st;
            // If the query fails, the last known size stands.
            if (fstat(m_fd, &st) == 0) m_size = int64_t(st.st_size);
        }
        return m_size;
    }
    // A read that delivered bytes up to end shows the file is at least that long.
    void sawUpTo(int64_t end) {
        if (m_regular && end > m_size) m_size = end;
    }
    // Repeats pread until length is met or the file ends. An error after some bytes returns those
    // bytes, and a later read from there runs into the error itself. pread leaves the descriptor's
    // own offset alone, so m_pos is the one position that counts.
    ssize_t preadAll(uint8_t* out, size_t length, int64_t offset) {
        size_t done = 0;
        while (done < length) {
            ssize_t n = ::pread(m_fd, out + done, length - done, off_t(offset + int64_t(done)));
            if (n < 0) {
                if (errno == EINTR) continue;
                return done ? ssize_t(done) : -1;
            }
            if (n == 0) break;
            done += size_t(n);
        }
        return ssize_t(done);
    }

    KPLSysString m_path;
    KPLSysString m_absolute;
    int m_fd = -1;
    int64_t m_pos = 0;
    std::vector<uint8_t> m_buffer;
    // The buffer covers the file from m_bufStart up to, not including, m_bufStart + m_bufLen.
    // m_pos may lie outside it.
    int64_t m_bufStart = 0;
    size_t m_bufLen = 0;
    bool m_regular = false;
    int64_t m_size = -1;  // of a regular file; -1 otherwise
};

// Buffered output; every failure of write, flush and close is reported (a
// short or failed write of the file is never taken for success).
class COutputFileStream : public virtual IRAOutputStream {
public:
    using IOutputStream::write;

    ~COutputFileStream() override {
        if (m_fd >= 0) {
            // close throws on failure, and an exception leaving a destructor ends the program. A
            // caller that must know whether its data was written has to call close itself.
            try {
                close();
            } catch (const IKPLError&) {
                reportWarningMessage("KPL::COutputFileStream::~COutputFileStream", "Failed to close output file");
            }
        }
    }

    CClassID getClassID() const override { return StreamClassIDs::kOutputFile; }
    bool init(const CClassParams& record) override {
        const CFileStreamParams* p = dynamic_cast<const CFileStreamParams*>(&record);
        if (!p || p->path.empty() || p->mode != 0) return false;
        m_path = p->path;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    void open() override {
        if (m_fd >= 0) return;
        // Must come before ::open, because O_TRUNC would empty a file that is still being read as
        // an input.
        if (TulnOrvo::isOpenSourceFile(m_path)) throwFileError(KPL_ERR_FILE_OPEN_FOR_INPUT, __LINE__, m_path);
        int fd;
        do {
            fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) throwFileError(KPL_ERR_IO, __LINE__, m_path, errno);
        m_fd = fd;
        m_pos = 0;
        m_bufStart = 0;
        m_written = 0;
        m_buffer.clear();
        // A reopened stream starts without the earlier failure, which otherwise blocks further
        // writes.
        m_failed = false;
        m_error = 0;
    }
    void close() override {
        if (m_fd < 0) return;
        bool ok = flushBuffer();
        int fd = m_fd;
        // The stream counts as closed from here, even if an error is thrown below, so the
        // destructor does not close the descriptor again.
        m_fd = -1;
        // After EINTR Linux has already released the descriptor. Closing it again could hit one
        // that another thread has just been given.
        if (::close(fd) != 0 && errno != EINTR) {
            // An error from the flush came first and is the one reported.
            if (ok) m_error = errno;
            ok = false;
        }
        m_buffer.clear();
        m_buffer.shrink_to_fit();
        m_pos = 0;
        if (!ok) throwFileError(KPL_ERR_IO, __LINE__, m_path, m_error);
    }
    bool isOpen() const override { return m_fd >= 0; }
    int64_t getPos() const override { return m_fd >= 0 ? m_pos : -1; }

    // Takes all of the bytes or returns -1. Success may just mean that they are buffered, so a
    // disk error can appear in a later write, flush, setPos or close.
    int32_t write(const void* buffer, uint32_t length) override {
        if (m_fd < 0 || m_failed || (!buffer && length) || length > 0x7fffffffu) return -1;
        if (length == 0) return 0;
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        if (m_buffer.empty()) m_bufStart = m_pos;
        // With 65000 bytes waiting, 1000 more would pass 65536, so the 65000 are written out and
        // the 1000 start a new buffer. A block of 65536 or more is not buffered at all.
        if (m_buffer.size() + length > kFileBuffer) {
            if (!flushBuffer()) return -1;
            m_bufStart = m_pos;
            if (length >= kFileBuffer) {
                if (!pwriteAll(p, length, m_pos)) {
                    m_failed = true;
                    return -1;
                }
                m_pos += length;
                return int32_t(length);
            }
        }
        m_buffer.insert(m_buffer.end(), p, p + length);
        m_pos += length;
        return int32_t(length);
    }
    // Hands the buffered bytes to the system. It does not force them onto the disk.
    void flush() override {
        if (m_fd < 0) return;
        if (!flushBuffer()) throwFileError(KPL_ERR_IO, __LINE__, m_path, m_error);
    }

    // The file was truncated at open and only this stream writes it: its size
    // is the end of what was written, flushed or still buffered.
    int64_t getLength() override {
        if (m_fd < 0) return -1;
        int64_t end = m_bufStart + int64_t(m_buffer.size());
        // Going back does not shrink the size: with 100 bytes written, 5 bytes buffered at
        // position 10 end at 15 and the answer is still 100.
        return end > m_written ? end : m_written;
    }
    bool setPos(int64_t position) override {
        if (m_fd < 0 || position < 0) return false;
        // The buffer stands for one unbroken range, so it is written at its old place before the
        // position moves. Unlike the input stream, there is no upper limit.
        if (!flushBuffer()) return false;
        m_pos = position;
        m_bufStart = position;
        return true;
    }

private:
    bool pwriteAll(const uint8_t* p, size_t length, int64_t offset) {
        size_t done = 0;
        while (done < length) {
            ssize_t n = ::pwrite(m_fd, p + done, length - done, off_t(offset + int64_t(done)));
            if (n < 0) {
                if (errno == EINTR) continue;
                // Keeps the first reason, the one that throwFileError shows.
                if (m_error == 0) m_error = errno;
                return false;
            }
            // Counted as failure, since trying again could loop without end. No errno is set for
            // it, so the message may hold the path alone.
            if (n == 0) return false;
            done += size_t(n);
        }
        if (offset + int64_t(length) > m_written) m_written = offset + int64_t(length);
        return true;
    }
    bool flushBuffer() {
        if (m_failed) return false;
        if (m_buffer.empty()) return true;
        bool ok = pwriteAll(m_buffer.data(), m_buffer.size(), m_bufStart);
        // Dropped on failure too. m_failed then refuses further writes, so later data cannot
        // follow a gap as if nothing had happened.
        m_buffer.clear();
        if (!ok) m_failed = true;
        return ok;
    }

    KPLSysString m_path;
    int m_fd = -1;
    int64_t m_pos = 0;
    // Where the first buffered byte belongs in the file. While bytes are waiting, m_pos is the end
    // of their range.
    int64_t m_bufStart = 0;
    std::vector<uint8_t> m_buffer;
    int64_t m_written = 0;  // the end of what reached the file
    bool m_failed = false;
    int m_error = 0;  // errno of the first failure, told in the stream's errors
};

}  // namespace

void registerFileStreamClasses(IKPLClassFactory* f) {
    f->registerClass(StreamClassIDs::kInputFile, &creatorOf<CInputFileStream>);
    f->registerClass(StreamClassIDs::kOutputFile, &creatorOf<COutputFileStream>);
}

}  // namespace KPL

// --- Open-file tracking --------------------------------------------------------------

namespace TulnOrvo {

namespace {

const char* const kTrackPlace = "tulnorvo\\openfiles";

struct OpenFileTable {
    KPL::CKPLSpinLock lock;
    // Registrations per path, compared as plain text. An entry exists just while its count is
    // above zero.
    std::map<std::string, int64_t> counts;
    std::atomic<bool> on{true};
};

OpenFileTable& table() {
    // Not deleted, so code that runs while the process exits can still use the table.
    static OpenFileTable* t = new OpenFileTable;  // lives to the end of the process
    return *t;
}

// A path marked absolute is used as it stands. Another is resolved against the working directory
// at the time of the call, so the same relative path can give different keys after a directory
// change.
std::string keyOf(std::string_view path, bool isAbsolute) {
    if (isAbsolute) return std::string(path);
    std::string p(path);
    KPL::KPLSysString abs = kplGetFullPath(p.c_str());
    return std::string(abs.data(), abs.size());
}

// The path a stream is tracked under; false when it has none.
bool streamPath(KPL::IInputStream& s, std::string& key) {
    KPL::KPLSysString p;
    // Preferred because CInputFileStream fixes it at init, so registering and unregistering find
    // the same key even if the working directory changes in between.
    if (s.getAbsolutePath(p) && !p.empty()) {
        key.assign(p.data(), p.size());
        return true;
    }
    if (s.getFileName(p) && !p.empty()) {
        key = keyOf(std::string_view(p.data(), p.size()), false);
        return true;
    }
    return false;
}

[[noreturn]] void throwInternal(int line, const char* text) {
    KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kTrackPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

}  // namespace

// Calls made while tracking is off are ignored, yet existing counts stay. Switching while files
// are registered therefore breaks the pairing: a file registered while off makes its unregister
// throw once tracking is on.
void setOpenSourceFileTracking(bool on) { table().on.store(on); }

void registerOpenSourceFile(std::string_view path, bool isAbsolute) {
    OpenFileTable& t = table();
    if (!t.on.load()) return;
    // The path is resolved before the lock is taken, so other threads do not spin while the file
    // system is asked.
    std::string key = keyOf(path, isAbsolute);
    std::lock_guard<KPL::CKPLSpinLock> l(t.lock);
    ++t.counts[key];
}

void unregisterOpenSourceFile(std::string_view path, bool isAbsolute) {
    OpenFileTable& t = table();
    if (!t.on.load()) return;
    std::string key = keyOf(path, isAbsolute);
    std::lock_guard<KPL::CKPLSpinLock> l(t.lock);
    // Each unregister needs an earlier register with the same key; without one this throws.
    auto it = t.counts.find(key);
    if (it == t.counts.end())
        throwInternal(__LINE__, "Internal Error: Source is finished with a file that it never registered as open");
    if (it->second <= 0) throwInternal(__LINE__, "Internal Error: Invalid reference count in source file tracking map");
    // Two registrations need two releases: the first leaves 1 and the file still counts as open.
    // The entry goes at 0 because isOpenSourceFile tests just for its presence.
    if (--it->second == 0) t.counts.erase(it);
}

void registerOpenSourceStream(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    if (!stream) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kTrackPlace, __LINE__);
    std::string key;
    // The key is already resolved, so it is passed as absolute. A stream without a path is left
    // untracked, with no error.
    if (streamPath(*stream, key)) registerOpenSourceFile(key, true);
}

void unregisterOpenSourceStream(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    if (!stream) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kTrackPlace, __LINE__);
    std::string key;
    if (streamPath(*stream, key)) unregisterOpenSourceFile(key, true);
}

// COutputFileStream::open asks this before it truncates a file. The answer is false when tracking
// is off, when no file is found at the path, or when the path cannot be resolved.
bool isOpenSourceFile(std::string_view path) {
    OpenFileTable& t = table();
    if (!t.on.load()) return false;
    std::string p(path);
    if (!kplFileExists(p.c_str())) return false;
    std::string key;
    try {
        key = keyOf(p, false);
    } catch (const KPL::IKPLError& e) {
        // A panic is passed on; other errors mean that there is no key to look up.
        if (KPL::isPanic(e)) throw;
        return false;
    }
    std::lock_guard<KPL::CKPLSpinLock> l(t.lock);
    return t.counts.count(key) != 0;
}

}  // namespace TulnOrvo
