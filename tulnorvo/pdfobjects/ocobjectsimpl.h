// What the optional content shares with its objects' implementations.
#pragma once

#include <string_view>

#include "optionalcontent.h"

namespace TulnOrvo {

// A group over an existing store (nothing read yet), with its usage.
KPL::shared_ptr<IOptionalContentGroup> groupOverStore(const KPL::shared_ptr<ITulnOrvo>& root,
                                                      const KPL::shared_ptr<IPDFObjectStore>& store,
                                                      const KPL::shared_ptr<IOptionalContentGroupUsage>& usage);
// A new group whose dictionary is numbered so in a store of its own.
KPL::shared_ptr<IOptionalContentGroup> newNumberedGroup(const KPL::shared_ptr<ITulnOrvo>& root, std::string_view name,
                                                        int32_t number);
// A usage application over an existing store; error 16 for either null.
KPL::shared_ptr<IOptionalContentGroupUsageApplication> applicationOverStore(
    const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& store);
// Whether no intent is active at all (an empty Intent array), which shows
// every group.
bool configurationHasNoIntents(IOptionalContentConfiguration& configuration);

}  // namespace TulnOrvo
