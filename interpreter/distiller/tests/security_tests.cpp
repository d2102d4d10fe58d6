// Secured output: the Security parameter, the /Encrypt dictionary by level
// and settings, the refused key lengths, and whole secured files read back
// by qpdf with each password and compared with the same job unsecured.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "distfixture.h"

using disttest::Store;
using disttest::run;

namespace {

// Goes both to state.outputName and to fileBytes, so each test reads back the file it has just
// written.
char gOut[] = "%out%secured.pdf";

// Answers VM_EMPTY for a value that is no dictionary, so lookups can be nested: with no /CF
// present, asking that result for StdCF is harmless and gives VM_EMPTY again.
VmValue get(Store& s, VmValue dict, const char* key) {
    return vmIsType(dict, VT_DICT) ? dictGet(s.ctx(), vmDictOf(dict), s.name(key)) : VM_EMPTY;
}
// The fallback equals no expected number in the tables below, so a missing entry or one of another
// type fails its comparison instead of passing by chance.
int64_t intOf(Store& s, VmValue dict, const char* key) {
    const VmValue v = get(s, dict, key);
    return vmIsInteger(v) ? vmIntValue(v) : -999999;
}
// A missing name reads as "", which is what the table rows without a crypt filter expect for /CFM.
std::string nameOf(Store& s, VmValue dict, const char* key) {
    const VmValue v = get(s, dict, key);
    return vmIsName(v) ? s.text(v) : "";
}
// -1 stands for an absent or non-string entry; the checks on UE, OE and Perms expect it below
// revision 6.
int64_t lengthOf(Store& s, VmValue dict, const char* key) {
    const VmValue v = get(s, dict, key);
    return vmIsType(v, VT_STRING) ? vmStr(v)->h.length : -1;
}

// A job at a level with a Security dictionary given as PostScript.
int setSecurity(Store& s, int level, const std::string& security) {
    // The level must be set before the parameter, because the key length is judged against it:
    // /KeyLength 64 with a user password passes at 15 and is refused at 16.
    s.state.compatLevel = level;
    distInstallSecurityHooks(&s.state.host);
    const VmValue d = s.eval(security);
    const int e = distSetSecurityParam(s.ctx(), &s.state, d);
    // The caller's reference goes at once, whatever the result; what the job uses later is the
    // state's own copy.
    objRelease(s.ctx(), d);
    return e;
}


// The process id keeps test processes running side by side apart. Within one process the names
// repeat, so a test removes its files when it is done.
std::string tempPath(const std::string& tag) { return "/tmp/distsec-" + std::to_string(::getpid()) + "-" + tag; }

// The temporary stream is flushed and closed at the end of the statement, so an external reader
// can open the file straight afterwards.
void save(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A file that cannot be opened gives an empty string and no error, so callers have to look at the
// exit code of whatever should have made it.
std::string load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ASSERT needs a void function, and a failure here leaves put alone, not its caller. A record
// whose value is still null gets a dictionary from distObjectDict, with 8 as the size asked for.
void put(Store& s, DistObject* o, const char* key, VmValue v) {
    ASSERT_EQ(dictPut(s.ctx(), distObjectDict(s.ctx(), o, 8), s.name(key), v), 0);
}
VmValue ref(Store& s, DistObject* o) { return distObjectRefName(s.ctx(), &s.state, o); }

// A one-page document with strings in direct objects and in object-stream members, a compressed
// content stream, a raw stream and an empty stream; secured when a Security dictionary is given.
std::string writeDocument(Store& s, int level, const std::string& security, bool objectStreams) {
    s.state.outputName = gOut;
    s.state.switches = DIST_SW_COMPRESS_PAGES;
    s.state.compressObjects = objectStreams ? 2 : 0;
    // Clock and random seed are pinned so that the plain and the secured run of one job start from
    // the same state and can be compared.
    osSetFixedClock(s.ctx(), 1, 1000);
    vmRandomSeed(s.ctx(), 5);
    s.state.compatLevel = level;
    // With an empty string neither the hooks nor the parameter are set, which makes this the
    // unsecured job the secured one is measured against.
    if (!security.empty()) {
        EXPECT_EQ(setSecurity(s, level, security), 0) << security;
    }
    DistObject* catalog = s.find("Catalog");
    DistObject* pages = distNewObject(s.ctx(), &s.state);
    DistObject* page = s.find("Page1", 0, 0);
    DistObject* info = s.find("DocInfo");
    DistObject* contents = distNewStream(s.ctx(), &s.state);
    DistObject* raw = distNewObject(s.ctx(), &s.state);
    DistObject* empty = distNewObject(s.ctx(), &s.state);
    EXPECT_TRUE(catalog && pages && page && info && contents && raw && empty);
    // These two streams stay uncompressed while contents follows the page compression switch. The
    // raw text would therefore be visible in the file if encryption were skipped.
    raw->flags |= DIST_OBJ_NO_COMPRESS;
    empty->flags |= DIST_OBJ_NO_COMPRESS;
    // Beginning the stream gives the record its dataFile, so it has to come before the writes
    // below. The empty record is begun and never written to, which leaves a stream of no bytes.
    EXPECT_EQ(distBeginStream(s.ctx(), &s.state, raw), 0);
    EXPECT_EQ(distBeginStream(s.ctx(), &s.state, empty), 0);
    put(s, catalog, "Type", s.name("Catalog"));
    put(s, catalog, "Pages", ref(s, pages));
    // The three strings cover plain text, bytes outside printable ASCII including zero, and
    // parentheses that need escaping; each has to come back the same after decryption.
    put(s, catalog, "Strings", s.eval("[ (catalog one) <00FF7F80> (a \\(nested\\) one) ]"));
    put(s, pages, "Type", s.name("Pages"));
    put(s, pages, "Count", vmInt(1));
    // A named record is referred to by its name, so the executable name Page1 does here what ref
    // does for the unnamed records.
    put(s, pages, "Kids", s.eval("[ /Page1 cvx ]"));
    put(s, page, "Type", s.name("Page"));
    put(s, page, "Parent", ref(s, pages));
    put(s, page, "MediaBox", s.eval("[0 0 200 100]"));
    put(s, page, "Contents", ref(s, contents));
    // Raw and Empty make those streams reachable from the page. qpdf copies reachable objects
    // only, so without these keys the later comparison would miss both streams.
    put(s, page, "Raw", ref(s, raw));
    put(s, page, "Empty", ref(s, empty));
    put(s, info, "Title", s.eval("(Secured title)"));
    put(s, info, "Subject", s.eval("<0102FEFF>"));
    std::string text;
    // A line has 22 fixed characters and one to three digits, so the 1200 lines come to 29270
    // bytes. The largest x is 189, and 189 + 5 = 194 stays inside the 200-wide MediaBox.
    for (int i = 0; i < 1200; ++i) text += "0 0 1 rg " + std::to_string(i % 190) + " 10 5 5 re f\n";
    EXPECT_EQ(fileWriteString(s.ctx(), contents->dataFile, text.c_str()), 0);
    EXPECT_EQ(fileWriteString(s.ctx(), raw->dataFile, "raw bytes of seventeen"), 0);
    // The page is written first although it refers to records that follow, so references run ahead
    // of their objects. All records must be out before the end of file is written.
    for (DistObject* o : {page, contents, raw, empty, pages, info, catalog})
        EXPECT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
    EXPECT_EQ(distWriteEndOfFile(s.ctx(), &s.content), 0);
    // The bytes are fetched after the close, when the output is complete.
    EXPECT_EQ(distCloseOutput(s.ctx(), &s.state), 0);
    return s.fileBytes(gOut);
}

}  // namespace

// The /Encrypt dictionary by level and settings, each with a user password.
TEST(Security, EncryptDictionaryByLevelAndSettings) {
    const struct {
        int level;
        // Spliced in after the user password. An explicit key length can override the level's
        // choice: 40 at level 17 gives V 1 without a crypt filter, and 256 at level 14 gives
        // AESV3.
        const char* extra;
        int v, r;
        int length;  // /Length, -1 absent
        // The signed 32-bit reading of the permission bits, whose two lowest are clear in every
        // row. For -4.5 the rounded value -5 is 0xFFFFFFFB, and dropping those two bits gives
        // 0xFFFFFFF8.
        int64_t p;
        const char* cfm;  // "" no crypt filter
        // At level 15 the request moves the job from V 2 to V 4 with a V2 crypt filter, which can
        // express it. At level 14 it has no effect, and metadata still counts as encrypted.
        bool metadataFalse;
        int ownerLength;  // 32, or 48 with UE, OE and Perms
        int key;          // file key bytes
    } cases[] = {
        {13, "", 1, 2, -1, -4, "", false, 32, 5},
        {14, "", 2, 3, 128, -4, "", false, 32, 16},
        {15, "", 2, 3, 128, -4, "", false, 32, 16},
        {16, "", 4, 4, 128, -4, "AESV2", false, 32, 16},
        {17, "", 4, 4, 128, -4, "AESV2", false, 32, 16},
        {20, "", 5, 6, 256, -4, "AESV3", false, 48, 32},
        {15, "/EncryptMetadata false", 4, 4, 128, -4, "V2", true, 32, 16},
        {14, "/EncryptMetadata false", 2, 3, 128, -4, "", false, 32, 16},
        {17, "/KeyLength 40", 1, 2, -1, -4, "", false, 32, 5},
        {14, "/KeyLength 256", 5, 6, 256, -4, "AESV3", false, 48, 32},
        {15, "/KeyLength 64", 2, 3, 64, -4, "", false, 32, 8},
        {14, "/Permissions [/CanPrint /CanCopy /Unknown]", 2, 3, 128, int64_t(int32_t(0xFFFFF0D4u)), "", false, 32, 16},
        {13, "/Permissions [/CanPrint /CanAssemble]", 1, 2, -1, int64_t(int32_t(0xFFFFFFC4u)), "", false, 32, 5},
        {14, "/Permissions 4", 2, 3, 128, int64_t(int32_t(0xFFFFF0C4u)), "", false, 32, 16},
        // Reals are rounded half away from zero: 3.5 grants printing (bit 3), 3.4 does not, -4.5 is -5.
        {14, "/Permissions 3.5", 2, 3, 128, int64_t(int32_t(0xFFFFF0C4u)), "", false, 32, 16},
        {14, "/Permissions 3.4", 2, 3, 128, int64_t(int32_t(0xFFFFF0C0u)), "", false, 32, 16},
        {14, "/Permissions -4.5", 2, 3, 128, int64_t(int32_t(0xFFFFFFF8u)), "", false, 32, 16},
    };
    for (const auto& c : cases) {
        // Each row needs a fresh Store, since a level once latched and a handler once made cannot
        // be changed.
        Store s;
        const std::string what = std::to_string(c.level) + " " + c.extra;
        ASSERT_EQ(setSecurity(s, c.level, std::string("<< /UserPassword (user) ") + c.extra + " >>"), 0) << what;
        // This call brings the handler into being, so it comes before the file key is read. It is
        // an ASSERT because the next line dereferences that key.
        ASSERT_EQ(distHasSecurity(s.ctx(), &s.state), 1) << what;
        EXPECT_EQ(vmStr(s.state.fileKey)->h.length, c.key) << what;
        const VmValue d = distBuildEncryptDict(s.ctx(), &s.state);
        ASSERT_TRUE(vmIsType(d, VT_DICT)) << what;
        EXPECT_EQ(nameOf(s, d, "Filter"), "Standard") << what;
        EXPECT_EQ(intOf(s, d, "V"), c.v) << what;
        EXPECT_EQ(intOf(s, d, "R"), c.r) << what;
        // Absence is tested apart from the value: a missing /Length gives -1, while one of the
        // wrong type gives -999999 and fails in every row.
        EXPECT_EQ(get(s, d, "Length") == VM_EMPTY ? -1 : intOf(s, d, "Length"), c.length) << what;
        EXPECT_EQ(intOf(s, d, "P"), c.p) << what;
        // O and U share one expected length: 32 bytes up to revision 4, and 48 in revision 6,
        // which is a 32-byte hash with two 8-byte salts.
        EXPECT_EQ(lengthOf(s, d, "O"), c.ownerLength) << what;
        EXPECT_EQ(lengthOf(s, d, "U"), c.ownerLength) << what;
        // The length 48 doubles as the mark of revision 6; in the other rows UE, OE and Perms must
        // be absent.
        EXPECT_EQ(lengthOf(s, d, "UE"), c.ownerLength == 48 ? 32 : -1) << what;
        EXPECT_EQ(lengthOf(s, d, "OE"), c.ownerLength == 48 ? 32 : -1) << what;
        EXPECT_EQ(lengthOf(s, d, "Perms"), c.ownerLength == 48 ? 16 : -1) << what;
        const VmValue cf = get(s, get(s, d, "CF"), "StdCF");
        EXPECT_EQ(nameOf(s, cf, "CFM"), c.cfm) << what;
        if (*c.cfm) {
            EXPECT_EQ(nameOf(s, cf, "AuthEvent"), "DocOpen") << what;
            // The crypt filter's /Length is checked in bits: a 16-byte key gives 128 and a 32-byte
            // key 256.
            EXPECT_EQ(intOf(s, cf, "Length"), c.key * 8) << what;
            EXPECT_EQ(nameOf(s, d, "StmF"), "StdCF") << what;
            EXPECT_EQ(nameOf(s, d, "StrF"), "StdCF") << what;
        }
        // An absent entry and an explicit true both count as not false, so a row without the
        // setting passes either way. The next line checks that the writer's own answer agrees with
        // the dictionary.
        EXPECT_EQ(get(s, d, "EncryptMetadata") == VM_FALSE, c.metadataFalse) << what;
        EXPECT_EQ(distMetadataEncrypted(s.ctx(), &s.state), c.metadataFalse ? 0 : 1) << what;
        objRelease(s.ctx(), d);
    }
}

// Key lengths no reader could use and values of the wrong type are refused when the parameter is set.
TEST(Security, RefusedParameters) {
    const struct {
        int level;
        const char* security;
        // Type and range are told apart: 1e12 is a number, so the type passes, but it does not fit
        // the 32-bit permissions and gives E_rangecheck. A number given as a password is
        // E_typecheck.
        int error;
    } cases[] = {
        {13, "<< /UserPassword (u) /KeyLength 128 >>", E_rangecheck},  // revision 2 keys are 40 bits
        {16, "<< /UserPassword (u) /KeyLength 64 >>", E_rangecheck},   // AES-128 needs 16 bytes
        {15, "<< /UserPassword (u) /KeyLength 192 >>", E_rangecheck},  // RC4 keys end at 16 bytes
        {20, "<< /UserPassword (u) /KeyLength 128 >>", E_rangecheck},  // AES-256 needs 32 bytes
        {15, "<< /UserPassword (u) /KeyLength 64 >>", 0},
        {15, "<< /KeyLength 192 >>", 0},  // no password: nothing is secured
        {15, "<< /UserPassword 5 >>", E_typecheck},
        {15, "<< /OwnerPassword /name >>", E_typecheck},
        {15, "<< /Recipients 3 >>", E_typecheck},
        {15, "<< /UserPassword (u) /Permissions [1] >>", E_typecheck},
        {15, "<< /UserPassword (u) /Permissions (all) >>", E_typecheck},
        {15, "<< /UserPassword (u) /Permissions 1e12 >>", E_rangecheck},
        {15, "5", E_typecheck},
        {15, "[ (u) ]", E_typecheck},
        {15, "null", 0},
    };
    for (const auto& c : cases) {
        Store s;
        EXPECT_EQ(setSecurity(s, c.level, c.security), c.error) << c.level << " " << c.security;
        // Acceptance alone does not mean a dictionary is kept: null returns 0 and leaves
        // securityDict at 0, while an accepted dictionary is kept even when it holds no password.
        EXPECT_EQ(s.state.securityDict != 0, c.error == 0 && c.security[0] == '<') << c.security;
    }
}

// A second dictionary replaces the kept copy, later changes to the caller's dictionary do not
// reach it, and once the handler exists the parameter is refused and the copy kept.
TEST(Security, ParameterIsACopyUntilTheHandlerExists) {
    Store s;
    // The steps of setSecurity are spelled out here because the test needs the caller's
    // dictionaries to stay alive after the parameter is set.
    s.state.compatLevel = 14;
    distInstallSecurityHooks(&s.state.host);
    const VmValue first = s.eval("<< /UserPassword (first) >>");
    const VmValue second = s.eval("<< /UserPassword (second) /OwnerPassword (owner) >>");
    EXPECT_EQ(distSetSecurityParam(s.ctx(), &s.state, first), 0);
    EXPECT_EQ(distSetSecurityParam(s.ctx(), &s.state, second), 0);
    // Replaces the entry in the caller's dictionary; the bytes of the old string are not touched.
    ASSERT_EQ(dictPut(s.ctx(), vmDictOf(second), s.name("UserPassword"), s.eval("(changed)")), 0);
    const VmValue kept = distSecurityDict(&s.state);
    ASSERT_TRUE(vmIsType(kept, VT_DICT));
    // Values compare by identity, so this says the kept dictionary is another object, not that its
    // contents differ.
    EXPECT_NE(kept, second);
    const VmValue user = get(s, kept, "UserPassword");
    ASSERT_TRUE(vmIsType(user, VT_STRING));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vmStr(user)->chars), size_t(vmStr(user)->h.length)), "second");
    // Turning point of the test: both settings above were accepted, and once this call has made
    // the handler the same kind of call gives E_invalidaccess.
    ASSERT_EQ(distHasSecurity(s.ctx(), &s.state), 1);
    EXPECT_EQ(distSetSecurityParam(s.ctx(), &s.state, first), E_invalidaccess);
    EXPECT_EQ(distSecurityDict(&s.state), kept);
    // An empty value is still ignored.
    EXPECT_EQ(distSetSecurityParam(s.ctx(), &s.state, VM_NULL), 0);
    // The test gives back the two dictionaries it evaluated; kept belongs to the state and is not
    // released here.
    objRelease(s.ctx(), first);
    objRelease(s.ctx(), second);
}

// distLevelRequested follows the setting without fixing it, answering 14 and then 15. The first
// distLevel call fixes 15, and a later setting of 17 changes neither answer.
TEST(Security, LevelRequestedBeforeAndAfterLatching) {
    Store s;
    s.state.compatLevel = 14;
    EXPECT_EQ(distLevelRequested(&s.state), 14);
    s.state.compatLevel = 15;
    EXPECT_EQ(distLevelRequested(&s.state), 15);
    EXPECT_EQ(distLevel(&s.state), 15);  // latches
    s.state.compatLevel = 17;
    EXPECT_EQ(distLevelRequested(&s.state), 15);
    EXPECT_EQ(distLevel(&s.state), 15);
}

// In a secured job, a record with the never-encrypt flag is written under object number -2: its
// strings and stream data stay as they are and its /Length is the data's; the same values in an
// ordinary record are encrypted (AES grows the stream by its vector and padding).
TEST(Security, NumberMinusTwoIsNeverEncrypted) {
    // One level for each cipher: RC4 at 14, AES with a 16-byte key at 16 and AES with a 32-byte
    // key at 20.
    for (const int level : {14, 16, 20}) {
        Store s;
        s.state.outputName = gOut;
        ASSERT_EQ(setSecurity(s, level, "<< /UserPassword (u) >>"), 0);
        // 17 bytes is one more than an AES block: padding makes 32, and the 16-byte vector brings
        // the stored stream to 48.
        const std::string data = "seventeen bytes!!";
        DistObject* records[2] = {};
        for (int i = 0; i < 2; ++i) {
            DistObject* o = distNewObject(s.ctx(), &s.state);
            ASSERT_NE(o, nullptr);
            // Neither record is compressed, so the data would show up literally unless encrypted.
            // The no-encrypt flag on the first is the one setting in which the two differ.
            o->flags |= DIST_OBJ_NO_COMPRESS | (i == 0 ? DIST_OBJ_NO_ENCRYPT : 0u);
            ASSERT_EQ(distBeginStream(s.ctx(), &s.state, o), 0);
            // The stream's dictionary is in o->value after distBeginStream, so the note has to be
            // added after that call.
            ASSERT_EQ(dictPut(s.ctx(), vmDictOf(o->value), s.name("Note"), s.eval(i == 0 ? "(left open)" : "(kept shut)")), 0);
            ASSERT_EQ(fileWriteBytes(s.ctx(), o->dataFile, reinterpret_cast<const uint8_t*>(data.data()), int32_t(data.size())), 0);
            ASSERT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
            records[i] = o;
        }
        ASSERT_EQ(distCloseOutput(s.ctx(), &s.state), 0);
        const std::string pdf = s.fileBytes(gOut);
        const std::string what = std::to_string(level);
        // The leading newline anchors the number; without it a search for object 1 would also
        // match the end of "11 0 obj". The open record was written first, so this header splits
        // the file between the two.
        const size_t second = pdf.find("\n" + std::to_string(records[1]->number) + " 0 obj\n");
        ASSERT_NE(second, std::string::npos) << what << pdf;
        const std::string open = pdf.substr(0, second), shut = pdf.substr(second);
        EXPECT_NE(open.find("(left open)"), std::string::npos) << what << open;
        EXPECT_NE(open.find("/Length 17\n"), std::string::npos) << what << open;
        EXPECT_NE(open.find("stream\n" + data + "\nendstream"), std::string::npos) << what << open;
        EXPECT_EQ(shut.find("kept shut"), std::string::npos) << what << shut;
        EXPECT_EQ(shut.find(data), std::string::npos) << what << shut;
        if (level >= 16) {  // RC4 keeps lengths
            EXPECT_EQ(shut.find("/Length 17\n"), std::string::npos) << what << shut;
        }
    }
}

// Public-key security needs an AES crypt filter: with RC4 at level 1.5 the set-up is undefined,
// and nothing is written in the clear.
TEST(Security, RecipientsWithRc4AreUndefined) {
    Store s;
    ASSERT_EQ(setSecurity(s, 15, "<< /Recipients [ [ [ (not a certificate) ] -4 ] ] >>"), 0);
    // The job counts as secured although its set-up cannot succeed, so writing fails below instead
    // of falling back to plain output.
    EXPECT_EQ(distHasSecurity(s.ctx(), &s.state), 1);
    DistCipher* cipher = nullptr;
    EXPECT_EQ(distObjectCryptContext(s.ctx(), &s.state, 3, &cipher), E_undefined);
    EXPECT_EQ(cipher, nullptr);
    // The error code comes back in the value itself, hence the cast before comparing.
    EXPECT_EQ(int(distBuildEncryptDict(s.ctx(), &s.state)), E_undefined);
    s.state.outputName = gOut;
    DistObject* o = distNewObject(s.ctx(), &s.state);
    o->value = s.eval("(secret)");
    EXPECT_EQ(distWriteObject(s.ctx(), &s.content, o), E_undefined);
    distCloseOutput(s.ctx(), &s.state);
    EXPECT_EQ(s.fileBytes(gOut).find("secret"), std::string::npos);
}

// An AES stream of no bytes still gets its vector and final block, and /Length grows to match.
TEST(Security, EmptyAesStreamGetsItsFinalBlock) {
    Store s;
    s.state.outputName = gOut;
    ASSERT_EQ(setSecurity(s, 16, "<< /UserPassword (u) >>"), 0);
    // Made and written before the others so that it takes object number 1, the number qpdf is
    // asked for at the end.
    DistObject* o = distNewObject(s.ctx(), &s.state);
    o->flags |= DIST_OBJ_NO_COMPRESS;
    ASSERT_EQ(distBeginStream(s.ctx(), &s.state, o), 0);
    ASSERT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
    DistObject* catalog = s.find("Catalog");
    catalog->value = s.eval("<< /Type /Catalog >>");
    DistObject* pages = distNewObject(s.ctx(), &s.state);
    pages->value = s.eval("<< /Type /Pages /Kids [] /Count 0 >>");
    ASSERT_EQ(dictPut(s.ctx(), vmDictOf(catalog->value), s.name("Empty"), distObjectRefName(s.ctx(), &s.state, o)), 0);
    ASSERT_EQ(dictPut(s.ctx(), vmDictOf(catalog->value), s.name("Pages"), distObjectRefName(s.ctx(), &s.state, pages)), 0);
    ASSERT_EQ(distWriteObject(s.ctx(), &s.content, pages), 0);
    ASSERT_EQ(distWriteObject(s.ctx(), &s.content, catalog), 0);
    ASSERT_EQ(distWriteEndOfFile(s.ctx(), &s.content), 0);
    distCloseOutput(s.ctx(), &s.state);
    const std::string pdf = s.fileBytes(gOut);
    // With no data the stream holds a 16-byte vector and one 16-byte block of padding, hence 32.
    const size_t at = pdf.find("/Length 32\n>>\nstream\n");
    ASSERT_NE(at, std::string::npos) << pdf;
    // The text matched above is 21 characters long, so the data starts at at + 21 and endstream
    // must follow exactly 32 bytes later. The 11 characters compared include both newlines.
    EXPECT_EQ(pdf.compare(at + 21 + 32, 11, "\nendstream\n"), 0) << pdf;
    // Decrypted, the stream is empty again.
    const std::string path = tempPath("empty.pdf");
    save(path, pdf);
    int code = -1;
    const std::string out = run("qpdf --check --password=u " + path, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    const std::string data = run("qpdf --password=u --show-object=1 --filtered-stream-data " + path, &code);
    EXPECT_EQ(code, 0) << data;
    EXPECT_EQ(data, "");
    std::remove(path.c_str());
}

namespace {

// r, method and p are kept as text because they are matched against what qpdf prints.
struct SecuredCase {
    int level;
    const char* extra;
    bool objectStreams;
    const char* r;
    const char* method;  // qpdf's name of the stream and string method (shown from revision 4)
    int keyBytes;
    // -44 is 0xFFFFFFD4 and -3884 is 0xFFFFF0D4. Both carry 4 for printing and 16 for copying; the
    // upper bits that are clear in the second have a meaning from revision 3 on.
    const char* p;  // print and copy only
};

// qpdf's QDF form of a file opened with a password: every stream decoded, strings in the clear.
std::string qdfOf(const std::string& path, const std::string& password, int* code) {
    // On failure the result is qpdf's log instead of the file, so callers must check code before
    // comparing and can print the result either way. A fixed /ID and disabled object streams keep
    // two conversions comparable byte for byte.
    const std::string out = path + ".qdf";
    std::string log = run("qpdf --password=" + password + " --decrypt --qdf --object-streams=disable --static-id " +
                              path + " " + out,
                          code);
    std::string bytes = load(out);
    std::remove(out.c_str());
    // The comments name the original numbers, which follow the order references were first written.
    bytes = std::regex_replace(bytes, std::regex("%% Original object ID: [0-9]+ 0\n"), "");
    return *code == 0 ? bytes : log;
}

}  // namespace

// Secured files of every revision: qpdf opens them with the user and the owner password and
// refuses a wrong one, reports the revision, method, key length and permissions, and their
// strings and streams equal those of the same job written unsecured.
TEST(Security, SecuredFilesReadBackByQpdf) {
    const SecuredCase cases[] = {
        {13, "", false, "2", "", 5, "-44"},
        {14, "", false, "3", "", 16, "-3884"},
        {15, "/KeyLength 64", false, "3", "", 8, "-3884"},
        {15, "", true, "3", "", 16, "-3884"},
        {15, "/EncryptMetadata false", true, "4", "RC4", 16, "-3884"},
        {16, "", false, "4", "AESv2", 16, "-3884"},
        {17, "", true, "4", "AESv2", 16, "-3884"},
        {20, "", false, "6", "AESv3", 32, "-3884"},
        {20, "", true, "6", "AESv3", 32, "-3884"},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.level) + " " + c.extra + (c.objectStreams ? " objstm" : "");
        std::string plain, secured;
        {
            // Each job runs in its own Store and hands its bytes out as a string, so nothing
            // latched by the plain job reaches the secured one.
            Store s;
            plain = writeDocument(s, c.level, "", c.objectStreams);
        }
        {
            Store s;
            secured = writeDocument(s, c.level,
                                    std::string("<< /UserPassword (user) /OwnerPassword (owner) "
                                                "/Permissions [/CanPrint /CanCopy] ") +
                                        c.extra + " >>",
                                    c.objectStreams);
        }
        const std::string plainPath = tempPath("plain.pdf"), securedPath = tempPath("secured.pdf");
        save(plainPath, plain);
        save(securedPath, secured);
        int code = -1;
        // The passwords are joined into the command without quotes, so they must stay single plain
        // words.
        for (const char* password : {"user", "owner"}) {
            std::string out = run(std::string("qpdf --check --password=") + password + " " + securedPath, &code);
            EXPECT_EQ(code, 0) << what << " " << password << "\n" << out;
            EXPECT_EQ(out.find("WARNING"), std::string::npos) << what << "\n" << out;
            out = run(std::string("qpdf --show-encryption --show-encryption-key --password=") + password + " " +
                          securedPath,
                      &code);
            EXPECT_EQ(code, 0) << what << "\n" << out;
            // The newline closes the match, so a value that merely begins with the expected digits
            // is not accepted.
            EXPECT_NE(out.find(std::string("R = ") + c.r + "\n"), std::string::npos) << what << "\n" << out;
            EXPECT_NE(out.find(std::string("P = ") + c.p + "\n"), std::string::npos) << what << "\n" << out;
            if (*c.method) {
                EXPECT_NE(out.find(std::string("stream encryption method: ") + c.method + "\n"), std::string::npos)
                    << what << "\n" << out;
                EXPECT_NE(out.find(std::string("string encryption method: ") + c.method + "\n"), std::string::npos)
                    << what << "\n" << out;
            }
            // The job grants printing and copying alone, so modification must be reported as
            // refused and extraction as allowed.
            EXPECT_NE(out.find("modify anything: not allowed\n"), std::string::npos) << what << "\n" << out;
            EXPECT_NE(out.find("extract for any purpose: allowed\n"), std::string::npos) << what << "\n" << out;
            std::smatch m;
            ASSERT_TRUE(std::regex_search(out, m, std::regex("Encryption key = ([0-9a-f]*)\n"))) << what << out;
            // The key is printed as two hex digits for each byte: 5 bytes give 10 digits and 32
            // give 64.
            EXPECT_EQ(m[1].length(), c.keyBytes * 2) << what;
            if (std::string(password) == "owner") {
                EXPECT_NE(out.find("Supplied password is owner password"), std::string::npos) << what << out;
            } else {
                EXPECT_NE(out.find("Supplied password is user password"), std::string::npos) << what << out;
            }
        }
        // qpdf exits with 2 on errors, and a wrong password is one. For pdfinfo further down any
        // non-zero code will do.
        run("qpdf --check --password=wrong " + securedPath, &code);
        EXPECT_EQ(code, 2) << what;
        // A second reader takes both passwords too.
        for (const char* option : {"-upw user", "-opw owner"}) {
            const std::string out = run(std::string("pdfinfo ") + option + " " + securedPath, &code);
            EXPECT_EQ(code, 0) << what << " " << option << "\n" << out;
            EXPECT_NE(out.find("Encrypted:"), std::string::npos) << what << out;
        }
        run("pdfinfo -upw wrong " + securedPath, &code);
        EXPECT_NE(code, 0) << what;
        const std::string fromSecured = qdfOf(securedPath, "user", &code);
        ASSERT_EQ(code, 0) << what << fromSecured;
        const std::string fromPlain = qdfOf(plainPath, "", &code);
        ASSERT_EQ(code, 0) << what << fromPlain;
        // Comparing inside EXPECT_TRUE limits a failure message to the first 2000 bytes instead of
        // printing both files.
        EXPECT_TRUE(fromSecured == fromPlain) << what << "\n" << fromSecured.substr(0, 2000);
        // Equality would also hold if both jobs had lost the same content, so two known texts are
        // looked for as well.
        EXPECT_NE(fromSecured.find("(catalog one)"), std::string::npos) << what;
        EXPECT_NE(fromSecured.find("raw bytes of seventeen"), std::string::npos) << what;
        // Nothing readable is left in the secured bytes.
        for (const char* clear : {"catalog one", "Secured title", "raw bytes", "re f"})
            EXPECT_EQ(secured.find(clear), std::string::npos) << what << " " << clear;
        std::remove(plainPath.c_str());
        std::remove(securedPath.c_str());
    }
}
