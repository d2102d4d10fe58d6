// Runs a PCL5 job held in memory to its end, collecting every page it
// completes; the job's bytes must outlive the interpreter returned.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dompage.h"
#include "pcl5input.h"

namespace TulnOrvo::test {

inline std::unique_ptr<CPcl5Interpreter> runPcl5Job(KPL::IKPLClassFactory* f, const std::string& job,
                                                    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>>& pages) {
    KPL::shared_ptr<KPL::IInputStream> s =
        KPL::IInputStream::createFromMemory(f, job.data(), int32_t(job.size()), false, false);
    KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f, s, true);
    p->open();
    auto interpreter = std::make_unique<CPcl5Interpreter>(f, p, Pcl5JobDefaults());
    pages.clear();
    // The last pages may come with the end of the job.
    for (bool more = true; more;) {
        more = interpreter->parsePages() == 2;
        while (KPL::shared_ptr<KPL::IDOMFixedPage> page = interpreter->device().takeCompletedPage(nullptr))
            pages.push_back(page);
    }
    return interpreter;
}

}  // namespace TulnOrvo::test
