/*
 * Makes and decodes test data in memory, whole strings in and whole strings out, with no state
 * kept between calls. A PDF file comes about in steps: pdfStream wraps data as an object body,
 * numberedFromOne gives bodies their numbers, and pdfWithTable writes them out while noting the
 * offsets for its table. cffProgram assembles a font from the private helpers; it has to know the
 * size of its parts before it can write the top DICT, which holds the offsets of parts that follow
 * it.
 */
#include "testbytes.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

namespace KPL::test {

std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string zlibCompress(const std::string& data, int level) {
    // compressBound is the largest size the result can take, so even data that does not shrink
    // fits. compress2 then sets n to the size used, and the resize cuts off the rest.
    uLongf n = compressBound(uLong(data.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()),
              level);
    out.resize(n);
    return out;
}

std::string zlibInflate(const std::string& data, bool* complete) {
    z_stream z{};
    std::string out;
    bool ended = false;
    if (inflateInit(&z) == Z_OK) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = uInt(data.size());
        char buffer[65536];
        int r = Z_OK;
        // Output is gathered in portions of up to 64 KiB. A data error also ends the loop, but
        // what was decoded before it has been appended and is returned.
        while (r == Z_OK) {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            r = inflate(&z, Z_NO_FLUSH);
            out.append(buffer, sizeof buffer - z.avail_out);
            // Truncated or empty data: once the input is used up, a further call finds nothing to
            // read and returns Z_BUF_ERROR with room left in the buffer. Without this break the
            // next line would set r back to Z_OK and the loop would not end.
            if (r == Z_BUF_ERROR && z.avail_out != 0) break;
            if (r == Z_BUF_ERROR) r = Z_OK;
        }
        // Only the stream's own end marker and checksum count as complete; bytes after them are
        // not looked at.
        ended = r == Z_STREAM_END;
        inflateEnd(&z);
    }
    if (complete) *complete = ended;
    return out;
}

// Greedy LZW: cur is the code of the longest string matched so far, and the table maps a code and
// the byte after it to the code of the longer string. Codes 0 to 255 are the bytes themselves, 256
// clears, 257 ends, and new strings start at 258. "aaaa" gives 256, 97, 258, 97, 257: the second
// code 97 is the last byte, left over after "aa" went out as 258.
std::string lzwCompress(const std::string& data, int earlyChange, bool clearWhenFull) {
    std::string out;
    uint32_t acc = 0;
    int nacc = 0, width = 9, next = 258;
    std::map<std::pair<int, int>, int> table;
    // Packs codes high bit first. At most 7 bits wait between calls, so a 12-bit code makes 19 at
    // most, well within acc; bits already written are masked off. The opening 256 in 9 bits gives
    // the byte 0x80 and leaves one zero bit waiting.
    auto put = [&](int code) {
        acc = (acc << width) | uint32_t(code);
        nacc += width;
        while (nacc >= 8) {
            out += char((acc >> (nacc - 8)) & 0xFF);
            nacc -= 8;
        }
    };
    put(256);
    // -1 means no string has begun. Empty data therefore yields just the clear and end codes, the
    // bytes 80 40 40.
    int cur = -1;
    for (unsigned char c : data) {
        if (cur < 0) {
            cur = c;
            continue;
        }
        auto it = table.find({cur, c});
        if (it != table.end()) {
            cur = it->second;
            continue;
        }
        put(cur);
        if (next < 4096) table[{cur, c}] = next++;
        // next is the first free code. With earlyChange 1 the width becomes 10 once code 511 is
        // taken (512 + 1 > 512); with 0 it does so one entry later (513 > 512). Codes never exceed
        // 12 bits.
        if (next + earlyChange > (1 << width) && width < 12) width++;
        // The clear code still goes out in 12 bits, and only then does the width fall to 9.
        // Without clearing, next stays at 4096, so no entry is added and the full table goes on
        // serving matches.
        if (next == 4096 && clearWhenFull) {
            put(256);
            table.clear();
            next = 258;
            width = 9;
        }
        cur = c;
    }
    if (cur >= 0) put(cur);
    put(257);
    // Fills the last byte with zero bits on the right.
    if (nacc) out += char((acc << (8 - nacc)) & 0xFF);
    return out;
}

std::string pdfWithTable(const std::map<int, std::string>& objects, const std::string& trailer,
                         const std::string& header) {
    std::string out = header;
    // The table starts at object 0, so it needs one entry more than the highest number: objects 1
    // and 4 give a size of 5, with 0, 2 and 3 free.
    const int size = objects.empty() ? 1 : objects.rbegin()->first + 1;
    std::vector<size_t> offsets(size_t(size), 0);
    for (const auto& [n, body] : objects) {
        offsets[size_t(n)] = out.size();
        out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(size) + "\n";
    for (int n = 0; n < size; ++n) {
        char line[32];
        // Offset 0 marks a number without an object; with a non-empty header no object can start
        // there. Both formats make entries of exactly 20 bytes, the space before the newline
        // included, because readers find an entry by multiplying its index.
        if (offsets[size_t(n)])
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[size_t(n)]);
        else
            std::snprintf(line, sizeof line, "0000000000 65535 f \n");
        out += line;
    }
    return out + "trailer\n<< /Size " + std::to_string(size) + " " + trailer + " >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
}

std::map<int, std::string> numberedFromOne(const std::vector<std::string>& bodies) {
    std::map<int, std::string> objects;
    for (size_t i = 0; i < bodies.size(); ++i) objects[int(i + 1)] = bodies[i];
    return objects;
}

std::string pdfStream(const std::string& entries, const std::string& data) {
    // /Length counts the data alone, not the newline put before endstream.
    return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

namespace {

// The standard strings of the ISOAdobe charset, SIDs 0 to 228.
const char* const kStandardStrings =
    ".notdef space exclam quotedbl numbersign dollar percent ampersand quoteright parenleft parenright "
    "asterisk plus comma hyphen period slash zero one two three four five six seven eight nine colon "
    "semicolon less equal greater question at A B C D E F G H I J K L M N O P Q R S T U V W X Y Z "
    "bracketleft backslash bracketright asciicircum underscore quoteleft a b c d e f g h i j k l m n o p "
    "q r s t u v w x y z braceleft bar braceright asciitilde exclamdown cent sterling fraction yen "
    "florin section currency quotesingle quotedblleft guillemotleft guilsinglleft guilsinglright fi fl "
    "endash dagger daggerdbl periodcentered paragraph bullet quotesinglbase quotedblbase quotedblright "
    "guillemotright ellipsis perthousand questiondown grave acute circumflex tilde macron breve "
    "dotaccent dieresis ring cedilla hungarumlaut ogonek caron emdash AE ordfeminine Lslash Oslash OE "
    "ordmasculine ae dotlessi lslash oslash oe germandbls onesuperior logicalnot mu trademark Eth "
    "onehalf plusminus Thorn onequarter divide brokenbar degree thorn threequarters twosuperior "
    "registered minus eth multiply threesuperior copyright Aacute Acircumflex Adieresis Agrave Aring "
    "Atilde Ccedilla Eacute Ecircumflex Edieresis Egrave Iacute Icircumflex Idieresis Igrave Ntilde "
    "Oacute Ocircumflex Odieresis Ograve Otilde Scaron Uacute Ucircumflex Udieresis Ugrave Yacute "
    "Ydieresis Zcaron aacute acircumflex adieresis agrave aring atilde ccedilla eacute ecircumflex "
    "edieresis egrave iacute icircumflex idieresis igrave ntilde oacute ocircumflex odieresis ograve "
    "otilde scaron uacute ucircumflex udieresis ugrave yacute ydieresis zcaron";

// The position of a name in the result is its SID, so the list's order matters: .notdef is 0,
// space 1, A 34.
std::vector<std::string> standardStrings() {
    std::vector<std::string> out;
    std::istringstream in(kStandardStrings);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// High byte first, as CFF stores its numbers; bits above the lower 16 are dropped. 391 becomes 01
// 87.
void putU16(std::string& out, uint32_t v) {
    out += char(v >> 8 & 255);
    out += char(v & 255);
}

// An INDEX of the elements.
std::string cffIndex(const std::vector<std::string>& elements) {
    std::string out;
    // Count, offset size, one offset more than there are elements, then the data. Offsets are
    // relative to the byte before the data, so the first is 1. "ab" and "c" give 00 02, 01, 01 03
    // 04 and "abc". An empty INDEX is the two count bytes alone.
    putU16(out, uint32_t(elements.size()));
    if (elements.empty()) return out;
    size_t total = 1;
    for (const std::string& e : elements) total += e.size();
    // total equals the last and largest offset, so it decides the width of them all.
    const int offSize = total <= 0xFF ? 1 : total <= 0xFFFF ? 2 : 4;
    out += char(offSize);
    size_t at = 1;
    auto offset = [&](size_t v) {
        for (int i = offSize - 1; i >= 0; --i) out += char(v >> (8 * i) & 255);
    };
    offset(at);
    for (const std::string& e : elements) offset(at += e.size());
    for (const std::string& e : elements) out += e;
    return out;
}

// A DICT operand in its five-byte form, so that a DICT's size does not depend on its offsets.
std::string dictInt(int32_t v) {
    std::string out(1, char(29));
    for (int i = 3; i >= 0; --i) out += char(uint32_t(v) >> (8 * i) & 255);
    return out;
}

// A charstring number.
std::string charNumber(int v) {
    // Shortest form for each range. 0 is the single byte 139; 500 is 248, 136, since 500 - 108 =
    // 392 = 1 * 256 + 136; -650 is 253, 30, since 650 - 108 = 542 = 2 * 256 + 30. Other values
    // take the marker 28 and 16 bits, so they must fit a signed 16-bit number.
    if (v >= -107 && v <= 107) return std::string(1, char(v + 139));
    if (v >= 108 && v <= 1131) return {char((v - 108) / 256 + 247), char((v - 108) % 256)};
    if (v >= -1131 && v <= -108) return {char((-v - 108) / 256 + 251), char((-v - 108) % 256)};
    return {char(28), char(v >> 8 & 255), char(v & 255)};
}

std::string charString(std::initializer_list<int> numbers, int op) {
    std::string out;
    for (int v : numbers) out += charNumber(v);
    return out + char(op);
}

}  // namespace

std::string cffProgram(const std::vector<std::string>& names, const std::vector<uint8_t>& codes) {
    constexpr int kRLineTo = 5, kRMoveTo = 21, kEndChar = 14;
    const std::vector<std::string> standard = standardStrings();
    std::vector<std::string> strings;
    std::string charset(1, '\0');  // format 0
    for (const std::string& n : names) {
        // A name outside the list becomes a string of the program's own. SIDs 0 to 390 belong to
        // the standard strings, so the first such name gets 391, the next 392, in the order in
        // which they enter the String INDEX.
        size_t sid = 0;
        while (sid < standard.size() && standard[sid] != n) ++sid;
        if (sid == standard.size()) {
            sid = 391 + strings.size();
            strings.push_back(n);
        }
        // The charset starts with glyph 1; .notdef is implied.
        putU16(charset, uint32_t(sid));
    }
    std::string encoding;
    if (!codes.empty()) {
        encoding += '\0';  // format 0
        encoding += char(codes.size());
        for (uint8_t c : codes) encoding += char(c);
    }
    // Advance 600; the hollow box, then bars of growing height.
    std::vector<std::string> glyphs;
    // The outer contour runs right, up, left from (50, 0) and stops at (50, 700). The next move
    // goes from there to (100, 50), and the inner contour runs up, right, down: the opposite
    // direction, which leaves it hollow under the nonzero winding rule.
    glyphs.push_back(charString({600, 50, 0}, kRMoveTo) + charString({500, 0, 0, 700, -500, 0}, kRLineTo) +
                     charString({50, -650}, kRMoveTo) + charString({0, 600, 400, 0, 0, -600}, kRLineTo) +
                     std::string(1, char(kEndChar)));
    for (size_t g = 1; g <= names.size(); ++g) {
        // Glyph 1 is 100 high and spans x 90 to 470. Each later bar is 40 higher and 20 narrower,
        // still centred on x 280; the width stays positive up to glyph 19.
        const int h = 60 + 40 * int(g);
        glyphs.push_back(charString({600, 80 + 10 * int(g), 0}, kRMoveTo) +
                         charString({400 - 20 * int(g), 0, 0, h, -(400 - 20 * int(g)), 0}, kRLineTo) +
                         std::string(1, char(kEndChar)));
    }
    const std::string charStrings = cffIndex(glyphs);
    // With a nominal width of 0, the leading 600 in each charstring is the advance itself.
    const std::string privateDict = charNumber(0) + char(20) + charNumber(0) + char(21);  // default and nominal width
    const std::string header = {1, 0, 4, 1};
    const std::string nameIndex = cffIndex({"OrvoTestCFF"});
    const std::string stringIndex = cffIndex(strings);
    const std::string globalSubrs = cffIndex({});
    auto topDict = [&](size_t charsetAt, size_t encodingAt, size_t charStringsAt, size_t privateAt) {
        std::string d = dictInt(int32_t(charsetAt)) + char(15);
        // Without this entry the default offset 0 applies, which selects the predefined standard
        // encoding.
        if (!encoding.empty()) d += dictInt(int32_t(encodingAt)) + char(16);
        d += dictInt(int32_t(charStringsAt)) + char(17);
        return d + dictInt(int32_t(privateDict.size())) + dictInt(int32_t(privateAt)) + char(18);
    };
    // Each offset takes five bytes whatever its value, so a top DICT filled with zeros already has
    // its final size, and the parts after it can be placed.
    const size_t topSize = cffIndex({topDict(0, 0, 0, 0)}).size();
    const size_t charsetAt = header.size() + nameIndex.size() + topSize + stringIndex.size() + globalSubrs.size();
    const size_t encodingAt = charsetAt + charset.size();
    const size_t charStringsAt = encodingAt + encoding.size();
    const size_t privateAt = charStringsAt + charStrings.size();
    // The parts must follow in the order in which the offsets above were summed.
    return header + nameIndex + cffIndex({topDict(charsetAt, encodingAt, charStringsAt, privateAt)}) + stringIndex +
           globalSubrs + charset + encoding + charStrings + privateDict;
}

std::string ascii85(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const size_t n = std::min<size_t>(4, bytes.size() - i);
        uint32_t v = 0;
        // A short last group is padded with zero bytes, and n + 1 of its five characters are kept:
        // the single byte FF gives "rr".
        for (size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? uint8_t(bytes[i + k]) : 0);
        // Only a full group may become "z"; a lone zero byte is written as "!!", which preserves
        // its length.
        if (v == 0 && n == 4) {
            out += 'z';
            continue;
        }
        char group[5];
        for (int k = 4; k >= 0; --k) {
            group[k] = char('!' + v % 85);
            v /= 85;
        }
        out.append(group, n + 1);
    }
    return out;
}

std::string hexOf(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// Encrypts and decrypts alike, since the key stream is XORed in. Each call starts the key stream
// afresh, so data must be passed whole. The key must not be empty, as its size is a divisor.
std::string rc4(const std::string& key, const std::string& in) {
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + uint8_t(key[size_t(i) % key.size()])) & 255;
        std::swap(s[i], s[j]);
    }
    std::string out = in;
    for (size_t k = 0, i = 0, j = 0; k < in.size(); ++k) {
        i = (i + 1) & 255;
        j = (j + s[i]) & 255;
        std::swap(s[i], s[j]);
        out[k] = char(uint8_t(in[k]) ^ s[(s[i] + s[j]) & 255]);
    }
    return out;
}

}  // namespace KPL::test
