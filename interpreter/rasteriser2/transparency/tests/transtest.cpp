#include "transtest.h"

namespace transtest {

void TransTest::SetUp() {
    st = transStateNew(ctx());
    ASSERT_NE(st, nullptr);
}

void TransTest::TearDown() {
    transStateFree(ctx(), st);
    st = nullptr;
    osWorkersDestroy(ctx());
}

std::vector<uint16_t> pack(const std::vector<Px>& pixels) {
    std::vector<uint16_t> out;
    for (const Px& p : pixels) {
        out.insert(out.end(), p.h, p.h + 4);
        out.insert(out.end(), p.c.begin(), p.c.end());
    }
    return out;
}

}  // namespace transtest
