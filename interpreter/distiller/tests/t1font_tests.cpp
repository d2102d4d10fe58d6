// The Type 1 writer through a real output file: the clear text, the eexec
// part read back, later additions, the Encoding's renaming; and every glyph
// of the base-35 OpenType fonts converted, written, loaded by FreeType with
// the source outline, parsed by fontTools and painted by gs like the source.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cfffont.h"
#include "harness.h"
#include "otfcff.h"
#include "t2fixture.h"
#include "vmcontext.h"
#include "vmcore.h"
#include "vmdevicekinds.h"
#include "xlatfonts.h"
#include "xlatprocsets.h"

using t2test::Bytes;
using t2test::decrypt;
using t2test::makeIndex;
using t2test::OtfFont;
using t2test::loadOtf;

namespace {

// No length is passed with this table, so the row of nulls is what ends it. It has static storage
// because job() hands out a bare pointer to it and the job built from it lives until the process
// ends.
const IODevice kRam[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                         {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

// The job is built on the first call and never deleted, so every test shares one context and one
// %ram% device. Files therefore survive from one test to the next: a file written in one place can
// be opened for reading later, and a test must not assume that the device is empty.
vmtest::Job& job() {
    static vmtest::Job* j = [] {
        vmtest::JobOptions o;
        o.devices = kRam;
        return new vmtest::Job(o);
    }();
    return *j;
}

// What one run of a writer leaves behind: its return code, every byte it put in the file, and the
// flag it raises when it has written binary data.
struct Written {
    int error = 0;
    std::string text;
    uint8_t binaryWritten = 0;
};

// Gives the step a freshly truncated file with the column at 0, then closes the file and reads it
// back through a second open. The file name is the same each time, so a call replaces the output
// of the previous one and the returned text holds only what this step wrote.
Written writeWith(const std::function<int(XlatFontOutput*)>& step, bool binary = false, bool notdefWidths = false) {
    VmContext* ctx = job().ctx;
    const VmValue f = fsOpenFile(ctx, "%ram%t1.ps", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    // An EXPECT is used because gtest's ASSERT macros return without a value and do not compile in
    // a function that returns one.
    EXPECT_FALSE(vmIsCode(f));
    Written w;
    int32_t column = 0;
    XlatFontOutput out;
    // The output structure only borrows the context, the column counter and the flag in w. They
    // are locals of this function, so the step must not keep the structure after it returns.
    out.ctx = ctx;
    out.file = f;
    out.column = &column;
    out.binaryWritten = &w.binaryWritten;
    out.binary = binary;
    out.notdefWidths = notdefWidths;
    w.error = step(&out);
    // The file is closed before it is opened again for reading, so the text read back is the
    // finished output.
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    const VmValue in = fsOpenFile(ctx, "%ram%t1.ps", FM_READ, 0);
    EXPECT_FALSE(vmIsCode(in));
    // The result stays an int until it has been compared: a byte 0xFF reads as 255 and is kept,
    // while the negative value at the end of the file stops the loop.
    for (int c; (c = fileGetc(ctx, vmFileOf(in))) >= 0;) w.text += char(c);
    fileClose(ctx, vmFileOf(in), 0);
    objRelease(ctx, in);
    return w;
}

// The record is passed by reference because the writer updates it: a successful run clears dirty,
// sets writtenOnce and marks the glyphs written. A second call with the same record thus writes
// additions, not the whole font again.
Written write(XlatFontRecord& r, bool binary = false, bool notdefWidths = false) {
    return writeWith([&r](XlatFontOutput* out) { return xlatWriteType1Font(out, &r, nullptr); }, binary, notdefWidths);
}

// A character that is no hexadecimal digit gives -1, which callers treat as something to skip.
// Line breaks and spaces inside hexadecimal data thus need no handling of their own.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A line break and then eight lines of 64 zeros, 512 zeros in all. The same string serves as the
// expected trailer after an eexec part and as the mark by which eexecPart finds where the cipher
// text stops.
const std::string kZeros = [] {
    std::string s = "\n";
    for (int k = 0; k < 8; ++k) s += std::string(64, '0') + "\n";
    return s;
}();

// The plain text of the n-th eexec part (hexadecimal or binary).
std::string eexecPart(const std::string& text, bool binary, int n = 0) {
    // Each round searches from the end of the previous match, so n = 0 stops at the first eexec
    // part and n = 1 at the second. The step of 18 is the length of "currentfile eexec" with its
    // line break, which leaves the position on the first cipher byte.
    size_t at = 0;
    for (int k = 0; k <= n; ++k) {
        at = text.find("currentfile eexec\n", at);
        // A missing marker gives a readable text instead of an exception, so the comparison that
        // follows fails and shows the reason.
        if (at == std::string::npos) return "<no eexec>";
        at += 18;
    }
    // The zeros are searched with their leading line break, which therefore does not count as
    // cipher text. That matters in binary, where an extra byte would be decrypted like the others.
    const size_t end = text.find(kZeros, at);
    if (end == std::string::npos) return "<no zeros>";
    std::string cipher;
    if (binary) {
        cipher = text.substr(at, end - at);
    } else {
        // Holds the first digit of a pair until the second arrives, with -1 for none pending. A
        // pair split by a line break still joins: "4", a line break and "1" give the byte 0x41.
        int high = -1;
        for (size_t i = at; i < end; ++i) {
            const int v = hexValue(text[i]);
            if (v < 0) continue;
            if (high < 0) high = v;
            else {
                cipher += char(high * 16 + v);
                high = -1;
            }
        }
    }
    std::string plain(cipher.size(), '\0');
    // 55665 is the starting key that the Type 1 format fixes for eexec. The filter takes its
    // address because the key changes with each byte. The four lead bytes of the format are not
    // removed here, which is why the tests see "xxxx" at the start of the plain text.
    uint16_t key = 55665;
    if (!cipher.empty())
        filterType1Decrypt(&key, reinterpret_cast<const uint8_t*>(cipher.data()), reinterpret_cast<uint8_t*>(plain.data()),
                           cipher.size());
    return plain;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A record with converted glyphs of simple outlines, one per (name, code).
XlatFontRecord recordWith(const std::vector<std::pair<std::string, int>>& glyphs, int size = 100) {
    XlatFontRecord r;
    // One font dictionary entry is made before any glyph is converted, since every conversion
    // below works with this same record as both of its record arguments.
    r.fds.resize(1);
    r.outputName = "ABCDEF+Test";
    r.dirty = true;
    r.fontBBox[2] = 1000;
    r.fontBBox[3] = 1000;
    // The state is only initialised and gets no subroutines, so the charstrings built below have
    // to be complete in themselves.
    FontType2State t2;
    fontType2StateInit(&t2);
    for (const auto& [name, code] : glyphs) {
        XlatCharOut m;
        // Numbers are handed over in 16.16 fixed point, so 50 << 16 stands for 50 units. The
        // operators are appended between them as raw bytes.
        xlatEmitNumber(&m, 50 << 16);
        xlatEmitNumber(&m, 0);
        m.bytes.push_back(21);
        xlatEmitNumber(&m, size << 16);
        m.bytes.insert(m.bytes.end(), {6});
        xlatEmitNumber(&m, size << 16);
        m.bytes.insert(m.bytes.end(), {7});
        // Multiplied rather than shifted because size is negated here and a left shift of a
        // negative value is undefined before C++20. The default size of 100 gives -6553600, which
        // is -100 in 16.16.
        xlatEmitNumber(&m, -size * 65536);
        m.bytes.insert(m.bytes.end(), {6, 14});
        // The width given is 600 units and the matching table entry below is 0.6, the same width
        // for an em of 1000. The two must agree, as the renaming test expects 600 in the Metrics
        // it reads back.
        EXPECT_EQ(0, xlatConvertGlyph(&r, &r, code, XlatGlyphKey::name(name), m.bytes.data(), m.bytes.size(), 600, &t2, {}, 0,
                                      false));
        // Only codes from 0 to 255 have a slot in the encoding and in the widths. A glyph with
        // another code, such as -1, is converted but can be reached by its name alone.
        if (code >= 0 && code < 256) {
            r.encoding[code] = XlatGlyphKey::name(name);
            r.widths[code] = 0.6f;
        }
    }
    return r;
}

// A record without Private values still gets an empty BlueValues array and the fixed entries, but
// no BlueScale and no Subrs. The second half sets single values and looks for them in one unbroken
// stretch of text, which also proves that nothing else was written between them.
TEST(Type1Writer, PrivateWithoutValuesAndTheDefaultsLeftOut) {
    XlatFontRecord r = recordWith({{".notdef", 0}, {"A", 65}});
    Written w = write(r);
    ASSERT_EQ(w.error, 0);
    // All 256 codes are first filled with .notdef and only codes with another name follow. The
    // record has .notdef at 0 and A at 65, yet 65/A is the single entry listed.
    EXPECT_TRUE(contains(w.text, "%%BeginFont: ABCDEF+Test\n%!PS-AdobeFont-1.0\n14 dict begin\n/FontName /ABCDEF+Test ;\n"
                                 "/FontType 1 ;\n/PaintType 0 ;\n/FontMatrix[0.001 0 0 0.001 0 0]R ;\n"
                                 "/FontBBox {0 0 1000 1000}R ;\n/Encoding 256 array\n0 1 255 {/.notdef ,,} for\n65/A ,, ;\n"
                                 "currentdict end\ncurrentfile eexec\n"))
        << w.text;
    EXPECT_TRUE(w.text.size() > kZeros.size() && contains(w.text, kZeros + "cleartomark\n%%EndFont\n"));
    // Hexadecimal without the end marker.
    EXPECT_FALSE(contains(w.text, ">"));
    EXPECT_EQ(w.binaryWritten, 0);
    const std::string p = eexecPart(w.text, false);
    // The writer puts four known bytes before the private part, and they come back unchanged only
    // if the decryption started at the right byte with the right key.
    EXPECT_EQ(p.substr(0, 4), "xxxx");
    EXPECT_TRUE(contains(p, "/BlueValues[];\n/password 5839 ;\n/lenIV 0 ;\n/OtherSubrs[{}{}{}\n")) << p;
    EXPECT_FALSE(contains(p, "BlueScale"));
    EXPECT_FALSE(contains(p, "/Subrs"));
    EXPECT_TRUE(contains(p, "2 index /CharStrings 6 dict _ begin\n"));
    EXPECT_TRUE(contains(p, "end end put put\n_ /FontName get $ definefont p\nmark currentfile closefile\n"));
    // These two flags decide what the next call does with the record: writtenOnce turns it towards
    // additions, and a clear dirty says that nothing is waiting to be written.
    EXPECT_TRUE(r.writtenOnce);
    EXPECT_FALSE(r.dirty);

    // Private values: defaults left out, others written.
    XlatFontRecord q = recordWith({{"A", 65}});
    q.hasPrivate = true;
    // Only the first blueCount entries of the array count. The blues are plain integers while
    // stdVW is 16.16, so 80 << 16 is expected back as 80.
    q.priv.blueCount = 4;
    const int32_t blues[4] = {-10, 0, 700, 710};
    std::memcpy(q.priv.blueValues, blues, sizeof blues);
    q.priv.stdVW = 80 << 16;
    q.priv.blueShift = 9;
    const std::string pq = eexecPart(write(q).text, false);
    // BlueValues, BlueShift and StdVW follow each other directly here, so a BlueScale written at
    // its default would break the match.
    EXPECT_TRUE(contains(pq, "/BlueValues[-10 0 700 710];\n/BlueShift 9 ;\n/StdVW[80];\n/password")) << pq;
    XlatFontRecord s = recordWith({{"A", 65}});
    s.hasPrivate = true;
    // A real value is written with six decimals and the flag as a PostScript boolean, so 0.05 is
    // expected as 0.050000 and 1 as true.
    s.priv.blueScale = 0.05f;
    s.priv.forceBold = 1;
    const std::string ps = eexecPart(write(s).text, false);
    EXPECT_TRUE(contains(ps, "/BlueValues[];\n/BlueScale 0.050000 ;\n/ForceBold true ;\n/password")) << ps;
}

TEST(Type1Writer, SubrsWithAnEmptySlotAndBinaryOutput) {
    XlatFontRecord r = recordWith({{"A", 65}});
    xlatStandardSubrs(&r);
    // An emptied slot must keep its place. Charstrings call Subrs by number, so the array still
    // has five elements and entry 3 remains 3, while no line is written for entry 2.
    r.subrs[2].clear();
    Written w = write(r, true);
    ASSERT_EQ(w.error, 0);
    EXPECT_EQ(w.binaryWritten, 1);
    const std::string p = eexecPart(w.text, true);
    // The two numbers after the underscore are the Subr's index and its length in bytes: entry 0
    // has 11 bytes and entry 1 has 5. With lenIV 0 no lead bytes are added, so this is also the
    // length of the charstring itself.
    EXPECT_TRUE(contains(p, "/Subrs 5 array\n_ 0 11 -| ")) << p;
    EXPECT_TRUE(contains(p, "_ 1 5 -| "));
    EXPECT_FALSE(contains(p, "_ 2 "));
    EXPECT_TRUE(contains(p, "_ 3 1 -| "));
    EXPECT_TRUE(contains(p, " |\n |-\n2 index"));
}

TEST(Type1Writer, AdditionsOnlyForNewGlyphs) {
    XlatFontRecord r = recordWith({{"A", 65}});
    // The first write marks A as written. What follows depends on that state, so the steps of this
    // test cannot be reordered.
    ASSERT_EQ(write(r).error, 0);
    // Nothing new: nothing written.
    r.dirty = true;
    // The record is marked dirty although its only glyph is already out. The writer must find
    // nothing to add, write not a single byte and still clear the flag.
    Written again = write(r);
    EXPECT_EQ(again.text, "");
    EXPECT_FALSE(r.dirty);
    // A new glyph: the Encoding entry and its charstring only.
    XlatFontRecord extra = recordWith({{"B", 66}});
    // Splicing moves the list node, with its unset written mark, to the front of the list and
    // leaves the other record's list empty. It does not touch the encoding, so code 66 has to be
    // set separately.
    r.glyphs.splice(r.glyphs.begin(), extra.glyphs);
    r.encoding[66] = XlatGlyphKey::name("B");
    r.dirty = true;
    Written add = write(r);
    ASSERT_EQ(add.error, 0);
    // The 55 characters end three letters into "currentfile", which shows that the eexec part
    // follows directly after the Encoding entry.
    EXPECT_EQ(add.text.substr(0, 55), "/ABCDEF+Test findfont begin\nEncoding \n66/B ,, p\nend\ncur") << add.text;
    const std::string p = eexecPart(add.text, false);
    // An addition opens the font that is already defined and enters its Private and CharStrings
    // dictionaries. Three dictionaries are opened, so the part has to close with three ends, which
    // is checked below.
    const std::string head = "xxxx\n/ABCDEF+Test findfont begin Private begin CharStrings begin\n";
    EXPECT_EQ(p.substr(0, head.size()), head);
    EXPECT_TRUE(contains(p, "/B "));
    EXPECT_FALSE(contains(p, "/A "));
    EXPECT_TRUE(contains(p, "end end end mark currentfile closefile\n"));
    EXPECT_TRUE(contains(add.text, kZeros + "cleartomark\n"));
    // The addition starts without a %%BeginFont line, so an %%EndFont here would leave the
    // comments unpaired.
    EXPECT_FALSE(contains(add.text, "%%EndFont"));
}

TEST(Type1Writer, OneNameForTwoGlyphsIsRenamed) {
    // A at 65 and, drawn differently, at 97: the later entry becomes A97.
    XlatFontRecord r = recordWith({{"A", 97}});
    // The size of 200 against the default 100 makes the two outlines differ while the names are
    // equal. Without that difference the test would not have two distinct drawings competing for
    // one name.
    XlatFontRecord first = recordWith({{"A", 65}}, 200);
    r.glyphs.splice(r.glyphs.begin(), first.glyphs);
    r.encoding[65] = XlatGlyphKey::name("A");
    // The splice brings the glyph but not its code tables, so both are filled in by hand. The
    // width of 0.6 becomes the 600 that the Metrics below list for A, the same as for the glyph at
    // 97.
    r.widths[65] = 0.6f;
    Written w = write(r);
    ASSERT_EQ(w.error, 0);
    // Code 65 keeps the plain name, and the later code is appended to form the new one: A at 97
    // becomes A97.
    EXPECT_TRUE(contains(w.text, "65/A ,, 97/A97 ,, ;\n")) << w.text;
    // The new name is stored in the record as well as in the output, so whatever is written later
    // from this encoding refers to the glyph that was really defined.
    EXPECT_TRUE(r.encoding[97] == XlatGlyphKey::name("A97"));
    const std::string p = eexecPart(w.text, false);
    EXPECT_TRUE(contains(p, "/A "));
    EXPECT_TRUE(contains(p, "/A97 "));
    // The widths of the renamed glyph go into Metrics.
    EXPECT_TRUE(contains(w.text, "/Metrics 2 ^\n /A 600 ; /A97 600 ; end\n")) << w.text;
}

TEST(Type1Writer, WriteErrorLeavesTheRecordDirty) {
    XlatFontRecord r = recordWith({{"A", 65}});
    VmContext* ctx = job().ctx;
    write(r);  // makes the file; the record is then made new again
    // The first write has set the flags and written marks, so the record is replaced by a fresh
    // one. Otherwise the failing call would have nothing to write and could not fail in the
    // intended place.
    r = recordWith({{"A", 65}});
    const VmValue f = fsOpenFile(ctx, "%ram%t1.ps", FM_READ, 0);  // a file that takes no writes
    ASSERT_FALSE(vmIsCode(f));
    int32_t column = 0;
    XlatFontOutput out;
    out.ctx = ctx;
    out.file = f;
    out.column = &column;
    // A failed write must not be taken for a finished one. The record stays dirty, writtenOnce
    // stays false and no glyph is marked, so the later call can write the complete font from the
    // same record.
    EXPECT_NE(xlatWriteType1Font(&out, &r, nullptr), 0);
    objRelease(ctx, f);
    EXPECT_TRUE(r.dirty);
    EXPECT_FALSE(r.writtenOnce);
    for (const XlatGlyph& g : r.glyphs) EXPECT_FALSE(g.written);
    EXPECT_EQ(write(r).error, 0);
    EXPECT_TRUE(r.writtenOnce);
}

// --- The base-35 OpenType fonts ----------------------------------------------------------

const char* kOtfDir = "/usr/share/fonts/opentype/urw-base35/";

// A missing directory gives an empty list and no error here. The callers check the list
// themselves, one for exactly 35 fonts and one for at least one.
std::vector<std::string> otfFonts() {
    std::vector<std::string> names;
    if (DIR* d = opendir(kOtfDir)) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            // The length is tested first so that the subtraction cannot wrap below zero for short
            // entries such as "." and "..".
            if (n.size() > 4 && n.substr(n.size() - 4) == ".otf") names.push_back(n);
        }
        closedir(d);
    }
    // The order in which readdir returns entries is unspecified. Sorting keeps the order of
    // failures stable and makes the first font, which the damage tests use, the same one in each
    // run.
    std::sort(names.begin(), names.end());
    return names;
}

// Ties the library to a scope, so that a test which leaves early through an ASSERT still releases
// it. FT_Done_FreeType also discards faces that are still open at that point.
struct FreeType {
    FT_Library lib = nullptr;
    FreeType() { FT_Init_FreeType(&lib); }
    ~FreeType() { FT_Done_FreeType(lib); }
};

// FreeType answers 0 both for glyph 0 and for a name it does not know. Zero is therefore accepted
// only when .notdef was asked for, and any other name with that answer becomes -1, meaning not
// found.
int32_t nameIndex(void* user, const char* name) {
    const FT_UInt i = FT_Get_Name_Index(static_cast<FT_Face>(user), name);
    return i == 0 && std::strcmp(name, ".notdef") ? -1 : int32_t(i);
}

// Every glyph converted into a record named with a prefix; codes 1..255 to the first glyphs.
bool convertFont(const std::string& path, OtfFont& otf, FT_Face face, XlatFontRecord& r, std::vector<std::string>& names) {
    if (!loadOtf(path, otf)) return false;
    // The Private values are stored on the record itself, and hasPrivate marks them as present.
    // The one font dictionary comes from the source font with its default and nominal widths.
    r.fds.assign(1, otf.fd);
    r.priv = otf.priv;
    r.hasPrivate = true;
    r.outputName = std::string("QWERTY+") + FT_Get_Postscript_Name(face);
    r.dirty = true;
    r.fontBBox[0] = float(face->bbox.xMin);
    r.fontBBox[1] = float(face->bbox.yMin);
    r.fontBBox[2] = float(face->bbox.xMax);
    r.fontBBox[3] = float(face->bbox.yMax);
    // Lets the converter look up a glyph by name in the same face. The lookup holds only the face
    // pointer, so the face must stay open until the last glyph has been converted.
    XlatCharStrings lookup{nameIndex, face};
    names.assign(size_t(face->num_glyphs), "");
    for (FT_Long gid = 0; gid < face->num_glyphs; ++gid) {
        char name[128] = "";
        FT_Get_Glyph_Name(face, FT_UInt(gid), name, sizeof name);
        names[size_t(gid)] = name;
        // The glyph index doubles as the character code for the first 256 glyphs, glyph 0
        // included. Glyph 300, for example, gets -1 and no encoding entry, so in the written font
        // it is found by name only.
        const int32_t code = gid < 256 ? int32_t(gid) : -1;
        const int e = xlatConvertCffGlyph(&r, &r, code, XlatGlyphKey::name(name), int32_t(gid), -1, &otf.t2, lookup, 0, false);
        if (e) {
            // The failure is recorded with the font and the glyph name before the function
            // returns, because the caller sees only false.
            ADD_FAILURE() << path << " glyph " << name << " error " << e;
            return false;
        }
        if (code >= 0) r.encoding[code] = XlatGlyphKey::name(name);
    }
    return true;
}

std::vector<FT_Vector> points(FT_Face face, FT_UInt gid, std::vector<short>* contours, bool* ok) {
    *ok = FT_Load_Glyph(face, gid, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0;
    // On failure the contour list is left as it was and ok is false, so a caller must look at ok
    // before it compares anything.
    if (!*ok) return {};
    const FT_Outline& o = face->glyph->outline;
    // Contours and points are copied out because the outline belongs to the face's glyph slot,
    // which the next load overwrites. The slot still holds this glyph after the call, and the
    // tests rely on that when they read the advance from it.
    contours->assign(o.contours, o.contours + o.n_contours);
    return std::vector<FT_Vector>(o.points, o.points + o.n_points);
}

// The process id keeps test programs that run at the same time apart, and the tag separates the
// files of one program.
std::string tempPath(const std::string& tag) { return "/tmp/tulnt1-" + std::to_string(::getpid()) + "-" + tag; }

// Each glyph travels from the OpenType file through the converter and the Type 1 writer and back
// through FreeType, then is compared point by point with what FreeType reads from the source.
// Glyphs are matched by name since their indices may differ between the two fonts.
TEST(Type1Writer, EveryBase35OpenTypeGlyphKeepsItsOutline) {
    const std::vector<std::string> fonts = otfFonts();
    ASSERT_EQ(fonts.size(), 35u) << "fonts-urw-base35 from scripts/install-deps.sh";
    FreeType ft;
    size_t glyphs = 0;
    for (const std::string& file : fonts) {
        const std::string path = kOtfDir + file;
        FT_Face source = nullptr;
        ASSERT_EQ(FT_New_Face(ft.lib, path.c_str(), 0, &source), 0) << path;
        OtfFont otf;
        XlatFontRecord r;
        std::vector<std::string> names;
        ASSERT_TRUE(convertFont(path, otf, source, r, names)) << path;
        const Written w = write(r);
        ASSERT_EQ(w.error, 0) << path;
        // The font program as it stands in the output, from its header comment.
        const std::string program = w.text.substr(std::min(w.text.find("%!PS-AdobeFont"), w.text.size()));
        FT_Face written = nullptr;
        // FreeType reads from the caller's memory and does not copy it, so the program string has
        // to outlive the face. Both belong to one round of the loop, and the face is closed at the
        // end of it.
        ASSERT_EQ(FT_New_Memory_Face(ft.lib, reinterpret_cast<const FT_Byte*>(program.data()), FT_Long(program.size()), 0,
                                     &written),
                  0)
            << path;
        // One unit of the font is one pixel: 26.6 values keep 1/64 unit.
        FT_Set_Pixel_Sizes(source, 0, FT_UInt(source->units_per_EM));
        FT_Set_Pixel_Sizes(written, 0, FT_UInt(source->units_per_EM));
        int failures = 0;
        // At most five failures are reported for a font before the loop gives up on it, which
        // keeps one broken conversion from flooding the log with thousands of lines.
        for (size_t gid = 0; gid < names.size() && failures < 5; ++gid) {
            FT_UInt other = FT_Get_Name_Index(written, names[gid].c_str());
            // Index 0 means a missing name except for .notdef, which really is glyph 0.
            if (!other && names[gid] != ".notdef") {
                ADD_FAILURE() << file << " " << names[gid] << " missing";
                ++failures;
                continue;
            }
            std::vector<short> ca, cb;
            bool oka, okb;
            const auto a = points(source, FT_UInt(gid), &ca, &oka);
            const auto b = points(written, other, &cb, &okb);
            ASSERT_TRUE(oka);
            // The point count and the contour ends must agree before single points are compared,
            // as the loop below indexes both lists with one counter.
            if (!okb || a.size() != b.size() || ca != cb) {
                ADD_FAILURE() << file << " " << names[gid] << ": " << a.size() << " points, written " << b.size()
                              << (okb ? "" : " (load failed)");
                ++failures;
                continue;
            }
            for (size_t k = 0; k < a.size(); ++k) {
                // The coordinates are in 1/64 of a unit, so 32 allows a difference of half a unit.
                // That leaves room for rounding to whole units but not for a point that is one
                // unit off.
                if (std::abs(a[k].x - b[k].x) > 32 || std::abs(a[k].y - b[k].y) > 32) {
                    ADD_FAILURE() << file << " " << names[gid] << " point " << k << ": " << a[k].x << "," << a[k].y
                                  << " written " << b[k].x << "," << b[k].y;
                    ++failures;
                    break;
                }
            }
            // Advances match too (the hmtx of two fonts gives .notdef another width than its charstring).
            if (names[gid] != ".notdef") {
                // Both glyph slots still hold the glyphs loaded by the two calls above. The
                // tolerance of 64 is one whole unit of advance.
                EXPECT_NEAR(double(source->glyph->advance.x), double(written->glyph->advance.x), 64.0) << file << " " << names[gid];
            }
            ++glyphs;
        }
        FT_Done_Face(written);
        FT_Done_Face(source);
    }
    // Only glyphs that passed the outline comparison are counted. The lower bound shows that the
    // loops really did compare a large number of glyphs.
    EXPECT_GT(glyphs, 10000u);
}

// The capture's CFF reader against the tests' own: the same INDEXes, widths and hint values for
// every base-35 OpenType face, and data cut short or damaged anywhere read without passing its end
// (refused, or read within it). CID-keyed programs are left to the outline route.
TEST(CffProgram, ReadLikeTheFixtureAndHostileDataRefused) {
    const std::vector<std::string> faces = otfFonts();
    ASSERT_FALSE(faces.empty());
    for (const std::string& face : faces) {
        SCOPED_TRACE(face);
        OtfFont otf;
        ASSERT_TRUE(loadOtf(std::string(kOtfDir) + face, otf));
        XlatCffProgram p;
        ASSERT_TRUE(xlatReadCffProgram(otf.file.data(), otf.file.size(), &p));
        EXPECT_EQ(p.t2.charStrings.count, otf.t2.charStrings.count);
        EXPECT_EQ(p.t2.localSubrs.count, otf.t2.localSubrs.count);
        EXPECT_EQ(p.t2.globalSubrs.count, otf.t2.globalSubrs.count);
        EXPECT_EQ(p.fd.defaultWidthX, otf.fd.defaultWidthX);
        EXPECT_EQ(p.fd.nominalWidthX, otf.fd.nominalWidthX);
        // This has to be an ASSERT, since the loop below uses the count to index the values of
        // both structures.
        ASSERT_EQ(p.fd.priv.blueCount, otf.priv.blueCount);
        for (int k = 0; k < p.fd.priv.blueCount; ++k) EXPECT_EQ(p.fd.priv.blueValues[k], otf.priv.blueValues[k]);
        EXPECT_EQ(p.fd.priv.stdVW, otf.priv.stdVW);
        // Bare CFF data reads the same.
        XlatCffProgram bare;
        ASSERT_TRUE(xlatReadCffProgram(otf.cff.data(), otf.cff.size(), &bare));
        EXPECT_EQ(bare.t2.charStrings.count, p.t2.charStrings.count);
    }
    OtfFont otf;
    ASSERT_TRUE(loadOtf(std::string(kOtfDir) + faces[0], otf));
    const Bytes& cff = otf.cff;
    // Cut short at every length: each reading stays within the bytes it was given.
    for (size_t n = 0; n < cff.size(); n += std::max<size_t>(1, cff.size() / 4000)) {
        // The shortened data is copied into a buffer of exactly n bytes. Passing a smaller length
        // over the full data would leave valid bytes after the cut, and a read beyond the end
        // could go unnoticed.
        Bytes cut(cff.begin(), cff.begin() + long(n));
        XlatCffProgram p;
        if (xlatReadCffProgram(cut.data(), cut.size(), &p)) {
            // Both outcomes are allowed, refusal or success. If the reader accepts the data, the
            // charstrings it reports must end within the bytes it was given.
            EXPECT_LE(p.t2.charStrings.data + p.t2.charStrings.dataLength, cut.data() + cut.size());
        }
    }
    // Damaged bytes in the header, the INDEXes and the DICTs: each byte value that changes how
    // numbers and offsets read.
    const size_t head = std::min<size_t>(cff.size(), 600);
    for (size_t at = 0; at < head; ++at)
        for (uint8_t v : {uint8_t(0), uint8_t(4), uint8_t(12), uint8_t(28), uint8_t(29), uint8_t(30), uint8_t(0xFF)}) {
            // A new copy for each value keeps the damage to a single byte, so the effects of
            // earlier rounds cannot add up.
            Bytes bad = cff;
            bad[at] = v;
            XlatCffProgram p;
            if (xlatReadCffProgram(bad.data(), bad.size(), &p)) {
                EXPECT_LE(p.t2.charStrings.data + p.t2.charStrings.dataLength, bad.data() + bad.size());
            }
        }
    // An sfnt whose CFF table lies beyond its data; a CID-keyed Top DICT (ROS first).
    Bytes sfnt = otf.file;
    // The table directory starts after 12 bytes and has 16 bytes for each table. The loop checks
    // that a whole record fits before it reads the table count or the tag.
    for (size_t k = 0; 12 + 16 * k + 16 <= sfnt.size() && k < fontReadU16BE(sfnt.data() + 4); ++k)
        if (std::memcmp(sfnt.data() + 12 + 16 * k, "CFF ", 4) == 0) {
            // The length is the last of the four fields of a record, at byte 12. Setting its top
            // byte to 0x7F makes the table at least 0x7F000000 bytes long, far more than the file
            // holds.
            uint8_t* len = sfnt.data() + 12 + 16 * k + 12;
            len[0] = 0x7F;
        }
    XlatCffProgram p;
    EXPECT_FALSE(xlatReadCffProgram(sfnt.data(), sfnt.size(), &p));
    Bytes cid = {1, 0, 4, 1};
    const Bytes name = makeIndex({Bytes{'X'}});
    const Bytes top = makeIndex({Bytes{139, 139, 139, 12, 30, 139, 17, 139, 139, 18}});
    const Bytes empty = makeIndex({});
    // Follows the order that CFF prescribes after the header: the name INDEX, the Top DICT INDEX,
    // then the strings and the global subroutines, both of them empty.
    for (const Bytes* b : {&name, &top, &empty, &empty}) cid.insert(cid.end(), b->begin(), b->end());
    EXPECT_FALSE(xlatReadCffProgram(cid.data(), cid.size(), &p));

    // A program of one glyph whose Private DICT is given by the case: a real BlueScale (read the
    // same in any locale), a FontMatrix of another unit, a DICT of too many operators.
    auto program = [](const Bytes& topExtra, const Bytes& priv) {
        // Every operand takes five bytes whatever its value. The size of the Top DICT is thus
        // known before the offsets it contains, which are themselves counted from that size.
        auto word = [](uint32_t v) { return Bytes{29, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
        const Bytes name = makeIndex({Bytes{'X'}}), none = makeIndex({}), glyphs = makeIndex({Bytes{14}});
        // The 17 bytes are three operands of five bytes and two operators of one byte: the
        // charstrings offset with its operator, then the size and offset of the Private DICT with
        // theirs.
        const size_t topSize = topExtra.size() + 17;
        // An INDEX of one object has a count of two bytes, one byte for the offset size and two
        // offsets. The 8 counts on makeIndex writing each offset in four bytes. With no extra
        // operators the DICT has 17 bytes and its INDEX 28.
        const size_t topIndex = 2 + 1 + 8 + topSize;
        const size_t charStrings = 4 + name.size() + topIndex + 2 * none.size();
        // The Private DICT comes last, directly behind the charstrings. The order in which the
        // parts are joined below must be the order of these sums, or the offsets in the Top DICT
        // point at the wrong bytes.
        const size_t privAt = charStrings + glyphs.size();
        Bytes top = topExtra;
        for (const Bytes& b : {word(uint32_t(charStrings)), Bytes{17}, word(uint32_t(priv.size())), word(uint32_t(privAt)), Bytes{18}})
            top.insert(top.end(), b.begin(), b.end());
        Bytes out = {1, 0, 4, 1};
        for (const Bytes& b : {name, makeIndex({top}), none, none, glyphs, priv}) out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    Bytes good = program({}, Bytes{0x1E, 0x0A, 0x05, 0xFF, 12, 9, 0x1E, 0xE2, 0x5F, 12, 10});
    ASSERT_TRUE(xlatReadCffProgram(good.data(), good.size(), &p));
    EXPECT_FLOAT_EQ(p.fd.priv.blueScale, 0.05f);
    EXPECT_EQ(p.fd.priv.blueShift, -25);
    EXPECT_EQ(p.t2.charStrings.count, 1);
    // [1E-3 0 0 1E-3 0 0] is the usual matrix; [5E-4 0 0 5E-4 0 0] is not.
    const Bytes usual = {0x1E, 0x1C, 0x3F, 0x1E, 0x0F, 0x1E, 0x0F, 0x1E, 0x1C, 0x3F, 0x1E, 0x0F, 0x1E, 0x0F, 12, 7};
    Bytes same = program(usual, {});
    EXPECT_TRUE(xlatReadCffProgram(same.data(), same.size(), &p));
    const Bytes half = {0x1E, 0x5C, 0x4F, 0x1E, 0x0F, 0x1E, 0x0F, 0x1E, 0x5C, 0x4F, 0x1E, 0x0F, 0x1E, 0x0F, 12, 7};
    Bytes other = program(half, {});
    EXPECT_FALSE(xlatReadCffProgram(other.data(), other.size(), &p));
    Bytes many;
    // Each round adds an operand and an operator, so the DICT is well formed and fails by its
    // number of operators alone.
    for (int k = 0; k < 300; ++k) many.insert(many.end(), {139, 10});
    Bytes crowded = program({}, many);
    EXPECT_FALSE(xlatReadCffProgram(crowded.data(), crowded.size(), &p));
}

TEST(Type1Writer, WrittenFontsParseInFontTools) {
    // The eexec part decrypted and every Subr and charstring decompiled.
    const char* script = R"py(
import re, sys
from fontTools.misc import eexec
from fontTools.misc.psCharStrings import T1CharString
text = open(sys.argv[1], 'rb').read()
at = text.index(b'currentfile eexec\n') + 18
end = text.index(b'\n' + b'0' * 64, at)
plain, _ = eexec.decrypt(bytes.fromhex(text[at:end].decode('ascii')), 55665)
assert plain[:4] == b'xxxx'
body = plain[4:]
entries = []
for m in re.finditer(rb'(_ \d+|/\S+) (\d+) -\| ', body):
    n = int(m.group(2)); start = m.end()
    cs, _ = eexec.decrypt(body[start:start + n], 4330)
    entries.append((m.group(1), cs))
subrs = [T1CharString(cs) for name, cs in entries if name.startswith(b'_')]
count = 0
for name, cs in entries:
    c = T1CharString(cs, subrs=subrs)
    c.decompile()
    assert c.program[-1] in ('endchar', 'return'), (name, c.program[-3:])
    count += 1
print(count)
)py";
    const std::string py = tempPath("parse.py");
    // The temporary stream is destroyed at the end of the statement, so the script is flushed and
    // closed before Python is started.
    std::ofstream(py) << script;
    FreeType ft;
    for (const char* file : {"NimbusSans-Regular.otf", "NimbusRoman-Italic.otf", "Z003-MediumItalic.otf"}) {
        const std::string path = std::string(kOtfDir) + file;
        FT_Face source = nullptr;
        ASSERT_EQ(FT_New_Face(ft.lib, path.c_str(), 0, &source), 0) << path;
        OtfFont otf;
        XlatFontRecord r;
        std::vector<std::string> names;
        ASSERT_TRUE(convertFont(path, otf, source, r, names));
        const Written w = write(r);
        const std::string out = tempPath("font.ps");
        std::ofstream(out, std::ios::binary) << w.text;
        // Error output is joined to standard output, so a Python traceback ends up in the text
        // shown when the status check fails.
        const std::string cmd = "/usr/bin/python3 " + py + " " + out + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_TRUE(p);
        std::string said;
        char buf[256];
        while (fgets(buf, sizeof buf, p)) said += buf;
        const int status = pclose(p);
        EXPECT_EQ(status, 0) << file << ": " << said;
        // The script counts Subrs as well as charstrings, so the number may exceed the glyph count
        // but must not fall below it.
        EXPECT_GE(std::atoi(said.c_str()), int(names.size())) << said;
        std::remove(out.c_str());
        FT_Done_Face(source);
    }
    std::remove(py.c_str());
}

// A grey raster of gs.
struct Grey {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// Renders one document to a raster of 600 by 300 pixels at 72 dpi, where one PostScript unit is
// one pixel. Positions and font sizes in the test documents can therefore be read as pixels.
Grey gsGrey(const std::string& document) {
    const std::string in = tempPath("page.ps"), out = tempPath("page.pgm");
    std::ofstream(in, std::ios::binary) << document;
    const std::string cmd =
        "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pgmraw -r72 -g600x300 -sOutputFile=" + out + " " + in + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string said;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) said += buf;
    // If gs could not be started the status is set to -1, which fails the check below in the same
    // way as an error from gs itself.
    const int status = p ? pclose(p) : -1;
    EXPECT_EQ(status, 0) << said;
    // A successful exit is not enough: any message from gs, a warning included, fails the test.
    EXPECT_EQ(said, "");
    Grey g;
    std::ifstream f(out, std::ios::binary);
    // P5, then width, height and maxval, with comment lines between.
    auto token = [&f] {
        std::string t;
        while (f >> t && t[0] == '#') std::getline(f, t);
        return t;
    };
    // The tokens are read strictly in file order. The first call drops the format mark, the next
    // two give the size and the last drops the maximum value. Without an output file the tokens
    // are empty, the size becomes 0 by 0 and the comparison yields 0 dB.
    token();
    g.width = std::atoi(token().c_str());
    g.height = std::atoi(token().c_str());
    token();
    // Exactly one byte separates the maximum value from the pixels. Skipping white space in
    // general would swallow pixels whose values happen to be those of a blank or a line break.
    f.get();
    g.pixels.resize(size_t(g.width) * size_t(g.height));
    f.read(reinterpret_cast<char*>(g.pixels.data()), std::streamsize(g.pixels.size()));
    std::remove(in.c_str());
    std::remove(out.c_str());
    return g;
}

// Compares averages of 4 by 4 pixels, so small differences at glyph edges weigh less than ink that
// is missing or in another place. The result is in dB: a difference of 4.5 grey levels in every
// box gives about 35.1, just above the 35 the tests require.
double psnrBox4(const Grey& a, const Grey& b) {
    // Besides scoring a mismatch as 0, this makes it valid to index both rasters with the width of
    // the first one.
    if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 0;
    double sum = 0;
    int64_t n = 0;
    // Only full boxes are taken, and rows or columns left over at the edge are ignored. A raster
    // of 600 by 300 divides evenly into 150 by 75 boxes.
    for (int y = 0; y + 4 <= a.height; y += 4)
        for (int x = 0; x + 4 <= a.width; x += 4) {
            double sa = 0, sb = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    sa += a.pixels[size_t(y + j) * size_t(a.width) + size_t(x + i)];
                    sb += b.pixels[size_t(y + j) * size_t(a.width) + size_t(x + i)];
                }
            const double d = (sa - sb) / 16;
            sum += d * d;
            ++n;
        }
    const double mse = sum / double(n);
    // Equal rasters have no error and would divide by zero, so they get the fixed score of 99.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Expects a font dictionary on the stack and leaves the new font there, ready for scalefont. The
// copy leaves out FID because definefont makes its own for the new font. Changing the copy keeps
// the Encoding of the original intact.
const std::string kReencode =
    " dup length dict begin {1 index /FID ne {def}{pop pop} ifelse} forall /Encoding ISOLatin1Encoding def"
    " currentdict end /T exch definefont";

TEST(Type1Writer, GsPaintsTheWrittenFontLikeTheSource) {
    std::string procset;
    const char* const* lines = kXlatProcsets[XLAT_PS_BASIC].lines;
    // The lines are joined from index 1 up to the null that ends the array. The entry at index 0
    // is left out, here and in the other tests that run gs.
    for (int k = 1; lines[k]; ++k) procset += std::string(lines[k]) + "\n";
    FreeType ft;
    // The doubled backslashes leave octal escapes for PostScript to read, so the accented letters
    // depend on the Latin-1 encoding set by the re-encoding step. The text also contains the
    // moveto for a second line.
    const std::string text = "(Hamburgefonstiv \\311t\\351 AVAW 0123) show 20 150 moveto (Quixotic jackdaws \\(&\\) zebras) show";
    for (const char* name : {"NimbusSans-Regular", "NimbusRoman-BoldItalic", "C059-Roman"}) {
        const std::string path = std::string(kOtfDir) + name + ".otf";
        FT_Face source = nullptr;
        ASSERT_EQ(FT_New_Face(ft.lib, path.c_str(), 0, &source), 0) << path;
        OtfFont otf;
        XlatFontRecord r;
        std::vector<std::string> names;
        ASSERT_TRUE(convertFont(path, otf, source, r, names));
        // The face can go at this point: it was needed for names and lookups during the
        // conversion, and writing uses only what the record holds.
        FT_Done_Face(source);
        const Written w = write(r);
        ASSERT_EQ(w.error, 0);
        // Standard names at their codes for the text, over the record's own encoding.
        const std::string show = " 40 scalefont setfont 20 220 moveto " + text + " showpage\n";
        // The font text uses short operators from the procset, so it runs with Transdict open. The
        // dictionary is closed before findfont, which shows that the font works outside it.
        const std::string ours = "%!PS\n" + procset + "Transdict begin\n" + w.text + "end\n/" + r.outputName +
                                 " findfont" + kReencode + show;
        const std::string theirs = "%!PS\n(/usr/share/fonts/type1/urw-base35/" + std::string(name) + ".t1) run /" + name +
                                   " findfont" + kReencode + show;
        const Grey a = gsGrey(ours), b = gsGrey(theirs);
        size_t ink = 0;
        // Two blank pages would match perfectly, so the count of dark pixels makes sure that text
        // was painted before the likeness means anything.
        for (uint8_t v : a.pixels) ink += v < 128;
        EXPECT_GT(ink, 2000u) << name << ": the text is painted";
        EXPECT_GE(psnrBox4(a, b), 35.0) << name;
    }
}

TEST(FontSection, GsShowsTheKeysLikeTheSourceFonts) {
    // The set-up section of a converted CFF font (embedded, StandardEncoding codes) and of a
    // resident Times-Roman in ISOLatin1Encoding, selected by their keys through Tf.
    std::string procset;
    for (int id : {XLAT_PS_BASIC, XLAT_PS_TEXT}) {
        const char* const* lines = kXlatProcsets[id].lines;
        for (int k = 1; lines[k]; ++k) procset += std::string(lines[k]) + "\n";
    }
    FreeType ft;
    const std::string path = std::string(kOtfDir) + "NimbusSans-Regular.otf";
    FT_Face source = nullptr;
    ASSERT_EQ(FT_New_Face(ft.lib, path.c_str(), 0, &source), 0);
    OtfFont otf;
    XlatFontRecord r;
    std::vector<std::string> names;
    ASSERT_TRUE(convertFont(path, otf, source, r, names));
    FT_Done_Face(source);
    // Codes as StandardEncoding has them.
    std::map<std::string, int> codes;
    for (int c = 1; c < 256; ++c) {
        const std::string n = CFFData::standardString(CFFData::standardEncodingSID(c));
        if (n != ".notdef") codes[n] = c;
    }
    // The conversion gave the first 256 glyphs their index as a code. Codes and encoding are both
    // cleared first, so that no old entry remains beside the standard ones.
    for (XlatGlyph& g : r.glyphs) g.code = -1;
    for (auto& e : r.encoding) e = XlatGlyphKey{};
    for (XlatGlyph& g : r.glyphs) {
        // Glyphs whose names are not in StandardEncoding keep the code -1 and are still written,
        // though no character code selects them.
        const auto it = codes.find(g.key.text);
        if (it == codes.end()) continue;
        g.code = it->second;
        r.encoding[it->second] = g.key;
    }
    r.used = true;
    XlatFontRecord times;
    times.outputName = "Times-Roman";
    times.embed = false;
    // This font is not embedded, so it has no glyphs. It still needs both flags, as what is
    // expected for it is a key that refers to the resident font by name.
    times.used = times.dirty = true;
    times.standardEncoding = "ISOLatin1Encoding";
    XlatFontTable t;
    // The table receives copies, so later changes to r or times would not reach the output.
    t.fonts.push_back(r);
    t.fonts.push_back(times);
    const Written setup = writeWith([&t](XlatFontOutput* out) { return xlatWriteFontSet(&t, out, true); });
    ASSERT_EQ(setup.error, 0);
    EXPECT_EQ(setup.text.substr(0, 17), "/Transfonts 50 ^\n");
    // Keys follow the order of the table. The embedded font gets F0 directly after its program,
    // while the resident one gets F1 together with the name of its encoding.
    EXPECT_NE(setup.text.find("%%EndFont\n/F0/QWERTY+NimbusSans-Regular ff\n/F1 ISOLatin1Encoding/Times-Roman rf\nend\n"),
              std::string::npos);
    const std::string line1 = "(Hamburgefonstiv AVAW 0123) show", line2 = "(\\311t\\351 \\374ber) show";
    const std::string ours = "%!PS\n" + procset + "Transdict begin\n" + setup.text + "20 220 moveto 40 /F0 Tf " + line1 +
                             " 20 150 moveto 40 /F1 Tf " + line2 + " end showpage\n";
    const std::string theirs = "%!PS\n(/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.t1) run 20 220 moveto"
                               " /NimbusSans-Regular findfont 40 scalefont setfont " + line1 +
                               " 20 150 moveto /Times-Roman findfont" + kReencode + " 40 scalefont setfont " + line2 + " showpage\n";
    const Grey a = gsGrey(ours), b = gsGrey(theirs);
    size_t ink = 0;
    for (uint8_t v : a.pixels) ink += v < 128;
    EXPECT_GT(ink, 2000u);
    EXPECT_GE(psnrBox4(a, b), 35.0);
}

// --- Type 42 ---------------------------------------------------------------------------------

void be16(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// An sfnt of the tables given (tag, bytes), in that order.
Bytes sfnt(const std::vector<std::pair<std::string, Bytes>>& tables) {
    // Starts with a zeroed header and directory, 12 bytes and 16 for each table. The directory
    // checksums stay zero, so these fonts suit only readers that do not verify them.
    Bytes f(12 + 16 * tables.size(), 0);
    f[0] = 0; f[1] = 1;
    be16(f, 4, uint32_t(tables.size()));
    for (size_t k = 0; k < tables.size(); ++k) {
        const size_t e = 12 + 16 * k;
        std::memcpy(&f[e], tables[k].first.data(), 4);
        // The offset is taken before the table is appended and the length before padding. A maxp
        // of 6 bytes is thus listed with length 6 although it takes 8 bytes in the file, and every
        // table starts at a multiple of four.
        const uint32_t offset = uint32_t(f.size()), length = uint32_t(tables[k].second.size());
        for (int j = 0; j < 4; ++j) {
            f[e + 8 + size_t(j)] = uint8_t(offset >> (24 - 8 * j));
            f[e + 12 + size_t(j)] = uint8_t(length >> (24 - 8 * j));
        }
        f.insert(f.end(), tables[k].second.begin(), tables[k].second.end());
        f.resize((f.size() + 3) & ~size_t(3), 0);
    }
    return f;
}

// head, hhea (numberOfHMetrics 50), maxp (100 glyphs), hmtx: glyph i advances 500 + i with lsb i, lsb 1000 + j after.
std::vector<std::pair<std::string, Bytes>> basicTables() {
    Bytes head(54, 0), hhea(36, 0), maxp(6, 0), hmtx;
    be16(head, 18, 1000);
    be16(hhea, 34, 50);
    maxp[2] = 0x50;
    be16(maxp, 4, 100);
    // The first 50 glyphs have an advance and a side bearing, four bytes each, and the other 50 a
    // side bearing only. That makes 300 bytes. A glyph from 50 on shares the advance of glyph 49,
    // which is 549.
    for (int i = 0; i < 50; ++i) hmtx.insert(hmtx.end(), {uint8_t((500 + i) >> 8), uint8_t(500 + i), 0, uint8_t(i)});
    for (int j = 50; j < 100; ++j) hmtx.insert(hmtx.end(), {uint8_t((1000 + j) >> 8), uint8_t(1000 + j)});
    return {{"head", head}, {"hhea", hhea}, {"hmtx", hmtx}, {"maxp", maxp}};
}

XlatGlyph ttGlyph(const std::string& name, int32_t index, Bytes data) {
    XlatGlyph g;
    // An empty name leaves the key at its default, and callers that address glyphs by CID then set
    // an integer key.
    g.key = name.empty() ? XlatGlyphKey{} : XlatGlyphKey::name(name);
    g.outIndex = index;
    g.data = std::move(data);
    // The length is taken from the member, because the parameter has been moved from and no longer
    // holds the data.
    g.length = int32_t(g.data.size());
    return g;
}

// The bytes of the hex strings between the start text and the end text.
std::vector<Bytes> hexStrings(const std::string& text, const std::string& from, const std::string& to) {
    std::vector<Bytes> out;
    size_t at = text.find(from);
    const size_t end = text.find(to, at);
    // A failed search gives npos, which is not below the end position, so the loop also stops when
    // there are no more strings. If the start text is missing the loop is not entered and the
    // result is empty.
    while (at != std::string::npos && (at = text.find('<', at)) < end) {
        const size_t close = text.find('>', at);
        Bytes b;
        int high = -1;
        for (size_t i = at + 1; i < close; ++i) {
            const int v = hexValue(text[i]);
            if (v < 0) continue;
            if (high < 0) high = v;
            else {
                b.push_back(uint8_t(high * 16 + v));
                high = -1;
            }
        }
        out.push_back(b);
        at = close;
    }
    return out;
}

// Type 42 requires one extra zero byte at the end of each sfnts string. It is not part of the
// font, so it has to be dropped before the strings are put together, or every offset after the
// first string would be shifted.
Bytes joined(const std::vector<Bytes>& strings) {
    Bytes all;
    for (const Bytes& s : strings) all.insert(all.end(), s.begin(), s.empty() ? s.end() : s.end() - 1);  // each ends in a zero byte
    return all;
}

// A table of the written sfnts by its tag.
Bytes tableOf(const Bytes& f, const char* t) {
    // Returns a copy of exactly the listed length, without the padding after the table. A tag that
    // is not in the directory gives an empty result.
    const int count = fontReadU16BE(f.data() + 4);
    for (int k = 0; k < count; ++k) {
        const uint8_t* e = f.data() + 12 + 16 * k;
        if (!std::memcmp(e, t, 4)) {
            const uint32_t o = fontReadU32BE(e + 8), l = fontReadU32BE(e + 12);
            return Bytes(f.begin() + o, f.begin() + o + l);
        }
    }
    return {};
}

XlatFontRecord t42Record(const std::vector<std::pair<std::string, Bytes>>& tables) {
    XlatFontRecord r;
    r.kind = kXlatType42;
    r.outputName = "ABCDEF+Tiny";
    // TrueType outlines in a Type 42 font are already scaled to an em of 1, so the matrix is the
    // identity rather than the 0.001 of Type 1 fonts.
    r.fontMatrix[0] = r.fontMatrix[3] = 1;
    r.dirty = true;
    r.sfnts = sfnt(tables);
    return r;
}

TEST(Type42Writer, RenumbersGlyphsAndTheirMetrics) {
    XlatFontRecord r = t42Record(basicTables());
    // Glyph 72 a composite of 36; pushed newest first like captures.
    Bytes composite = {0xFF, 0xFF, 0, 0, 0, 0, 0, 10, 0, 10, 0x00, 0x02, 0, 36, 5, 6};
    r.glyphs.push_front(ttGlyph(".notdef", 0, {0, 1, 0, 0, 0, 0, 0, 1, 0, 1}));
    r.glyphs.push_back(ttGlyph("A", 36, {0, 1, 0, 0, 0, 0, 0, 2, 0, 2}));
    r.glyphs.push_back(ttGlyph("B", 72, composite));
    const Written w = writeWith([&r](XlatFontOutput* out) { return xlatWriteType42Font(out, &r); });
    ASSERT_EQ(w.error, 0) << w.text;
    const std::string head = "%%BeginFont: ABCDEF+Tiny\n%!PS-TrueTypeFont-1-1-1\n14 dict begin\n/FontName /ABCDEF+Tiny ;\n"
                             "/FontType 42 ;\n/PaintType 0 ;\n/FontMatrix[1 0 0 1 0 0]R ;\n/FontBBox{0 0 0 0}R ;\n";
    EXPECT_EQ(w.text.substr(0, head.size()), head);
    // Used glyphs are numbered in order of their source index: 0 stays 0, 36 becomes 1 and 72
    // becomes 3. Index 2 is a filler without a name. Glyph 72 lies beyond the 50 full metrics, so
    // the entry before it must carry the advance it shares, 549 from glyph 49.
    EXPECT_TRUE(contains(w.text, "/CharStrings 3 ^\n/.notdef 0 ;/A 1 ;/B 3 ;\nend\n/GlyphDirectory 10 dict begin\n")) << w.text;
    const Bytes f = joined(hexStrings(w.text, "/sfnts[", "];"));
    ASSERT_GT(f.size(), 12u);
    EXPECT_EQ(fontReadU16BE(f.data() + 4), 5) << "head, hhea, hmtx, maxp and gdir";
    const char* tags[5] = {"head", "hhea", "hmtx", "maxp", "gdir"};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(0, std::memcmp(f.data() + 12 + 16 * k, tags[k], 4)) << k;
    // Three full metrics, for 0, 36 and the filler, are followed by one lone side bearing. That
    // gives 3 in hhea and 4 glyphs in maxp, and an hmtx of 14 bytes.
    EXPECT_EQ(fontReadU16BE(tableOf(f, "hhea").data() + 34), 3);
    EXPECT_EQ(fontReadU16BE(tableOf(f, "maxp").data() + 4), 4);
    // 0, 36, the filler of glyph 49's advance, then 72's side bearing.
    EXPECT_EQ(tableOf(f, "hmtx"), (Bytes{0x01, 0xF4, 0, 0, 0x02, 0x18, 0, 36, 0x02, 0x25, 0, 49, 0x04, 0x30}));
    // The whole file sums to 0xB1B0AFBA.
    uint32_t sum = 0;
    Bytes padded = f;
    // The sum runs over words of four bytes, so the end is filled with zeros, which do not change
    // it. Unsigned arithmetic wraps at 32 bits, as the TrueType checksum requires.
    padded.resize((padded.size() + 3) & ~size_t(3), 0);
    for (size_t i = 0; i < padded.size(); i += 4) sum += fontReadU32BE(padded.data() + i);
    EXPECT_EQ(sum, 0xB1B0AFBAu);
    // The composite points at its component's new index.
    const std::vector<Bytes> dir = hexStrings(w.text, "/GlyphDirectory", "currentdict end def");
    // Three entries for four indices, since the filler has no outline.
    ASSERT_EQ(dir.size(), 3u);
    Bytes expect = composite;
    // Byte 13 is the low byte of the component's glyph index. It was 36, and that glyph is now 1.
    // The rest of the composite must stay byte for byte as it was.
    expect[13] = 1;
    EXPECT_EQ(dir[2], expect);
    EXPECT_TRUE(contains(w.text, "\n3 \n<"));
    // The record keeps its source indices.
    for (const XlatGlyph& g : r.glyphs) EXPECT_EQ(g.outIndex, g.sourceIndex);
    EXPECT_FALSE(r.dirty);
}

TEST(Type42Writer, LargeTablesSpreadOverStringsAndHostileData) {
    auto tables = basicTables();
    // Both tables go to the front, so the order becomes cvt, fpgm, head, hhea, hmtx, maxp. With
    // gdir added by the writer there are seven directory entries.
    tables.insert(tables.begin(), {"fpgm", Bytes(40000, 7)});
    tables.insert(tables.begin(), {"cvt ", Bytes(40000, 9)});
    XlatFontRecord r = t42Record(tables);
    r.glyphs.push_front(ttGlyph("A", 3, {0, 0}));
    const Written w = writeWith([&r](XlatFontOutput* out) { return xlatWriteType42Font(out, &r); });
    ASSERT_EQ(w.error, 0);
    // The directory of 12 + 16 * 7 bytes and two tables of 40,000 make 80,124 bytes. That exceeds
    // the 65,535 a PostScript string can hold, so at least two strings are needed.
    const std::vector<Bytes> strings = hexStrings(w.text, "/sfnts[", "];");
    ASSERT_GE(strings.size(), 2u);
    for (const Bytes& s : strings) {
        EXPECT_LT(s.size(), 65535u);
        EXPECT_EQ(s.back(), 0);
    }
    // No table is split: the first string holds the directory and cvt, the second fpgm on.
    EXPECT_EQ(strings[0].size(), 12 + 16 * 7 + 40000 + 1u);
    EXPECT_EQ(joined(strings).size() % 4, 0u);

    struct Case {
        const char* what;
        Bytes data;
        int error;
    };
    Bytes otto = sfnt(basicTables());
    std::memcpy(otto.data(), "OTTO", 4);
    Bytes beyond = sfnt(basicTables());
    beyond[12 + 12] = 0x7F;  // head's length far past the data
    auto big = basicTables();
    // With the extra zero byte this table would need a string of 65,536 bytes, one more than the
    // limit. As tables are not split between strings, the writer has to refuse it.
    big.push_back({"prep", Bytes(65535, 1)});
    auto noHmtx = basicTables();
    // Index 2 is hmtx in the order that basicTables returns.
    noHmtx.erase(noHmtx.begin() + 2);
    const Case cases[] = {
        {"OTTO", otto, E_invalidfont},
        {"a table past the data", beyond, E_invalidfont},
        {"a table over 65534 bytes", sfnt(big), E_limitcheck},
        {"no hmtx", sfnt(noHmtx), E_VMerror},
        {"cut short", Bytes(otto.begin(), otto.begin() + 20), E_invalidfont},
    };
    for (const Case& k : cases) {
        XlatFontRecord h = t42Record(basicTables());
        h.sfnts = k.data;
        const Written hw = writeWith([&h](XlatFontOutput* out) { return xlatWriteType42Font(out, &h); });
        EXPECT_EQ(hw.error, k.error) << k.what;
        // An error must leave the record waiting to be written, for every kind of refusal alike.
        EXPECT_TRUE(h.dirty) << k.what;
    }
}

TEST(Type42Writer, CompositeComponentsWithinTheFont) {
    // loca (short) and glyf of four glyphs: 0 empty, 1 simple, 2 a composite of 1, 3 a composite of itself.
    const Bytes simple = {0, 1, 0, 0, 0, 0, 0, 5, 0, 5, 0, 0};
    const Bytes of1 = {0xFF, 0xFF, 0, 0, 0, 0, 0, 5, 0, 5, 0, 0, 0, 1, 0, 0};
    const Bytes of3 = {0xFF, 0xFF, 0, 0, 0, 0, 0, 5, 0, 5, 0, 0x20, 0, 3, 0, 0, 0, 0, 0, 2, 0, 0};
    Bytes glyf;
    Bytes loca(2, 0);
    // Short loca entries hold half the offset. The glyphs have 12, 16 and 22 bytes, so the ends
    // are 12, 28 and 50 and the entries 6, 14 and 25. With the extra zero put in front below,
    // glyph 0 runs from 0 to 0 and is empty.
    for (const Bytes* g : {&simple, &of1, &of3}) {
        glyf.insert(glyf.end(), g->begin(), g->end());
        loca.insert(loca.end(), {uint8_t((glyf.size() / 2) >> 8), uint8_t(glyf.size() / 2)});
    }
    loca.insert(loca.begin(), {0, 0});  // glyph 0 is empty
    auto tables = basicTables();
    tables.push_back({"glyf", glyf});
    tables.push_back({"loca", loca});
    XlatFontRecord r = t42Record(tables);
    // The font data claims 100 glyphs in maxp, but loca covers only four. The count in the record
    // is the limit against which components are checked.
    r.glyphCount = 4;
    r.glyphs.push_front(ttGlyph("C", 3, of3));  // captured by a show
    ASSERT_EQ(xlatAddCompositeComponents(&r, of3.data(), of3.size()), 0);
    // 3 needs itself (captured already) and 2, and 2 needs 1.
    std::vector<int32_t> indices;
    for (const XlatGlyph& g : r.glyphs) indices.push_back(g.outIndex);
    // Each added glyph goes to the front of the list: 2 first, then 1, which 2 needs. Glyph 3
    // refers to itself but is already in the list, so it is not added again and the search ends.
    EXPECT_EQ(indices, (std::vector<int32_t>{1, 2, 3}));
    // Before any write the source index is unset at -1.
    for (const XlatGlyph& g : r.glyphs) EXPECT_EQ(g.sourceIndex, -1);
    EXPECT_EQ(r.glyphs.front().data, simple);
    // A component beyond the glyph count, and records cut short.
    const Bytes beyond = {0xFF, 0xFF, 0, 0, 0, 0, 0, 5, 0, 5, 0, 0, 0, 4, 0, 0};
    // With a glyph count of 4 the valid indices are 0 to 3, so component 4 is the first one out of
    // range.
    EXPECT_EQ(xlatAddCompositeComponents(&r, beyond.data(), beyond.size()), E_invalidfont);
    const Bytes cut = {0xFF, 0xFF, 0, 0, 0, 0, 0, 5, 0, 5, 0, 0x20, 0, 1, 0, 0};
    // The flag 0x20 of the only component announces another one, but the data ends there.
    EXPECT_EQ(xlatAddCompositeComponents(&r, cut.data(), cut.size()), E_invalidfont);
    // A simple glyph has none.
    EXPECT_EQ(xlatAddCompositeComponents(&r, simple.data(), simple.size()), 0);
}

// In streamed output the font is defined once and then grows. Glyphs keep their source indices
// because a later section can only add to dictionaries the interpreter already holds; renumbering
// would break what has been sent.
TEST(Type42Writer, StreamedFontsGrowGlyphByGlyph) {
    XlatFontTable t;
    t.options |= kXlatOptType42;
    t.mode = 2;
    t.fonts.push_back(t42Record(basicTables()));
    // This is the record inside the table and not a copy, so the glyphs added through it below are
    // seen by the next call that writes the table.
    XlatFontRecord& r = t.fonts[0];
    r.used = true;
    r.glyphs.push_front(ttGlyph("A", 36, {0, 1, 0, 0, 0, 0, 0, 2, 0, 2}));
    r.encoding[65] = XlatGlyphKey::name("A");
    r.glyphs.front().code = 65;
    const Written first = writeWith([&t](XlatFontOutput* out) { return xlatWriteFontSet(&t, out, false); });
    ASSERT_EQ(first.error, 0) << first.text;
    EXPECT_TRUE(r.incremental);
    // Both dictionaries are made empty with room for all 100 glyphs of maxp, and the first glyph
    // is then added like any later one. It is filed under 36, its index in the source font.
    EXPECT_TRUE(contains(first.text, "\n];\n/CharStrings 100 dict def\n/GlyphDirectory 100 dict def\nGlyphDirectory begin\n36 \n<"))
        << first.text;
    EXPECT_TRUE(contains(first.text, ">;\nend\nCharStrings begin\n/A 36 ;\nend\ncurrentdict end _/FontName get $ definefont p\n"
                                     "%%EndFont\n/F0/ABCDEF+Tiny ff\nend\n"))
        << first.text;
    // The tables as they are, with the gdir entry: the sum of the file is the TrueType constant.
    Bytes f = joined(hexStrings(first.text, "/sfnts[", "];"));
    EXPECT_EQ(fontReadU16BE(f.data() + 4), 5);
    // The metrics are kept whole, 50 * 4 + 50 * 2 = 300 bytes, since any of the 100 glyphs may
    // still be added.
    EXPECT_EQ(tableOf(f, "hmtx").size(), 300u);
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= f.size(); i += 4) sum += fontReadU32BE(f.data() + i);
    EXPECT_EQ(sum, 0xB1B0AFBAu);
    // A new glyph on the next page: only it, under its own index; the key stays.
    XlatGlyph b = ttGlyph("B", 72, {0, 1, 0, 0, 0, 0, 0, 3, 0, 3});
    b.code = 66;
    r.glyphs.push_front(b);
    r.encoding[66] = XlatGlyphKey::name("B");
    // A new glyph alone does not ask for a write; the record has to be marked dirty again as well.
    r.dirty = true;
    const Written next = writeWith([&t](XlatFontOutput* out) { return xlatWriteFontSet(&t, out, false); });
    ASSERT_EQ(next.error, 0);
    EXPECT_TRUE(contains(next.text, "Transfonts begin\n/ABCDEF+Tiny findfont begin\nEncoding \n66/B ,, p\nGlyphDirectory begin\n72 \n<"))
        << next.text;
    EXPECT_TRUE(contains(next.text, ">;\nend\nCharStrings begin\n/B 72 ;\nend\nend\nend\n")) << next.text;
    // The key defined in the first section still refers to the same font, so it must not be made
    // again. Glyph 36 must not be repeated either.
    EXPECT_FALSE(contains(next.text, "/F0"));
    EXPECT_FALSE(contains(next.text, "36 \n"));

    // An hmtx beyond one string: the whole form, even streamed.
    auto tables = basicTables();
    // Index 2 is hmtx. At 70,000 bytes it does not fit into one string, and only the renumbered
    // form can shrink it to the glyphs in use. The font is then written whole, with glyph 36 as
    // index 0.
    tables[2].second.resize(70000, 0);
    XlatFontTable w;
    w.options |= kXlatOptType42;
    w.mode = 2;
    w.fonts.push_back(t42Record(tables));
    w.fonts[0].used = true;
    w.fonts[0].glyphs.push_front(ttGlyph("A", 36, {0, 1, 0, 0, 0, 0, 0, 2, 0, 2}));
    const Written whole = writeWith([&w](XlatFontOutput* out) { return xlatWriteFontSet(&w, out, false); });
    ASSERT_EQ(whole.error, 0);
    EXPECT_FALSE(w.fonts[0].incremental);
    EXPECT_TRUE(contains(whole.text, "/CharStrings 1 ^\n/A 0 ;\nend\n/GlyphDirectory 10 dict begin\n")) << whole.text;
}

// The glyph data of a TrueType font by index (loca and glyf).
Bytes glyphData(const Bytes& font, int32_t gid) {
    // A glyph runs from its own loca entry to the next one, so an empty glyph has equal offsets
    // and gives no bytes. The format field at byte 50 of head selects four-byte offsets or
    // two-byte halves; a short entry of 6 means byte 12.
    const Bytes head = tableOf(font, "head"), loca = tableOf(font, "loca"), glyf = tableOf(font, "glyf");
    const bool longOffsets = fontReadU16BE(head.data() + 50) == 1;
    size_t a, b;
    if (longOffsets) {
        a = fontReadU32BE(loca.data() + 4 * size_t(gid));
        b = fontReadU32BE(loca.data() + 4 * size_t(gid) + 4);
    } else {
        a = 2 * size_t(fontReadU16BE(loca.data() + 2 * size_t(gid)));
        b = 2 * size_t(fontReadU16BE(loca.data() + 2 * size_t(gid) + 2));
    }
    return Bytes(glyf.begin() + long(a), glyf.begin() + long(b));
}

// The components of a composite glyph.
std::vector<int32_t> components(const Bytes& d) {
    std::vector<int32_t> out;
    // A contour count of -1 marks a composite, and its components start after the 10 bytes of the
    // glyph header. Everything else has no components.
    if (d.size() < 10 || fontReadU16BE(d.data()) != 0xFFFF) return out;
    for (size_t at = 10; at + 4 <= d.size();) {
        const uint32_t flags = fontReadU16BE(d.data() + at);
        out.push_back(fontReadU16BE(d.data() + at + 2));
        // A component takes four bytes for flags and index, then its arguments as words or bytes,
        // then a transform of 0, 2, 4 or 8 bytes. With only the flag 0x20 set the step is 4 + 2 +
        // 0 = 6, so a second component begins at byte 16.
        at += 4 + ((flags & 1) ? 4 : 2) + ((flags & 8) ? 2 : (flags & 0x40) ? 4 : (flags & 0x80) ? 8 : 0);
        if (!(flags & 0x20)) break;
    }
    return out;
}

TEST(Type42Writer, ARebuiltFontHasTheSourceOutlines) {
    const std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const Bytes font = t2test::readFile(path);
    ASSERT_GT(font.size(), 1000u) << "fonts-dejavu-core from scripts/install-deps.sh";
    FreeType ft;
    FT_Face source = nullptr;
    ASSERT_EQ(FT_New_Memory_Face(ft.lib, font.data(), FT_Long(font.size()), 0, &source), 0);
    // Glyphs of a text as a show captures them (composites with their components), glyph 0 first.
    XlatFontRecord r;
    r.kind = kXlatType42;
    r.outputName = "QWERTY+DejaVuSans";
    r.fontMatrix[0] = r.fontMatrix[3] = 1;
    r.dirty = true;
    r.sfnts = font;
    std::vector<int32_t> captured;
    size_t composites = 0;
    auto capture = [&](int32_t gid, const std::string& name, int code) {
        // Letters repeat in the text, but each glyph may be captured only once.
        if (std::find(captured.begin(), captured.end(), gid) != captured.end()) return;
        captured.push_back(gid);
        XlatGlyph g = ttGlyph(name, gid, glyphData(font, gid));
        g.code = code;
        // The data is copied before the glyph is moved into the list, since the call below needs
        // it and also adds glyphs to that list.
        const Bytes data = g.data;
        composites += !components(data).empty();
        r.glyphs.push_front(std::move(g));
        // Inside a lambda an ASSERT leaves only the lambda, so after a failure the test itself
        // goes on with the next character.
        ASSERT_EQ(xlatAddCompositeComponents(&r, data.data(), data.size()), 0) << name;
    };
    capture(0, ".notdef", 0);
    // The characters are taken as unsigned, so \xe9 is 233 and not a negative number. Latin-1
    // codes equal the Unicode values, which is why they can be used directly to look up glyphs in
    // the face.
    for (unsigned char ch : std::string("Hamburgefonstiv \xe9\xfc\xc5")) {
        const int32_t gid = int32_t(FT_Get_Char_Index(source, ch));
        char name[64] = "";
        FT_Get_Glyph_Name(source, FT_UInt(gid), name, sizeof name);
        capture(gid, name, ch);
        r.encoding[ch] = XlatGlyphKey::name(name);
    }
    const Written w = writeWith([&r](XlatFontOutput* out) { return xlatWriteType42Font(out, &r); });
    ASSERT_EQ(w.error, 0);
    // A TrueType file of the written tables, with glyf and loca made of the GlyphDirectory.
    const Bytes written = joined(hexStrings(w.text, "/sfnts[", "];"));
    std::map<int32_t, Bytes> directory;
    {
        const size_t from = w.text.find("/GlyphDirectory 10 dict begin\n");
        ASSERT_NE(from, std::string::npos);
        const std::vector<Bytes> data = hexStrings(w.text, "/GlyphDirectory 10 dict begin\n", "currentdict end def");
        // 30 is the length of the opening line, so the position is at the first glyph index. The
        // text is then walked in step with the parsed strings: an index is read, and the next one
        // starts after the following "def" line.
        size_t at = from + 30;
        for (const Bytes& d : data) {
            directory[std::atoi(w.text.c_str() + at)] = d;
            at = w.text.find("def\n", at) + 4;
        }
    }
    EXPECT_GE(composites, 2u) << "the accented letters are composites";
    int32_t entries = 0;
    for (const XlatGlyph& g : r.glyphs) entries += g.length >= 0;
    // More glyphs with data than were captured by name shows that components of the accented
    // letters were added on their own.
    EXPECT_GT(entries, int32_t(captured.size()));
    const int32_t numGlyphs = fontReadU16BE(tableOf(written, "maxp").data() + 4);
    // The extra glyph is the filler entry that carries the shared advance, as in the renumbering
    // test above.
    EXPECT_EQ(numGlyphs, entries + 1);
    Bytes glyf, loca;
    // The loop runs one step beyond the last glyph because loca needs a closing offset. The filler
    // has no entry in the directory, so it gets two equal offsets and becomes an empty glyph.
    for (int32_t i = 0; i <= numGlyphs; ++i) {
        for (int k = 3; k >= 0; --k) loca.push_back(uint8_t(glyf.size() >> (8 * k)));
        if (i == numGlyphs) break;
        const auto it = directory.find(i);
        if (it != directory.end()) glyf.insert(glyf.end(), it->second.begin(), it->second.end());
        glyf.resize((glyf.size() + 3) & ~size_t(3), 0);
    }
    std::vector<std::pair<std::string, Bytes>> tables;
    for (const char* t : {"cvt ", "fpgm", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "prep"}) {
        Bytes b = !std::strcmp(t, "glyf") ? glyf : !std::strcmp(t, "loca") ? loca : tableOf(written, t);
        // The offsets above were written with four bytes each, so the format field in head must
        // say so whatever the source font used.
        if (!std::strcmp(t, "head")) be16(b, 50, 1);
        if (!b.empty()) tables.push_back({t, b});
    }
    const Bytes rebuilt = sfnt(tables);
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Memory_Face(ft.lib, rebuilt.data(), FT_Long(rebuilt.size()), 0, &face), 0);
    EXPECT_EQ(face->num_glyphs, numGlyphs);
    // Every captured glyph under its new index: the source's outline and advance.
    std::map<std::string, int32_t> newIndex;
    // Reads pairs of name and index between the two dictionary names. The search starts behind the
    // slash of /CharStrings itself, and the slash of /GlyphDirectory ends it.
    for (size_t at = w.text.find("/CharStrings"); at != std::string::npos && at < w.text.find("/GlyphDirectory");) {
        const size_t slash = w.text.find('/', at + 1);
        if (slash >= w.text.find("/GlyphDirectory")) break;
        const size_t space = w.text.find(' ', slash);
        newIndex[w.text.substr(slash + 1, space - slash - 1)] = std::atoi(w.text.c_str() + space + 1);
        at = space;
    }
    EXPECT_EQ(newIndex.size(), 20u) << "the glyphs with names: .notdef and the 19 characters'";
    FT_Set_Pixel_Sizes(source, 0, source->units_per_EM);
    FT_Set_Pixel_Sizes(face, 0, face->units_per_EM);
    for (const auto& [name, index] : newIndex) {
        // A glyph is looked up by name in the source and by its new index in the rebuilt font.
        // .notdef is set to 0 directly because the lookup also answers 0 for unknown names.
        const FT_UInt original = name == ".notdef" ? 0 : FT_Get_Name_Index(source, const_cast<char*>(name.c_str()));
        std::vector<short> ca, cb;
        bool oka, okb;
        const auto a = points(source, original, &ca, &oka);
        const double advanceA = double(source->glyph->advance.x);
        const auto b = points(face, FT_UInt(index), &cb, &okb);
        ASSERT_TRUE(oka && okb) << name;
        // No tolerance is needed here: the glyph data is copied and only component indices change,
        // so contours, points and advances must be exactly equal.
        EXPECT_EQ(ca, cb) << name;
        ASSERT_EQ(a.size(), b.size()) << name;
        for (size_t k = 0; k < a.size(); ++k)
            EXPECT_TRUE(a[k].x == b[k].x && a[k].y == b[k].y) << name << " point " << k;
        EXPECT_EQ(advanceA, double(face->glyph->advance.x)) << name;
    }
    FT_Done_Face(face);
    FT_Done_Face(source);

    // gs defines and shows the written font.
    std::string procset;
    const char* const* lines = kXlatProcsets[XLAT_PS_BASIC].lines;
    for (int k = 1; lines[k]; ++k) procset += std::string(lines[k]) + "\n";
    // The rebuilt file above tested the tables alone. This run tests the dictionaries and the
    // PostScript around them in an interpreter.
    const Grey g = gsGrey("%!PS\n" + procset + "Transdict begin\n" + w.text +
                          "end\n/QWERTY+DejaVuSans findfont 40 scalefont setfont 20 200 moveto (Hamburgefonstiv \\351\\374\\305) show showpage\n");
    size_t ink = 0;
    for (uint8_t v : g.pixels) ink += v < 128;
    EXPECT_GT(ink, 2000u);
}

// --- CIDFontType 0 -------------------------------------------------------------------------

XlatFontRecord cidRecord() {
    XlatFontRecord r;
    r.kind = kXlatCid0;
    r.cidKeyed = true;
    r.outputName = "ABCDEF+Cid";
    r.registry = "Adobe";
    r.ordering = "Identity";
    r.supplement = 0;
    r.fontMatrix[0] = r.fontMatrix[3] = 1;  // a CFF CIDFont: the top matrix the identity, the FDs' 0.001
    r.fds.resize(1);
    r.dirty = true;
    FontType2State t2;
    fontType2StateInit(&t2);
    const uint8_t cs[] = {139, 139, 21, 189, 6, 14};
    // The glyph is keyed by CID 5 and has the code -1, since a CIDFont has no Encoding of its own.
    EXPECT_EQ(0, xlatConvertGlyph(&r, &r, -1, XlatGlyphKey::integer(5), cs, sizeof cs, 500, &t2, {}, 0, false));
    return r;
}

TEST(CidFontType0, OneFdWithoutSubrs) {
    for (bool binary : {false, true}) {
        XlatFontRecord r = cidRecord();
        const Written w = writeWith([&r](XlatFontOutput* out) { return xlatWriteCIDFontType0(out, &r, nullptr); }, binary);
        ASSERT_EQ(w.error, 0);
        EXPECT_TRUE(contains(w.text, "/CIDFontName /ABCDEF+Cid ;\n/CIDFontType 0 ;/FontType 9 ;\n/CIDSystemInfo 3 ^\n"
                                     "/Registry(Adobe);\n/Ordering(Identity);\n/Supplement 0 ;\nend\n"))
            << w.text;
        // The record has the identity on top and 0.001 in its font dictionary, while the output
        // has them the other way round. Their product is the same, so the glyphs keep their size.
        EXPECT_TRUE(contains(w.text, "/FontMatrix[0.001 0 0 0.001 0 0]R ;\n")) << w.text;
        // The count is one more than the highest CID, so the single glyph 5 gives 6. GlyphData is
        // empty because the glyph itself goes into the GlyphDirectory.
        EXPECT_TRUE(contains(w.text, "/FDBytes 0 ;\n/GDBytes 3 ;\n/CIDMapOffset 0 ;\n/GlyphData () ;\n/CIDCount 6 ;\n"));
        EXPECT_TRUE(contains(w.text, "/FontType 1 ;\n/PaintType 0 ;\n/FontMatrix[1 0 0 1 0 0]R ;\n/Private 25 ^\n"));
        EXPECT_TRUE(contains(w.text, "/OtherSubrs[];\nend end\n/GlyphDirectory 5 ^\n5 "));
        const std::string tail = "end\n(Binary) 0 StartData \n%%EndFont\n";
        // Without Subrs no data follows StartData, so the ending is the same for hexadecimal and
        // binary output.
        EXPECT_EQ(w.text.substr(w.text.size() - tail.size()), tail) << binary;
        EXPECT_TRUE(contains(w.text, binary ? "readstring" : "readhexstring"));
        EXPECT_EQ(w.binaryWritten, binary ? 1 : 0);
        EXPECT_FALSE(r.dirty);
    }
}

TEST(CidFontType0, SubrMapOfThreeSubrs) {
    XlatFontRecord r = cidRecord();
    r.subrs = {Bytes(100, 1), Bytes(200, 2), Bytes(300, 3)};
    const Written w = writeWith([&r](XlatFontOutput* out) { return xlatWriteCIDFontType0(out, &r, nullptr); });
    ASSERT_EQ(w.error, 0);
    // Three Subrs need four offsets of two bytes, a map of 8 bytes. Together with 100, 200 and 300
    // bytes of Subrs that gives the 608 announced to StartData.
    EXPECT_TRUE(contains(w.text, "/SubrCount 3 ;\n/SDBytes 2 ;\n/SubrMapOffset 0 ;\n/OtherSubrs[{}{}{}\n{systemdict")) << w.text;
    const size_t at = w.text.find("(Hex) 608 StartData ");
    ASSERT_NE(at, std::string::npos) << w.text;
    // The offsets count from the start of the data, after the map: 8, 108, 308 and 608. The last
    // one marks the end of the third Subr, so the length of each is the difference of two
    // neighbours.
    EXPECT_EQ(w.text.substr(at + 20, 20), "0008\n006c\n0134\n0260\n");
    // Each Subr in lines of 40 bytes, the data closed by ">".
    auto line = [](const char* hex, int count) {
        std::string s;
        for (int k = 0; k < count; ++k) s += hex;
        return s + "\n";
    };
    EXPECT_EQ(w.text.substr(at + 40, 81), line("01", 40));
    // The first Subr has 100 bytes, two full lines and one of 20. The next one starts on a new
    // line rather than filling up the short one.
    EXPECT_TRUE(contains(w.text, line("01", 20) + line("02", 40)));
    EXPECT_TRUE(contains(w.text, line("03", 20) + ">\n%%EndFont\n"));
}

TEST(CidFontType0, GsShowsConvertedGlyphsByCid) {
    std::string procset;
    for (int id : {XLAT_PS_BASIC, XLAT_PS_TEXT}) {
        const char* const* lines = kXlatProcsets[id].lines;
        for (int k = 1; lines[k]; ++k) procset += std::string(lines[k]) + "\n";
    }
    FreeType ft;
    const std::string path = std::string(kOtfDir) + "NimbusRoman-Regular.otf";
    FT_Face source = nullptr;
    ASSERT_EQ(FT_New_Face(ft.lib, path.c_str(), 0, &source), 0);
    OtfFont otf;
    ASSERT_TRUE(loadOtf(path, otf));
    XlatFontRecord r;
    r.kind = kXlatCid0;
    r.cidKeyed = true;
    r.outputName = "QWERTY+NimbusRoman-CID";
    r.registry = "Adobe";
    r.ordering = "Identity";
    r.supplement = 0;
    r.fontMatrix[0] = r.fontMatrix[3] = 1;
    r.fds.assign(1, otf.fd);
    // In a CID-keyed font the Private values belong to the font dictionary and not to the record,
    // unlike in convertFont.
    r.fds[0].priv = otf.priv;
    r.dirty = true;
    const std::string line = "Hamburgefonstiv AVAW";
    std::string cids;
    for (unsigned char c : line) {
        char name[64];
        const FT_UInt gid = FT_Get_Char_Index(source, c);
        FT_Get_Glyph_Name(source, gid, name, sizeof name);
        char hex[8];
        // The glyph index serves as the CID and is written as a code of two bytes, which
        // Identity-H passes on unchanged. Every character adds its code, even when its glyph has
        // been converted before.
        std::snprintf(hex, sizeof hex, "%04x", unsigned(gid));
        cids += hex;
        bool have = false;
        for (const XlatGlyph& g : r.glyphs) have = have || g.key.value == int32_t(gid);
        if (have) continue;
        ASSERT_EQ(0, xlatConvertCffGlyph(&r, &r, -1, XlatGlyphKey::integer(int32_t(gid)), int32_t(gid), -1, &otf.t2, {}, 0, false));
    }
    FT_Done_Face(source);
    const Written font = writeWith([&r](XlatFontOutput* out) { return xlatWriteCIDFontType0(out, &r, nullptr); });
    ASSERT_EQ(font.error, 0);
    // Composed here with Identity-H (the page's own composition is the CIDFont procset's).
    const std::string ours = "%!PS\n" + procset + "Transdict begin\n" + font.text +
                             "end\n/CT /Identity-H [/QWERTY+NimbusRoman-CID /CIDFont findresource] composefont pop"
                             " /CT 40 selectfont 20 200 moveto <" + cids + "> show showpage\n";
    const std::string theirs = "%!PS\n(/usr/share/fonts/type1/urw-base35/NimbusRoman-Regular.t1) run 20 200 moveto"
                               " /NimbusRoman-Regular findfont 40 scalefont setfont (" + line + ") show showpage\n";
    const Grey a = gsGrey(ours), b = gsGrey(theirs);
    size_t ink = 0;
    for (uint8_t v : a.pixels) ink += v < 128;
    EXPECT_GT(ink, 2000u);
    EXPECT_GE(psnrBox4(a, b), 35.0);
}

// --- CIDFontType 2 -------------------------------------------------------------------------

TEST(CidFontType2, DejaVuByCidLikeItsType42AndALargeCidMap) {
    const std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const Bytes font = t2test::readFile(path);
    ASSERT_GT(font.size(), 1000u);
    FreeType ft;
    FT_Face source = nullptr;
    ASSERT_EQ(FT_New_Memory_Face(ft.lib, font.data(), FT_Long(font.size()), 0, &source), 0);
    XlatFontRecord cid, t42;
    // Both records hold the same font and the same glyphs, one addressed by CID and the other by
    // name through an encoding. The two pages can then be compared with each other, so differences
    // between two rasterizers or font files play no part.
    for (XlatFontRecord* r : {&cid, &t42}) {
        r->kind = r == &cid ? kXlatCid2 : kXlatType42;
        r->cidKeyed = r == &cid;
        r->outputName = r == &cid ? "QWERTY+DejaVuSans-CID" : "QWERTY+DejaVuSans";
        r->registry = "Adobe";
        r->ordering = "Identity";
        r->supplement = 0;
        r->fontMatrix[0] = r->fontMatrix[3] = 1;
        r->dirty = true;
        r->sfnts = font;
    }
    const std::string line = "Hamburgefonstiv \xe9\xfc\xc5";
    std::string cids;
    std::vector<int32_t> seen;
    for (unsigned char ch : line) {
        const int32_t gid = int32_t(FT_Get_Char_Index(source, ch));
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x", unsigned(gid));
        cids += hex;
        char name[64] = "";
        FT_Get_Glyph_Name(source, FT_UInt(gid), name, sizeof name);
        t42.encoding[ch] = XlatGlyphKey::name(name);
        if (std::find(seen.begin(), seen.end(), gid) != seen.end()) continue;
        seen.push_back(gid);
        const Bytes data = glyphData(font, gid);
        XlatGlyph byCid = ttGlyph("", gid, data);
        byCid.key = XlatGlyphKey::integer(gid);
        cid.glyphs.push_front(byCid);
        ASSERT_EQ(xlatAddCompositeComponents(&cid, data.data(), data.size()), 0);
        XlatGlyph byName = ttGlyph(name, gid, data);
        byName.code = ch;
        t42.glyphs.push_front(byName);
        ASSERT_EQ(xlatAddCompositeComponents(&t42, data.data(), data.size()), 0);
    }
    FT_Done_Face(source);
    const Written c = writeWith([&cid](XlatFontOutput* out) { return xlatWriteCIDFontType2(out, &cid); });
    ASSERT_EQ(c.error, 0);
    EXPECT_TRUE(contains(c.text, "/CIDFontType 2 ;/FontType 42 ;\n")) << c.text.substr(0, 400);
    EXPECT_TRUE(contains(c.text, "/GDBytes 2 ;\n/Encoding[/.notdef];\n/CharStrings 1 ^ /.notdef 0 ; end\n"));
    // The CIDFont alone is not what a page selects: the composite font made from it carries the
    // key. The record stays dirty so that this key is made again.
    EXPECT_TRUE(cid.dirty) << "its key is defined again";
    const Written t = writeWith([&t42](XlatFontOutput* out) { return xlatWriteType42Font(out, &t42); });
    ASSERT_EQ(t.error, 0);
    std::string procset;
    const char* const* lines = kXlatProcsets[XLAT_PS_BASIC].lines;
    for (int k = 1; lines[k]; ++k) procset += std::string(lines[k]) + "\n";
    const std::string ours = "%!PS\n" + procset + "Transdict begin\n" + c.text +
                             "end\n/CT /Identity-H [/QWERTY+DejaVuSans-CID /CIDFont findresource] composefont pop"
                             " /CT 40 selectfont 20 200 moveto <" + cids + "> show showpage\n";
    const std::string theirs = "%!PS\n" + procset + "Transdict begin\n" + t.text +
                               "end\n/QWERTY+DejaVuSans findfont 40 scalefont setfont 20 200 moveto (Hamburgefonstiv \\351\\374\\305) show"
                               " showpage\n";
    const Grey a = gsGrey(ours), b = gsGrey(theirs);
    size_t ink = 0;
    for (uint8_t v : a.pixels) ink += v < 128;
    EXPECT_GT(ink, 2000u);
    EXPECT_GE(psnrBox4(a, b), 35.0);

    // A CID far out: a map of 80,002 bytes in two hex strings, even with binary.
    XlatFontRecord large = cid;
    large.dirty = true;
    // One far CID is enough to stretch the map. The count becomes 40,001, and two bytes for each
    // CID make 80,002.
    large.glyphs.front().key = XlatGlyphKey::integer(40000);
    const Written l = writeWith([&large](XlatFontOutput* out) { return xlatWriteCIDFontType2(out, &large); }, true);
    ASSERT_EQ(l.error, 0);
    EXPECT_TRUE(contains(l.text, "/CIDCount 40001 ;\n"));
    const std::vector<Bytes> map = hexStrings(l.text, "/CIDMap[\n", "];");
    ASSERT_EQ(map.size(), 2u);
    // 65,534 is even, so no entry of two bytes is split between the strings. The second string
    // holds the remaining 14,468 bytes.
    EXPECT_EQ(map[0].size(), 65534u);
    EXPECT_EQ(map[0].size() + map[1].size(), 80002u);
    EXPECT_FALSE(contains(l.text, "/CIDMap 80002 RD"));
}

// Streamed output: the CIDFont is defined once with an identity CIDMap of numGlyphs entries and an
// empty GlyphDirectory, and each section adds only its new glyphs under their TrueType indices.
TEST(CidFontType2, StreamedFontsGrowGlyphByGlyph) {
    const Bytes font = t2test::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GT(font.size(), 1000u);
    const int32_t numGlyphs = fontReadU16BE(tableOf(font, "maxp").data() + 4);
    FreeType ft;
    FT_Face source = nullptr;
    ASSERT_EQ(FT_New_Memory_Face(ft.lib, font.data(), FT_Long(font.size()), 0, &source), 0);
    auto gidOf = [&](unsigned char ch) { return int32_t(FT_Get_Char_Index(source, ch)); };
    auto cidsOf = [&](const std::string& line) {
        std::string hex;
        for (unsigned char ch : line) {
            char b[8];
            std::snprintf(b, sizeof b, "%04x", unsigned(gidOf(ch)));
            hex += b;
        }
        return hex;
    };
    // Adds only glyphs whose CID is not yet in the record, together with their components, and
    // marks the record dirty. Calling it again with a longer text therefore imitates the next page
    // of a job.
    auto capture = [&](XlatFontRecord& r, const std::string& line) {
        for (unsigned char ch : line) {
            const int32_t gid = gidOf(ch);
            bool have = false;
            for (const XlatGlyph& g : r.glyphs) have = have || (g.key == XlatGlyphKey::integer(gid));
            if (have) continue;
            const Bytes data = glyphData(font, gid);
            XlatGlyph g = ttGlyph("", gid, data);
            g.key = XlatGlyphKey::integer(gid);
            r.glyphs.push_front(g);
            ASSERT_EQ(xlatAddCompositeComponents(&r, data.data(), data.size()), 0);
        }
        r.dirty = true;
    };
    XlatFontTable t;
    t.options |= kXlatOptType42;
    t.mode = 2;
    XlatFontRecord base;
    base.kind = kXlatCid2;
    base.cidKeyed = true;
    base.used = true;
    base.outputName = "QWERTY+DejaVuSans-CID";
    base.registry = "Adobe";
    base.ordering = "Identity";
    base.supplement = 0;
    base.fontMatrix[0] = base.fontMatrix[3] = 1;
    base.sfnts = font;
    t.fonts.push_back(base);
    XlatFontRecord& r = t.fonts[0];
    // The second text contains all letters of the first, so the next section shows whether glyphs
    // that were already sent are left out.
    const std::string page1 = "Ham \xe9", page2 = "Hamburg \xe9\xfc";
    capture(r, page1);
    const Written first = writeWith([&t](XlatFontOutput* out) { return xlatWriteFontSet(&t, out, false); });
    ASSERT_EQ(first.error, 0) << first.text.substr(0, 600);
    EXPECT_TRUE(r.incremental);
    EXPECT_TRUE(contains(first.text, "/CIDSystemInfo 3 ^\n/Registry(Adobe);\n/Ordering(Identity);\n/Supplement 0 ;\nend\n/sfnts[\n"))
        << first.text.substr(0, 600);
    EXPECT_TRUE(contains(first.text, "\n];\n/CIDCount " + std::to_string(numGlyphs) +
                                         " ;\n/GDBytes 2 ;\n/Encoding[/.notdef];\n/CharStrings 1 ^ /.notdef 0 ; end\n/CIDMap[\n"));
    Bytes map;
    for (const Bytes& piece : hexStrings(first.text, "/CIDMap[\n", "];")) map.insert(map.end(), piece.begin(), piece.end());
    ASSERT_EQ(map.size(), 2 * size_t(numGlyphs));
    // Each entry must equal its own position, because in this form the CID is the TrueType index.
    // Every 97th entry is looked at.
    for (int32_t k = 0; k < numGlyphs; k += 97) EXPECT_EQ(fontReadU16BE(map.data() + 2 * k), uint32_t(k)) << k;
    EXPECT_TRUE(contains(first.text, "];\n/GlyphDirectory 10 dict def\ncurrentdict end end _/CIDFontName get $/CIDFont defineresource p\n"
                                     "%%EndFont\n/QWERTY+DejaVuSans-CID /CIDFont findresource\n/GlyphDirectory get begin\n"))
        << first.text.substr(first.text.size() > 800 ? first.text.size() - 800 : 0);
    EXPECT_TRUE(contains(first.text, "\n" + std::to_string(gidOf('H')) + " \n<"));
    EXPECT_TRUE(contains(first.text, "/F0/QWERTY+DejaVuSans-CID-Identity-H/Identity-H"));
    EXPECT_FALSE(contains(first.text, "/FontInfo"));
    // The next section: only the new glyphs, the key kept.
    capture(r, page2);
    const Written next = writeWith([&t](XlatFontOutput* out) { return xlatWriteFontSet(&t, out, false); });
    ASSERT_EQ(next.error, 0);
    // A search backwards from position 0 can match only at the start, so this checks the beginning
    // of the text without cutting it out.
    EXPECT_EQ(next.text.rfind("Transfonts begin\n/QWERTY+DejaVuSans-CID /CIDFont findresource\n/GlyphDirectory get begin\n", 0), 0u)
        << next.text.substr(0, 300);
    for (unsigned char ch : std::string("burg\xfc")) EXPECT_TRUE(contains(next.text, "\n" + std::to_string(gidOf(ch)) + " \n<")) << ch;
    EXPECT_FALSE(contains(next.text, "defineresource"));
    EXPECT_FALSE(contains(next.text, "/F0"));
    EXPECT_FALSE(contains(next.text, "\n" + std::to_string(gidOf('H')) + " \n<"));
    const std::string tail = ">def\nend\nend\n";
    EXPECT_TRUE(next.text.size() > tail.size() && next.text.compare(next.text.size() - tail.size(), tail.size(), tail) == 0);

    // gs: the glyphs added after the font was used show like the whole form's.
    std::string procset;
    const char* const* lines = kXlatProcsets[XLAT_PS_BASIC].lines;
    for (int k = 1; lines[k]; ++k) procset += std::string(lines[k]) + "\n";
    XlatFontRecord inc = base, whole = base;
    capture(inc, page1);
    // Set by hand because the CIDFont writer is called directly here, without the font set writer
    // that makes this choice in the calls above.
    inc.incremental = true;
    const Written a = writeWith([&inc](XlatFontOutput* out) { return xlatWriteCIDFontType2(out, &inc); });
    capture(inc, page2);
    const Written b = writeWith([&inc](XlatFontOutput* out) { return xlatWriteCIDFontType2(out, &inc); });
    capture(whole, page2);
    const Written w = writeWith([&whole](XlatFontOutput* out) { return xlatWriteCIDFontType2(out, &whole); });
    ASSERT_EQ(a.error, 0);
    ASSERT_EQ(b.error, 0);
    ASSERT_EQ(w.error, 0);
    const std::string compose = "/CT /Identity-H [/QWERTY+DejaVuSans-CID /CIDFont findresource] composefont pop /CT 40 selectfont ";
    // The first line is shown before the second part is run, so the interpreter has already used
    // the font when the new glyphs arrive. The other page loads all glyphs at once, and both must
    // look alike.
    const std::string ours = "%!PS\n" + procset + "Transdict begin\n" + a.text + "end\n" + compose + "20 200 moveto <" +
                             cidsOf(page1) + "> show\nTransdict begin\n" + b.text + "end\n" + compose + "20 100 moveto <" +
                             cidsOf(page2) + "> show showpage\n";
    const std::string theirs = "%!PS\n" + procset + "Transdict begin\n" + w.text + "end\n" + compose + "20 200 moveto <" +
                               cidsOf(page1) + "> show 20 100 moveto <" + cidsOf(page2) + "> show showpage\n";
    const Grey ga = gsGrey(ours), gb = gsGrey(theirs);
    size_t ink = 0;
    for (uint8_t v : ga.pixels) ink += v < 128;
    EXPECT_GT(ink, 3000u);
    const double psnr = psnrBox4(ga, gb);
    std::printf("incremental CIDFontType 2 against the whole form: %.2f dB\n", psnr);
    EXPECT_GE(psnr, 35.0);

    // A glyph whose CID is not its index: the font is written whole from then on, its key made again.
    XlatGlyph odd = ttGlyph("", gidOf('z'), glyphData(font, gidOf('z')));
    odd.key = XlatGlyphKey::integer(5000);
    r.glyphs.push_front(odd);
    r.dirty = true;
    const Written fallback = writeWith([&t](XlatFontOutput* out) { return xlatWriteFontSet(&t, out, false); });
    ASSERT_EQ(fallback.error, 0);
    EXPECT_FALSE(r.incremental);
    EXPECT_TRUE(contains(fallback.text, "/CIDCount 5001 ;\n"));
    EXPECT_TRUE(contains(fallback.text, "/GlyphDirectory 10 dict begin\n"));
    EXPECT_TRUE(contains(fallback.text, "/F0/QWERTY+DejaVuSans-CID-Identity-H/Identity-H"));
    FT_Done_Face(source);
}

// --- Type 3 and CIDFontType 1 --------------------------------------------------------------

XlatGlyph procedure(XlatGlyphKey key, int code, const std::string& body) {
    // Builds a glyph whose data is the text of a PostScript procedure instead of outline data.
    XlatGlyph g;
    g.key = std::move(key);
    g.code = code;
    g.data.assign(body.begin(), body.end());
    g.length = int32_t(g.data.size());
    return g;
}

TEST(Type3Writer, CharProcsAndGsPaintsThem) {
    const std::string triangle = "500 0 0 0 400 700 setcachedevice 0 0 moveto 400 0 lineto 200 700 lineto closepath fill";
    const std::string bar = "600 0 0 0 500 300 setcachedevice 50 0 400 300 rectfill";
    XlatFontTable t;
    XlatFontRecord r;
    r.kind = kXlatType3;
    r.outputName = "T3Font";
    r.used = r.dirty = true;
    // The fractional edge is expected back as 501, so the box is not cut short. The comparison
    // font below uses the same rounded value.
    r.fontBBox[2] = 500.5f;
    r.fontBBox[3] = 700;
    // The three kinds of key need three spellings. The integer 0x41 becomes /g41, a name with a
    // space must be made from a string with cvn, and a string key stays a string with its
    // parentheses escaped.
    r.glyphs.push_back(procedure(XlatGlyphKey::integer(0x41), 65, triangle));
    r.glyphs.push_back(procedure(XlatGlyphKey::name("b ar"), 66, bar + "\n"));
    r.glyphs.push_back(procedure(XlatGlyphKey{XlatGlyphKey::String, 0, "s(1)"}, 67, bar + "\n"));
    r.encoding[65] = XlatGlyphKey::integer(0x41);
    r.encoding[66] = XlatGlyphKey::name("b ar");
    t.fonts.push_back(r);
    const Written w = writeWith([&t](XlatFontOutput* out) { return xlatWriteFontSet(&t, out, true); });
    ASSERT_EQ(w.error, 0);
    EXPECT_TRUE(contains(w.text, "8 dict begin\n/FontType 3 ;\n/FontBBox{0 0 501 700};\n/FontMatrix[0.001 0 0 0.001 0 0];\n"))
        << w.text;
    // A body that ends in a token gets a space before "mr"; one that ends in a line end does not.
    EXPECT_TRUE(contains(w.text, "/CharProcs 7 dict ;\nCharProcs _/.notdef {0 0 cw},\n_/g41{ms " + triangle + " mr},\n_ (b ar)cvn{ms " +
                                     bar + "\nmr},\n_ (s\\(1\\)){ms " + bar + "\nmr},\np\n/BuildGlyph{Transt3procs begin TransBuildGlyph end}!\n"))
        << w.text;
    EXPECT_TRUE(contains(w.text, "currentdict end\n/T3Font $ definefont p\n/F0/T3Font ff\nend\n")) << w.text;
    std::string procset;
    for (int id : {XLAT_PS_BASIC, XLAT_PS_TEXT, XLAT_PS_TYPE3}) {
        const char* const* lines = kXlatProcsets[id].lines;
        for (int k = 1; lines[k]; ++k) procset += std::string(lines[k]) + "\n";
    }
    const std::string ours = "%!PS\n" + procset + "Transdict begin\n" + w.text + "20 100 moveto 100 /F0 Tf (ABAB) show end showpage\n";
    // The same drawings in a plain Type 3 font that needs no procset: code 65 paints the triangle
    // and any other code the bar.
    const std::string theirs = "%!PS\n/T << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 501 700]"
                               " /Encoding 256 array dup 65 /A put dup 66 /B put /BuildChar { exch pop 65 eq {" + triangle +
                               "} {" + bar + "} ifelse } >> definefont pop /T 100 selectfont 20 100 moveto (ABAB) show showpage\n";
    const Grey a = gsGrey(ours), b = gsGrey(theirs);
    size_t ink = 0;
    for (uint8_t v : a.pixels) ink += v < 128;
    EXPECT_GT(ink, 2000u);
    EXPECT_GE(psnrBox4(a, b), 35.0);
}

TEST(Type3Writer, CidFontType1StartsWithCidZero) {
    XlatFontRecord r;
    r.kind = kXlatCid1;
    r.cidKeyed = true;
    r.outputName = "C1";
    r.dirty = true;
    r.supplement = 2;
    // Only CID 7 is captured, but CID 0 must exist as the glyph shown for missing ones. The writer
    // puts an empty one of zero width before it.
    r.glyphs.push_back(procedure(XlatGlyphKey::integer(7), -1, "1000 0 setcharwidth"));
    const Written w = writeWith([&r](XlatFontOutput* out) { return xlatWriteCIDFontType1(out, &r); });
    ASSERT_EQ(w.error, 0);
    // Registry and ordering were not set, so the defaults of the record appear, with the
    // supplement given above. The whole text is compared, which also fixes the order of the
    // entries.
    EXPECT_EQ(w.text, "8 dict begin\n/CIDFontType 1 ;\n/FontType 10 ;\n/FontBBox{0 0 0 0};\n/FontMatrix[0.001 0 0 0.001 0 0];\n"
                      "/CIDSystemInfo 3 ^\n/Registry(Adobe);\n/Ordering(Japan1);\n/Supplement 2 ;\nend\n/FontInfo 1 ^\n/FSType 0 ;\nend\n"
                      "/CharProcs 5 ^\n0 {0 0 cw};\n7{ms 1000 0 setcharwidth mr};\nend\n"
                      "/BuildGlyph{Transt3procs begin Trans10BuildGlyph end}!\n/CIDFontName /C1 ;\ncurrentdict end\n/C1 $ definefont p\n");
    EXPECT_FALSE(r.dirty);
}

}  // namespace
