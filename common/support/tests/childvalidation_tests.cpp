// The sequence validator: the listed children at most once each, in order,
// first and unbroken among the scope's children, the required ones present.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kplerror.h"
#include "kplxmlparser.h"

namespace KPL {
namespace {

// Expected entries and checked children both get their names here, so equal text is looked up in
// one table.
CKplNameData* name(const char* text) { return CKplNameTable::internName(text); }

// Every row gets a fresh validator for parent P, which is fed the children in order. The code, the
// child it stopped at and the parameters are compared afterwards.
TEST(SequencedValidation, Cases) {
    const struct {
        const char* what;
        std::vector<const char*> expected;
        int required;  // position, -1 for none
        // The children with the scope's index of each.
        std::vector<std::pair<const char*, int>> children;
        int code;       // of checkChild, or of checkComplete when every child passed
        int failingAt;  // index into children, children.size() for checkComplete
        std::vector<std::string> parameters;
    } cases[] = {
        {"B may be absent", {"A", "B", "C"}, -1, {{"A", 0}, {"C", 1}}, 0, 0, {}},
        {"out of order", {"A", "B"}, -1, {{"B", 0}, {"A", 1}}, 1026, 1, {"P"}},
        {"repeated", {"A", "B"}, -1, {{"A", 0}, {"A", 1}}, 1021, 1, {"P", "A"}},
        {"a required child missing", {"A", "B"}, 1, {{"A", 0}}, 1020, 1, {"P", "B"}},
        {"a required child present", {"A", "B"}, 1, {{"A", 0}, {"B", 1}}, 0, 0, {}},
        {"another validator's child between them", {"A", "B"}, -1, {{"A", 0}, {"B", 2}}, 1026, 1, {"P"}},
        {"not the parent's first validated child", {"A", "B"}, -1, {{"A", 1}}, 1026, 0, {"P"}},
        {"a required position past the end changes nothing", {"A"}, 5, {}, 0, 0, {}},
        {"an unlisted name passes", {"A"}, 0, {{"A", 0}, {"X", 1}}, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CSequencedValidation v(name("P"));
        std::vector<KplChildValidationEntry> entries;
        for (const char* e : c.expected) entries.push_back({name(e), &v});
        // The vector is complete before its data pointer is handed over, because a later push_back
        // could move the storage.
        v.setExpectedChildren(entries.data(), int32_t(entries.size()));
        if (c.required >= 0) v.setRequired(c.required);
        int code = 0;
        // Declared outside the try so that the handler and the checks after it can still tell
        // which child was being checked.
        size_t at = c.children.size();
        std::vector<std::string> parameters;
        try {
            for (at = 0; at < c.children.size(); ++at) {
                CKplNameData* n = name(c.children[at].first);
                EXPECT_TRUE(v.checkChild(c.children[at].second, n));
            }
            // Reached only if no child threw. With A alone and B required, at is 1 by now and the
            // missing B is reported from here.
            EXPECT_TRUE(v.checkComplete());
        } catch (const IKPLError& e) {
            code = e.getErrorCode();
            for (int i = 0; i < 2 && !e.getParameter(i).empty(); ++i)
                parameters.push_back(std::string(toUTF8SysString(e.getParameter(i))));
            EXPECT_STREQ(e.getPlace(), at == c.children.size() ? "common\\export\\childvalidation"
                                                                : "common\\support\\childvalidation");
        }
        EXPECT_EQ(code, c.code);
        // Passing rows leave at on the number of children, 2 in the first row, while their
        // failingAt is a filler 0.
        if (c.code) {
            EXPECT_EQ(at, size_t(c.failingAt));
        }
        EXPECT_EQ(parameters, c.parameters);
    }
}

}  // namespace
}  // namespace KPL
