// The translator's fonts from the fuzz bytes: the first byte chooses the kind
// (low three bits) and the options (type42, nocid, allfonts, embedallfonts);
// then fonts are read one after another (a name, flags, an encoding, a box,
// CID values, glyphs, descendants of a composite) and registered twice each,
// their glyphs added, CMaps and outlines made of the bytes, and the font section written
// page after page. The rest of the input is the TrueType data of kind 42
// and 11. Every index registration gives must lie in the table, and no
// output name may hold a character the output's names cannot.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzinterp.h"
#include "xlatfonts.h"

namespace {

// Grows one font table from the input and checks it after each registration. Reader hands out the
// bytes: past the end, byte() gives 0 and text() cuts its length to what is left, so source() and
// cmap() can ask for fields without checking the size first. For each font the entry point builds
// a source, registers it, adds glyphs to its record and writes the font section. One Reader serves
// all of this, so adding, dropping or moving a read changes what the later bytes of a saved input
// mean.
struct Reader {
    const uint8_t* p;
    size_t n, at = 0;
    uint8_t byte() { return at < n ? p[at++] : 0; }
    uint16_t word() { return uint16_t((byte() << 8) | byte()); }
    std::string text() {
        const size_t wanted = byte();
        const size_t len = std::min(wanted, n - std::min(at, n));
        std::string s(reinterpret_cast<const char*>(p + at), len);
        at += len;
        return s;
    }
    bool more() const { return at < n; }
};

const int32_t kKinds[8] = {kXlatType1, kXlatType3, kXlatCid0, kXlatCid1, kXlatCid2, kXlatType42, kXlatType0, kXlatType1};
const char* const kNames[6] = {".notdef", "A", "B", "space", "g41", "Aacute"};

// Only kXlatType0 recurses. Depths 0, 1 and 2 may each read up to three descendants and depth 3
// reads none, so one call yields at most 1 + 3 + 9 + 27 = 40 sources.
XlatFontSource source(Reader& r, int32_t kind, const std::vector<uint8_t>& sfnts, int depth) {
    XlatFontSource f;
    f.kind = kind;
    const uint8_t flags = r.byte();
    f.identity = r.byte();
    f.definitionId = int32_t(f.identity & 3);
    f.hasFontName = flags & 1;
    f.fontName = r.text();
    f.embedded = flags & 2;
    f.exactIdentity = flags & 4;
    f.paintType = flags & 8 ? 2 : 0;
    f.hasStrokeWidth = flags & 16;
    f.strokeWidth = float(r.byte());
    if (flags & 32) f.substFontName = r.text();
    if (flags & 64) f.newSubstFontName = r.text();
    f.hasEncoding = kind != kXlatType0 && (flags & 128);
    if (f.hasEncoding) {
        f.encoding.assign(r.byte() + 1u, ".notdef");
        // Names land on scattered slots: after each one a second byte moves on by 1 to 16, for
        // example 0x13 gives 19 % 16 = 3 and a step of 4. Skipped slots keep .notdef.
        for (size_t c = 0; c < f.encoding.size() && r.more(); c += 1 + r.byte() % 16) f.encoding[c] = kNames[r.byte() % 6];
        if (r.byte() & 1) f.encodingName = "StandardEncoding";
    }
    f.hasBBox = true;
    for (float& v : f.bbox) v = float(int8_t(r.byte())) * 10;
    const uint8_t m = r.byte();
    f.matrix[0] = f.matrix[3] = m & 1 ? 1.0f : 0.001f;
    f.matrix[1] = m & 2 ? 0.0005f : 0;
    const uint8_t cid = r.byte();
    f.hasCidSystemInfo = cid & 1;
    f.cidSystemInfoIsDict = cid & 2;
    f.hasRegistry = cid & 4;
    f.registry = cid & 8 ? "Auto" : "Adobe";
    f.hasOrdering = cid & 16;
    f.ordering = "Japan1";
    f.hasDescriptorFlags = cid & 32;
    f.descriptorFlags = r.byte();
    f.fds.resize(cid & 64 ? r.byte() : 1);
    for (XlatFontDict& d : f.fds) d.fontMatrix[0] = float(r.byte()) / 1000.0f;
    if (kind == kXlatType42 || kind == kXlatCid2) {
        f.sfntsIsString = true;
        // Only the pointer is stored, so the vector must outlive the source. glyphCount is read
        // from the input and not from the font data, so the two may disagree.
        f.sfnts = sfnts.data();
        f.sfntsLength = sfnts.size();
        f.glyphCount = r.word();
    }
    if (kind == kXlatType0) {
        f.cmapIsDict = cid & 128;
        f.cmapName = r.text();
        const int count = depth < 3 ? r.byte() % 4 : 0;
        for (int k = 0; k < count; ++k) f.descendants.push_back(source(r, kKinds[r.byte() % 8], sfnts, depth + 1));
    }
    return f;
}

XlatCMapRecord cmap(Reader& r) {
    XlatCMapRecord c;
    c.name = r.text();
    c.flags = r.byte() & 12;
    if (r.byte() & 1) {
        c.hasUsecmap = true;
        c.usecmap = r.text();
    }
    const int ranges = r.byte();
    for (int k = 0; k < ranges && r.more(); ++k) {
        const uint8_t b = r.byte();
        // Braces evaluate left to right, so the two words are read in a fixed order. With bit 2
        // set the first word is shifted up: 1 becomes 0x10000, more than the 16-bit word after it
        // can hold.
        XlatCMapRange range{uint8_t(b & 1 ? 1 : b & 2 ? 2 : 4), uint32_t(r.word()) << (b & 4 ? 16 : 0), r.word()};
        switch ((b >> 3) & 3) {
            case 0: c.codespace.push_back(range); break;
            case 1: c.cidRanges.push_back(range), c.cidFirst.push_back(r.word()); break;
            case 2: c.bfRanges.push_back(range), c.bfValues.push_back({r.word(), b & 32 ? r.text() : std::string()}); break;
            default: c.notdefRanges.push_back(range), c.notdefValues.push_back({r.word(), b & 32 ? r.text() : std::string()});
        }
    }
    if (r.byte() & 1) c.usematrix.push_back({r.byte() % 4, {0.5f, 0, 0, 0.5f, 0, 0}});
    c.cidSystemInfo.resize(r.byte() % 3);
    for (XlatCidSystemInfo& s : c.cidSystemInfo) {
        s.hasRegistry = s.hasOrdering = r.byte() & 1;
        s.registry = r.text();
        s.ordering = r.text();
    }
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || !fuzz::processReady()) return 0;
    // The TrueType data is the input's tail after the first bytes FF FE past the head.
    size_t split = size;
    // Starting at 2 keeps the head bytes out of the search. With size 10 and the mark at 5, the
    // Reader gets bytes 2 to 4 and the font data is bytes 7 to 9; without a mark the font data is
    // empty.
    for (size_t k = 2; k + 1 < size; ++k)
        if (data[k] == 0xFF && data[k + 1] == 0xFE) {
            split = k;
            break;
        }
    const std::vector<uint8_t> sfnts(data + std::min(split + 2, size), data + size);
    fuzz::interpreterJob(nullptr, [&](VmContext* ctx) {
        XlatFontTable table;
        const uint8_t head = data[0];
        if (head & 8) table.options |= kXlatOptType42;
        if (head & 16) table.options &= ~uint32_t(kXlatOptCid);
        if (head & 32) table.options |= kXlatOptAllFonts;
        if (head & 64) table.options |= kXlatOptEmbedAllFonts;
        table.notdefWidths = head & 128;
        table.mode = data[1] % 3;
        Reader r{data + 2, split - 2};
        int32_t column = 0;
        uint8_t binary = 0;
        XlatFontOutput out;
        out.ctx = ctx;
        out.column = &column;
        out.binaryWritten = &binary;
        xlatWriteFontSet(&table, &out, true);
        for (int font = 0; font < 16 && r.more(); ++font) {
            // The first font takes its kind from the head's low three bits; later ones spend a
            // byte of their own.
            const int32_t kind = kKinds[(font == 0 ? head : r.byte()) & 7];
            const XlatFontSource f = source(r, kind, sfnts, 0);
            const bool vertical = r.byte() & 1;
            // The same source goes in twice, so the second pass meets a table that may already
            // hold it. A failed registration skips the glyph steps of its pass, but the CMap,
            // outline and write below still run.
            for (int twice = 0; twice < 2; ++twice) {
                int32_t n = -1;
                if (xlatRegisterFont(&table, ctx, vertical, vertical, &n, f) != 0) continue;
                // n starts at -1, so a success that leaves it unset is caught here too.
                if (n < 0 || size_t(n) >= table.fonts.size()) std::abort();
                for (const XlatFontRecord& rec : table.fonts) {
                    if (rec.outputName.find_first_of(" ()<>[]") != std::string::npos) std::abort();
                    for (int32_t d : rec.descendants)
                        if (d < 0 || size_t(d) >= table.fonts.size()) std::abort();
                }
                const int glyphs = r.byte() % 8;
                for (int k = 0; k < glyphs; ++k) {
                    XlatGlyph g;
                    g.key = r.byte() & 1 ? XlatGlyphKey::integer(r.byte()) : XlatGlyphKey::name(kNames[r.byte() % 6]);
                    g.code = r.byte();
                    const size_t wanted = r.byte() % 32;
                    // These bytes are copied straight from the buffer, so the cap and the advance
                    // that text() makes are repeated here.
                    const size_t len = std::min(wanted, r.n - std::min(r.at, r.n));
                    g.data.assign(r.p + r.at, r.p + r.at + len);
                    r.at += len;
                    g.length = r.byte() & 1 ? -1 : int32_t(g.data.size());
                    // Looked up by index for each glyph, because a reference into fonts would
                    // dangle if the vector grew.
                    XlatFontRecord& rec = table.fonts[size_t(n)];
                    rec.glyphs.push_front(g);
                    if (g.length >= 0 && g.code >= 0 && g.code < 256) rec.widths[g.code] = float(r.byte());
                    xlatAddSameGlyphCodes(&table, n, g.code, g.key);
                }
                // n passed the check above, so the table is not empty and the modulus is not zero.
                // The result may be n itself.
                if (r.byte() & 1) xlatAddDependent(&table, n, r.byte() % int32_t(table.fonts.size()));
                xlatMarkFontUsed(&table, n);
                xlatMarkFontDirty(&table, n);
            }
            if (r.byte() & 1) table.cmaps.push_back(cmap(r));
            // An outline of the bytes as a charstring (operators and points read from them).
            if (r.byte() & 1) {
                std::vector<uint8_t> ops;
                std::vector<float> points;
                const int count = r.byte();
                for (int k = 0; k < count && r.more(); ++k) {
                    ops.push_back("MLCZ"[r.byte() & 3]);
                    // A curve takes three points, a move or line one, a close none: M, C, Z gives
                    // 4 points, or 8 floats. Words past the end read as 0, so the points still
                    // match the operators when the input runs out.
                    const int need = ops.back() == 'C' ? 3 : ops.back() == 'Z' ? 0 : 1;
                    for (int p = 0; p < 2 * need; ++p) points.push_back(float(int16_t(r.word())) / 16.0f);
                }
                std::vector<uint8_t> charstring;
                xlatT1EncodePath(ops.data(), int32_t(ops.size()), points.data(), int32_t(points.size() / 2),
                                 float(r.byte()), float(r.byte() % 8 + 1) * 125.0f, &charstring);
            }
            xlatWriteFontSet(&table, &out, false);
        }
        // No font, glyph or CMap is added between the loop's last write and this one.
        xlatWriteFontSet(&table, &out, false);
        xlatFreeFonts(&table);
    });
    return 0;
}
