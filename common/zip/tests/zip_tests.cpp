// Zip archives: written archives checked by unzip, read back, updated.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../../controller/streams/tests/streamtestutil.h"
#include "kplbuffer.h"
#include "kpltempstore.h"
#include "kplzip.h"

using namespace KPL;
using namespace streamtest;

namespace {

// The shell's command -v exits with 0 only when it finds the tool, and its output is thrown away.
// name goes into the command unquoted, so it has to be a single plain word.
bool haveTool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Returns what cmd wrote to standard output; standard error is captured only if cmd itself
// redirects it with 2>&1. status receives the raw value of pclose, where 0 still means a normal
// exit with code 0, or -1 when the pipe could not be opened.
std::string run(const std::string& cmd, int& status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    status = pclose(p);
    return out;
}

// Member order matters here: store is built from f() and dir.path(), so factory and dir have to be
// declared before it. Destruction runs the other way, so the store goes before the directory it
// was given.
class ZipTest : public ::testing::Test {
protected:
    shared_ptr<IKPLClassFactory> factory = makeFactory();
    IKPLClassFactory* f() { return factory.get(); }
    TempDir dir;
    shared_ptr<IKPLTempStore> store = IKPLTempStore::create(f(), dir.path(), CTempStoreSettings());

    shared_ptr<IInputStream> mem(const std::string& s) {
        return IInputStream::createFromMemory(f(), s.data(), int32_t(s.size()), true, false);
    }
    // A failed open is recorded as a test failure without stopping the read. Exceptions from the
    // stream pass through to the caller, which the test of damaged entries depends on.
    std::string read(const shared_ptr<IInputStream>& s) {
        EXPECT_TRUE(s->tryOpen());
        std::vector<uint8_t> v = readAll(*s);
        s->close();
        return std::string(v.begin(), v.end());
    }
    // Repetitive text that deflates well: the numbers cycle from 0 to 96, which makes 157930 bytes
    // in all. That is far more than the 4096-byte buffer in run, so comparisons against it also
    // cover output that arrives in many chunks.
    std::string big() {
        std::string s;
        for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i % 97) + "\n";
        return s;
    }
    // Writes a test archive to path.
    void writeArchive(const std::string& path) {
        shared_ptr<IOutputStream> out = IOutputStream::createToFile(f(), path, 0);
        shared_ptr<IZip> zip = IZip::createNew(store, out);
        // The last argument picks the method: true deflates the content, false stores it as it is.
        zip->addEntry("/[Content_Types].xml", mem("<Types/>"), false, true);
        zip->addEntry("/Documents/1/Pages/1.fpage", mem(big()), false, true);
        zip->addEntry("stored.bin", mem("stored bytes"), false, false);
        // The three piece names form one logical entry, /Big, which reads back as
        // "first-second-third". Deflated and stored pieces are mixed on purpose, as each piece
        // carries its own method.
        zip->addEntry("/Big/[0].piece", mem("first-"), false, true);
        zip->addEntry("/Big/[1].piece", mem("second-"), false, false);
        zip->addEntry("/Big/[2].last.piece", mem("third"), false, true);
        zip->addEntry("stored.bin", mem("replaced"), false, false);  // replaces the earlier one
        zip->finish();
        EXPECT_FALSE(out->isOpen()) << "the archive opened its output and closes it";
    }
};

TEST_F(ZipTest, WrittenArchivePassesUnzip) {
    ASSERT_TRUE(haveTool("unzip")) << "unzip is missing (scripts/install-deps.sh installs it)";
    std::string path = dir.file("a.zip");
    writeArchive(path);
    int status = 0;
    std::string log = run("unzip -t '" + path + "' 2>&1", status);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("No errors detected"), std::string::npos) << log;
    // Standard error stays out of this command, since the output has to equal the entry content
    // byte for byte.
    EXPECT_EQ(run("unzip -p '" + path + "' stored.bin", status), "replaced");
    EXPECT_EQ(run("unzip -p '" + path + "' Documents/1/Pages/1.fpage", status), big());
    std::string list = run("unzip -Z1 '" + path + "'", status);
    // The listing follows the order of the central directory. Names have lost their leading slash,
    // and stored.bin comes last because the replacement was added after the pieces, not put in the
    // old position.
    EXPECT_EQ(list, "[Content_Types].xml\nDocuments/1/Pages/1.fpage\nBig/[0].piece\nBig/[1].piece\nBig/[2].last.piece\nstored.bin\n");
}

TEST_F(ZipTest, ReadsBackWhatItWrote) {
    std::string path = dir.file("b.zip");
    writeArchive(path);
    // With a null output the archive can only be read, which is why the addEntry call at the end
    // of this test fails.
    shared_ptr<IZip> zip = IZip::create(store, IInputStream::createFromFile(f(), path), nullptr);
    uint32_t pieces = 0;
    // Lookup ignores case and the leading slash. pieces is 1 for a plain entry and the number of
    // parts for one split into pieces, so /Big gives 3.
    EXPECT_TRUE(zip->hasEntry("/documents/1/PAGES/1.fpage", pieces));
    EXPECT_EQ(pieces, 1u);
    EXPECT_TRUE(zip->hasEntry("/Big", pieces));
    EXPECT_EQ(pieces, 3u);
    EXPECT_FALSE(zip->hasEntry("/missing", pieces));
    EXPECT_EQ(read(zip->openEntry("/Documents/1/Pages/1.fpage")), big());
    EXPECT_EQ(read(zip->openEntry("Big")), "first-second-third");
    EXPECT_EQ(read(zip->openEntry("/STORED.BIN")), "replaced");
    bool compressed = false;
    uint64_t csize = 0, usize = 0;
    uint32_t crc = 0;
    // The raw stream delivers the bytes as they lie in the archive, still deflated. Its length
    // therefore matches csize, while usize and crc describe the original 8 bytes of "<Types/>".
    std::string raw = read(zip->openRawEntry("/[Content_Types].xml", compressed, csize, usize, crc));
    EXPECT_TRUE(compressed);
    EXPECT_EQ(raw.size(), csize);
    EXPECT_EQ(usize, 8u);
    EXPECT_EQ(crc, uint32_t(crc32(0, reinterpret_cast<const Bytef*>("<Types/>"), 8)));
    CKPLVector<KPLSysString> names;
    zip->getEntryNames(names);
    // Names are counted per physical entry: two plain parts, three pieces and stored.bin make 6,
    // even though /Big can be opened as one.
    EXPECT_EQ(names.size(), 6u);
    EXPECT_EQ(errorCode([&] { zip->openEntry("/nope"); }), 2701);
    EXPECT_EQ(errorCode([&] { zip->addEntry("x", mem("x"), false, true); }), KPL_ERR_UNDEFINED) << "read only";
}

TEST_F(ZipTest, UpdatesIntoANewOutput) {
    std::string src = dir.file("src.zip"), dst = dir.file("dst.zip");
    writeArchive(src);
    {
        // The inner scope drops the archive and its output before dst is opened again below.
        shared_ptr<IOutputStream> out = IOutputStream::createToFile(f(), dst, 0);
        shared_ptr<IZip> zip = IZip::create(store, IInputStream::createFromFile(f(), src), out);
        zip->removeEntry("/Big");  // every piece
        // Replaces an entry that came from the source archive, where writeArchive replaced one
        // added in the same session.
        zip->addEntry("/stored.bin", mem("updated"), false, true);
        zip->addEntry("/new.txt", mem("new entry"), false, false);
        EXPECT_EQ(read(zip->openEntry("/new.txt")), "new entry") << "added entries can be read before finish";
        zip->finish();
        // After finish the archive accepts neither additions nor reads, even of entries that could
        // be read just before.
        EXPECT_EQ(errorCode([&] { zip->addEntry("late", mem("x"), false, true); }), KPL_ERR_UNDEFINED);
        EXPECT_EQ(errorCode([&] { zip->openEntry("/new.txt"); }), KPL_ERR_UNDEFINED);
    }
    shared_ptr<IZip> back = IZip::create(store, IInputStream::createFromFile(f(), dst), nullptr);
    uint32_t pieces;
    EXPECT_FALSE(back->hasEntry("/Big", pieces));
    // Removing the logical name has to take the physical pieces with it, so a lookup by piece name
    // fails as well.
    EXPECT_FALSE(back->hasEntry("/Big/[1].piece", pieces));
    EXPECT_EQ(read(back->openEntry("/stored.bin")), "updated");
    EXPECT_EQ(read(back->openEntry("/new.txt")), "new entry");
    // This entry was never touched during the update, so it shows that unchanged content is
    // carried over to the new output.
    EXPECT_EQ(read(back->openEntry("/Documents/1/Pages/1.fpage")), big());
    if (haveTool("unzip")) {
        int status = 0;
        std::string log = run("unzip -t '" + dst + "' 2>&1", status);
        EXPECT_EQ(status, 0) << log;
    }
}

// Removals shift the entries after them: every later lookup still finds the
// right entry, plain or in pieces.
TEST_F(ZipTest, LookupsAfterRemovalsAndReplacements) {
    std::string src = dir.file("src.zip");
    writeArchive(src);
    shared_ptr<IOutputStream> out = IOutputStream::createToFile(f(), dir.file("dst.zip"), 0);
    shared_ptr<IZip> zip = IZip::create(store, IInputStream::createFromFile(f(), src), out);
    // Even numbers are deflated and odd ones stored, so both methods occur among the entries that
    // shift.
    for (int i = 0; i < 50; ++i)
        zip->addEntry("/n/" + std::to_string(i), mem("entry " + std::to_string(i)), false, i % 2 == 0);
    // Removing the first entry of the source moves everything behind it, the pieces of /Big
    // included.
    zip->removeEntry("/[Content_Types].xml");
    // The upper-case N shows that removal ignores case just as lookup does.
    zip->removeEntry("/N/7");
    zip->addEntry("/n/3", mem("replaced"), false, true);
    zip->removeEntry("/n/10");
    uint32_t pieces = 0;
    EXPECT_FALSE(zip->hasEntry("/n/7", pieces));
    EXPECT_FALSE(zip->hasEntry("/n/10", pieces));
    EXPECT_TRUE(zip->hasEntry("/Big", pieces));
    EXPECT_EQ(pieces, 3u);
    EXPECT_EQ(read(zip->openEntry("/Big")), "first-second-third");
    EXPECT_EQ(read(zip->openEntry("/n/3")), "replaced");
    // The samples sit where a stale position would show: 0 lies before the removed numbers, 8 and
    // 11 come right after the removed 7 and 10, and 49 is the last one added.
    for (int i : {0, 8, 11, 49}) EXPECT_EQ(read(zip->openEntry("/n/" + std::to_string(i))), "entry " + std::to_string(i));
    zip->finish();
}

TEST_F(ZipTest, ReadsArchivesOfTheZipTool) {
    ASSERT_TRUE(haveTool("zip")) << "zip is missing (scripts/install-deps.sh installs it)";
    std::string content = big();
    {
        FILE* fp = std::fopen(dir.file("doc.txt").c_str(), "wb");
        ASSERT_TRUE(fp);
        std::fwrite(content.data(), 1, content.size(), fp);
        std::fclose(fp);
    }
    int status = 0;
    // The second zip call updates the archive made by the first and puts doc.txt in again with -0,
    // which stores without compression. Chaining with && makes status nonzero if any step fails.
    run("cd '" + dir.path() + "' && zip -q -9 tool.zip doc.txt && zip -q -0 tool.zip -r . -i doc.txt 2>&1", status);
    ASSERT_EQ(status, 0);
    // A sequential source is copied into the store first.
    shared_ptr<IInputStream> seq = IInputStream::createSubfile(f(), IInputStream::createSubfile(f(), IInputStream::createFromFile(f(), dir.file("tool.zip")), 0, 1 << 30), 0, 1 << 30);
    // Both nested subfiles claim 1 << 30 bytes, far more than the archive holds, so their stated
    // length says nothing about where the archive ends.
    shared_ptr<IZip> zip = IZip::create(store, seq, nullptr);
    EXPECT_EQ(read(zip->openEntry("DOC.TXT")), content);
}

TEST_F(ZipTest, Errors) {
    // Neither a hundred x characters nor the two bytes "PK" contain an end of central directory
    // record, which alone takes at least 22 bytes.
    EXPECT_EQ(errorCode([&] { IZip::create(store, mem(std::string(100, 'x')), nullptr); }), 1001);
    EXPECT_EQ(errorCode([&] { IZip::create(store, mem("PK"), nullptr); }), 1001);
    EXPECT_EQ(errorCode([&] { IZip::create(store, nullptr, nullptr); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { IZip::createNew(store, nullptr); }), KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(f());
    shared_ptr<IZip> zip = IZip::createNew(store, sink);
    zip->addEntry("a", mem("data"), false, true);
    bool c;
    uint64_t cs, us;
    uint32_t crc;
    EXPECT_EQ(errorCode([&] { zip->openRawEntry("a", c, cs, us, crc); }), 2700) << "write-only archive";
    EXPECT_EQ(errorCode([&] { zip->addEntry("b", IInputStream::createFromFile(f(), dir.file("none")), false, true); }),
              KPL_ERR_IO);
    // The failed addition of "b" must leave the archive usable: finish still works, and "a" reads
    // back below.
    zip->finish();
    // What was written reads back through the stream interfaces too.
    shared_ptr<IZip> back = IZip::create(store, sink, nullptr);
    EXPECT_EQ(read(back->openEntry("a")), "data");
}

namespace {
// The offset of the central directory record of the named entry.
size_t centralRecord(const std::string& zip, const std::string& name) {
    // Walks the central directory signatures; in such a record the file name starts 46 bytes in.
    // Only the first name.size() characters are compared, so the name asked for must not be the
    // beginning of another entry's name. When nothing matches, the test fails but 0 is returned,
    // still a valid offset for the caller's edit.
    for (size_t p = zip.find("PK\x01\x02"); p != std::string::npos; p = zip.find("PK\x01\x02", p + 1))
        if (zip.compare(p + 46, name.size(), name) == 0) return p;
    ADD_FAILURE() << "no record of " << name;
    return 0;
}
}  // namespace

TEST_F(ZipTest, DamagedOrEncryptedEntriesAreRefused) {
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(f());
    {
        shared_ptr<IZip> w = IZip::createNew(store, sink);
        w->addEntry("s.txt", mem("stored bytes"), false, false);
        w->addEntry("d.txt", mem(big()), false, true);
        w->finish();
    }
    // Each case below changes one byte in its own copy of these bytes, and the two reads that
    // follow prove that the unchanged archive is accepted.
    const std::string good(reinterpret_cast<const char*>(sink->data()), sink->size());
    auto open = [&](const std::string& bytes) { return IZip::create(store, mem(bytes), nullptr); };
    EXPECT_EQ(read(open(good)->openEntry("s.txt")), "stored bytes");
    EXPECT_EQ(read(open(good)->openEntry("d.txt")), big());

    struct Case {
        const char* name;
        std::string bytes;
        const char* entry;
        int code;
    };
    std::string flipped = good;
    // The local header takes 30 bytes and the name "s.txt" 5, so the data starts at 35 and index 3
    // in it is the "r" of "stored". Flipping 0x20 turns it into "R" and leaves the length alone.
    flipped[30 + 5 + 3] ^= 0x20;  // a byte of the stored data: "stoRed"
    std::string badCrc = good;
    // Offset 16 of a central directory record holds the CRC-32 of the uncompressed data.
    badCrc[centralRecord(good, "d.txt") + 16] ^= 0x01;
    std::string longer = good;
    // Offset 24 is the low byte of the uncompressed size; "stored bytes" has 12 characters.
    longer[centralRecord(good, "s.txt") + 24] = 11;  // a size one short of the data
    std::string encrypted = good;
    // Offset 8 holds the general purpose flags, whose lowest bit marks an encrypted entry.
    encrypted[centralRecord(good, "s.txt") + 8] |= 0x01;
    const Case cases[] = {
        {"a flipped byte of stored data", flipped, "s.txt", KPL_ERR_PART_PROCESSING},
        {"a wrong CRC of deflated data", badCrc, "d.txt", KPL_ERR_PART_PROCESSING},
        {"more data than the size", longer, "s.txt", KPL_ERR_PART_PROCESSING},
        {"an encrypted entry", encrypted, "s.txt", KPL_ERR_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IZip> zip = open(c.bytes);
        std::string description;
        // Stays 0 if nothing is thrown, which matches no expected code, so a damaged entry that
        // reads without error fails the test.
        int code = 0;
        try {
            // Opening and reading share one try block, so the case passes whichever of the two
            // reports the damage.
            read(zip->openEntry(c.entry));
        } catch (const IKPLError& e) {
            code = e.getErrorCode();
            description = std::string(toUTF8SysString(e.getDescription()).c_str());
        }
        EXPECT_EQ(code, c.code);
        if (c.code == KPL_ERR_PART_PROCESSING) {
            EXPECT_EQ(description, std::string("Error processing part ") + c.entry);
        }
    }
    // The raw bytes stay readable as they are stored.
    bool compressed = true;
    uint64_t cs = 0, us = 0;
    uint32_t crc = 0;
    // The same altered archive was refused by openEntry above; the raw path hands out the bytes
    // without holding them against the CRC.
    EXPECT_EQ(read(open(flipped)->openRawEntry("s.txt", compressed, cs, us, crc)), "stoRed bytes");
}

TEST_F(ZipTest, RootContextUsesItsSession) {
    installTempStoreMaker();
    shared_ptr<ISession> session = createSession(f());
    // The directory is set before the session is asked for its temp store, which then backs the
    // archive written below.
    session->setTempDirectory(dir.path());
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(f());
    shared_ptr<IZip> w = IZip::createNew(session->getTempStore(), sink);
    w->addEntry("x.txt", mem("root"), false, true);
    w->finish();
    // A plain factory is no root object.
    EXPECT_EQ(errorCode([&] { IZip::create(f(), sink, nullptr); }), KPL_ERR_BAD_ARGUMENTS);
}

}  // namespace
