// Symbol sets: the built-in records, the telling codes of the maps, the
// Hebrew, Latin/Greek and identity sets and the error cases.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>

#include "kplerror.h"
#include "pclfonts.h"
#include "symbolsetdata.h"

using namespace TulnOrvo;

namespace {

// Compares the sets made by IBuiltInSymbolSet::create with expected numbers, types, ranges and
// requirement masks, and probes single codes, the special sets and the failures. One Row describes
// one table-backed set, with both ends of each range included; kRows drives the test that tries
// all 16-bit codes. The other tests name their sets by designation or number and reach them mostly
// through make. Expected errors go through errorOf, which turns an exception into its code and
// checks its place text.
struct Row {
    const char* name;
    uint32_t value;
    uint32_t type;
    int uFirst, uLast;
    int mFirst, mLast;  // 0, 0: no MSL map
    uint64_t unicodeReq, mslReq;
};

// The 39 built-in sets as the PCL designations define them.
const Row kRows[] = {
    {"0D", 4, 0, 32, 127, 32, 127, 0x00000000C2000001, 0x8000000000000000},
    {"0I", 9, 0, 32, 127, 32, 127, 0x00000000C0000001, 0x8000000000000000},
    {"0N", 14, 1, 32, 255, 32, 255, 0x00000000C4000001, 0x8000000000000000},
    {"0S", 19, 0, 32, 127, 32, 127, 0x00000000C0000001, 0x8000000000000000},
    {"0U", 21, 0, 32, 127, 32, 127, 0x0000000080000001, 0x8000000000000000},
    {"1E", 37, 0, 32, 127, 32, 127, 0x00000000C2000001, 0x8000000000000000},
    {"1F", 38, 0, 32, 127, 32, 127, 0x00000000C0000001, 0x8000000000000000},
    {"1G", 39, 0, 32, 127, 32, 127, 0x00000000C0000001, 0x8000000000000000},
    {"1U", 53, 0, 32, 127, 32, 127, 0x0000000082000001, 0x8000000000000000},
    {"2N", 78, 1, 32, 255, 32, 255, 0x00000000A0000001, 0xC000000000000000},
    {"2S", 83, 0, 32, 127, 32, 127, 0x00000000C0000001, 0x8000000000000000},
    {"4U", 149, 1, 32, 254, 0, 0, 0x00000000C2000001, 0x0000000000000000},
    {"5M", 173, 1, 32, 254, 32, 254, 0x0000000080080001, 0x8000000400000000},
    {"5N", 174, 1, 32, 255, 32, 255, 0x0000000094000001, 0xA000000000000000},
    {"5T", 180, 2, 32, 255, 32, 255, 0x0000000098000001, 0xA000000000000000},
    {"6J", 202, 2, 32, 248, 32, 248, 0x0000000000040001, 0x8000000600000000},
    {"6N", 206, 1, 32, 255, 32, 255, 0x0000000080100001, 0x1000000000000000},
    {"7J", 234, 1, 32, 254, 32, 254, 0x00000000CE000001, 0x8000000200000000},
    {"8M", 269, 1, 32, 254, 32, 254, 0x0000000080080001, 0x8000000400000000},
    {"8U", 277, 1, 32, 254, 32, 254, 0x00000000C2000001, 0x8000000000000000},
    {"9E", 293, 2, 32, 255, 32, 255, 0x00000000A8000001, 0xC000000000000000},
    {"9J", 298, 2, 4, 255, 4, 255, 0x00000000CC000001, 0x8000000000000000},
    {"9N", 302, 1, 32, 255, 0, 0, 0x00000000C4000001, 0x0000000000000000},
    {"9T", 308, 2, 1, 255, 1, 255, 0x0000000090400001, 0xA000000200000000},
    {"9U", 309, 2, 32, 255, 32, 255, 0x00000000C4000001, 0x8000000000000000},
    {"10J", 330, 1, 32, 251, 32, 251, 0x00000000CC800001, 0x8000000000000000},
    {"10U", 341, 2, 1, 255, 1, 255, 0x00000000C0400001, 0x8000000200000000},
    {"11U", 373, 2, 1, 255, 1, 255, 0x00000000C0400001, 0x8000000200000000},
    {"12J", 394, 2, 32, 255, 32, 255, 0x00000000C9000001, 0x8000000600000000},
    {"12U", 405, 2, 1, 255, 1, 255, 0x00000000C4400001, 0x8000000200000000},
    {"13U", 437, 2, 1, 255, 0, 0, 0x00000000C4400001, 0x0000000000000000},
    {"14L", 460, 2, 32, 255, 0, 0, 0x0000000000000000, 0x0000000000000000},
    {"15U", 501, 1, 32, 127, 32, 127, 0x0000000080080001, 0x8000000400000000},
    {"17U", 565, 2, 1, 255, 1, 255, 0x00000000A0400001, 0xC000000200000000},
    {"19L", 620, 2, 32, 255, 32, 254, 0x0000000088100001, 0x1000000000000000},
    {"19M", 621, 1, 32, 254, 0, 0, 0x0000000000000000, 0x0000000000000000},
    {"19U", 629, 2, 32, 255, 32, 255, 0x00000000C8000001, 0x8000000000000000},
    {"26U", 853, 2, 1, 255, 1, 254, 0x0000000080500001, 0x1000000200000000},
    {"579L", 18540, 2, 32, 255, 33, 254, 0x0000000000000000, 0x0000000000000000},
};

// Designation number-letter to the symbol-set value.
uint32_t valueOf(const std::string& name) {
    // The last character is the letter and the rest the number; subtracting 64 makes A count as 1.
    // "8U" gives 8 * 32 + 21 = 277, and "579L" gives 579 * 32 + 12 = 18540.
    return uint32_t(std::stoi(name.substr(0, name.size() - 1))) * 32 + uint32_t(name.back() - 64);
}

// An unknown number makes create throw, so the exception reaches the caller and no empty set is
// returned.
KPL::shared_ptr<IBuiltInSymbolSet> make(uint32_t value) {
    KPL::shared_ptr<IBuiltInSymbolSet> set;
    IBuiltInSymbolSet::create(set, value);
    return set;
}

// Returns 0 when f throws nothing, and in that case leaves the parameter string as it was.
// Exceptions of other types are not caught.
int errorOf(const std::function<void()>& f, std::string* parameter = nullptr) {
    try {
        f();
    } catch (const KPL::CKPLError& e) {
        EXPECT_STREQ(e.getPlace(), "pclfonts\\pclfonts");
        if (parameter) {
            KPL::KPLString p = e.getParameter(0);
            // Each character is converted to char, which keeps the plain ASCII messages compared
            // below unchanged.
            parameter->assign(p.begin(), p.end());
        }
        return e.getErrorCode();
    }
    return 0;
}

}  // namespace

TEST(SymbolSets, BuiltInRecordsAndMapRanges) {
    // A record added to the data without a row in kRows fails here, before the rows are tried.
    ASSERT_EQ(std::size(kRows), size_t(SymbolSetData::kSetCount));
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // Checks the row itself: its designation must work out to its number.
        EXPECT_EQ(valueOf(row.name), row.value);
        KPL::shared_ptr<IBuiltInSymbolSet> set = make(row.value);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->getSymbolSetID(), row.value);
        EXPECT_EQ(set->getSymbolSetType(), row.type);
        // Expected of rows without an MSL map too; for those the difference shows only in the
        // mapped values.
        EXPECT_TRUE(set->supportsMSL());
        EXPECT_EQ(set->getUnicodeCharacterRequirements(), row.unicodeReq);
        EXPECT_EQ(set->getMSLCharacterRequirements(), row.mslReq);
        // Every 16-bit code: 0 outside the map's range, a value (0xFFFF at worst) inside.
        const bool hasMSL = row.mFirst != 0 || row.mLast != 0;
        // The counter is wider than the codes because a 16-bit one would wrap from 0xFFFF to 0 and
        // the loop would never end.
        for (uint32_t code = 0; code <= 0xFFFF; ++code) {
            const bool inUnicode = int(code) >= row.uFirst && int(code) <= row.uLast;
            // Without hasMSL, code 0 would count as inside the range 0 to 0 of a set that has no
            // map.
            const bool inMSL = hasMSL && int(code) >= row.mFirst && int(code) <= row.mLast;
            const uint16_t u = set->mapToUnicode(uint16_t(code));
            const uint16_t m = set->mapToMSL(uint16_t(code));
            // This works because a code inside the range that has no character is stored as 0xFFFF
            // and not as 0: code 0x80 of 0N is such a case. ASSERT ends the test at the first
            // mismatch, where EXPECT could report thousands.
            ASSERT_EQ(u != 0, inUnicode) << "code " << code;
            ASSERT_EQ(m != 0, inMSL) << "code " << code;
            // The MSL numbering is the Unicode map's value of the same code.
            if (inMSL) {
                ASSERT_EQ(m, u) << "code " << code;
            }
        }
    }
}

TEST(SymbolSets, CodeTableHoldsEveryMapBackToBack) {
    // The index at which the following map has to begin. Each record's Unicode map comes first,
    // then its MSL map, then the next record's maps, with no gap or overlap.
    uint32_t next = 0;
    for (const SymbolSetData::SetRecord& r : SymbolSetData::kSets) {
        EXPECT_EQ(r.unicode.start, next);
        // Both ends are included, hence the 1. A map for codes 32 to 127 takes 127 - 32 + 1 = 96
        // entries, so a set with two such maps moves next on by 192.
        next += r.unicode.last - r.unicode.first + 1u;
        // A set without an MSL map takes no entries, and its start of 0 says nothing about
        // position, so it is skipped.
        if (r.msl.first || r.msl.last) {
            EXPECT_EQ(r.msl.start, next);
            next += r.msl.last - r.msl.first + 1u;
        }
    }
    // Also rules out unused entries after the last map.
    EXPECT_EQ(next, uint32_t(SymbolSetData::kCodeCount));
    EXPECT_EQ(SymbolSetData::kCodeCount, 14215);
}

TEST(SymbolSets, TellingCodes) {
    struct Case {
        const char* set;
        uint16_t code;
        uint16_t unicode;
    };
    // An expected 0xFFFF means that the code lies inside the set's range but has no character
    // there.
    const Case cases[] = {
        {"8U", 0xA1, 0x00C0}, {"8U", 0xC0, 0x00E2}, {"10U", 0x80, 0x00C7}, {"10U", 0xC0, 0x2514},
        {"19U", 0x80, 0x20AC}, {"0N", 0x80, 0xFFFF}, {"0N", 0xA1, 0x00A1}, {"5M", 0x61, 0x03B1},
        // The PC-8 family keeps the IBM graphic characters where the others have controls.
        {"10U", 0x01, 0x263A}, {"10U", 0x1F, 0x25BC}, {"10U", 0x7F, 0x2302}, {"26U", 0x7F, 0x2302},
        {"0U", 0x7F, 0xFFFF}, {"9J", 0x04, 0xFFFF},
        // Sets without published data print nothing.
        {"1U", 0x41, 0xFFFF}, {"15U", 0x41, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.set) + " code " + std::to_string(c.code));
        EXPECT_EQ(make(valueOf(c.set))->mapToUnicode(c.code), c.unicode);
    }
    // In these sets the letter A keeps its ASCII code.
    for (const char* latin : {"0D", "0I", "0N", "0S", "0U", "1E", "1F", "1G", "2N", "2S", "4U", "5N", "5T",
                              "6N", "8U", "9E", "9J", "9N", "9T", "9U", "10J", "10U", "11U", "12J", "12U",
                              "13U", "17U", "19L", "19U", "26U"}) {
        SCOPED_TRACE(latin);
        EXPECT_EQ(make(valueOf(latin))->mapToUnicode(0x41), 0x0041);
    }
    // The symbol-font sets map into the private-use range.
    for (const char* symbol : {"14L", "19M", "579L"}) {
        SCOPED_TRACE(symbol);
        KPL::shared_ptr<IBuiltInSymbolSet> set = make(valueOf(symbol));
        // The loop stops at 254 because 19M ends there, although 14L and 579L go on to 255. Code
        // 0x41, for example, must give 0xF041.
        for (uint16_t code = 32; code <= 254; ++code) EXPECT_EQ(set->mapToUnicode(code), 0xF000 + code);
    }
}

TEST(SymbolSets, HebrewLatinGreekAndIdentity) {
    // 15H and 15Q differ only in the number they report; both read the same table, so the same
    // expectations hold for both.
    for (uint32_t value : {488u, 497u}) {
        KPL::shared_ptr<IBuiltInSymbolSet> hebrew = make(value);
        EXPECT_EQ(hebrew->getSymbolSetID(), value);
        EXPECT_EQ(hebrew->getSymbolSetType(), 2u);
        EXPECT_FALSE(hebrew->supportsMSL());
        EXPECT_EQ(hebrew->getUnicodeCharacterRequirements(), ~uint64_t(0));
        // The Hebrew set has no lower limit, so this 0 is read from the table and does not come
        // from a range check.
        EXPECT_EQ(hebrew->mapToUnicode(0x10), 0);
        EXPECT_EQ(hebrew->mapToUnicode(0x41), 0x0041);
        // Not every code below 0x80 keeps its ASCII meaning: this one gives the modifier
        // circumflex U+02C6 instead of U+005E.
        EXPECT_EQ(hebrew->mapToUnicode(0x5E), 0x02C6);
        EXPECT_EQ(hebrew->mapToUnicode(0x7F), 0x2302);
        // The Hebrew letters start here, with alef.
        EXPECT_EQ(hebrew->mapToUnicode(0x80), 0x05D0);
        EXPECT_EQ(hebrew->mapToUnicode(0xFE), 0x25AA);
        // 0x100 is the first code past the 256 entries. The Hebrew set throws for it, whereas the
        // Latin/Greek set below returns 0.
        EXPECT_EQ(errorOf([&] { hebrew->mapToUnicode(0x100); }), 16);
        EXPECT_EQ(errorOf([&] { hebrew->mapToUnicode(0xFFFF); }), 16);
    }
    KPL::shared_ptr<IBuiltInSymbolSet> greek = make(398);
    EXPECT_EQ(greek->getSymbolSetID(), 398u);
    EXPECT_EQ(greek->getSymbolSetType(), 1u);
    EXPECT_FALSE(greek->supportsMSL());
    EXPECT_EQ(greek->mapToUnicode(0x41), 0x0041);
    // Capital alpha, read from entry 0xC1 - 32 = 161 of the table.
    EXPECT_EQ(greek->mapToUnicode(0xC1), 0x0391);
    // The table starts at code 32, so this 0 comes from the range check.
    EXPECT_EQ(greek->mapToUnicode(0x10), 0);
    EXPECT_EQ(greek->mapToUnicode(0x100), 0);
    // This code and the next two lie inside the table but have no character, which is stored as
    // 0xFFFF.
    EXPECT_EQ(greek->mapToUnicode(0x80), 0xFFFF);
    EXPECT_EQ(greek->mapToUnicode(0xAE), 0xFFFF);
    EXPECT_EQ(greek->mapToUnicode(0xD2), 0xFFFF);
    // The last entry of the table, index 223, holds 0; in this set a 0 can therefore also come
    // from a code inside the range.
    EXPECT_EQ(greek->mapToUnicode(0xFF), 0);

    KPL::shared_ptr<IBuiltInSymbolSet> made = make(590);
    KPL::shared_ptr<IBuiltInSymbolSet> identity;
    IBuiltInSymbolSet::createIdentity(identity);
    // Both ways of obtaining the identity set must behave alike.
    for (const auto& set : {made, identity}) {
        // The set made with 590 does not report that number.
        EXPECT_EQ(set->getSymbolSetID(), 0u);
        EXPECT_EQ(set->getSymbolSetType(), 3u);
        EXPECT_TRUE(set->supportsMSL());
        EXPECT_EQ(set->getUnicodeCharacterRequirements(), 0u);
        EXPECT_EQ(set->getMSLCharacterRequirements(), 0u);
        // Codes above 255 pass through as well, since no table limits them.
        EXPECT_EQ(set->mapToUnicode(0x1234), 0x1234);
        EXPECT_EQ(set->mapToMSL(0xFFFF), 0xFFFF);
    }
}

TEST(SymbolSets, MSLRequestsOnUnicodeOnlySetsAreGeneralErrors) {
    // These are the sets whose supportsMSL is false; asking them for MSL data is an error and does
    // not give 0.
    for (uint32_t value : {398u, 488u, 497u}) {
        SCOPED_TRACE(value);
        KPL::shared_ptr<IBuiltInSymbolSet> set = make(value);
        std::string text;
        EXPECT_EQ(errorOf([&] { set->getMSLCharacterRequirements(); }, &text), 99);
        EXPECT_EQ(text,
                  "Internal Error: Attempted to get MSL character requirements from a symbol set that only "
                  "supports Unicode");
        // errorOf replaces the old content of text, so the comparison below sees this call's
        // message and not the previous one.
        EXPECT_EQ(errorOf([&] { set->mapToMSL(0x41); }, &text), 99);
        EXPECT_EQ(text, "Internal Error: Attempted to map to MSL from a symbol set that only supports Unicode");
    }
}

TEST(SymbolSets, CreateKnowsExactlyTheFortyThreeSets) {
    int made = 0;
    // All 16-bit numbers are tried, so a set reachable by an unexpected number would change the
    // count.
    for (uint32_t value = 0; value <= 0xFFFF; ++value) {
        KPL::shared_ptr<IBuiltInSymbolSet> set;
        // create is called directly so that set remains available for the check after a success.
        const int code = errorOf([&] { IBuiltInSymbolSet::create(set, value); });
        if (code == 0) {
            ASSERT_TRUE(set);
            ++made;
        } else {
            // The code of KPL_ERR_SYMBOL_SET_NOT_FOUND; a different error for an unknown number
            // ends the test.
            ASSERT_EQ(code, 126) << value;
        }
    }
    // The 39 records plus the Latin/Greek set, the two Hebrew sets and the identity set.
    EXPECT_EQ(made, 43);
    // 0A, 1 for short, and a value past 16 bits whose low bits are 8U's.
    for (uint32_t value : {1u, 0x10000u + 277u}) EXPECT_EQ(errorOf([&] { make(value); }), 126);
}
