// Stream interfaces: every file, memory, compressed and temporary byte stream
// of the SDK is read and written through these.
//
// Streams are SDK objects (clone through a class factory gives an independent
// stream over the same data, positioned at its start) and input streams are
// hashable. Reads and writes that come short are failures, never silent
// success: read() reports the count, completeRead()/completeWrite() answer
// false on a short transfer, and the ...OrThrow forms raise errors 7 and 11.
//
// The failure rule every stream follows:
// - Data a decoder cannot decode (corrupt or truncated compressed data, a bad
//   predictor row) raises the decoder's SDK error from read (flate: 1014).
//   What was decoded before the fault is delivered first, by the reads before
//   the one that raises; every read after it raises again.
// - A negative count from read is only for a transfer that failed below the
//   stream: a file or device read that failed, a user callback that reported
//   a failure, a source stream that answered negative (also a stream that is
//   not open, or a missing buffer). Bytes delivered before the failure come
//   first; the read that meets it answers negative.
// - atEnd never raises for these faults (only the panic error, code 1, passes
//   on): it answers false when the next read would fail or raise, so that the
//   read reports it.
// - open raises the stream's SDK error when it cannot open; tryOpen answers
//   false instead.
// - write answers the count written, -1 on failure; flush and close raise.
#pragma once

#include <cstdint>
#include <string_view>

#include "kplhash.h"
#include "kplobject.h"
#include "kplstring.h"

namespace KPL {

class IOutputStream;

class IKPLStream : public virtual IKPLObject {
public:
    // Opens the stream (from its start when it was closed); raises an SDK error on failure.
    virtual void open() = 0;
    // As open, answering false instead of raising (an error of code 1 is raised again).
    // True when the stream is open afterwards.
    virtual bool tryOpen();
    // Closes the stream (flushing output); closing a closed stream does nothing.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // The current position, -1 when it cannot be told.
    virtual int64_t getPos() const = 0;
};

class IInputStream : public virtual IKPLStream, public virtual IDOMHashable {
public:
    // Up to length bytes: the count read, 0 at the end, negative when the
    // transfer below failed; a decoding failure raises (see the rule above).
    virtual int32_t read(void* buffer, uint32_t length) = 0;
    // True once the stream has delivered its last byte; false when the next
    // read would fail or raise. Raises only the panic error.
    virtual bool atEnd() = 0;
    // The next byte, or -1 at the end or on failure.
    virtual int readByte();
    // Passes up to count bytes; returns the count passed (fewer at the end),
    // negative on error. Streams that cannot seek read and discard.
    virtual int64_t skip(int64_t count);
    // The absolute path of a stream opened from a path (UTF-8); false otherwise.
    virtual bool getAbsolutePath(KPLSysString& path) const;
    // The file name of a file stream (UTF-8); false otherwise.
    virtual bool getFileName(KPLSysString& name) const;
    // Structural hash of the stream's bytes (read through a clone); false when
    // the stream cannot be hashed.
    bool computeHash(uint64_t& hash) override;

    // Exactly length bytes, looping over read; false on a short read.
    bool completeRead(void* buffer, uint32_t length);
    // Error 7 ("Short or failed read") on a short read.
    void completeReadOrThrow(void* buffer, uint32_t length);

    // --- Stream kinds (made through the class factory) ---------------------
    // A file input stream for a UTF-8 path, opened on open/tryOpen; error 6
    // "Failed to allocate input stream" when none can be made.
    static shared_ptr<IInputStream> createFromFile(IKPLClassFactory* factory, std::string_view utf8Path);
    static shared_ptr<IInputStream> createFromFileUTF16(IKPLClassFactory* factory, std::u16string_view path);
    // Over a memory block: with copy (and length > 0) the stream keeps its own
    // copy; otherwise it reads the caller's block, freeing it (kplFree) on
    // release when own is set. Random access. Empty when factory, data or
    // length is missing.
    static shared_ptr<IInputStream> createFromMemory(IKPLClassFactory* factory, const void* data, int32_t length,
                                                     bool copy, bool own);
    // Inflates zlib data (raw deflate when raw is set) from the source.
    static shared_ptr<IInputStream> createFromFlateCompressed(IKPLClassFactory* factory,
                                                              const shared_ptr<IInputStream>& source,
                                                              bool raw = false);
    static shared_ptr<IInputStream> createFromLz4Compressed(IKPLClassFactory* factory,
                                                            const shared_ptr<IInputStream>& source);
    // A stream over (offset, length) of another stream, random access when the
    // source is; error 6 "Failed to allocate Subfile stream".
    static shared_ptr<IInputStream> createSubfile(IKPLClassFactory* factory, const shared_ptr<IInputStream>& source,
                                                  int64_t offset, int64_t length);
    // Ends at the next UEL of the source; error 6 "Failed to allocate UEL stream".
    static shared_ptr<IInputStream> createFromUELStream(IKPLClassFactory* factory,
                                                        const shared_ptr<IInputStream>& source);
    // Decodes TBCP; error 6 "Failed to allocate TBCP stream".
    static shared_ptr<IInputStream> createFromTbcpStream(IKPLClassFactory* factory,
                                                         const shared_ptr<IInputStream>& source, int flags);
    // Every read calls the callback once with the caller's buffer and size; the
    // callback answers 0 (or -1 for a failure), the count produced and an end flag.
    using UserReadFn = int (*)(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd);
    static shared_ptr<IInputStream> createFromUserStream(IKPLClassFactory* factory, UserReadFn read, void* user);

    // An independent reader over the same data; empty when it cannot be cloned.
    static shared_ptr<IInputStream> cloneStream(const shared_ptr<IInputStream>& stream, IKPLClassFactory* factory);
    // Copies from the current position to the end in 4096-byte blocks; a failed write is error 11.
    static void copyData(IInputStream& input, IOutputStream& output);
    // Opens the input, copies it whole with complete writes, flushes the output
    // and closes the input; error 16 when either is missing.
    static void copyToOutputStream(const shared_ptr<IInputStream>& input, const shared_ptr<IOutputStream>& output);
};

class IOutputStream : public virtual IKPLStream {
public:
    // The count written, -1 on failure.
    virtual int32_t write(const void* buffer, uint32_t length) = 0;
    virtual void flush() = 0;

    // A zero-terminated text; the count written, -1 on failure.
    int32_t write(const char* text);
    // Every byte, looping over write; false when it cannot.
    bool completeWrite(const void* buffer, uint32_t length);
    // Error 11 ("Error writing to output stream") when not every byte was written.
    void completeWriteOrThrow(const void* buffer, uint32_t length);
    void completeWriteOrThrow(const char* text);
    // printf in the "C" locale, written completely; the count written, negative on failure.
    int writeFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // --- Stream kinds ------------------------------------------------------
    // mode 0 creates (truncates) the file for writing. Error 6 "Failed to
    // allocate output stream" when none can be made; error 131 when an open
    // input has registered the file.
    static shared_ptr<IOutputStream> createToFile(IKPLClassFactory* factory, std::string_view utf8Path, int mode);
    static shared_ptr<IOutputStream> createToFileUTF16(IKPLClassFactory* factory, std::u16string_view path, int mode);
    // Deflates into the target: zlib format, or bare deflate when raw; level 1..9
    // (error 16 otherwise). Must be opened before writing and closed to finish.
    static shared_ptr<IOutputStream> createToFlateCompressed(IKPLClassFactory* factory,
                                                             const shared_ptr<IOutputStream>& target, int level,
                                                             bool raw);
    // LZ4-compresses into the target; closing it flushes the compressed data
    // (and closes the target when closeTarget is set). The frame carries a
    // checksum of its content, which the decoder checks, unless
    // contentChecksum is false (data that never leaves the process's own
    // temporary store, where the checksum costs more than the compression).
    static shared_ptr<IOutputStream> createToLz4Compressed(IKPLClassFactory* factory,
                                                           const shared_ptr<IOutputStream>& target, bool closeTarget,
                                                           bool contentChecksum = true);
    // Every write calls the function (answering 0, -1 for a negative length, -2 on failure).
    using UserWriteFn = int (*)(void* user, const void* buffer, int32_t length);
    static shared_ptr<IOutputStream> createToUserStream(IKPLClassFactory* factory, UserWriteFn write, void* user);
};

class IRAStream : public virtual IKPLStream {
public:
    // Length in bytes, negative when it cannot be told.
    virtual int64_t getLength() = 0;
    virtual bool setPos(int64_t position) = 0;
};

class IRAInputStream : public virtual IInputStream, public virtual IRAStream {
public:
    // A shared view through which several readers read at positions of their
    // own (the stream itself when it already is one).
    static shared_ptr<IRAInputStream> createShared(IKPLClassFactory* factory, const shared_ptr<IRAInputStream>& stream);
};

class IRAOutputStream : public virtual IOutputStream, public virtual IRAStream {};

class IRAInputOutputStream : public virtual IRAInputStream, public virtual IRAOutputStream {};

// An input stream that can take bytes back: later push backs are read first.
class IInputPushbackStream : public virtual IInputStream {
public:
    virtual bool unread(const void* buffer, uint32_t count) = 0;
    virtual bool unreadByte(uint8_t byte) = 0;
    // Error 16 for a null factory or stream, 6 "Failed to allocate pushback stream".
    static shared_ptr<IInputPushbackStream> create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                                   bool closeSource);
};

// Reads a whole stream from the offset into a buffer sized to the bytes read;
// false when the stream is missing or cannot be opened, positioned or read.
class CKPLBuffer;
bool readStreamToBuffer(const shared_ptr<IInputStream>& stream, CKPLBuffer& buffer, int64_t offset);
bool readStreamToString(const shared_ptr<IInputStream>& stream, KPLSysString& out, int64_t skip);

// The stream itself when it can seek, else a random-access copy in the
// temporary store of the factory's session; error 16 when the factory or the
// stream is null or the factory has no session.
shared_ptr<IRAInputStream> makeRandomAccessStream(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream);

}  // namespace KPL
