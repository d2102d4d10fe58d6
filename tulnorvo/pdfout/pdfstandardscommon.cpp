// What the PDF/A and PDF/X preparations share: the optional-content
// configurations made unique by name, complete in their Order and free of
// automatic state rules.
#include <cstdio>
#include <vector>

#include "kplerror.h"
#include "pdfoutput.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "tulnorvo\\pdfout\\pdfstandardscommon";
// Order trees come from files; their walk ends at this depth.
constexpr uint32_t kMaxOrderDepth = 1000;

using Entries = IOptionalContentConfiguration::OrderEntries;

// Removes from the list every group an entry of the tree names.
void removeListed(const Entries& entries, KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroup>, 1>& groups,
                  uint32_t depth) {
    if (depth > kMaxOrderDepth)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_INVALID_PDF_OBJECT, kPlace, __LINE__, "PDF objects nested too deeply");
    for (const auto& entry : entries) {
        if (!entry) continue;
        if (entry->isGroup) {
            for (uint32_t i = 0; i < groups.size();) {
                if (entry->groupReference && groups[i] && entry->groupReference->equals(groups[i]->getReference()))
                    groups.erase(i);
                else
                    ++i;
            }
        } else {
            removeListed(entry->children, groups, depth + 1);
        }
    }
}

}  // namespace

void CPDFOutputWriter::normaliseOptionalContentConfigurations(const KPL::shared_ptr<IOptionalContent>& content) {
    if (!content) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    const int code = m_info.pdfaPart ? KPL::KPL_ERR_PDFA_INCOMPATIBLE : KPL::KPL_ERR_PDFX_INCOMPATIBLE;
    const uint32_t handling = m_options.optionalContentErrorHandling;
    auto refuse = [&](int line, const char* format, const KPL::KPLSysString& name) {
        char text[128];
        std::snprintf(text, sizeof text, format, std::string(name).c_str());
        KPL::throwKPLErrorWithMessage(code, kPlace, line, text);
    };
    const IOptionalContent::Configurations configurations = content->getConfigurations();

    std::vector<KPL::KPLSysString> seen;
    uint32_t n = 0;
    for (const auto& configuration : configurations) {
        if (!configuration) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        KPL::KPLSysString name = configuration->getName();
        if (name.empty()) {
            if (handling & 0x1) refuse(__LINE__, "Optional Content Configuration found with empty name", name);
            name = KPL::KPLSysString("Unnamed Configuration " + std::to_string(++n));
            configuration->setName(std::string_view(name));
        }
        const KPL::KPLSysString base = name;
        auto clashes = [&] {
            for (const auto& other : seen)
                if (other == name) return true;
            return false;
        };
        while (clashes()) {
            if (handling & 0x1) refuse(__LINE__, "Optional Content Configuration found with clashing name (%s)", name);
            name = KPL::KPLSysString(std::string(base) + " Clash " + std::to_string(++n));
            configuration->setName(std::string_view(name));
        }
        seen.push_back(name);
    }

    for (const auto& configuration : configurations) {
        const Entries order = configuration->getOrder();
        if (order.empty()) {
            configuration->setOrder(order);
            continue;
        }
        KPL::CKPLVector<KPL::shared_ptr<IOptionalContentGroup>, 1> missing = content->getGroups();
        removeListed(order, missing, 0);
        if (missing.empty()) continue;
        if (handling & 0x2) refuse(__LINE__, "Configuration %s has groups missing from its Order", configuration->getName());
        Entries completed;
        for (const auto& entry : order)
            if (entry) completed.push_back(entry->clone());
        KPL::shared_ptr<IOptionalContentConfiguration::COrderEntry> additional =
            IOptionalContentConfiguration::COrderEntry::create();
        additional->label = "Additional Layers";
        for (const auto& group : missing)
            if (group)
                additional->children.push_back(IOptionalContentConfiguration::COrderEntry::createGroup(group->getReference()));
        completed.push_back(additional);
        configuration->setOrder(completed);
    }

    for (const auto& configuration : configurations) {
        if (configuration->getAS().empty()) continue;
        if (handling & 0x4) refuse(__LINE__, "Configuration %s has Auto State(s)", configuration->getName());
        configuration->setUsageApplications({});
    }
}

}  // namespace TulnOrvo
