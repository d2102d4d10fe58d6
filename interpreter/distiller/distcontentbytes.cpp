// Content bytes: written into a content stream unless the innermost pdfmark
// scope suppresses output.
#include "distpaint.h"
#include "vmcore.h"

namespace {

bool suppressed(const DistContent* content) {
    const DistState* s = content->job;
    return s && s->scope && (s->scope->flags & 1u);
}

}  // namespace

int distWriteContentString(VmContext* ctx, DistContent* content, const char* text) {
    if (suppressed(content)) return 0;
    return fileWriteString(ctx, content->file, text);
}

int distContentWriteByte(VmContext* ctx, DistContent* content, uint8_t byte) {
    if (suppressed(content)) return 0;
    return fileWriteBytes(ctx, content->file, &byte, 1);
}

int distContentWriteBytes(VmContext* ctx, DistContent* content, const uint8_t* bytes, size_t count) {
    if (suppressed(content) || count == 0) return 0;
    return fileWriteBytes(ctx, content->file, bytes, int64_t(count));
}
