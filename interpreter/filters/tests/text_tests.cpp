// ASCIIHexDecode, ASCII85Decode, RunLengthDecode, SubFileDecode, eexec and
// PFBDecode: known answers, edges and bad data, each read whole and in
// trickles.
#include <gtest/gtest.h>

#include <cstring>

#include "filtertest.h"

using namespace ftest;
using namespace std::string_literals;

namespace {

struct Case {
    const char* name;
    Bytes in;
    Bytes out;
    int end;  // -1 end of data, -2 error (after the bytes of out)
    const char* params = "";
};

void runCases(const std::vector<Case>& cases) {
    FilterJob job;
    for (const Case& c : cases) {
        const Drained d = decode(job, c.name, c.in, c.params);
        EXPECT_EQ(hex(d.bytes), hex(c.out)) << c.name << " of \"" << c.in << "\"";
        EXPECT_EQ(d.end, c.end) << c.name << " of \"" << c.in << "\"";
    }
}

TEST(AsciiHex, Vectors) {
    runCases({
        {"ASCIIHexDecode", "48656c6C6f>", "Hello", -1},
        {"AHx", " 4 8\n65\t6c\r6c 6f >rest", "Hello", -1},
        {"ASCIIHexDecode", "414>", "A@", -1},  // a lone last digit counts as followed by 0
        {"ASCIIHexDecode", ">", "", -1},
        {"ASCIIHexDecode", "4142", "AB", -1},  // the source's end without ">"
        {"ASCIIHexDecode", "4142x43>", "AB", -2},
        {"ASCIIHexDecode", "41~", "A", -2},
    });
}

TEST(AsciiHex, StopsAtItsEndMarkerAndNeedsDraining) {
    FilterJob job;
    const VmValue src = trickleFile(job.ctx, "4142>TAIL", 2, true);
    const VmValue f = filterCreate(job.ctx, src, SN_ASCIIHexDecode, VM_NULL);
    ASSERT_FALSE(vmIsCode(f));
    EXPECT_EQ(fileChainNeedsDrain(job.ctx, vmFileOf(f)), 1);
    EXPECT_EQ(drain(job.ctx, f).bytes, "AB");
    EXPECT_EQ(trickleRest(src), "TAIL");
    objRelease(job.ctx, f);
    objRelease(job.ctx, src);
}

TEST(Ascii85, Vectors) {
    runCases({
        {"ASCII85Decode", "87cURD]i,\"Ebo80~>", "Hello World!", -1},
        {"A85", "87cUR D]i,\n\"Ebo80~>", "Hello World!", -1},
        {"ASCII85Decode", "z~>", Bytes(4, '\0'), -1},
        {"ASCII85Decode", "zz!!~>", Bytes(9, '\0'), -1},
        {"ASCII85Decode", "~>", "", -1},
        {"ASCII85Decode", "s8W-!~>", "\xff\xff\xff\xff", -1},
        // final groups of 2, 3 and 4 digits give 1, 2 and 3 bytes
        {"ASCII85Decode", "5l~>", "A", -1},
        {"ASCII85Decode", "5sb~>", "AB", -1},
        {"ASCII85Decode", "5sdp~>", "ABC", -1},
        {"ASCII85Decode", "87cURD]i,\"Ebo80~>trailing", "Hello World!", -1},
        // the source's end before "~>" ends the data (the last group decoded)
        {"ASCII85Decode", "87cURD]i,\"Ebo80", "Hello World!", -1},
        // bad data: the bytes before it, then the error
        {"ASCII85Decode", "87cUR5~>", "Hell", -2},          // a lone final digit
        {"ASCII85Decode", "87cURs8W-\"~>", "Hell", -2},     // a group past 32 bits
        {"ASCII85Decode", "87cUR8z~>", "Hell", -2},         // z inside a group
        {"ASCII85Decode", "87cURv~>", "Hell", -2},          // a byte outside ! to u
        {"ASCII85Decode", "87cUR~x", "Hell", -2},           // ~ not followed by >
    });
}

TEST(Ascii85, ScannerStringsGoThroughTheStrictFilter) {
    FilterJob job;
    job.run("<~87cURD]i,\"Ebo80~> <~z~> <~~> (after)");
    EXPECT_EQ(job.stack(), "(Hello World!) (\\000\\000\\000\\000) () (after)");
    job.clearStack();
    // The string arrives in pieces: the scan waits inside it and resumes.
    for (const char* piece : {"<~87c", "URD]", "i,\"E", "bo80~", "> (x)\n"}) job.runRaw(piece);
    EXPECT_EQ(job.stack(), "(Hello World!) (x)");
    job.clearStack();
    // Bad data: what was decoded is pushed and syntaxerror raised (the text is the culprit).
    job.run("<~87cURv");
    EXPECT_EQ(job.errorEntry("errorname"), "/syntaxerror");
    EXPECT_EQ(job.errorEntry("command"), "(Hell)");
    job.clearStack();
    // The filter was dropped: scanning goes on in the file itself.
    job.run("1 2 add");
    EXPECT_EQ(job.stack(), "3");
    job.clearStack();
    // In global VM too (the standard input is local).
    job.run("true setglobal <~5sdp~> dup gcheck false setglobal");
    EXPECT_EQ(job.stack(), "(ABC) true");
}

TEST(Ascii85, StrictFilterFailsWithoutEndMarker) {
    FilterJob job;
    const VmValue src = job.string("87cURD]i,\"Ebo80");
    const VmValue f = filterNewASCII85Decode(job.ctx, src, VM_NULL);
    ASSERT_FALSE(vmIsCode(f));
    const Drained d = drain(job.ctx, f);
    EXPECT_EQ(d.bytes, "Hello World!");
    EXPECT_EQ(d.end, -2);
    EXPECT_TRUE(vmFileOf(f)->stream->flags & FS_ERROR);
    objRelease(job.ctx, f);
    objRelease(job.ctx, src);
}

TEST(RunLength, Vectors) {
    runCases({
        {"RunLengthDecode", "\x02" "abc" "\xfe" "z" "\x80", "abczzz", -1},
        {"RL", "\x00x\x81y\x80ignored"s, "x" + Bytes(128, 'y'), -1},
        {"RunLengthDecode", "\x80", "", -1},
        {"RunLengthDecode", "\x04" "ab", "ab", -1},  // the source ends inside a literal run
        {"RunLengthDecode", "\x02" "abc" "\xfd", "abc", -1},  // ... and before a repeat's byte
        {"RunLengthDecode", "\x7f" + Bytes(128, 'q') + "\x80", Bytes(128, 'q'), -1},
    });
}

TEST(SubFile, CountsAndEndTexts) {
    runCases({
        {"SubFileDecode", "0123456789", "0123", -1, "<< /EODCount 4 >>"},
        {"SubFileDecode", "0123", "0123", -1, "<< /EODCount 40 >>"},  // the source ends first
        {"SubFileDecode", "abcEND rest", "abc", -1, "<< /EODString (END) >>"},
        // partial matches are held back and given out when they fail
        {"SubFileDecode", "aENaEENDxEND", "aENaE", -1, "<< /EODString (END) >>"},
        {"SubFileDecode", "aaab", "a", -1, "<< /EODString (aab) >>"},
        {"SubFileDecode", "abcababcabcabx", "abcababc", -1, "<< /EODString (abcabx) >>"},
        // EODCount occurrences of the text pass as data
        {"SubFileDecode", "1E2E3E4", "1E2E3", -1, "<< /EODCount 2 /EODString (E) >>"},
        // the source ends inside a partial match: those bytes are data
        {"SubFileDecode", "dataEN", "dataEN", -1, "<< /EODString (END) >>"},
        // neither count nor text: everything
        {"SubFileDecode", "everything", "everything", -1, "<< /EODCount 0 /EODString () >>"},
    });
}

TEST(SubFile, ConsumesItsEndTextAndNoMore) {
    FilterJob job;
    const uint8_t kw[] = {'e', 'n', 'd', 's', 't', 'r', 'e', 'a', 'm'};
    const VmValue src = trickleFile(job.ctx, "data endstrea endstreamAFTER", 1, true);
    const VmValue f = filterOpenSubFile(job.ctx, src, kw, 9, 0, nullptr, 0, 0);
    ASSERT_FALSE(vmIsCode(f));
    EXPECT_EQ(drain(job.ctx, f).bytes, "data endstrea ");
    EXPECT_EQ(trickleRest(src), "AFTER");
    objRelease(job.ctx, f);
    EXPECT_EQ(filterOpenSubFile(job.ctx, src, nullptr, 0, -1, nullptr, 0, 0), VmValue(E_rangecheck));
    objRelease(job.ctx, src);
}

// The Type 1 encryption, written out independently of the filter.
Bytes encrypt(const Bytes& plain, uint16_t r = 55665) {
    Bytes out;
    for (unsigned char p : plain) {
        const uint8_t c = uint8_t(p ^ (r >> 8));
        r = uint16_t((c + r) * 52845u + 22719u);
        out += char(c);
    }
    return out;
}

TEST(Eexec, BinaryAndHexadecimalData) {
    FilterJob job;
    const Bytes plain = "dup /Private 8 dict dup begin\n/RD{string currentfile exch readstring pop}executeonly def";
    const Bytes cipher = encrypt("\x9a\xff\x11\xfe" + plain);
    // Binary data must not start with four hexadecimal digits.
    ASSERT_TRUE(Bytes("0123456789abcdefABCDEF").find(cipher[0]) == Bytes::npos ||
                Bytes("0123456789abcdefABCDEF").find(cipher[1]) == Bytes::npos ||
                Bytes("0123456789abcdefABCDEF").find(cipher[2]) == Bytes::npos ||
                Bytes("0123456789abcdefABCDEF").find(cipher[3]) == Bytes::npos);
    struct Form {
        const char* what;
        Bytes data;
        Bytes rest;
    };
    Bytes hexLines;
    const Bytes h = hex(cipher);
    for (size_t i = 0; i < h.size(); i += 64) hexLines += h.substr(i, 64) + "\r\n";
    for (const Form& form : {Form{"binary", "\n" + cipher, ""}, Form{"hexadecimal", " \r\n" + hexLines + "0000\nmark", "mark"}}) {
        for (int piece : {1, 5, 64}) {
            const VmValue src = trickleFile(job.ctx, form.data, piece, true);
            const VmValue f = filterNewEexecDecode(job.ctx, src);
            ASSERT_FALSE(vmIsCode(f));
            EXPECT_EQ(vmFileOf(f)->stream->filterName, SN_eexec);
            const Drained d = drain(job.ctx, f);
            // hexadecimal data end at the first byte that is no digit: the zeros decrypt too
            EXPECT_EQ(d.bytes.substr(0, plain.size()), plain) << form.what << " " << piece;
            EXPECT_EQ(d.end, -1);
            EXPECT_EQ(trickleRest(src), form.rest) << form.what;
            objRelease(job.ctx, f);
            objRelease(job.ctx, src);
        }
    }
    // Made in global VM over a local source (a font read in global VM).
    const VmValue local = job.string("\n" + cipher);
    job.ctx->allocMode = 8;
    const VmValue g = filterNewEexecDecode(job.ctx, local);
    job.ctx->allocMode = 0;
    ASSERT_FALSE(vmIsCode(g));
    EXPECT_EQ(drain(job.ctx, g).bytes, plain);
    objRelease(job.ctx, g);
    objRelease(job.ctx, local);
    // The step on its own continues over pieces.
    uint16_t key = 55665;
    Bytes out(cipher.size(), '\0');
    filterType1Decrypt(&key, reinterpret_cast<const uint8_t*>(cipher.data()), reinterpret_cast<uint8_t*>(out.data()), 3);
    filterType1Decrypt(&key, reinterpret_cast<const uint8_t*>(cipher.data()) + 3, reinterpret_cast<uint8_t*>(out.data()) + 3,
                       cipher.size() - 3);
    EXPECT_EQ(out.substr(4), plain);
}

TEST(CharstringEncrypt, KeyFourThousandThreeHundredThirtyInPlace) {
    // 0 0 hsbw endchar: the first cipher byte is 139 ^ (4330 >> 8).
    const uint8_t plain[4] = {139, 139, 13, 14};
    uint8_t cipher[4];
    fontCharstringEncrypt(plain, cipher, 4);
    EXPECT_EQ(cipher[0], uint8_t(139 ^ (4330 >> 8)));
    uint8_t back[4];
    uint16_t key = 4330;
    filterType1Decrypt(&key, cipher, back, 4);
    EXPECT_EQ(0, std::memcmp(back, plain, 4));
    uint8_t inPlace[4] = {139, 139, 13, 14};
    fontCharstringEncrypt(inPlace, inPlace, 4);
    EXPECT_EQ(0, std::memcmp(inPlace, cipher, 4));
    fontCharstringEncrypt(nullptr, nullptr, 0);
}

TEST(Pfb, Segments) {
    auto seg = [](int type, const Bytes& b) {
        Bytes s = "\x80";
        s += char(type);
        for (int k = 0; k < 4; ++k) s += char((b.size() >> (8 * k)) & 0xFF);
        return s + b;
    };
    const Bytes bin(300, '\xa5');
    runCases({
        {"PFBDecode", seg(1, "%!FontType1\n") + seg(2, bin) + seg(1, "cleartomark\n") + "\x80\x03", "%!FontType1\n" + bin + "cleartomark\n", -1},
        {"PFBDecode", seg(1, "abc"), "abc", -1},                 // no end segment
        {"PFBDecode", seg(1, "abc") + "%!", "abc", -2},          // no segment marker
        {"PFBDecode", seg(1, "abc") + "\x80\x07", "abc", -2},    // an unknown segment type
        {"PFBDecode", seg(2, "abcdef").substr(0, 9), "abc", -1}, // cut short
    });
}

}  // namespace
