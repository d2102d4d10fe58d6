/*
 * Makes the fonts and glyph runs the font transform tests start from, and reads back what a
 * transform leaves in them. Bytes become a font through a memory stream, and programOf drains a
 * font's stream into bytes again. The two ttx helpers share runTtx, which passes such bytes
 * through a temporary file and returns what the command prints. The sample builders go further,
 * patching table bytes or the font matrix before handing out a font.
 */
#include "fonttransformtest.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fonttesthelpers.h"
#include "otffont.h"

namespace TulnOrvo::test {

using namespace KPL;

shared_ptr<IDOMFontOpenType> fontFromBytes(const Bytes& bytes) {
    return IDOMFontOpenType::create(f(), KPL::test::memoryStream(bytes));
}

shared_ptr<IDOMGlyphs> textRun(const shared_ptr<IDOMFont>& font, const std::u16string& text, const char* indices,
                               int32_t faceIndex) {
    IDOMGlyphs::Data d;
    d.emSize = 12;
    d.origin = {10, 40};
    d.unicodeString = KPLString(text);
    d.indices = indices;
    d.fill = solid({0, 0, 0});
    d.font = font;
    d.fontIndex = faceIndex;
    return createInstance<IDOMGlyphs>(f(), DOMClassID::CDOMGlyphs, &d);
}

Bytes programOf(const shared_ptr<IDOMFont>& font) {
    Bytes out;
    EXPECT_TRUE(font);
    // EXPECT_TRUE records the failure but does not leave the function, so a null font has to
    // return here, with no bytes, before it is dereferenced.
    if (!font) return out;
    shared_ptr<IInputStream> in = font->getFontStream();
    in->open();
    uint8_t buf[65536];
    for (int32_t n; (n = in->read(buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    in->close();
    return out;
}

namespace {

std::string runTtx(const Bytes& font, const std::string& options) {
    static int serial = 0;
    // The process id keeps parallel test processes apart, and the serial keeps calls within one
    // process apart.
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("fonttransform-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(++serial) + ".otf");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before ttx is started on it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(font.data()), std::streamsize(font.size()));
    const std::string command = "ttx -q " + options + " '" + file.string() + "' 2>&1";
    std::string text;
    FILE* p = ::popen(command.c_str(), "r");
    EXPECT_TRUE(p) << command;
    if (p) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        // Standard error was merged into the text, so a nonzero exit status fails the test with
        // ttx's own message.
        EXPECT_EQ(::pclose(p), 0) << text;
    }
    std::filesystem::remove(file);
    return text;
}

}  // namespace

std::string ttxDump(const Bytes& font, const std::vector<std::string>& tables) {
    std::string options;
    for (const std::string& t : tables) options += "-t '" + t + "' ";
    return runTtx(font, options + "-o -");
}

std::string ttxList(const Bytes& font) { return runTtx(font, "-l"); }

namespace {

uint32_t be32(const Bytes& b, size_t at) {
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}

}  // namespace

// The OpenType font around the program (A, B and space on glyphs 1, 2, 3),
// its OS/2 declaring the code pages given.
shared_ptr<IDOMFontOpenType> cidFont(const std::vector<uint8_t>& fds, uint32_t codePages) {
    Bytes font = samples::makeTestOpenTypeCFF(KPL::test::fontFactory(), samples::makeTestCIDCFF(fds), uint16_t(fds.size()));
    const uint16_t tables = uint16_t(font[4] << 8 | font[5]);
    for (uint16_t i = 0; i < tables; ++i) {
        // The table records follow a 12-byte header and take 16 bytes each: record 2 starts at
        // byte 44, with its tag first and the table's offset 8 bytes in.
        const size_t record = 12 + 16 * size_t(i);
        if (be32(font, record) != Font::makeTag("OS/2")) continue;
        const size_t at = be32(font, record + 8) + 78;
        // Written high byte first, as the font format stores numbers: 0x00020000 becomes the bytes
        // 00 02 00 00.
        for (int k = 0; k < 4; ++k) font[at + size_t(k)] = uint8_t(codePages >> (24 - 8 * k));
    }
    return fontFromBytes(font);
}

// A CFF font whose font matrix is not 1/1000: the font model repairs it.
shared_ptr<IDOMFontOpenType> cffWithMatrix(const double matrix[6]) {
    shared_ptr<IDOMFontOpenType> source = fontFromBytes(KPL::test::readFile(KPL::test::nimbusSans()));
    shared_ptr<COTFFont> font = COTFFont::create(shared_ptr<ISession>(root().get()), source, true);
    font->getCIDCFF().setFontMatrix(matrix, -1);
    font->markModified();
    shared_ptr<IDOMFontOpenType> result = font->getFont();
    font->finalise();
    return result;
}

CRunResult walkRun(ITransform& t, const shared_ptr<IDOMGlyphs>& run) {
    CRunResult r;
    t.transform(r.node, run, &r.changed, true, CTransformState());
    return r;
}

}  // namespace TulnOrvo::test
