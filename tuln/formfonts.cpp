// The widths arrays of the built-in composite-font descriptions.
#include "formfonts.h"

#include <cmath>

namespace KPL {

namespace {

int32_t roundedWidth(float w) {
    const double r = std::floor(double(w) + 0.5);
    // A width no font has (or no number at all) is written as 0.
    return std::isfinite(r) && std::fabs(r) <= 1e9 ? int32_t(r) : 0;
}

}  // namespace

shared_ptr<TulnOrvo::IPDFArray> makeCIDWidthsArray(IKPLClassFactory* factory, const CIDWidthEntry* table,
                                                   size_t count) {
    if (!factory || !table) return nullptr;
    shared_ptr<TulnOrvo::IPDFArray> w = TulnOrvo::IPDFArray::create(0, false);
    size_t i = 0;
    while (i < count) {
        const CIDWidthEntry& e = table[i];
        if (e.first != e.last) {
            w->append(TulnOrvo::IPDFInteger::create(e.first));
            w->append(TulnOrvo::IPDFInteger::create(e.last));
            w->append(TulnOrvo::IPDFInteger::create(roundedWidth(e.width)));
            ++i;
            continue;
        }
        w->append(TulnOrvo::IPDFInteger::create(e.first));
        shared_ptr<TulnOrvo::IPDFArray> run = TulnOrvo::IPDFArray::create(0, false);
        run->append(TulnOrvo::IPDFInteger::create(roundedWidth(e.width)));
        size_t j = i + 1;
        while (j < count && run->getSize() < 20 && table[j].first == table[j].last &&
               int64_t(table[j].first) == int64_t(table[j - 1].first) + 1) {
            run->append(TulnOrvo::IPDFInteger::create(roundedWidth(table[j].width)));
            ++j;
        }
        w->append(run);
        i = j;
    }
    return w;
}

}  // namespace KPL
