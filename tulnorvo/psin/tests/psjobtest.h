// The fixture of the PostScript input's tests: a root, jobs from memory and
// the PDF the input's settings make of a job.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "distiller.h"
#include "kplerror.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "psinput.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace TulnOrvo::test {

class PSJobTest : public ::testing::Test {
protected:
    KPL::shared_ptr<ITulnOrvo> root = ITulnOrvo::create("", "", {});

    KPL::shared_ptr<KPL::IInputStream> memory(const std::string& bytes) const {
        return KPL::IInputStream::createFromMemory(root.get(), bytes.data(), int32_t(bytes.size()), true, false);
    }

    // The PDF the input's settings make of a job.
    std::string distil(const std::string& bytes, bool eps, bool uel, const KPL::shared_ptr<KPL::IInputStream>& prolog,
                       int* code = nullptr) {
        KPL::shared_ptr<IDistiller> d = CDistiller::create(root);
        CPSInput::configureDistiller(*d, eps, uel, prolog);
        KPL::shared_ptr<KPL::IRAInputStream> reader;
        KPL::shared_ptr<KPL::IOutputStream> writer;
        root->getTempStore()->createTempStreams(reader, writer);
        const int c = KPL::test::errorCodeOf([&] { d->distill(memory(bytes), writer, nullptr); });
        if (code) *code = c;
        if (writer->isOpen()) writer->close();
        reader->open();
        std::string out;
        char buffer[4096];
        for (int32_t n; (n = reader->read(buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
        return out;
    }
};

}  // namespace TulnOrvo::test
