// Content bytes: written into a content stream unless the innermost pdfmark
// scope suppresses output.
#include <cmath>
#include <cstdio>
#include <string>

#include "distforms.h"
#include "distpaint.h"
#include "vmcore.h"

namespace {

bool suppressed(const DistContent* content) {
    const DistState* s = content->job;
    // Nothing of a soft-mask image an NI mark named appears in the content.
    return s && ((s->scope && (s->scope->flags & 1u)) || distPendingSoftMaskImage(s));
}

}  // namespace

// Written here, below every content writer, so that the content's first bytes after an inner
// picture's end are preceded by that picture's use.
int distFlushPictureUse(VmContext* ctx, DistContent* c) {
    DistFormRecord* r = c->pendingUse;
    if (!r) return 0;
    c->pendingUse = nullptr;
    if (suppressed(c)) return 0;
    static const float kIdentity[6] = {1, 0, 0, 1, 0, 0};
    bool moved = false;
    for (int i = 0; i < 6; ++i) moved = moved || std::fabs(c->pendingMatrix[i] - kIdentity[i]) > 1e-6f;
    if (moved) {
        std::string cm = "q\n";
        for (float v : c->pendingMatrix) {
            if (!std::isfinite(v) || std::fabs(v) > 1e9f) return E_rangecheck;
            char number[48];
            std::snprintf(number, sizeof number, "%.5f", double(v));
            // Trailing zeros and a trailing point go; "-0" is 0.
            std::string t = number;
            while (t.size() > 1 && t.find('.') != std::string::npos && (t.back() == '0' || t.back() == '.')) {
                const bool point = t.back() == '.';
                t.pop_back();
                if (point) break;
            }
            if (t == "-0") t = "0";
            cm += t + " ";
        }
        cm += "cm\n";
        if (int e = fileWriteString(ctx, c->file, cm.c_str())) return e;
    }
    char line[48];
    std::snprintf(line, sizeof line, "/Fm%d Do\n", r->number);
    if (int e = fileWriteString(ctx, c->file, line)) return e;
    return moved ? fileWriteString(ctx, c->file, "Q\n") : 0;
}

int distWriteContentString(VmContext* ctx, DistContent* content, const char* text) {
    if (suppressed(content)) return 0;
    if (content->pendingUse)
        if (int e = distFlushPictureUse(ctx, content)) return e;
    return fileWriteString(ctx, content->file, text);
}

int distContentWriteByte(VmContext* ctx, DistContent* content, uint8_t byte) {
    if (suppressed(content)) return 0;
    if (content->pendingUse)
        if (int e = distFlushPictureUse(ctx, content)) return e;
    return fileWriteBytes(ctx, content->file, &byte, 1);
}

int distContentWriteBytes(VmContext* ctx, DistContent* content, const uint8_t* bytes, size_t count) {
    if (suppressed(content) || count == 0) return 0;
    if (content->pendingUse)
        if (int e = distFlushPictureUse(ctx, content)) return e;
    return fileWriteBytes(ctx, content->file, bytes, int64_t(count));
}
