// The output file, its header and identifier, spill files and stream records with their filters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "distfixture.h"
#include "filters.h"
#include "vmdigest.h"

using disttest::Store;

namespace {

std::string md5Hex(const std::string& bytes) {
    DistMd5 m;
    distMd5Init(&m);
    distMd5Update(&m, bytes.data(), bytes.size());
    uint8_t d[16];
    distMd5FinishDigest(&m, d);
    return std::string(reinterpret_cast<const char*>(d), 16);
}

// Emits the lowest byte first whatever the host's byte order, so 0x01020304 gives the bytes 04 03
// 02 01.
std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += char(uint8_t(v >> (8 * i)));
    return s;
}

TEST(OutputFile, HeaderOfEachLevel) {
    // The level is ten times the PDF version. Only 1.1 goes without the second line, a comment of
    // four bytes above 127 that marks the file as binary.
    const struct {
        int level;
        const char* header;
    } cases[] = {
        {11, "%PDF-1.1\n"},
        {12, "%PDF-1.2\n%\342\343\317\323\n"},
        {13, "%PDF-1.3\n%\342\343\317\323\n"},
        {14, "%PDF-1.4\n%\342\343\317\323\n"},
        {15, "%PDF-1.5\n%\342\343\317\323\n"},
        {16, "%PDF-1.6\n%\342\343\317\323\n"},
        {17, "%PDF-1.7\n%\342\343\317\323\n"},
        {20, "%PDF-2.0\n%\342\343\317\323\n"},
    };
    for (const auto& c : cases) {
        Store s;
        char name[] = "%out%out.pdf";
        s.state.outputName = name;
        s.state.compatLevel = c.level;
        ASSERT_EQ(distOpenOutput(s.ctx(), &s.state, 1), 0) << c.level;
        s.state.compatLevel = 14;  // latched: the header keeps the first level
        ASSERT_EQ(distCloseOutput(s.ctx(), &s.state), 0);
        // The whole file is compared, so opening and closing must add nothing beyond the header.
        EXPECT_EQ(s.fileBytes(name), c.header) << c.level;
    }
}

TEST(OutputFile, IdentifierIsTheDigestOfClockRandomAndName) {
    std::string first;
    for (int run = 0; run < 2; ++run) {
        Store s;
        char name[] = "%out%doc.pdf";
        s.state.outputName = name;
        s.state.compatLevel = 17;
        osSetFixedClock(s.ctx(), 1, 0x01020304);
        vmRandomSeed(s.ctx(), 99);
        // The first number after seeding is drawn here to learn it; seeding again with 99 makes
        // distOpenOutput draw that same number instead of the next one.
        const uint32_t random = uint32_t(vmRandomNext(s.ctx()));
        vmRandomSeed(s.ctx(), 99);
        ASSERT_EQ(distOpenOutput(s.ctx(), &s.state, 0), 0);
        ASSERT_TRUE(vmIsType(s.state.fileId, VT_STRING));
        const std::string id(reinterpret_cast<const char*>(vmStr(s.state.fileId)->chars), 16);
        // The digest covers 20 bytes: four of the clock, four of the random number and the 12
        // characters of the name, without a terminator.
        EXPECT_EQ(id, md5Hex(le32(0x01020304) + le32(random) + "%out%doc.pdf"));
        // Made once per job.
        const VmValue kept = s.state.fileId;
        EXPECT_EQ(distMakeFileId(s.ctx(), &s.state), 0);
        // Comparing the values themselves shows that the second call kept the existing string,
        // rather than making another with equal bytes.
        EXPECT_EQ(s.state.fileId, kept);
        if (run == 0) first = id;
        else EXPECT_EQ(id, first);  // the same job writes the same identifier
    }
}

TEST(OutputFile, OpenErrorsBeginHookAndDeleteOnClose) {
    Store s;
    // The hook is a lambda without captures, which can still reach a static local. Its initializer
    // runs only once per process, so the count is set to zero again for repeated runs of the test.
    static int begun = 0;
    begun = 0;
    s.state.host.beginDocument = [](VmContext*, DistState*) { ++begun; };
    EXPECT_EQ(distOpenOutput(s.ctx(), &s.state, 1), E_undefinedfilename);  // no name
    char bad[] = "%nodevice%x.pdf";
    s.state.outputName = bad;
    EXPECT_NE(distOpenOutput(s.ctx(), &s.state, 1), 0);
    char name[] = "%out%gone.pdf";
    s.state.outputName = name;
    s.state.compatLevel = 15;
    ASSERT_EQ(distOpenOutput(s.ctx(), &s.state, 1), 0);
    // Three opens were tried by now; the two that failed did not call the hook.
    EXPECT_EQ(begun, 1);  // told once
    // The request holds for one close: the file is removed and the flag cleared, so a later output
    // is not deleted by it.
    s.state.jobFlags |= DIST_JOB_DELETE_OUTPUT;
    EXPECT_EQ(distCloseOutput(s.ctx(), &s.state), 0);
    EXPECT_EQ(s.fileBytes(name), "<none>");
    EXPECT_FALSE(s.state.jobFlags & DIST_JOB_DELETE_OUTPUT);
}

TEST(SpillFiles, NamesAndLimits) {
    Store s;
    char buffer[64];
    // A name is the device, the letter q, the optional prefix and the given suffix, joined without
    // separators.
    EXPECT_EQ(distTempFileName(&s.state, "cs12", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "%temp%qcs12");
    char prefix[] = "job7_";
    s.state.spillPrefix = prefix;
    EXPECT_EQ(distTempFileName(&s.state, "defer", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "%temp%qjob7_defer");
    // The full name has 17 characters and needs 18 bytes with its terminator, so a buffer of 12
    // gives an error rather than a shortened name.
    EXPECT_EQ(distTempFileName(&s.state, "defer", buffer, 12), E_limitcheck);
    const VmValue f = distCreateTempFile(s.ctx(), &s.state, "stage");
    ASSERT_FALSE(vmIsCode(f));
    EXPECT_EQ(fileWriteString(s.ctx(), f, "abc"), 0);
    // The same handle is both written and read, so it must go back to the start before the three
    // bytes can be read.
    EXPECT_EQ(fileSeek(s.ctx(), vmFileOf(f), 0), 0);
    uint8_t back[3];
    EXPECT_EQ(fileReadBytes(s.ctx(), f, back, 3), 0);
    EXPECT_EQ(std::memcmp(back, "abc", 3), 0);
    fileClose(s.ctx(), vmFileOf(f), 0);
    objRelease(s.ctx(), f);
    EXPECT_EQ(s.fileBytes("%temp%qjob7_stage"), "<none>");  // deleted on close
}

TEST(StreamFilters, ChoiceByParametersRecordFlagsAndLevel) {
    const struct {
        uint32_t switches;
        uint32_t flags;
        int level;
        // The switches set the default and the record flags override it. A flag that forbids a
        // filter wins over one that asks for it, as the row with both compress flags shows. Level
        // 11 gets LZW because Flate came with PDF 1.2.
        const char* filters;  // encoders, first applied first
    } cases[] = {
        {0, 0, 17, ""},
        {DIST_SW_COMPRESS_PAGES, 0, 17, "Flate"},
        {DIST_SW_ASCII85_PAGES, 0, 17, "A85"},
        {DIST_SW_COMPRESS_PAGES | DIST_SW_ASCII85_PAGES, 0, 17, "Flate A85"},
        {0, DIST_OBJ_COMPRESS, 17, "Flate"},                                  // flag 2
        {0, DIST_OBJ_ASCII85, 17, "A85"},                                     // flag 3
        {DIST_SW_ASCII85_PAGES, DIST_OBJ_NO_ASCII85, 17, ""},                 // flag 4
        {DIST_SW_COMPRESS_PAGES, DIST_OBJ_NO_COMPRESS, 17, ""},               // flag 6
        {0, DIST_OBJ_COMPRESS | DIST_OBJ_NO_COMPRESS, 17, ""},
        {DIST_SW_COMPRESS_PAGES, 0, 11, "LZW"},
        {DIST_SW_COMPRESS_PAGES, 0, 12, "Flate"},
    };
    for (const auto& c : cases) {
        Store s;
        s.state.switches = c.switches;
        s.state.compatLevel = c.level;
        DistObject* o = distNewObject(s.ctx(), &s.state);
        o->flags = c.flags;
        DistFilterPair pairs[2];
        // Starting from -1 makes the rows without filters meaningful: a count that was never
        // written would fall short of 0 and look the same in the text, but any stored count
        // replaces it.
        int count = -1;
        ASSERT_EQ(distChooseStreamFilters(s.ctx(), &s.state, o, 2, &count, pairs), 0);
        std::string got;
        for (int i = 0; i < count; ++i) {
            if (i) got += ' ';
            got += pairs[i].encode == SN_FlateEncode ? "Flate" : pairs[i].encode == SN_LZWEncode ? "LZW" : "A85";
        }
        EXPECT_EQ(got, c.filters) << c.switches << " " << c.flags << " " << c.level;
        if (count == 2) {
            // With room for one pair but two needed, the call reports the limit; dropping the
            // second filter silently would leave data that does not match its dictionary.
            EXPECT_EQ(distChooseStreamFilters(s.ctx(), &s.state, o, 1, &count, pairs), E_limitcheck);
        }
    }
}

// Decodes bytes through the decoders in order.
std::string decode(Store& s, const std::string& data, std::initializer_list<int> decoders) {
    VmString* str = vmNewStringFrom(s.ctx(), data.data(), data.size(), 0);
    VmValue f = fileOpenString(s.ctx(), str, 0);
    // The file keeps the string alive by itself, so the local reference can go now. The same holds
    // in the loop, where each new filter holds the file it reads from.
    objRelease(s.ctx(), vmVal(str));
    for (const int d : decoders) {
        const VmValue g = filterCreate(s.ctx(), f, d, VM_NULL);
        objRelease(s.ctx(), f);
        // The source was released just above, so nothing is left to free on this path.
        if (vmIsCode(g)) return "<error>";
        f = g;
    }
    std::string out;
    for (int c; (c = fileGetc(s.ctx(), vmFileOf(f))) >= 0;) out += char(c);
    fileClose(s.ctx(), vmFileOf(f), 0);
    objRelease(s.ctx(), f);
    return out;
}

TEST(StreamRecords, DataPassesTheEncodersAndDecodesInFilterOrder) {
    Store s;
    s.state.compatLevel = 17;
    s.state.switches = DIST_SW_COMPRESS_PAGES | DIST_SW_ASCII85_PAGES;
    DistObject* o = nullptr;
    VmDict* d = nullptr;
    VmValue data = 0;
    ASSERT_EQ(distNewStreamObject(s.ctx(), &s.state, &o, 4, &d, &data), 0);
    ASSERT_TRUE(vmIsType(data, VT_FILE));
    // Beginning a stream twice is harmless: the second call returns 0 and the data end from the
    // first stays usable.
    EXPECT_EQ(distBeginStream(s.ctx(), &s.state, o), 0);  // already a stream
    std::string text;
    // The letters follow a simple pattern, starting a, h, o, with a shift of one every 13
    // characters. Such text compresses well enough to outweigh the growth from ASCII85, which the
    // size check below relies on.
    for (int i = 0; i < 40000; ++i) text += char('a' + (i * 7 + i / 13) % 26);
    ASSERT_EQ(fileWriteBytes(s.ctx(), data, reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size())), 0);
    // The filter names, decoders in decoding order.
    const VmValue filter = dictGetSysName(s.ctx(), d, SN_Filter);
    ASSERT_TRUE(vmIsType(filter, VT_ARRAY));
    ASSERT_EQ(vmArr(filter)->h.length, 2);
    // Flate is applied first when writing, so ASCII85 is the outer layer and must be decoded
    // first.
    EXPECT_EQ(s.text(vmArr(filter)->elems[0]), "ASCII85Decode");
    EXPECT_EQ(s.text(vmArr(filter)->elems[1]), "FlateDecode");
    EXPECT_EQ(dictGetSysName(s.ctx(), d, SN_DecodeParms), VM_EMPTY);
    // Closing the data end flushes the encoders into the spill file "cs<id>".
    fileClose(s.ctx(), vmFileOf(o->dataFile), 0);
    objRelease(s.ctx(), o->dataFile);
    // The reference was given up by hand, so the field is cleared; otherwise distDeleteObject
    // would find a stale handle.
    o->dataFile = 0;
    std::string spilled;
    // Writing left the position at the end, so the spill file is rewound before it is read.
    ASSERT_EQ(fileSeek(s.ctx(), vmFileOf(o->spillFile), 0), 0);
    for (int c; (c = fileGetc(s.ctx(), vmFileOf(o->spillFile))) >= 0;) spilled += char(c);
    ASSERT_FALSE(spilled.empty());
    EXPECT_LT(spilled.size(), text.size());
    EXPECT_EQ(decode(s, spilled, {SN_ASCII85Decode, SN_FlateDecode}), text);
    EXPECT_NE(s.fileBytes("%temp%qcs1"), "<none>");
    distDeleteObject(s.ctx(), &s.state, o);
    EXPECT_EQ(s.fileBytes("%temp%qcs1"), "<none>");  // the spill file goes with the record
}

TEST(StreamRecords, OneFilterAndRawRecords) {
    Store s;
    s.state.compatLevel = 11;
    s.state.switches = DIST_SW_COMPRESS_PAGES;
    DistObject* o = distNewStream(s.ctx(), &s.state);
    ASSERT_NE(o, nullptr);
    // A single filter is stored as a plain name, while two are stored as an array.
    EXPECT_EQ(dictGetSysName(s.ctx(), vmDictOf(o->value), SN_Filter), s.name("LZWDecode"));
    DistObject* raw = distNewObject(s.ctx(), &s.state);
    // The flag has to be set before the stream begins. It overrides the compress switch, so no
    // encoder is put in between and the data end is the spill file itself.
    raw->flags |= DIST_OBJ_UNFILTERED;
    ASSERT_EQ(distBeginStream(s.ctx(), &s.state, raw), 0);
    EXPECT_EQ(dictGetSysName(s.ctx(), vmDictOf(raw->value), SN_Filter), VM_EMPTY);
    EXPECT_EQ(raw->dataFile, raw->spillFile);
    DistObject* arr = distNewObject(s.ctx(), &s.state);
    // A record that already holds an array cannot become a stream, and beginning one reports an
    // error.
    distObjectArray(s.ctx(), arr, 1);
    EXPECT_EQ(distBeginStream(s.ctx(), &s.state, arr), E_VMerror);
}

TEST(StreamRecords, HexStrings) {
    Store s;
    char name[] = "%out%hex";
    const VmValue f = fsOpenFile(s.ctx(), name, FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    ASSERT_FALSE(vmIsCode(f));
    // The length is passed explicitly because the first byte is zero, where a C string would end.
    VmString* str = vmNewStringFrom(s.ctx(), "\x00\x9f\xff", 3, 0);
    EXPECT_EQ(distWriteHexString(s.ctx(), f, str), 0);
    objRelease(s.ctx(), vmVal(str));
    fileClose(s.ctx(), vmFileOf(f), 0);
    objRelease(s.ctx(), f);
    // Each byte takes two upper-case digits, with leading zeros kept: 0 becomes 00 and 0x9f
    // becomes 9F.
    EXPECT_EQ(s.fileBytes(name), "<009FFF>");
}

}  // namespace
