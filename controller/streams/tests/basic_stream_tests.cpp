// Memory, file, subfile and flate streams and the shared stream helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <clocale>
#include <cstring>

#include "kplallocator.h"
#include "kplbuffer.h"
#include "kplopenfiles.h"
#include "kplplatform.h"
#include "streamimpl.h"
#include "streamtestutil.h"

using namespace KPL;
using namespace streamtest;

namespace {

// Fixture for the tests below: googletest builds a new one for each test, so factory and temporary
// directory are not shared between them. The helpers prepare input, and the tests then drive the
// streams through the public create functions and compare bytes, counts and error codes.
class StreamTest : public ::testing::Test {
protected:
    shared_ptr<IKPLClassFactory> factory = makeFactory();
    IKPLClassFactory* f() { return factory.get(); }
    TempDir dir;

    // Writes through the library's own file output, so tests that read the file back cover both
    // directions. A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
    void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
        shared_ptr<IOutputStream> out = IOutputStream::createToFile(f(), path, 0);
        out->open();
        ASSERT_TRUE(out->completeWrite(bytes.data(), uint32_t(bytes.size())));
        out->close();
    }
    // Calls zlib directly, so the input of the inflate tests does not depend on the library's own
    // compressor. n goes in as the room available and comes back as the size used, hence the
    // second resize. The check is an EXPECT because ASSERT needs a function returning void.
    std::vector<uint8_t> zlibCompress(const std::vector<uint8_t>& in) {
        uLongf n = compressBound(uLong(in.size()));
        std::vector<uint8_t> out(n);
        EXPECT_EQ(compress2(out.data(), &n, in.data(), uLong(in.size()), 6), Z_OK);
        out.resize(n);
        return out;
    }
};

// --- Memory ------------------------------------------------------------------------

TEST_F(StreamTest, MemoryInputReadsCopyOrCallerBlock) {
    std::vector<uint8_t> bytes = pattern(10000);
    for (bool copy : {true, false}) {
        std::vector<uint8_t> block = bytes;
        shared_ptr<IInputStream> s = IInputStream::createFromMemory(f(), block.data(), int32_t(block.size()), copy, false);
        ASSERT_TRUE(s);
        if (copy) std::fill(block.begin(), block.end(), 0);  // the copy must not see this
        // A read of no bytes would have nothing to fail on, so -1 can only come from the stream
        // being closed.
        EXPECT_EQ(s->read(nullptr, 0), -1) << "closed stream";
        ASSERT_TRUE(s->tryOpen());
        // Without a copy the stream reads the caller's block, which must stay alive until the
        // stream is done; here both end with the loop body.
        EXPECT_EQ(readAll(*s, 777), copy ? bytes : block);
        EXPECT_TRUE(s->atEnd());
        EXPECT_EQ(s->readByte(), -1);
    }
}

TEST_F(StreamTest, MemoryInputOwnedBlockIsFreed) {
    // Taken from kplMalloc because the stream becomes the owner (last argument true) and has to
    // free it with the matching function.
    void* block = kplMalloc(100);
    std::memset(block, 7, 100);
    {
        shared_ptr<IInputStream> s = IInputStream::createFromMemory(f(), block, 100, false, true);
        shared_ptr<IInputStream> c = IInputStream::cloneStream(s, f());
        // Original and clone share ownership: dropping the first must not free the block under the
        // second, and the last one must free it exactly once.
        s.reset();  // the clone still reads the block
        ASSERT_TRUE(c && c->tryOpen());
        EXPECT_EQ(readAll(*c), std::vector<uint8_t>(100, 7));
    }
    // The leak checker of the sanitizer build reports a block that was not freed.
}

TEST_F(StreamTest, MemoryInputRejectsMissingArguments) {
    uint8_t b = 1;
    // One argument is spoiled at a time: the factory, the block, then the length. Each gives a
    // null stream, not an exception.
    EXPECT_FALSE(IInputStream::createFromMemory(nullptr, &b, 1, true, false));
    EXPECT_FALSE(IInputStream::createFromMemory(f(), nullptr, 1, true, false));
    EXPECT_FALSE(IInputStream::createFromMemory(f(), &b, 0, true, false));
    // A record with a null block and a length makes a stream that cannot be opened.
    CInputMemoryParams bad(nullptr, 5, 0, 0);
    shared_ptr<IInputStream> s = createInstance<IInputStream>(f(), CInputMemoryStream::classID, &bad);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->tryOpen());
}

TEST_F(StreamTest, MemoryInputIsRandomAccess) {
    std::vector<uint8_t> bytes = pattern(300);
    shared_ptr<IRAInputStream> s = objectCast<IRAInputStream>(memoryInput(f(), bytes));
    ASSERT_TRUE(s);
    s->open();
    EXPECT_EQ(s->getLength(), 300);
    EXPECT_TRUE(s->setPos(250));
    EXPECT_EQ(s->readByte(), bytes[250]);
    // readByte moved the position from 250 to 251, so 300 - 251 = 49 bytes are left, and skip
    // reports what it really skipped.
    EXPECT_EQ(s->skip(1000), 49);
    EXPECT_TRUE(s->atEnd());
    // The end itself (300) is a valid position, one past it is not, and the refused call leaves
    // the position where it was.
    EXPECT_FALSE(s->setPos(301));
    EXPECT_EQ(s->getPos(), 300);
}

TEST_F(StreamTest, IORAMemoryStreamReadsBackWhatWasWritten) {
    shared_ptr<CIORAMemoryStream> m = CIORAMemoryStream::create(f());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->write("x"), -1) << "closed stream";
    m->open();
    // The count is that of the characters written: "abc 42 1.50" has 11.
    EXPECT_EQ(m->writeFormatted("%s %d %.2f", "abc", 42, 1.5), 11);
    EXPECT_TRUE(m->setPos(0));
    // Writing inside the existing data replaces one byte and keeps the rest, which gives "Abc 42
    // 1.50" below.
    EXPECT_EQ(m->write("A"), 1);
    m->close();
    shared_ptr<IInputStream> c = IInputStream::cloneStream(m, f());
    ASSERT_TRUE(c);
    m->open();
    // A reopened stream starts at zero, so it has to move to the end to append; otherwise "!"
    // would replace the "A".
    m->setPos(m->getLength());
    m->write("!");  // the clone holds its own copy
    m->close();
    ASSERT_TRUE(c->tryOpen());
    std::vector<uint8_t> got = readAll(*c);
    EXPECT_EQ(std::string(got.begin(), got.end()), "Abc 42 1.50");
    ASSERT_TRUE(m->tryOpen());
    got = readAll(*m);
    EXPECT_EQ(std::string(got.begin(), got.end()), "Abc 42 1.50!");
}

TEST_F(StreamTest, IORAMemoryStreamWriteFarPastTheEndFails) {
    shared_ptr<CIORAMemoryStream> m = CIORAMemoryStream::create(f());
    m->open();
    ASSERT_EQ(m->write("abc"), 3);
    // The first position overflows 64 bits when even one byte is added. The others still fit but
    // ask for far more memory than can be had, so both the arithmetic and the allocation are
    // covered.
    for (int64_t at : {INT64_MAX, INT64_MAX - 2, int64_t(1) << 62, int64_t(1) << 40}) {
        // Moving there is allowed; only the write fails, and with a return value, not an
        // exception.
        ASSERT_TRUE(m->setPos(at));
        int32_t n = 0;
        EXPECT_NO_THROW(n = m->write("x")) << at;
        EXPECT_EQ(n, -1) << at;
        EXPECT_FALSE(m->completeWrite("xy", 2));
        EXPECT_EQ(errorCode([&] { m->completeWriteOrThrow("xy", 2); }), KPL_ERR_IO);
    }
    EXPECT_EQ(m->size(), 3u) << "nothing was written";
    // A failed write must not spoil the stream: it can still go back and append at its real end.
    ASSERT_TRUE(m->setPos(3));
    EXPECT_EQ(m->write("d"), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data()), m->size()), "abcd");
}

// --- Helpers --------------------------------------------------------------------------

TEST_F(StreamTest, CompleteReadFailsOnShortData) {
    std::vector<uint8_t> bytes = pattern(10);
    shared_ptr<IInputStream> s = memoryInput(f(), bytes);
    s->open();
    uint8_t buf[16];
    EXPECT_TRUE(s->completeRead(buf, 4));
    // Four of the ten bytes are gone, so six are left and a request for seven fails.
    EXPECT_FALSE(s->completeRead(buf, 7));
    s->close();
    s->open();
    s->skip(5);
    // After the skip five bytes are left, one fewer than asked for; the throwing variant reports a
    // read error.
    EXPECT_EQ(errorCode([&] { s->completeReadOrThrow(buf, 6); }), KPL_ERR_READ);
}

TEST_F(StreamTest, WriteFormattedUsesCLocaleAndLongTexts) {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied, because a later setlocale call may overwrite the text that the pointer refers to.
    std::string saved = old ? old : "C";
    // A decimal-comma locale, from scripts/install-deps.sh.
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is missing";
    char comma[8];
    // Proves that the decimal comma is really in force; without it the check of writeFormatted
    // would pass for the wrong reason.
    std::snprintf(comma, sizeof(comma), "%.1f", 2.5);
    EXPECT_STREQ(comma, "2,5");
    shared_ptr<CIORAMemoryStream> m = CIORAMemoryStream::create(f());
    m->open();
    // Makes a result of 2004 characters: four for "2.5|" and 2000 for the text, so a formatter
    // with a short fixed buffer would cut it.
    std::string big(2000, 'q');
    EXPECT_EQ(m->writeFormatted("%.1f|%s", 2.5, big.c_str()), int(4 + big.size()));
    // The locale belongs to the whole process, so it is put back before the result is compared.
    // The checks since the change are EXPECTs, which do not leave the test early and skip this
    // line.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data()), m->size()), "2.5|" + big);
}

TEST_F(StreamTest, CopyHelpersAndReadToBuffer) {
    std::vector<uint8_t> bytes = pattern(20000);
    shared_ptr<IInputStream> in = memoryInput(f(), bytes);
    shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
    out->open();
    IInputStream::copyToOutputStream(in, out);
    // The input was closed before the copy, and the helper that opened it closes it again.
    EXPECT_FALSE(in->isOpen());
    EXPECT_EQ(std::vector<uint8_t>(out->data(), out->data() + out->size()), bytes);
    EXPECT_EQ(errorCode([&] { IInputStream::copyToOutputStream(in, nullptr); }), KPL_ERR_BAD_ARGUMENTS);

    CKPLBuffer buf;
    // The last argument is the offset to start at: 20000 - 19000 leaves the last 1000 bytes, and
    // 19990 below leaves 10.
    ASSERT_TRUE(readStreamToBuffer(in, buf, 19000));
    EXPECT_EQ(std::vector<uint8_t>(buf.data(), buf.data() + buf.size()),
              std::vector<uint8_t>(bytes.begin() + 19000, bytes.end()));
    KPLSysString text;
    ASSERT_TRUE(readStreamToString(in, text, 19990));
    EXPECT_EQ(text.size(), 10u);
    EXPECT_FALSE(readStreamToBuffer(shared_ptr<IInputStream>(), buf, 0));
}

TEST_F(StreamTest, CopyDataFailsOnAFailedWrite) {
    std::vector<uint8_t> bytes = pattern(5000);
    shared_ptr<IInputStream> in = memoryInput(f(), bytes);
    in->open();
    shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());  // not opened: every write fails
    EXPECT_EQ(errorCode([&] { IInputStream::copyData(*in, *out); }), KPL_ERR_IO);
}

TEST_F(StreamTest, HashFollowsContent) {
    std::vector<uint8_t> a = pattern(9000, 1), b = pattern(9000, 2);
    uint64_t h1 = 0, h2 = 0, h3 = 0;
    ASSERT_TRUE(memoryInput(f(), a)->computeHash(h1));
    ASSERT_TRUE(memoryInput(f(), a)->computeHash(h2));
    // Differs from the first only in the second argument of pattern, with the same length, so a
    // hash of the length alone would fail here.
    ASSERT_TRUE(memoryInput(f(), b)->computeHash(h3));
    EXPECT_EQ(h1, h2);
    EXPECT_NE(h1, h3);
    // The same bytes through a file stream hash alike.
    writeFile(dir.file("h.bin"), a);
    uint64_t h4 = 0;
    ASSERT_TRUE(IInputStream::createFromFile(f(), dir.file("h.bin"))->computeHash(h4));
    EXPECT_EQ(h1, h4);
}

// --- Files ----------------------------------------------------------------------------

TEST_F(StreamTest, FileRoundTripAndRandomAccess) {
    std::vector<uint8_t> bytes = pattern(200000);
    writeFile(dir.file("a.bin"), bytes);
    shared_ptr<IInputStream> in = IInputStream::createFromFile(f(), dir.file("a.bin"));
    ASSERT_TRUE(in->tryOpen());
    EXPECT_EQ(readAll(*in, 70001), bytes);
    shared_ptr<IRAInputStream> ra = objectCast<IRAInputStream>(in);
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->getLength(), 200000);
    ASSERT_TRUE(ra->setPos(123456));
    // Reading byte 123456 moves on to 123457, and the skip of ten then lands on 123467, the byte
    // checked next.
    EXPECT_EQ(ra->readByte(), bytes[123456]);
    EXPECT_EQ(ra->skip(10), 10);
    EXPECT_EQ(ra->readByte(), bytes[123467]);
    KPLSysString abs, name;
    EXPECT_TRUE(in->getAbsolutePath(abs));
    EXPECT_EQ(std::string(abs.c_str()), dir.file("a.bin"));
    EXPECT_TRUE(in->getFileName(name));
}

TEST_F(StreamTest, APathThatIsNotUTF8IsRefusedByInit) {
    shared_ptr<IKPLObject> obj;
    // Made without a record, so that init can be called by hand and its own answer seen;
    // createFromFile turns the refusal into another error.
    ASSERT_TRUE(f()->createInstance(obj, StreamClassIDs::kInputFile, nullptr));
    CFileStreamParams record;  // what createFromFile hands the factory
    record.path = KPLSysString("/tmp/bad\xff\xfe name");
    int code = -1;
    // Starts as true, so the false checked below must come from init itself.
    bool accepted = true;
    code = errorCode([&] { accepted = obj->init(record); });
    EXPECT_EQ(code, 0) << "no error 19 from init";
    EXPECT_FALSE(accepted);
    // Through the create function that is the allocation failure.
    EXPECT_EQ(errorCode([&] { IInputStream::createFromFile(f(), "bad\xff.pdf"); }), KPL_ERR_OUT_OF_MEMORY);
}

TEST_F(StreamTest, AGrowingFileIsReadToItsNewEnd) {
    writeFile(dir.file("grow.bin"), pattern(100));
    shared_ptr<IInputStream> in = IInputStream::createFromFile(f(), dir.file("grow.bin"));
    ASSERT_TRUE(in->tryOpen());
    shared_ptr<IRAInputStream> ra = objectCast<IRAInputStream>(in);
    EXPECT_EQ(readAll(*in).size(), 100u);
    EXPECT_TRUE(in->atEnd());
    // Refused while the file has 100 bytes; the same position is accepted further down, once the
    // file has grown.
    EXPECT_FALSE(ra->setPos(150));
    {
        // Appends through a descriptor of its own, so the stream is not told and must find the new
        // length itself.
        int fd = ::open(dir.file("grow.bin").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> more = pattern(100, 7);
        ASSERT_EQ(::write(fd, more.data(), more.size()), 100);
        ::close(fd);
    }
    EXPECT_FALSE(in->atEnd()) << "the end is asked again once it is reached";
    // Only the 100 new bytes come, as the position stayed at the old end.
    EXPECT_EQ(readAll(*in), pattern(100, 7));
    EXPECT_EQ(ra->getLength(), 200);
    EXPECT_TRUE(ra->setPos(150));
    // From 150 there are 50 bytes up to the new end at 200.
    EXPECT_EQ(ra->skip(1000), 50);
    EXPECT_TRUE(in->atEnd());
}

TEST_F(StreamTest, MissingFileFailsOnOpenNotOnCreate) {
    shared_ptr<IInputStream> in = IInputStream::createFromFile(f(), dir.file("none.bin"));
    ASSERT_TRUE(in);
    // tryOpen answers false where open throws, and only open tells the reason.
    EXPECT_FALSE(in->tryOpen());
    EXPECT_EQ(errorCode([&] { in->open(); }), KPL_ERR_FILE_NOT_FOUND);
    // A factory without the stream classes makes none: error 6.
    shared_ptr<IKPLClassFactory> bare = createClassFactory();
    EXPECT_EQ(errorCode([&] { IInputStream::createFromFile(bare.get(), "x"); }), KPL_ERR_OUT_OF_MEMORY);
}

TEST_F(StreamTest, FileOutputToFullDeviceFails) {
    // /dev/full is a Linux device on which every write fails for lack of space; where it is
    // missing the test is skipped, not failed.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::vector<uint8_t> bytes = pattern(1000);
    // Small writes stay buffered: the failure shows at flush or close.
    shared_ptr<IOutputStream> out = IOutputStream::createToFile(f(), "/dev/full", 0);
    out->open();
    // Succeeds although nothing can be stored, so a caller has to look at flush or close to know
    // that the data arrived.
    EXPECT_TRUE(out->completeWrite(bytes.data(), uint32_t(bytes.size())));
    EXPECT_EQ(errorCode([&] { out->close(); }), KPL_ERR_IO);
    // Large writes fail at once.
    out = IOutputStream::createToFile(f(), "/dev/full", 0);
    out->open();
    std::vector<uint8_t> big = pattern(300000);
    EXPECT_FALSE(out->completeWrite(big.data(), uint32_t(big.size())));
    // The failure is kept after the write that met it: flush and close both report it again, so it
    // cannot be missed by ignoring one result.
    EXPECT_EQ(errorCode([&] { out->flush(); }), KPL_ERR_IO);
    EXPECT_EQ(errorCode([&] { out->close(); }), KPL_ERR_IO);
}

TEST_F(StreamTest, FileOutputToUnwritablePlaceFailsOnOpen) {
    shared_ptr<IOutputStream> out = IOutputStream::createToFile(f(), dir.file("no/such/dir.bin"), 0);
    EXPECT_FALSE(out->tryOpen());
    // A bad third argument is refused by the create function itself, before any open.
    EXPECT_EQ(errorCode([&] { IOutputStream::createToFile(f(), dir.file("x"), 3); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(StreamTest, FileOutputErrorsNameTheFileAndTheSystemsReason) {
    const std::vector<uint8_t> big = pattern(300000), small = pattern(10);
    // Puts error code and text into one string: the first parameter for an I/O error, fixed words
    // for another error or none. A single comparison then checks both.
    auto parameter = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const IKPLError& e) {
            return e.getErrorCode() == KPL_ERR_IO ? std::string(toUTF8SysString(e.getParameter(0))) : "other error";
        }
        return "no error";
    };
    const std::string missing = dir.file("no/such/dir.bin");
    shared_ptr<IOutputStream> out = IOutputStream::createToFile(f(), missing, 0);
    EXPECT_EQ(parameter([&] { out->open(); }), missing + ": No such file or directory");
    // An existing directory fails for another reason than a missing one, which shows that the text
    // comes from the system and is not fixed.
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    out = IOutputStream::createToFile(f(), dir.file("folder"), 0);
    EXPECT_EQ(parameter([&] { out->open(); }), dir.file("folder") + ": Is a directory");
    // A write that failed below the buffer: flush and close tell why.
    out = IOutputStream::createToFile(f(), "/dev/full", 0);
    out->open();
    EXPECT_FALSE(out->completeWrite(big.data(), uint32_t(big.size())));
    EXPECT_EQ(parameter([&] { out->flush(); }), "/dev/full: No space left on device");
    EXPECT_EQ(parameter([&] { out->close(); }), "/dev/full: No space left on device");
    // Buffered bytes that fail when closed.
    out = IOutputStream::createToFile(f(), "/dev/full", 0);
    out->open();
    EXPECT_TRUE(out->completeWrite(small.data(), uint32_t(small.size())));
    EXPECT_EQ(parameter([&] { out->close(); }), "/dev/full: No space left on device");
    // Reopened, the stream starts without the old failure.
    out->open();
    EXPECT_EQ(parameter([&] { out->close(); }), "no error");
}

TEST_F(StreamTest, FileOutputSeeksAndOverwrites) {
    shared_ptr<IRAOutputStream> out =
        objectCast<IRAOutputStream>(IOutputStream::createToFile(f(), dir.file("s.bin"), 0));
    ASSERT_TRUE(out);
    out->open();
    out->completeWriteOrThrow("hello world");
    // "WORLD" covers bytes 6 to 10, ending exactly at the old end, so the length stays 11.
    ASSERT_TRUE(out->setPos(6));
    out->completeWriteOrThrow("WORLD");
    EXPECT_EQ(out->getLength(), 11);
    out->close();
    CKPLBuffer buf;
    ASSERT_TRUE(readStreamToBuffer(IInputStream::createFromFile(f(), dir.file("s.bin")), buf, 0));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), buf.size()), "hello WORLD");
}

TEST_F(StreamTest, OpenInputRefusesWritableStream) {
    writeFile(dir.file("src.pdf"), pattern(10));
    shared_ptr<IInputStream> a = IInputStream::createFromFile(f(), dir.file("src.pdf"));
    // The same file under another spelling: the registry must see through "/./" and count two
    // registrations of one file.
    shared_ptr<IInputStream> b = IInputStream::createFromFile(f(), dir.path() + "/./src.pdf");
    TulnOrvo::registerOpenSourceStream(a);
    TulnOrvo::registerOpenSourceStream(b);
    EXPECT_TRUE(TulnOrvo::isOpenSourceFile(dir.file("src.pdf")));
    shared_ptr<IOutputStream> out = IOutputStream::createToFile(f(), dir.file("src.pdf"), 0);
    EXPECT_EQ(errorCode([&] { out->open(); }), 131);
    TulnOrvo::unregisterOpenSourceStream(a);
    // One registration is left, through the other spelling, so writing stays refused with error
    // 131 until that one goes too.
    EXPECT_EQ(errorCode([&] { out->open(); }), 131) << "still registered once";
    TulnOrvo::unregisterOpenSourceStream(b);
    EXPECT_FALSE(TulnOrvo::isOpenSourceFile(dir.file("src.pdf")));
    EXPECT_TRUE(out->tryOpen());
    out->close();
    // Registrations must balance: taking back one that is no longer there is an error.
    EXPECT_EQ(errorCode([&] { TulnOrvo::unregisterOpenSourceStream(a); }), KPL_ERR_GENERAL);
    EXPECT_EQ(errorCode([&] { TulnOrvo::registerOpenSourceStream(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
    // Memory streams are not tracked.
    std::vector<uint8_t> bytes = pattern(3);
    // Two different streams on purpose: for a tracked kind the second call would fail as above,
    // here both do nothing.
    TulnOrvo::registerOpenSourceStream(memoryInput(f(), bytes));
    TulnOrvo::unregisterOpenSourceStream(memoryInput(f(), bytes));
}

// --- Restart after close ------------------------------------------------------------

TEST_F(StreamTest, TryOpenAfterCloseRestartsAtZero) {
    std::vector<uint8_t> bytes = pattern(50000);
    writeFile(dir.file("r.bin"), bytes);
    std::vector<uint8_t> z = zlibCompress(bytes);
    shared_ptr<CIORAMemoryStream> io = CIORAMemoryStream::create(f());
    // Filled and closed first, as the loop below opens each stream itself.
    io->open();
    io->completeWriteOrThrow(bytes.data(), uint32_t(bytes.size()));
    io->close();
    struct Case {
        const char* name;
        shared_ptr<IInputStream> stream;
        std::vector<uint8_t> expect;
    };
    std::vector<Case> cases = {
        {"memory", memoryInput(f(), bytes), bytes},
        {"io memory", io, bytes},
        {"file", IInputStream::createFromFile(f(), dir.file("r.bin")), bytes},
        {"flate", IInputStream::createFromFlateCompressed(f(), memoryInput(f(), z)), bytes},
        {"subfile", IInputStream::createSubfile(f(), memoryInput(f(), bytes), 100, 1000),
         std::vector<uint8_t>(bytes.begin() + 100, bytes.begin() + 1100)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.stream->tryOpen());
        // Stops after 300 bytes, part of the way through every case, so that a position or an
        // inflate state kept across close would show in the second reading.
        uint8_t buf[300];
        ASSERT_TRUE(c.stream->completeRead(buf, sizeof(buf)));
        c.stream->close();
        c.stream->close();  // closing a closed stream does nothing
        EXPECT_FALSE(c.stream->isOpen());
        ASSERT_TRUE(c.stream->tryOpen());
        EXPECT_EQ(c.stream->getPos(), 0);
        EXPECT_EQ(readAll(*c.stream), c.expect);
        c.stream->close();
    }
}

// --- Subfiles -------------------------------------------------------------------------

TEST_F(StreamTest, SubfileOverSequentialAndRandomAccessSources) {
    std::vector<uint8_t> bytes = pattern(5000);
    std::vector<uint8_t> want(bytes.begin() + 1234, bytes.begin() + 1234 + 2000);
    // A sequential source: a flate stream.
    shared_ptr<IInputStream> seq =
        IInputStream::createSubfile(f(), IInputStream::createFromFlateCompressed(f(), memoryInput(f(), zlibCompress(bytes))), 1234, 2000);
    // A subfile offers random access only when its source does; a flate stream can only be read
    // forwards.
    EXPECT_FALSE(objectCast<IRAInputStream>(seq));
    ASSERT_TRUE(seq->tryOpen());
    EXPECT_EQ(readAll(*seq, 333), want);
    // A random-access source, shared with another reader that moves it.
    shared_ptr<IInputStream> src = memoryInput(f(), bytes);
    shared_ptr<IRAInputStream> ra = objectCast<IRAInputStream>(IInputStream::createSubfile(f(), src, 1234, 2000));
    ASSERT_TRUE(ra);
    ASSERT_TRUE(ra->tryOpen());
    EXPECT_EQ(ra->getLength(), 2000);
    uint8_t b[10];
    ASSERT_TRUE(ra->completeRead(b, 10));
    // Moves the shared source behind the subfile's back. The subfile must set the source's
    // position itself before reading, or it would deliver bytes from the wrong place.
    objectCast<IRAInputStream>(src)->setPos(0);
    // Ten bytes before the end of the 2000, so the next read ends exactly there and atEnd must be
    // true.
    ASSERT_TRUE(ra->setPos(1990));
    ASSERT_TRUE(ra->completeRead(b, 10));
    EXPECT_EQ(0, std::memcmp(b, want.data() + 1990, 10));
    EXPECT_TRUE(ra->atEnd());
    // Past the end of the source: the range is cut at the source's end.
    shared_ptr<IRAInputStream> cut = objectCast<IRAInputStream>(IInputStream::createSubfile(f(), src, 4990, 100));
    cut->open();
    // The source has 5000 bytes, so of the 100 asked for at 4990 only ten exist.
    EXPECT_EQ(cut->getLength(), 10);
    EXPECT_EQ(readAll(*cut).size(), 10u);
    EXPECT_EQ(errorCode([&] { IInputStream::createSubfile(f(), src, -1, 5); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(StreamTest, PDFSubfileChecksEndstream) {
    std::string pdf = "1 0 obj<</Length 5>>stream\nABCDEFGHIJ\nendstream\nendobj\n";
    std::vector<uint8_t> bytes(pdf.begin(), pdf.end());
    // Found by search, so the header text can change without a number to keep in step.
    int64_t data = int64_t(pdf.find("ABC"));
    shared_ptr<IRAInputStream> src = objectCast<IRAInputStream>(memoryInput(f(), bytes));
    struct Case {
        int64_t length;
        const char* expect;
    } cases[] = {{10, "ABCDEFGHIJ"}, {5, "ABCDEFGHIJ"}, {0, "ABCDEFGHIJ"}};
    // Only a length of 10 is followed by a line end and "endstream". With 5 and 0 the data goes on
    // at that point, yet all ten bytes must come, and the line end before "endstream" is not part
    // of them.
    for (const Case& c : cases) {
        shared_ptr<IRAInputStream> s;
        CPDFSubfileStream::create(s, f(), src, data, c.length);
        ASSERT_TRUE(s && s->tryOpen());
        std::vector<uint8_t> got = readAll(*s);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.expect) << c.length;
    }
    shared_ptr<IRAInputStream> s;
    // A null factory and a negative start are argument errors, thrown before any stream is made.
    EXPECT_EQ(errorCode([&] { CPDFSubfileStream::create(s, f(), src, -1, 1); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { CPDFSubfileStream::create(s, nullptr, src, 0, 1); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(StreamTest, PDFSubfileWithAHugeLengthEndsWithTheSource) {
    // A damaged /Length near the 64-bit limit: the range is cut at the end of the source.
    std::string pdf = "stream\nABCDEF\nendstream";
    std::vector<uint8_t> bytes(pdf.begin(), pdf.end());
    shared_ptr<IRAInputStream> src = objectCast<IRAInputStream>(memoryInput(f(), bytes));
    // The data starts at 7, so both lengths overflow when added to it: INT64_MAX - 6 is the
    // smallest that does, with a sum one past the limit.
    for (int64_t length : {INT64_MAX, INT64_MAX - 6}) {
        shared_ptr<IRAInputStream> s;
        CPDFSubfileStream::create(s, f(), src, 7, length);
        ASSERT_TRUE(s && s->tryOpen());
        EXPECT_EQ(s->getLength(), int64_t(pdf.size()) - 7);
        std::vector<uint8_t> got = readAll(*s);
        // Everything up to the end of the source is delivered, 16 bytes here, "endstream"
        // included.
        EXPECT_EQ(std::string(got.begin(), got.end()), pdf.substr(7));
    }
}

// --- Flate ----------------------------------------------------------------------------

TEST_F(StreamTest, FlateRoundTripsReadByZlib) {
    std::vector<uint8_t> bytes = pattern(300000);
    // One byte in three is the same, which gives the compressor enough to gain for the size check
    // below.
    for (size_t i = 0; i < bytes.size(); i += 3) bytes[i] = 'a';  // something to compress
    for (bool raw : {false, true}) {
        for (int level : {1, 5, 9}) {
            SCOPED_TRACE(testing::Message() << "raw " << raw << " level " << level);
            shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(f());
            shared_ptr<IOutputStream> z = IOutputStream::createToFlateCompressed(f(), sink, level, raw);
            z->open();
            EXPECT_TRUE(sink->isOpen()) << "opening the compressor opens its target";
            // The pieces do not divide the data evenly: 42 of 7000 bytes and a last one of 6000,
            // so the compressor has to carry its state across writes.
            for (size_t off = 0; off < bytes.size(); off += 7000) {
                uint32_t n = uint32_t(std::min<size_t>(7000, bytes.size() - off));
                ASSERT_TRUE(z->completeWrite(bytes.data() + off, n));
            }
            // Closing writes the end of the compressed data, so the sink is complete only after
            // this.
            z->close();
            EXPECT_FALSE(sink->isOpen()) << "closed again by the compressor that opened it";
            std::vector<uint8_t> packed(sink->data(), sink->data() + sink->size());
            EXPECT_LT(packed.size(), bytes.size());
            // zlib itself reads the output.
            z_stream zs{};
            // Negative window bits tell zlib to expect bare deflate data, without its header and
            // checksum.
            ASSERT_EQ(inflateInit2(&zs, raw ? -MAX_WBITS : MAX_WBITS), Z_OK);
            // Ten bytes more than expected, so that surplus output would show in total_out and
            // fail the comparison.
            std::vector<uint8_t> back(bytes.size() + 10);
            zs.next_in = packed.data();
            zs.avail_in = uInt(packed.size());
            zs.next_out = back.data();
            zs.avail_out = uInt(back.size());
            // Z_FINISH inflates everything in one call; Z_STREAM_END means that the end mark was
            // found, not just that the input ran out.
            EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
            back.resize(zs.total_out);
            inflateEnd(&zs);
            EXPECT_EQ(back, bytes);
            // And our inflater too.
            shared_ptr<IInputStream> in = IInputStream::createFromFlateCompressed(f(), sink, raw);
            ASSERT_TRUE(in->tryOpen());
            EXPECT_EQ(readAll(*in, 4096), bytes);
            EXPECT_TRUE(in->atEnd());
        }
    }
}

TEST_F(StreamTest, FlateRejectsBadLevelAndMissingTarget) {
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(f());
    // Valid levels run from 1 to 9, so 0 and 10 are the nearest values outside on either side.
    EXPECT_EQ(errorCode([&] { IOutputStream::createToFlateCompressed(f(), sink, 0, false); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { IOutputStream::createToFlateCompressed(f(), sink, 10, false); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { IOutputStream::createToFlateCompressed(f(), nullptr, 5, false); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(StreamTest, CorruptFlateDeliversWhatInflatedThenFails) {
    std::vector<uint8_t> bytes = pattern(100000);
    std::vector<uint8_t> z = zlibCompress(bytes);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> corrupt = z;
    // Changes 64 bytes in the middle and keeps the size, so the damage is met only while
    // inflating.
    for (size_t i = z.size() / 2; i < z.size() / 2 + 64; ++i) corrupt[i] ^= 0x5a;
    std::vector<uint8_t> truncated(z.begin(), z.begin() + z.size() / 2);
    std::vector<uint8_t> badHeader = z;
    // The low four bits of a zlib header's first byte name the method, which must be 8; zero makes
    // the header invalid from the start.
    badHeader[0] = 0x00;
    std::vector<Case> cases = {{"corrupt", corrupt}, {"truncated", truncated}, {"bad header", badHeader}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IInputStream> in = IInputStream::createFromFlateCompressed(f(), memoryInput(f(), c.data));
        ASSERT_TRUE(in->tryOpen());
        std::vector<uint8_t> got;
        uint8_t buf[1000];
        // got lives outside the lambda, so what was read before the exception is still there to
        // check. Reaching the end without an error would give code 0 and fail the test.
        int code = errorCode([&] {
            for (;;) {
                int32_t n = in->read(buf, sizeof(buf));
                ASSERT_GE(n, 0);
                if (n == 0) break;
                got.insert(got.end(), buf, buf + n);
            }
        });
        EXPECT_EQ(code, KPL_ERR_DEFLATE);
        // The data before the damaged half inflate intact and are delivered.
        if (std::string(c.name) != "bad header") {
            // Half of the input holds roughly half of the 100000 bytes; 30000 is a bound well
            // below that, so the check does not hang on how exactly the data was packed.
            ASSERT_GE(got.size(), 30000u);
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + 30000, bytes.begin()));
        }
    }
}

TEST_F(StreamTest, FlateGivesItsCompressedStream) {
    std::vector<uint8_t> bytes = pattern(1000);
    std::vector<uint8_t> z = zlibCompress(bytes);
    shared_ptr<CFlateInputStream> in =
        objectCast<CFlateInputStream>(IInputStream::createFromFlateCompressed(f(), memoryInput(f(), z)));
    ASSERT_TRUE(in);
    // Gives the packed bytes as they are, without inflating, and works although the flate stream
    // was never opened.
    shared_ptr<IInputStream> raw = in->getCompressedStream(f());
    ASSERT_TRUE(raw && raw->tryOpen());
    EXPECT_EQ(readAll(*raw), z);
    shared_ptr<IInputStream> clone = IInputStream::cloneStream(in, f());
    ASSERT_TRUE(clone && clone->tryOpen());
    // The clone inflates from the beginning, not disturbed by the packed bytes having just been
    // read through the other stream.
    EXPECT_EQ(readAll(*clone), bytes);
}

}  // namespace
