// The push-back stream, driven by a small program. The first byte chooses the
// source (bits 0-1) and whether closing closes it (bit 2). Then pairs of
// bytes, an operation and its argument:
//   0 read arg+1 bytes     1 unread the last k bytes read (k from arg)
//   2 unread arg bytes of the program itself     3 unreadByte(arg)
//   4 readByte     5 skip(arg * 7)     6 atEnd and getPos     7 close and open
// The source reads the program bytes as data.
#include <vector>

#include "fuzzcommon.h"

using namespace KPL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    fuzz::Sources sources(data + 1, size - 1);
    fuzz::guarded([&] {
        shared_ptr<IInputPushbackStream> s =
            IInputPushbackStream::create(fuzz::factory(), sources.fromBits(control), (control & 4) != 0);
        s->open();
        std::vector<uint8_t> last;
        for (size_t i = 1; i + 1 < size; i += 2) {
            const uint8_t op = data[i] % 8, arg = data[i + 1];
            fuzz::guarded([&] {
                switch (op) {
                    case 0: {
                        std::vector<uint8_t> buf(size_t(arg) + 1);
                        const int32_t n = s->read(buf.data(), uint32_t(buf.size()));
                        if (n > int32_t(buf.size())) fuzz::finding("read delivered more than asked");
                        last.assign(buf.begin(), buf.begin() + (n > 0 ? n : 0));
                        break;
                    }
                    case 1: {
                        const size_t k = last.empty() ? 0 : arg % (last.size() + 1);
                        (void)s->unread(last.data() + last.size() - k, uint32_t(k));
                        last.resize(last.size() - k);
                        break;
                    }
                    case 2: {
                        const size_t k = arg < size - i ? arg : size - i;
                        (void)s->unread(data + i, uint32_t(k));
                        break;
                    }
                    case 3:
                        (void)s->unreadByte(arg);
                        break;
                    case 4:
                        if (s->readByte() > 255) fuzz::finding("readByte beyond a byte");
                        break;
                    case 5:
                        if (s->skip(int64_t(arg) * 7) > int64_t(arg) * 7) fuzz::finding("skip passed more than asked");
                        break;
                    case 6:
                        (void)s->atEnd();
                        (void)s->getPos();
                        break;
                    default:
                        s->close();
                        s->open();
                        break;
                }
            });
        }
        fuzz::Choices c(control);
        fuzz::drain(*s, c);
        s->close();
    });
    return 0;
}
