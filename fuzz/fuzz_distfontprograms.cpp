// The distiller's embedded font programs over arbitrary font data: the first
// byte picks the writer (bit 0: the CFF rebuild, else the TrueType FontFile2
// program, or with bit 3 the CIDFontType 2 program, with bit 4 the CID-keyed
// CFF program of nodes whose CIDs are the 16-bit values; bit 1 the record is a
// subset; bit 2 Symbolic; bit 5 instead the TrueType signature of the data,
// read at the directory the first node's value gives, and its remap entries; bit 6 besides, each
// node's glyph flattened from the CFF table of the data taken as OpenType, or from the data taken as
// a bare CFF, with its own width and with a stated one), the second the
// number of glyph nodes (up to 8), then a 16-bit value a node (a TrueType
// glyph index; the CFF nodes carry a small charstring of their own), then the
// font data. Every program made is read back as an sfnt or a CFF header.
#include <cstring>
#include <vector>

#include "distfonts.h"
#include "disthostfonts.h"
#include "fuzzinterp.h"
#include "vmcore.h"
#include "vmnames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || !fuzz::processReady()) return 0;
    const bool cff = data[0] & 1, subset = data[0] & 2, symbolic = data[0] & 4;
    const int nodes = data[1] % 9;
    if (size < 2 + 2 * size_t(nodes)) return 0;
    const uint8_t* values = data + 2;
    const uint8_t* font = values + 2 * nodes;
    const size_t fontLength = size - 2 - 2 * size_t(nodes);
    fuzz::interpreterJob(nullptr, [&](VmContext* ctx) {
        DistState state{};
        DistContent content{};
        content.job = &state;
        DistFont record{};
        DistFont* list[1] = {&record};
        state.fonts = list;
        state.fontCount = 1;
        state.fontCapacity = 1;
        state.compatLevel = 17;
        record.mergeParent = -1;
        record.fontType = cff ? 2 : 42;
        record.captureFlags = uint32_t(DIST_FONT_EMBED) | (subset ? uint32_t(DIST_FONT_SUBSET) : 0u);
        record.descriptorFlags = symbolic ? DIST_FD_SYMBOLIC : DIST_FD_NONSYMBOLIC;
        record.baseEncodingName = symbolic ? VM_NULL : nameFromCString(ctx, "WinAnsiEncoding");
        char name[] = "ABCDEF+Fuzz-BoldItalic";
        record.fontName = name;
        record.baseFontName = name;
        record.ascent = 800;
        record.descent = -200;
        record.encodingBlock = static_cast<DistEncodingBlock*>(memAllocZero(ctx, sizeof(DistEncodingBlock)));
        VmString* program = vmNewStringFrom(ctx, font, fontLength, 0);
        if (!record.encodingBlock || !program) {
            memFree(ctx, record.encodingBlock);
            if (program) objRelease(ctx, vmVal(program));
            return;
        }
        record.programData = vmVal(program);
        const VmValue notdef = nameFromCString(ctx, ".notdef");
        for (int c = 0; c < 256; ++c) record.encodingBlock->encoding[c] = notdef;
        static const uint8_t kCharstring[] = {248, 136, 139, 139, 21, 239, 247, 92, 5, 14};
        for (int i = 0; i < nodes; ++i) {
            DistGlyphNode* n = distFontNewGlyph(ctx, &record, cff ? int32_t(sizeof kCharstring) : 0);
            if (!n) break;
            if (cff) std::memcpy(distGlyphCharstring(n), kCharstring, sizeof kCharstring);
            const int code = 'A' + i;
            n->glyphKey = nameSystem(ctx, 34 + i);  // A, B, ...
            n->glyphIndex = values[2 * i] << 8 | values[2 * i + 1];
            n->code = vmInt(code);
            record.encodingBlock->used[code] = 1;
            record.encodingBlock->encoding[code] = n->glyphKey;
        }
        if (data[0] & 32) {
            VmValue signature = VM_EMPTY;
            const uint64_t directory = nodes ? uint64_t(values[0] << 8 | values[1]) : 0;
            const int r = distTrueTypeSignatureOf(ctx, font, fontLength, directory, &signature);
            if (r == 10 && (!vmIsName(signature) || nameLength(signature) != 40)) std::abort();
            for (int64_t i = 0; i < 64; ++i) {
                uint32_t value = 0;
                int32_t bytes = 0;
                distRemapEntry(font, fontLength, i, &value, &bytes);
                if (bytes < 0 || bytes > 255) std::abort();
            }
        }
        if (data[0] & 64) {
            const uint8_t* table = nullptr;
            size_t tableLength = 0;
            int32_t unitsPerEm = 0;
            if (!distSfntCffTable(font, fontLength, &table, &tableLength, &unitsPerEm)) {
                table = font;
                tableLength = fontLength;
            } else if (table < font || tableLength > fontLength || size_t(table - font) > fontLength - tableLength ||
                       unitsPerEm < 16 || unitsPerEm > 16384) {
                std::abort();
            }
            for (int i = 0; i < nodes; ++i)
                for (double width : {-1.0, 500.0}) {
                    uint8_t* flat = nullptr;
                    int32_t flatLength = 0, fd = -1, fdCount = 0;
                    const int r = distCffGlyphProgram(ctx, table, tableLength, values[2 * i] << 8 | values[2 * i + 1],
                                                      width, i & 1, &flat, &flatLength, &fd, &fdCount);
                    if (r == 0 && (!flat || flatLength <= 0 || fd < 0 || fd >= fdCount)) std::abort();
                    memFree(ctx, flat);
                }
        }
        uint8_t* out = nullptr;
        int32_t length = 0;
        std::vector<uint8_t> map, cidCff;
        DistFdCopy fds[2]{};
        fds[0].matrix[0] = fds[0].matrix[3] = 0.001f;
        fds[1].matrix[0] = fds[1].matrix[3] = 0.002f;
        if (data[0] & 16) {
            record.fontType = 9;
            record.fdCopies = fds;
            record.fdCount = 2;
            for (DistGlyphNode* n = record.glyphs; n; n = n->next) {
                n->code = vmInt(n->glyphIndex);
                n->fdIndex = n->glyphIndex & 1;
            }
            const int r2 = distBuildCidCff(ctx, &content, &record, &cidCff);
            if (r2 == 0 && (cidCff.size() < 4 || cidCff[0] != 1)) std::abort();
        }
        const int e = data[0] & 16  ? 1
                      : cff         ? distRebuildCffFont(ctx, &content, &record, &out, &length)
                      : data[0] & 8 ? distBuildCidTrueTypeProgram(ctx, &content, &record, &out, &length, &map)
                                    : distBuildTrueTypeProgram(ctx, &content, &record, &out, &length);
        if (e == 0) {
            // A program always starts with its header.
            if (cff ? (length < 4 || out[0] != 1 || out[2] != 4) : (length < 12 || out[0] != 0 || out[1] != 1))
                std::abort();
            memFree(ctx, out);
        }
        for (DistGlyphNode* n = record.glyphs; n;) {
            DistGlyphNode* next = n->next;
            distFreeGlyph(ctx, n);
            n = next;
        }
        memFree(ctx, record.encodingBlock);
        objRelease(ctx, record.programData);
    });
    return 0;
}
