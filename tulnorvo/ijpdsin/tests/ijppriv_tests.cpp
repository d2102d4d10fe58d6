// The IJPDS record layer: the generated blocked and unblocked jobs read
// record by record against the generator's listing, the block and record
// length limits, hostile lengths and truncated jobs, the record store's
// chunks, commits, cursor and replay, and the EBCDIC table.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ijppriv.h"
#include "kplerror.h"
#include "kplstring.h"
#include "tulnorvo.h"

namespace TulnOrvo::test {
namespace {

// The root is created on the first call and held by the static shared pointer, so the raw pointer
// returned here stays valid for the tests without a caller owning it.
KPL::IKPLClassFactory* factory() {
    static KPL::shared_ptr<ITulnOrvo> root = ITulnOrvo::create("", "", {});
    return root.get();
}

// A file that can't be opened gives an empty string rather than an error, so a test that depends
// on the content has to check for that itself.
std::string readFile(const std::string& name) {
    std::ifstream in(std::string(ORVO_IJPDS_JOBS) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A code of 0 stands for "nothing was thrown"; text and position are then empty.
struct Failure {
    int code = 0;
    std::string text, position;
};

// Runs the call and turns a thrown IKPLError into plain values: parameter 0 is the message,
// parameter 1 the position as text. Exceptions of other types pass through and fail the test.
Failure failureOf(const std::function<void()>& fn) {
    Failure f;
    try {
        fn();
    } catch (const KPL::IKPLError& e) {
        f.code = e.getErrorCode();
        f.text = std::string(KPL::toUTF8SysString(e.getParameter(0)));
        f.position = std::string(KPL::toUTF8SysString(e.getParameter(1)));
    }
    return f;
}

// Every record of the stream as "<position> <length> <count> <code> <body sum>" lines.
std::string listing(const std::string& bytes, bool unblocked) {
    // The input is built over the caller's bytes, so they have to stay alive until the listing is
    // done.
    KPL::shared_ptr<KPL::IInputStream> input =
        KPL::IInputStream::createFromMemory(factory(), bytes.data(), int32_t(bytes.size()), true, false);
    KPL::shared_ptr<IJPStream> s = IJPStream::create(factory(), input, unblocked);
    std::string out;
    uint8_t buffer[kIJPRecordBufferSize];
    // A null header is the normal end of the job. Header and body are read in strict alternation,
    // the body into the same buffer behind its 4 header bytes.
    while (uint8_t* r = s->readRecordHeader(buffer)) {
        const int64_t position = s->recordPosition();
        // A record whose body can't be read gets no line, so the listing holds complete records
        // only.
        if (!s->readRecordBody(r)) break;
        uint64_t sum = 0;
        // The record length includes the 4 header bytes, so the sum starts at 4. A record(8, 41,
        // 4) first in a block has four 'x' of 120 and lists as "2 8 7 41 480".
        for (uint32_t i = 4; i < ijpRecordLength(r); ++i) sum += r[i];
        out += std::to_string(position) + " " + std::to_string(ijpRecordLength(r)) + " " + std::to_string(r[2]) +
               " " + std::to_string(r[3]) + " " + std::to_string(sum) + "\n";
    }
    return out;
}

// High byte first, as the job files hold their lengths: 4094 becomes 0F FE. Only the low 16 bits
// of the value survive.
std::string be16(uint32_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }

// One block of the given length field holding the data, padded to 4096.
std::string block(uint32_t length, const std::string& data) {
    // The length field is written as given and not derived from the data, which lets a test state
    // a false one. A true one counts its own 2 bytes: a single record of 8 bytes needs 10.
    std::string b = be16(length) + data;
    b.resize(kIJPBlockSize, '\0');
    return b;
}

// A record header (count 7) and a body of the given size, whatever its length field says.
std::string record(uint32_t length, uint8_t code, size_t body) {
    // The length and the body size are independent, so record(40, 41, 36) is honest while
    // record(3, 41, 96) claims less than its own header.
    return be16(length) + char(7) + char(code) + std::string(body, 'x');
}

// Reads the same kind of listing from both forms: records.ijp in blocks, records.res as bare
// records without block lengths.
TEST(IjpStream, GeneratedJobsReadAsTheGeneratorListsThem) {
    const std::string job = readFile("records.ijp"), res = readFile("records.res");
    // A missing job would list as nothing and so equal a missing listing; this stops the test from
    // passing on absent files.
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(listing(job, false), readFile("records.txt"));
    EXPECT_EQ(listing(res, true), readFile("records-res.txt"));
}

TEST(IjpStream, BlockAndRecordLengthLimits) {
    // A block length of 2 to 5 leaves room for no record and ends the job.
    for (uint32_t length : {2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(length);
        // The smallest record takes 4 bytes after the 2 of the block length, so 6 is the first
        // length with room. The second block is valid and would add the line "4098 8 7 41 480" if
        // reading went on past the first.
        EXPECT_EQ(listing(block(length, record(4, 34, 0)) + block(10, record(8, 41, 4)), false), "");
    }
    // A record of length 0 ends the job, in both forms.
    EXPECT_EQ(listing(block(14, record(4, 34, 0) + record(0, 34, 0)) + block(10, record(8, 41, 4)), false),
              "2 4 7 34 0\n");
    // With no block length in front, the first record is at position 0, where the blocked form has
    // 2.
    EXPECT_EQ(listing(record(4, 34, 0) + record(0, 34, 0) + record(8, 41, 4), true), "0 4 7 34 0\n");
    // 4094 bytes fit a block; 4095 are refused, naming the record's position.
    EXPECT_EQ(listing(block(4096, record(4094, 41, 4090)), false), "2 4094 7 41 " + std::to_string(4090 * 'x') + "\n");
    // The first block fills bytes 0 to 4095 and the second one's length takes 4096 and 4097, so
    // its record starts at 4098. The claimed 4095 bytes are one more than the 4094 left in that
    // block.
    const std::string second = block(6, record(4, 34, 0)) + block(4096, record(4095, 41, 4090));
    // The valid record of the first block is read before the throw, but listing returns nothing
    // then; only the failure can be checked.
    const Failure f = failureOf([&] { listing(second, false); });
    EXPECT_EQ(f.code, KPL::KPL_ERR_IJPDS);
    EXPECT_EQ(f.text, "Invalid record length");
    EXPECT_EQ(f.position, "4098");
}

// Lengths that contradict their surroundings have to raise an error, unlike the zero record length
// and the block lengths of 2 to 5, which end the job quietly.
TEST(IjpStream, HostileLengthsAreRefused) {
    struct Case {
        const char* what;
        std::string bytes;
        bool unblocked;
        const char* text;
    };
    // Each case breaks one limit: a record under 4 bytes, 40 bytes claimed where a block of 20 has
    // 18 left, a block length above 4096, and for the unblocked form the same minimum of 4 and
    // maximum of 4094, although no block bounds the record there.
    const Case cases[] = {
        {"a record shorter than its header", block(100, record(3, 41, 96)), false, "Invalid record length"},
        {"a record running past its block", block(20, record(40, 41, 36)), false, "Invalid record length"},
        {"a block length above the block", block(5000, record(8, 41, 4)), false, "Invalid block length"},
        {"an unblocked record shorter than its header", record(2, 41, 10), true, "Invalid record length"},
        {"an unblocked record above 4094 bytes", record(4095, 41, 4091), true, "Invalid record length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Failure f = failureOf([&] { listing(c.bytes, c.unblocked); });
        EXPECT_EQ(f.code, KPL::KPL_ERR_IJPDS);
        EXPECT_EQ(f.text, c.text);
    }
}

TEST(IjpStream, TruncatedJobsEndQuietlyOrWithAnError) {
    const std::string job = readFile("records.ijp");
    const std::string full = listing(job, false);
    // The step of 97 shares no factor with the block size of 4096, so successive cuts fall at
    // different offsets within a block: in lengths, headers, bodies and padding.
    for (size_t cut = 1; cut < job.size(); cut += 97) {
        std::string got;
        // When listing throws, the assignment doesn't happen and got stays empty, which is why the
        // comparison below is made only for code 0.
        const Failure f = failureOf([&] { got = listing(job.substr(0, cut), false); });
        // What was read before the cut is what the whole job starts with.
        if (f.code == 0) {
            // Compares just the first got.size() characters of the full listing. A cut before the
            // first complete record gives an empty text, which passes.
            EXPECT_EQ(full.compare(0, got.size(), got), 0) << cut;
        }
    }
    // Four bytes are too few for a block, and the answer is a null header and not an error. The
    // temporary vector lives to the end of the whole expression, so the buffer is valid during the
    // call.
    EXPECT_TRUE(IJPStream::create(factory(), KPL::IInputStream::createFromMemory(factory(), job.data(), 4, true, false),
                                  false)
                    ->readRecordHeader(std::vector<uint8_t>(4096).data()) == nullptr);
}

TEST(IjpStream, ExhaustionAndArguments) {
    // 14 is the 2 bytes of the block length plus records of 4 and 8 bytes, so exactly two records
    // can be read and the third header is null.
    const std::string job = block(14, record(4, 34, 0) + record(8, 41, 4));
    KPL::shared_ptr<IJPStream> s = IJPStream::create(
        factory(), KPL::IInputStream::createFromMemory(factory(), job.data(), int32_t(job.size()), true, false), false);
    uint8_t buffer[kIJPRecordBufferSize];
    // Must hold before the first read too: a stream that has not been touched doesn't count as
    // exhausted.
    EXPECT_FALSE(s->isExhausted());
    ASSERT_TRUE(s->readRecordHeader(buffer));
    ASSERT_TRUE(s->readRecordBody(buffer));
    ASSERT_TRUE(s->readRecordHeader(buffer));
    ASSERT_TRUE(s->readRecordBody(buffer));
    EXPECT_FALSE(s->readRecordHeader(buffer));
    // The missing buffer is reported even though the stream has already run out; the argument
    // check isn't hidden by the end of the job.
    EXPECT_EQ(failureOf([&] { s->readRecordHeader(nullptr); }).text, "Need a place to store the record to");
    EXPECT_EQ(failureOf([&] { IJPStream::create(factory(), nullptr, false); }).code, KPL::KPL_ERR_BAD_ARGUMENTS);
    // The bundle hands back the very stream it was given, and like the stream it refuses a null
    // one at creation.
    EXPECT_TRUE(IJPDataBundle::create(factory(), s)->stream() == s);
    EXPECT_EQ(failureOf([&] { IJPDataBundle::create(factory(), nullptr); }).code, KPL::KPL_ERR_BAD_ARGUMENTS);
}

// A record of the length and code in the store's reserved room.
const uint8_t* storeRecord(CIJPFixedFile& store, uint16_t length, uint8_t code) {
    // Fills the whole record with its code so that a later read can tell from the last byte that
    // it's intact, then puts the length in host order over the first two bytes. The length must
    // equal the reserved one, or commit refuses the record.
    uint8_t* r = store.reserve(length);
    std::memset(r, code, length);
    std::memcpy(r, &length, 2);
    r[3] = code;
    store.commit(r);
    return r;
}

TEST(IjpFixedFile, RecordsArePackedIntoChunksAndNeverSplit) {
    KPL::shared_ptr<CIJPFixedFile> store = CIJPFixedFile::create(factory());
    // Two records fill 6000 of the 8192 bytes of the first chunk; the third needs 3000.
    for (uint8_t code : {1, 2, 3}) storeRecord(*store, 3000, code);
    // The third does not fit the first chunk's 2192 free bytes.
    ASSERT_EQ(store->chunkCount(), 2u);
    EXPECT_EQ(store->chunkFree(0), 2192u);
    // Chunk starts count stored bytes, not chunk capacity: the second begins at 6000 and not at
    // 8192, as the 2192 bytes left free are skipped.
    EXPECT_EQ(store->chunkStart(1), 6000u);
    EXPECT_EQ(store->byteCount(), 9000u);
    // A reservation of the whole chunk size takes a new chunk; one byte more is refused.
    EXPECT_TRUE(store->reserve(8192));
    // The second chunk still had 5192 bytes free, too few for 8192, hence the third chunk. This
    // reservation is not committed, so it adds no record to the counts below.
    EXPECT_EQ(store->chunkCount(), 3u);
    EXPECT_EQ(failureOf([&] { store->reserve(8193); }).code, KPL::KPL_ERR_BAD_ARGUMENTS);
    // The committed records come back in order after a seek to the start.
    EXPECT_EQ(store->remaining(), 0u);
    // The cursor stands behind the last record after the commits, so replay needs a seek first;
    // next gives null at the end.
    EXPECT_FALSE(store->next());
    store->seek(0);
    EXPECT_EQ(store->remaining(), 3u);
    for (uint8_t code : {1, 2, 3}) {
        const uint8_t* r = store->next();
        ASSERT_TRUE(r);
        EXPECT_EQ(ijpRecordLength(r), 3000u);
        EXPECT_EQ(r[3], code);
        // The last byte of the 3000 shows that the record came back whole and not overlapped by
        // its neighbour.
        EXPECT_EQ(r[2999], code);
    }
    EXPECT_FALSE(store->next());
    // Seek takes a record index from 0, so 2 is the third record. The index equal to the record
    // count is refused, so the end can be reached only by reading.
    store->seek(2);
    EXPECT_EQ(store->next()[3], 3);
    EXPECT_EQ(failureOf([&] { store->seek(3); }).code, KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(failureOf([&] { store->seek(-1); }).code, KPL::KPL_ERR_BAD_ARGUMENTS);
    // Index 0 is accepted even in an empty store, so a replay can rewind without asking whether
    // there is anything to read. A throw here would fail the test.
    CIJPFixedFile::create(factory())->seek(0);
}

TEST(IjpFixedFile, CommitsOfRecordsThatWereNotReserved) {
    KPL::shared_ptr<CIJPFixedFile> store = CIJPFixedFile::create(factory());
    // With no reservation made, a pointer from elsewhere has nothing to match and is refused.
    uint8_t other[8] = {};
    EXPECT_EQ(failureOf([&] { store->commit(other); }).text, "Record being commited was not allocated");
    // The room is 100 bytes but the record's own length field says 90; commit compares the two.
    uint8_t* r = store->reserve(100);
    const uint16_t wrong = 90;
    std::memcpy(r, &wrong, 2);
    EXPECT_EQ(failureOf([&] { store->commit(r); }).text,
              "Record being commited not the same size as the one allocated");
    // Neither refused commit may leave a record behind.
    EXPECT_EQ(store->recordCount(), 0u);
}

TEST(IjpFixedFile, AJobStoredAndReplayed) {
    const std::string job = readFile("records.ijp");
    KPL::shared_ptr<IJPStream> s = IJPStream::create(
        factory(), KPL::IInputStream::createFromMemory(factory(), job.data(), int32_t(job.size()), true, false), false);
    KPL::shared_ptr<CIJPFixedFile> store = CIJPFixedFile::create(factory());
    std::vector<std::string> read;
    uint8_t buffer[kIJPRecordBufferSize];
    // The header goes to the local buffer first because its length is needed to reserve the room
    // in the store.
    while (uint8_t* header = s->readRecordHeader(buffer)) {
        // The body is read straight into the store.
        uint8_t* r = store->reserve(ijpRecordLength(header));
        // The header has to be in the reserved room before the body follows: the length is read
        // from there, both for the copy kept below and by the check in commit.
        std::memcpy(r, header, 4);
        ASSERT_TRUE(s->readRecordBody(r));
        // Keeps its own copy of the bytes, so the replay is compared with what was read and not
        // with the store itself.
        read.emplace_back(reinterpret_cast<const char*>(r), ijpRecordLength(r));
        store->commit(r);
    }
    // The number of records in records.ijp; it changes when that job is generated anew with other
    // content.
    ASSERT_EQ(read.size(), 41u);
    store->seek(0);
    for (const std::string& expected : read) {
        const uint8_t* r = store->next();
        ASSERT_TRUE(r);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r), ijpRecordLength(r)), expected);
    }
    EXPECT_EQ(store->remaining(), 0u);
}

TEST(IjpEbcdic, CodePage500ToAscii) {
    std::istringstream table(readFile("ebcdic.txt"));
    int lines = 0;
    // Each pair is read as two hexadecimal numbers, and the loop ends at the first failed read.
    // std::hex stays set on the stream, so it covers both.
    for (unsigned code, ascii; table >> std::hex >> code >> ascii; ++lines)
        EXPECT_EQ(ijpEbcdicToAscii(uint8_t(code)), ascii) << std::hex << code;
    // Without this count a missing or short table would pass, as the loop would check few codes or
    // none.
    EXPECT_EQ(lines, 256);
    // Besides letters this covers three special codes: 0x6A becomes '|', 0xBB becomes 0x1A and
    // 0x25 becomes a line feed.
    const uint8_t hello[] = {0xC8, 0x85, 0x93, 0x93, 0x96, 0x6A, 0xBB, 0x25};
    EXPECT_EQ(ijpEbcdicText(hello, sizeof hello), "Hello|\x1a\n");
}

// A record of the code (count 3) whose fields are the bytes, its length in
// host order as a read record has it.
std::vector<uint8_t> traced(uint8_t code, std::vector<uint8_t> fields) {
    // The two zeros hold the place of the length, which is known only once the fields are
    // appended: two field bytes give 6.
    std::vector<uint8_t> r = {0, 0, 3, code};
    r.insert(r.end(), fields.begin(), fields.end());
    const uint16_t length = uint16_t(r.size());
    std::memcpy(r.data(), &length, 2);
    return r;
}

TEST(IjpTrace, LinesOfEveryRecordKind) {
    struct Case {
        std::vector<uint8_t> record;
        // Counted from 0 while the line counts from 1, so 2 prints as "R3: ". With -1 no RIP has
        // been selected and the prefix is left out; codes 9 and 52 then give an empty line, while
        // 34 and 10 still give theirs.
        int32_t rip;
        const char* line;
    };
    // Fields are high byte first, unlike the host order length: 01 02 prints as 258, and FF FE as
    // a position is -2. In the code 37 case the count says 2 fonts, but the second has only one
    // byte of its name, so just the first is listed.
    const Case cases[] = {
        {traced(1, {0x01, 0x02}), 0, "R1: LFF-Len:6, Count:3, Code:1, FixedFile#:258\n"},
        // Code 17 of 24 bytes: the JobID converted from EBCDIC.
        {traced(17, {0, 10, 0, 0, 1, 0, 0x12, 0x34, 7, 8, 9, 0, 0xD1, 0xD6, 0xC2, 0xF1, 0x40, 0x40, 0x40, 0x40}), 0,
         "R1: SDC-Len:24, Count:3, Code:17, VertSpace:10, Document#:256, UserOutputSignal:1234, Font#:7, ILS:8, "
         "FixedFile#:9, JobID:JOB1    \n"},
        // A short start of page reads zeros beyond its length.
        {traced(5, {0, 1}), 2,
         "R3: SDC-Len:6, Count:3, Code:5, VertSpace:1, Document#:0, UserOutputSignal:00, Font#:0, ILS:0, "
         "FixedFile#:0\n"},
        {traced(11, {2, 40, 'A', 'B', 'C'}), 0, "R1: SFI-Len:9, Count:3, Code:11, Font#:2, ILS:40, PrintLine:ABC\n"},
        {traced(12, {'h', 'i'}), 0, "R1: IML-Len:6, Count:3, Code:12, Len:2, Text:hi\n"},
        {traced(43, {'x', 0, 'y'}), 0, "R1: SIL-Len:7, Count:3, Code:43, Len:3, Text:x\n"},
        {traced(14, {1, 2, 0, 3}), 0, "R1: RFF-Len:8, Count:3, Code:14, iRecord:1, Count:2, iFile:3\n"},
        {traced(15, {4, 5}), 0, "R1: GFF-Len:6, Count:3, Code:15, RecordReplacement:4, RecordsExecuted:5\n"},
        {traced(19, {0, 12, 0, 40, 2, 9, 0xC6, 0xD6, 0xD5, 0xE3, 0x40, 0x40, 0x40, 0x40}), 0,
         "R1: FDR-Len:18, Count:3, Code:19, Number: 9, Name: FONT    , Rot: 2, RowCount: 12, ils: 40\n"},
        {traced(20, {65, 66, 2, 0xC5}), 0,
         "R1: CDR-Len:8, Count:3, Code:20, ID: 65, EquvID: 66, #Segments: 2,FnlSegW:  5\n"},
        {traced(33, {0xFF, 0xFE, 0, 5}), 0, "R1: SPO-Len:8, Count:3, Code:33, xPos:-2, yPos:5\n"},
        // Before any RIP record: the header keeps its trailing ", ".
        {traced(33, {0, 1, 0, 2}), -1, "SPO-Len:8, Count:3, Code:33, , xPos:1, yPos:2\n"},
        {traced(35, {3}), 3, "R4: RIP-Len:5, Count:3, Code:35, ID:3\n"},
        {traced(36, std::vector<uint8_t>(13, 0)), 0, "R1: JC2-Len:17, Count:3, Code:36\n"},
        {traced(37, {0, 2, 0, 7, 0, 7, 0xC1, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0, 8, 0xC2}), 0,
         "R1: FAR-Len:21, Count:3, Code:37, DefaultFont: 7, #Fonts: 2\n  Number: 7, Name: A       \n"},
        {traced(38, {0x02, 0x58, 0x01, 0x2C, 0, 2, 0, 100, 0, 1, 0, 9, 0, 0, 0, 50, 0, 2, 0, 8}), 0,
         "R1: PHR-Len:24, Count:3, Code:38, ResX: 600, ResY: 300, #Printhead: 1 #Jets: 100, #Drops: 1, Position: 9, "
         "#Printhead: 2 #Jets: 50, #Drops: 2, Position: 8\n"},
        {traced(39, {0, 10, 0, 20, 3}), 0, "R1: BOX-Len:9, Count:3, Code:39, Width:20, Height:10, FillPattern:3\n"},
        {traced(40, {6}), 0, "R1: SLF-Len:5, Count:3, Code:40, LogicalFunction:6\n"},
        {traced(41, {0, 1, 0, 8, 0, 0, 0xFF}), 0, "R1: IBM-Len:11, Count:3, Code:41\n"},
        {traced(44, {4, 30}), 1, "R2: SFT-Len:6, Count:3, Code:44, Font#:4, ILS:30\n"},
        {traced(46, {0, 0, 0, 24, 0xFF, 0xFF, 0xFF, 0xFF, 1, 5, 0xE7, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40}), 0,
         "R1: FDM-Len:22, Count:3, Code:46, Number: 5, Name: X       , Rot: 1, xEsc: 24, yEsc: -1\n"},
        {traced(48, {0, 65, 0x40, 0, 0, 8, 0, 16, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0}), 0,
         "R1: CDM-Len:28, Count:3, Code:48, ID: 65, Options: 64, Width: 8, Height: 16, xOffset: 1, yOffset: 2, "
         "xEsc: 9, yEsc: 0\n"},
        {traced(61, {0, 65, 0, 0, 0, 8, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 1, 0}),
         0,
         "R1: CCD-Len:36, Count:3, Code:61, ID: 65, Options: 0, Width: 8, Height: 16, xOffset: 0, yOffset: 0, "
         "xEsc: 0, yEsc: 0, Algorithm: 3, Parameter: 256\n"},
        {traced(58, {0x0C, 0xE4}), 0, "R1: SPL-Len:6, Count:3, Code:58, PageLength:3300\n"},
        {traced(59, {0, 1, 0, 0}), 0, "R1: PLR-Len:8, Count:3, Code:59, PageLength:65536\n"},
        {traced(63, {0, 0, 0, 0, 'f', '.', 'i', 'j', 'p', 0, 'z'}), 0,
         "R1: RSRC-Len:15, Count:3, Code:63, ResourceName:f.ijp\n"},
        {traced(9, {0xC5, 0xD5, 0xC4}), 0, "R1: EOJ-Len:7, Count:3, Code:9, END\n"},
        {traced(9, {0xC5}), -1, ""},
        {traced(52, {}), 0, "R1: SOR-Len:4, Count:3, Code:52, \n"},
        {traced(52, {}), -1, ""},
        {traced(2, {}), 5, "R6: EFF-Len:4, Count:3, Code:2, \n"},
        {traced(34, {}), 0, "R1: NOP-Len:4, Count:3, Code:34, \n"},
        {traced(34, {}), -1, "NOP-Len:4, Count:3, Code:34, \n"},
        {traced(10, {1, 2}), -1, "MSG-Len:6, Count:3, Code:10, \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ijpTraceLine(c.record.data(), c.rip), c.line);
    }
    // FAR and PHR entries the record does not hold are not read.
    EXPECT_EQ(ijpTraceLine(traced(37, {0xFF, 0xFF, 0, 0}).data(), 0),
              "R1: FAR-Len:8, Count:3, Code:37, DefaultFont: 0, #Fonts: 65535\n");
    // The head count claims 65535, but the 10 bytes end right behind it, so the line stops after
    // the resolutions.
    EXPECT_EQ(ijpTraceLine(traced(38, {0, 1, 0, 1, 0xFF, 0xFF}).data(), 0),
              "R1: PHR-Len:10, Count:3, Code:38, ResX: 1, ResY: 1\n");
    // A code with no trace format raises an error and doesn't yield an empty line, which has its
    // own meaning for codes 9 and 52 without a RIP.
    const Failure f = failureOf([&] { ijpTraceLine(traced(3, {}).data(), 0); });
    EXPECT_EQ(f.code, KPL::KPL_ERR_IJPDS);
    EXPECT_EQ(f.text, "Unimplemented control code.");
}

// Both lines are written before the capture is read, which shows that they come out in order and
// each ends with one line feed. The box fields hold the height first, so 1 and 2 print as Width:2,
// Height:1.
TEST(IjpTrace, LinesGoToStandardError) {
    testing::internal::CaptureStderr();
    ijpWriteTrace(traced(35, {3}).data(), 3);
    ijpWriteTrace(traced(39, {0, 1, 0, 2, 0}).data(), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "R4: RIP-Len:5, Count:3, Code:35, ID:3\n"
              "R4: BOX-Len:9, Count:3, Code:39, Width:2, Height:1, FillPattern:0\n");
}

}  // namespace
}  // namespace TulnOrvo::test
