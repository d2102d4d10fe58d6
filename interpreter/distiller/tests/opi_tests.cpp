// OPI sections through a translator device of a real job: the begin and end
// controls of OPI images and forms with the dictionaries a PDF file carries,
// the image procedures of each ink set, and the image record read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices.h"
#include "pdfread.h"
#include "xlatjobfixture.h"
#include "xlatopi.h"

using xlattest::Direct;

namespace {

// A missing marker gives a readable "<no marker>" instead of an exception, so a test that compares
// the result fails and shows why.
std::string after(const std::string& text, const std::string& marker) {
    const size_t at = text.find(marker);
    return at == std::string::npos ? "<no marker>" : text.substr(at + marker.size());
}

// Sends the control with the OPI dictionary made by the code to the base layer
// (where the page's replay delivers it); the text written after a marker comment.
struct Opi {
    // The marker goes out before any OPI control, so text() can cut off whatever the page already
    // holds. sizeof counts the terminating zero, hence the minus one: the control gets the 8
    // characters of "%%begin" and its newline.
    explicit Opi(const char* options = "xlat;opi") : d(options) {
        static const char marker[] = "%%begin\n";
        devForwardControl(d.ctx(), 0x1201a, const_cast<char*>(marker), sizeof marker - 1, d.base());
    }
    // Evaluates the dictionary, lends it to the control by address and releases it afterwards,
    // whether or not the control failed. The code chooses the kind of section: 0x10701 begins an
    // image, 0x10703 a form. The control's error is returned so that tests can compare it.
    int begin(const std::string& dict, int code = 0x10701) {
        VmValue v = d.eval(dict);
        const int e = devForwardControl(d.ctx(), code, &v, sizeof v, d.base());
        objRelease(d.ctx(), v);
        return e;
    }
    // Closes an image section. The control carries no data, so which section to close must come
    // from the device's own state; see opiEntries in the tests.
    int end() { return devForwardControl(d.ctx(), 0x10702, nullptr, 0, d.base()); }
    std::string text() { return after(d.pageText(), "%%begin\n"); }
    Direct d;
};

// Runs the code on a page after a marker comment, ends the page and the
// device; the whole document and its text after the marker.
std::string documentOf(Direct& d, const std::string& code, std::string* rest = nullptr) {
    // The string operand (begin) becomes the same "%%begin" comment line that Opi sends by
    // control, and the text handed back in rest starts after it.
    d.run("mark (begin) tulnemitascomment " + code);
    // Saved here and put back below, because the run that closes the device would otherwise
    // replace the error the caller wants to check.
    const std::string error = d.error;
    // Selecting an output of another name ends the device that writes out.ps. This has to come
    // before the file is read, or the document would lack its end.
    d.run("showpage << /OutputDevice (xlat;filename=%ram%next.ps;temp=%ram%n) >> setpagedevice");
    d.error = error;
    const std::string doc = d.ramFile("%ram%out.ps");
    if (rest) *rest = after(doc, "%%begin\n");
    return doc;
}

// The bytes of the first hexadecimal string after the marker.
std::string hexAfter(const std::string& text, const std::string& marker) {
    const size_t at = text.find(marker);
    if (at == std::string::npos) return "<no marker>";
    const size_t open = text.find('<', at + marker.size());
    // If no "<" was found, open is npos, this search fails as well, and the check below reports
    // "<no data>".
    const size_t close = text.find('>', open);
    if (open == std::string::npos || close == std::string::npos) return "<no data>";
    std::string bytes, digits;
    for (size_t i = open + 1; i < close; ++i)
        if (std::isxdigit(static_cast<unsigned char>(text[i]))) digits += text[i];
    // Works on pairs of digits that were first stripped of line breaks and spaces, so "7f" becomes
    // one byte of value 127. An odd last digit is dropped.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) bytes += char(std::stoi(digits.substr(i, 2), nullptr, 16));
    return bytes;
}

// Entries of an OPI 1.3 dictionary without the enclosing brackets. Position holds four x y
// corners, here (0,0), (0,480), (640,480) and (640,0).
const char* kOpi13 = "/F (hires.tif) /Size [640 480] /CropRect [0 0 640 480] /Position [0 0 0 480 640 480 640 0]";

TEST(Opi, BothVersionsGiveTheAldCommentsOnly) {
    Opi o;
    // The 2.0 entry names a different file, so its name would show up in the text if that entry
    // were used. The comparison below covers the complete text and leaves no room for a further
    // comment.
    ASSERT_EQ(o.begin(std::string("<< (1.3) << ") + kOpi13 + " >> (2.0) << /F (other.tif) >> >>"), 0);
    ASSERT_EQ(o.end(), 0);
    EXPECT_EQ(o.text(),
              "%ALDImageFileName: hires.tif\n%ALDImageDimensions: 640 480\n%ALDImageCropRect: 0 0 640 480\n"
              "%ALDImagePosition: 0 0 0 480 640 480 640 0\n%%BeginObject: image\n%%EndObject\n");
    // The end must drop the entries held since the begin; a list left over would mean that the
    // section is still open.
    EXPECT_EQ(o.d.dev()->opiEntries, nullptr);
}

TEST(Opi, FileEntriesOfOpi13) {
    struct Case {
        const char* entry;
        const char* name;
        int error;
    };
    // The rows fix which file name wins: Mac over Unix, DOS over both, F over DOS. Unix stands
    // first in its rows and still loses, so the order within the dictionary does not decide. A URL
    // file system and a plain number are type errors.
    const Case cases[] = {
        {"(plain.tif)", "plain.tif", 0},
        {"<< /Unix (u.tif) /Mac (m.tif) >>", "m.tif", 0},
        {"<< /Unix (u.tif) /DOS (d.tif) /Mac (m.tif) >>", "d.tif", 0},
        {"<< /F (f.tif) /DOS (d.tif) >>", "f.tif", 0},
        {"<< /FS /URL >>", "", E_typecheck},
        {"7", "", E_typecheck},
    };
    for (const Case& k : cases) {
        // A fresh device per row, so a section left open by one row, or an error in it, cannot
        // influence the next.
        Opi o;
        EXPECT_EQ(o.begin(std::string("<< (1.3) << /F ") + k.entry + " >> >>"), k.error) << k.entry;
        if (!k.error) {
            EXPECT_EQ(o.text(), std::string("%ALDImageFileName: ") + k.name + "\n%%BeginObject: image\n");
        }
        // Holds for the failing rows too: an error must not leave operands behind.
        EXPECT_EQ(o.d.stack("count"), "0") << k.entry;
    }
}

TEST(Opi, FormsAndImagesWithoutAnOpiTheyCanUse) {
    struct Case {
        const char* dict;
        int code;
        int error;
    };
    // An image without a usable entry is accepted silently, and a null value counts as no entry. A
    // form is stricter: with 2.0 alone, or with an empty dictionary, it is a typecheck. Something
    // that is no dictionary fails for images as well.
    const Case cases[] = {
        {"<< (2.0) << /F (x.tif) >> >>", 0x10703, E_typecheck},
        {"<< >>", 0x10703, E_typecheck},
        {"<< >>", 0x10701, 0},
        {"<< (2.0) null >>", 0x10701, 0},
        {"7", 0x10701, E_typecheck},
    };
    for (const Case& k : cases) {
        Opi o;
        EXPECT_EQ(o.begin(k.dict, k.code), k.error) << k.dict;
        // Checked for the failing rows too, so the error has to be found before the first byte is
        // written.
        EXPECT_EQ(o.text(), "") << k.dict;
        EXPECT_EQ(o.d.dev()->opiEntries, nullptr) << k.dict;
    }
    // A form of OPI 1.3 is closed by the form's end.
    Opi f;
    ASSERT_EQ(f.begin(std::string("<< (1.3) << ") + kOpi13 + " >> >>", 0x10703), 0);
    // The form is closed by a direct call, not by the 0x10702 control that end() sends for images.
    EXPECT_EQ(xlatEndOpiForm(f.d.ctx(), f.d.base()), 0);
    EXPECT_NE(f.text().find("%%BeginObject: image\n%%EndObject\n"), std::string::npos) << f.text();
    EXPECT_EQ(f.d.dev()->opiEntries, nullptr);
}

TEST(Opi, Opi20GetsTheIncludedImageSection) {
    Opi o;
    // Puts a transform other than the identity in force. The checks below look for the fixed text
    // around the matrices and do not compare the numbers in them.
    o.d.run("[2 0 0 3 10 20] concat");
    ASSERT_EQ(o.begin("<< (2.0) << /F (hires.tif) /Size [64 48] /IncludedImageDimensions [64 48] >> >>"), 0);
    const std::string begun = o.text();
    // rfind with position 0 can match at the very start alone, so this is a prefix test: a result
    // of 0 means that the section opens with this text.
    EXPECT_EQ(begun.rfind("%%BeginOPI: 2.0\n%%ImageFileName: (hires.tif)\n%%ImageDimensions: 64 48\n"
                          "userdict /tulnopisavestate save put q\n",
                          0),
              0u)
        << begun;
    EXPECT_NE(begun.find(" rm 0 0 1 1 rectclip\n%%BeginIncludedImage\n"), std::string::npos) << begun;
    EXPECT_NE(begun.find(" concat\n/OPIimage where {/OPIimage undef }{}?\n%%IncludedImageDimensions: 64 48\n"),
              std::string::npos)
        << begun;
    // full_color writes no image procedure.
    EXPECT_EQ(begun.find("OPIimage {"), std::string::npos) << begun;
    // The closing text undoes the opening in reverse: Q answers the q, then restore answers the
    // save stored under tulnopisavestate. With the two swapped, Q would no longer find its q.
    ASSERT_EQ(o.end(), 0);
    EXPECT_EQ(after(o.text(), "%%IncludedImageDimensions: 64 48\n"),
              "\n%%EndIncludedImage\nQ\nuserdict /tulnopisavestate get restore\n%%EndOPI\n");
}

TEST(Opi, ImageProceduresOfEachInkSet) {
    struct Case {
        const char* inks;
        const char* header;  // "2", "3" or "" for none
        // Text that must occur in the colour space set-up; empty when the row expects none.
        const char* space;
    };
    // Black alone is gray, with an Indexed table for tint 0.5 and plain DeviceGray for tint 1. A
    // lone spot ink gets a Separation space. Cyan with Black stays in DeviceCMYK, while Cyan with
    // a spot ink needs DeviceN and with it the level 3 header.
    const Case cases[] = {
        {"/registration", "2", " [/Separation /All /DeviceCMYK { dup dup dup } ] setcolorspace \n"},
        {"[/monochrome (Black) 0.5]", "2", " [ /Indexed [ /DeviceGray ] 255 \n"},
        {"[/monochrome (Black) 1]", "2", "/DeviceGray setcolorspace \n"},
        {"[/monochrome (Spot) 0.5]", "2", "[ /Separation (Spot) /DeviceCMYK { 0 0 0 4 -1 roll } ] setcolorspace \n"},
        {"[/monochrome (Cyan) 0.5 (Black) 1]", "2", "[ /Indexed [ /DeviceCMYK ] 255 \n"},
        {"[/monochrome (Cyan) 0.2 (Spot) 1]", "3", "[/Indexed [ /DeviceN [ (Cyan) (Spot) ] \n /DeviceCMYK {  pop  pop "},
        {"/full_color", "", ""},
    };
    for (const Case& k : cases) {
        Opi o;
        ASSERT_EQ(o.begin(std::string("<< (2.0) << /F (x.tif) /Inks ") + k.inks + " >> >>"), 0) << k.inks;
        const std::string t = o.text();
        const bool l2 = t.find("languagelevel 2 lt") != std::string::npos;
        const bool l3 = t.find("languagelevel 3 lt") != std::string::npos;
        // Both flags are checked in each row, so a header of the wrong level fails the test just
        // as a missing one does.
        EXPECT_EQ(l2, std::string(k.header) == "2") << k.inks << "\n" << t;
        EXPECT_EQ(l3, std::string(k.header) == "3") << k.inks << "\n" << t;
        if (*k.space) {
            EXPECT_NE(t.find(k.space), std::string::npos) << k.inks << "\n" << t;
        }
        const uint32_t options = o.d.dev()->job->options;
        // The job's option bits must agree with the text: a bit is set exactly when its header was
        // written.
        EXPECT_EQ((options & kXlatOpiLevel2Header) != 0, std::string(k.header) == "2") << k.inks;
        EXPECT_EQ((options & kXlatOpiLevel3Header) != 0, std::string(k.header) == "3") << k.inks;
    }
    // The tables: entry j is the integer part of j * tint, per ink.
    Opi gray;
    ASSERT_EQ(gray.begin("<< (2.0) << /F (x.tif) /Inks [/monochrome (Black) 0.5] >> >>"), 0);
    const std::string g = hexAfter(gray.text(), "/DeviceGray ] 255 \n");
    ASSERT_EQ(g.size(), 256u) << gray.text();
    // 255 * 0.5 is 127.5 and is cut to 127, not rounded to 128; entry 100 gives exactly 50.
    EXPECT_EQ(uint8_t(g[255]), 127);
    EXPECT_EQ(uint8_t(g[100]), 50);
    // The comment carries a count of pairs, the 1 before (Black), that the Inks array of the
    // dictionary does not have.
    EXPECT_NE(gray.text().find("%%ImageInks: monochrome 1 (Black) 0.5\n"), std::string::npos) << gray.text();
    Opi spot;
    ASSERT_EQ(spot.begin("<< (2.0) << /F (x.tif) /Inks [/monochrome (Cyan) 0.2 (Spot) 1] >> >>"), 0);
    const std::string n = hexAfter(spot.text(), "0  0  0  1  } ] 255 \n");
    // Two inks give 256 * 2 bytes, interleaved: ink k of entry j is at 2 * j + k. The last entry
    // therefore holds 255 * 0.2 = 51 for Cyan, followed by 255 for Spot.
    ASSERT_EQ(n.size(), 512u) << spot.text();
    EXPECT_EQ(uint8_t(n[2 * 255]), 51);
    EXPECT_EQ(uint8_t(n[2 * 255 + 1]), 255);
}

TEST(Opi, BadInksAreErrors) {
    struct Case {
        const char* inks;
        int error;
    };
    // A name without any ink pair is a rangecheck. The other rows have a wrong type in one place
    // each: the leading name, the ink name, the tint, and the value as a whole.
    const Case cases[] = {
        {"[/monochrome]", E_rangecheck},
        {"[(monochrome) (Black) 1]", E_typecheck},
        {"[/monochrome /Black 1]", E_typecheck},
        {"[/monochrome (Black) /x]", E_typecheck},
        {"7", E_typecheck},
    };
    for (const Case& k : cases) {
        Opi o;
        EXPECT_EQ(o.begin(std::string("<< (2.0) << /F (x.tif) /Inks ") + k.inks + " >> >>"), k.error) << k.inks;
        EXPECT_EQ(o.d.stack("count"), "0") << k.inks;
    }
}

TEST(Opi, TheImageRecordIsReadBackAgainstItsSize) {
    Direct d("xlat;opi");
    // A record of "monochrome" with one pair, cut at every length short of whole.
    std::string record;
    // Four x y corners of a 10 by 10 square as raw floats, 32 bytes in all, open the record.
    for (float v : {0.f, 0.f, 0.f, 10.f, 10.f, 10.f, 10.f, 0.f}) {
        char b[4];
        std::memcpy(b, &v, 4);
        record.append(b, 4);
    }
    record += std::string("monochrome") + '\0';
    // The length is passed because the literal contains zero bytes; without it the string would
    // end after the first byte. The count is little-endian, 1 here.
    record += std::string("\x01\x00\x00\x00", 4);
    record += std::string("Black") + '\0';
    record += std::string("\x00\x00\x00\x3f", 4);  // 0.5
    // The whole record has 32 + 11 + 4 + 6 + 4 = 57 bytes, so lengths 0 to 56 are tried. One byte
    // too many is refused as well: the size must match exactly.
    for (size_t n = 0; n < record.size(); ++n)
        EXPECT_EQ(devForwardControl(d.ctx(), 0x12026, record.data(), n, d.base()), E_typecheck) << n;
    std::string longer = record + "x";
    EXPECT_EQ(devForwardControl(d.ctx(), 0x12026, longer.data(), longer.size(), d.base()), E_typecheck);
    // A count far beyond the record is refused before anything is made for it.
    std::string huge = record;
    // The count starts at offset 43, after 32 bytes of corners and "monochrome" with its zero. It
    // becomes 0x7fffffff, and the size of the record stays the same.
    huge.replace(43, 4, std::string("\xff\xff\xff\x7f", 4));
    EXPECT_EQ(devForwardControl(d.ctx(), 0x12026, huge.data(), huge.size(), d.base()), E_typecheck);
    // The intact record comes last and on the same device, so it also shows that the refused ones
    // left the device usable.
    EXPECT_EQ(devForwardControl(d.ctx(), 0x12026, record.data(), record.size(), d.base()), 0);
    EXPECT_NE(d.pageText().find(" [ /Indexed [ /DeviceGray ] 255 \n"), std::string::npos) << d.pageText();
    EXPECT_EQ(d.stack("count"), "0");
}

TEST(Opi, WithoutOpiNothingIsWritten) {
    Opi o("xlat");
    EXPECT_EQ(o.begin("<< (2.0) << /F (x.tif) /Inks [/monochrome (Black) 0.5] >> >>"), 0);
    EXPECT_EQ(o.end(), 0);
    // Both requests still clear their operands down to the mark when OPI is off, and the contents
    // are not checked: 7 [1] 0 2 raises no error. The 1 below the mark remains, and count then
    // adds another 1.
    EXPECT_EQ(o.d.stack("1 mark [/monochrome 1 (Black) 0.5] [0 0 0 1 1 1 1 0] tulnsetupopi2ctm tulnrestoreopi2ctm "
                        "mark 7 [1] 0 2 tulnsetupopi2ctm count"),
              "1 1");
    EXPECT_EQ(o.d.error, "");
    const std::string doc = documentOf(o.d, "");
    // Searches the complete document, not just the text after the marker, so a prolog that
    // mentioned OPI would fail too.
    for (const char* word : {"OPI", "Included", "ImageFileName", "BeginObject"})
        EXPECT_EQ(doc.find(word), std::string::npos) << word << "\n" << doc;
}

TEST(Opi, PostScriptRequestsOfTheIncludedImage) {
    Direct d("xlat;opi");
    std::string t;
    // The inks array has the form of the %%ImageInks comment, with the count before the pairs. The
    // corners describe a square of 10 units.
    documentOf(d, "mark [/monochrome 1 (Spot) 1] [0 0 0 10 10 10 10 0] tulnsetupopi2ctm tulnrestoreopi2ctm", &t);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(t.rfind("userdict /tulnopisavestate save put q\n[", 0), 0u) << t;
    EXPECT_NE(t.find("] rm 0 0 1 1 rectclip\nuserdict /OPIimage {"), std::string::npos) << t;
    EXPECT_NE(t.find("[ /Separation (Spot)"), std::string::npos) << t;
    // The inverse of the 10 unit square: a scale of 1/10 = 0.1, without a shift because the square
    // starts at the origin.
    EXPECT_NE(t.find("%%BeginIncludedImage\n[0.100000 -0.000000 -0.000000 0.100000 0.000000 0.000000] concat\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("%%EndIncludedImage\nQ\nuserdict /tulnopisavestate get restore\n%%EndOPI\n"), std::string::npos)
        << t;
    // Corners that are not eight numbers.
    Direct e("xlat;opi");
    // Seven numbers are a rangecheck; eight elements with a name among them, as in the next
    // request, are a typecheck.
    e.run("mark [/monochrome 1 (Spot) 1] [0 0 0 10 10 10 10] tulnsetupopi2ctm");
    EXPECT_EQ(e.error, "rangecheck");
    e.run("mark [/monochrome 1 (Spot) 1] [0 0 0 10 10 10 10 /x] tulnsetupopi2ctm");
    EXPECT_EQ(e.error, "typecheck");
}



TEST(Opi, SectionsSentFromTheChainHeadLandAroundTheirImage) {
    // As the PDF reader sends them: the begin before the image, the end after
    // it; the document keeps the image inside the section and is accepted by
    // the DSC checker and gs.
    struct Case {
        const char* dict;
        const char* opens;
        const char* closes;
    };
    const Case cases[] = {
        {"<< (1.3) << /F (hires.tif) /Size [8 8] >> (2.0) << /F (hires.tif) >> >>", "%%BeginObject: image\n",
         "%%EndObject\n"},
        {"<< (2.0) << /F (hires.tif) /Inks [/monochrome (Black) 0.5] >> >>", "%%BeginIncludedImage\n",
         "%%EndIncludedImage\n"},
    };
    for (const Case& k : cases) {
        Direct d("xlat;opi;level3");
        d.run("/opi " + std::string(k.dict) + " def 100 100 scale");
        VmValue v = d.eval("opi");
        // devControl takes no layer and enters at the head of the device chain, whereas Opi hands
        // its controls straight to the base layer. The section therefore has to travel the same
        // way as the image and keep its place in the order.
        ASSERT_EQ(devControl(d.ctx(), 0x10701, &v, sizeof v), 0) << k.dict;
        objRelease(d.ctx(), v);
        d.run("1 1 8 [1 0 0 1 0 0] {<80>} image");
        ASSERT_EQ(d.error, "");
        ASSERT_EQ(devControl(d.ctx(), 0x10702, nullptr, 0), 0) << k.dict;
        const std::string doc = documentOf(d, "");
        const size_t page = doc.find("%%Page:"), open = doc.find(k.opens), close = doc.find(k.closes);
        ASSERT_NE(open, std::string::npos) << doc;
        ASSERT_NE(close, std::string::npos) << doc;
        // If there were no page comment, page would be npos, the largest size_t, and this check
        // would fail.
        EXPECT_LT(page, open) << doc;
        EXPECT_LT(open, close) << doc;
        xlattest::expectValidDocument(doc);
    }
}

}  // namespace


namespace {

// The reader's operators, registered before the process's first job.
const bool kPdfInstalled = [] {
    pdfReadInstall();
    return true;
}();

// A one-page PDF file drawing one image XObject that carries the OPI dictionary.
std::string opiPdf(const std::string& opi) {
    // An object's number is its position plus one, so references such as 5 0 R depend on this
    // order, and the OPI dictionary has to stay last as 6 0 R. The Length values are exact: 30
    // characters of page content and one byte of image data.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /XObject << /Im1 5 0 R >> >> "
        "/Contents 4 0 R >>",
        "<< /Length 30 >>\nstream\nq 50 0 0 50 10 10 cm /Im1 Do Q\nendstream",
        "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray "
        "/OPI 6 0 R /Length 1 >>\nstream\n\x80\nendstream",
        opi,
    };
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the position where "1 0 obj" and the like
        // begin.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    // One entry more than there are objects, since the table starts with the free entry 0.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    char line[32];
    for (size_t o : offsets) {
        // A cross-reference entry is 20 bytes long: 10 digits, a space, 5 digits, a space, the
        // letter, a space and the newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    // unsigned char keeps a byte such as 0x80 from turning negative, which would index in front of
    // the table.
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

TEST(OpiPdf, ImageXObjectsOfAPdfFileGetTheirSections) {
    struct Case {
        const char* opi;
        const char* opens;
        const char* closes;
        const char* absent;
    };
    // The version keys are PDF names here, /1.3 and /2.0, where the tests above use the strings
    // (1.3) and (2.0); both kinds must be recognised.
    const Case cases[] = {
        // Both versions: the ALD comments only.
        {"<< /1.3 << /F (hires.tif) /Size [8 8] /CropRect [0 0 8 8] >> /2.0 << /F (other.tif) >> >>",
         "%ALDImageFileName: hires.tif\n%ALDImageDimensions: 8 8\n%ALDImageCropRect: 0 0 8 8\n%%BeginObject: image\n",
         "%%EndObject\n", "BeginOPI"},
        // Only 2.0: the included-image section.
        {"<< /2.0 << /F (hires.tif) /Inks [/monochrome (Black) 0.5] >> >>",
         "%%BeginOPI: 2.0\n%%ImageFileName: (hires.tif)\n%%ImageInks: monochrome 1 (Black) 0.5\n",
         "%%EndIncludedImage\nQ\nuserdict /tulnopisavestate get restore\n%%EndOPI\n", "ALDImage"},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(kPdfInstalled);
        xlattest::Instance in;
        gfxtest::defineStringFile(in.ctx());
        // The file is passed inside the program as a hexadecimal string, which can carry its
        // binary image byte, and is then opened as a PDF file to draw page 1.
        const std::string said = in.translate("xlat;filename=%kpl%out.ps;temp=%temp%xt;width=8.5;height=11;opi;level3",
                                              "<" + hex(opiPdf(k.opi)) + "> _strfile PDFfile 1 PDFpage showpage\n");
        EXPECT_EQ(said, "") << k.opi;
        const std::string doc = in.file("out.ps");
        const size_t open = doc.find(k.opens), close = doc.find(k.closes);
        ASSERT_NE(open, std::string::npos) << k.opi << "\n" << doc;
        ASSERT_NE(close, std::string::npos) << k.opi << "\n" << doc;
        EXPECT_LT(open, close);
        // Text of the other OPI version, which must not occur anywhere in the document.
        EXPECT_EQ(doc.find(k.absent), std::string::npos) << doc;
        xlattest::expectValidDocument(doc);
    }
}

}  // namespace

namespace {

TEST(XlatColourLayers, TheTranslatorsOpenRegistersThemOnce) {
    Direct d("xlat;level3");
    for (int round = 0; round < 2; ++round) {
        // The second round opens a translator again in the same job.
        if (round == 1) d.run("<< /OutputDevice (xlat;level3;filename=%ram%o2.ps;temp=%ram%t2) >> setpagedevice");
        ASSERT_EQ(d.error, "");
        const char* names[4] = {"@frontcie2base", "@cie2base", "@ind2base", "@csd2base"};
        const char* own[4] = {"@xlat_frontcie2base", "@xlat_cie2base", "@xlat_ind2base", "@xlat_csd2base"};
        for (int k = 0; k < 4; ++k) {
            // A lookup by the standard name must find the translator's descriptor, whose own name
            // differs. The two name arrays and standardDecoders share the index k.
            const DeviceDescriptor* found = devFindDescriptor(d.ctx(), names[k]);
            ASSERT_NE(found, nullptr) << names[k];
            EXPECT_STREQ(found->name, own[k]);
            // The state keeps the standard decoder, never one of the translator's own.
            ASSERT_NE(d.dev()->standardDecoders[k], nullptr) << names[k];
            EXPECT_STREQ(d.dev()->standardDecoders[k]->name, names[k]);
        }
        // Left to the end of the last round because it changes the registrations that the loop
        // above reads.
        if (round == 1) {
            // Two opens, one registration: taking it away once shows the standard decoder again.
            devUnregister(d.ctx(), "@cie2base");
            EXPECT_STREQ(devFindDescriptor(d.ctx(), "@cie2base")->name, "@cie2base");
        }
    }
}

}  // namespace
