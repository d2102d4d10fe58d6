// Dates and times: PDF date strings, XMP dates, comparison across zones.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kpltime.h"

namespace KPL {

namespace {

// The Gregorian rule: a century year is leap when 400 divides it, so 2000 has a 29 February and
// 1900 does not.
bool leap(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint32_t monthLength(uint32_t month, uint32_t year) {
    static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A month outside 1 to 12 gets 31, which keeps the index into kDays within 0 to 11. Month 0
    // can arrive here, since a value read from a bare year holds it.
    if (month < 1 || month > 12) return 31;
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The current zone offset in minutes east of UTC, daylight saving included.
int32_t currentZoneMinutes() {
    // The offset belongs to the moment of the call. tm_gmtoff counts seconds, so 19800 gives 330
    // minutes, and zones west of UTC give a negative number.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return int32_t(local.tm_gmtoff / 60);
}

// Keeps the local clock fields together with the zone they were written in. A month or day of 0
// means that part is absent, and both string writers shorten their output for it; the setters
// refuse 0, so such values come in through init or fromXMPString.
class CKPLTime : public IKPLTime {
public:
    Data d;

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams& record) override {
        // A record of another type makes the cast null and is refused before d is touched. A
        // matching one is copied whole, without the setters' range checks, so it may carry a month
        // or day of 0.
        const Data* data = dynamic_cast<const Data*>(&record);
        if (!data) return false;
        d = *data;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory*) const override {
        auto copy = makeObject<CKPLTime>();
        // Assigning d directly, not through the setters, lets a partial date with month or day 0
        // survive the copy.
        copy->d = d;
        out = copy;
        return true;
    }

    bool setYear(uint16_t year) override { return set(d.year, year, 1, 10000); }
    uint16_t getYear() const override { return d.year; }
    bool setMonth(uint16_t month) override { return set(d.month, month, 1, 12); }
    uint16_t getMonth() const override { return d.month; }
    // The limit is 31 whatever the month, so year, month and day can be set in any order without
    // one call depending on another.
    bool setDay(uint16_t day) override { return set(d.day, day, 1, 31); }
    uint16_t getDay() const override { return d.day; }
    bool setTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond, int16_t sign,
                 uint16_t zoneHours, uint16_t zoneMinutes) override {
        // These checks come before the first write, so a refused call leaves the old time whole.
        // The sign has to be 1 or -1 because offsetMilliseconds multiplies by it; a 0 would erase
        // the offset.
        if (hour > 23 || minute > 59 || second > 59 || (sign != 1 && sign != -1) || zoneHours > 23 ||
            zoneMinutes > 59)
            return false;
        d.hour = hour, d.minute = minute, d.second = second, d.millisecond = millisecond;
        d.zoneSign = sign, d.zoneHours = zoneHours, d.zoneMinutes = zoneMinutes;
        return true;
    }
    void getTime(uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& millisecond, int16_t& sign,
                 uint16_t& zoneHours, uint16_t& zoneMinutes) const override {
        hour = d.hour, minute = d.minute, second = d.second, millisecond = d.millisecond;
        sign = d.zoneSign, zoneHours = d.zoneHours, zoneMinutes = d.zoneMinutes;
    }

    // Writes as much as the value holds: year, year and month, full date, or date with time.
    // fromXMPString tells the same forms apart by their length.
    std::string toXMPString() const override {
        char b[64];
        if (d.month == 0) {
            std::snprintf(b, sizeof b, "%04d", d.year);
        } else if (d.day == 0) {
            std::snprintf(b, sizeof b, "%04d-%02d", d.year, d.month);
        } else if (!d.minute && !d.hour && !d.second && !d.millisecond && !d.zoneHours && !d.zoneMinutes) {
            // Midnight at a zero offset is written as a plain date. With an offset of two hours
            // the same midnight keeps its time part, because the zone would be lost otherwise.
            std::snprintf(b, sizeof b, "%04d-%02d-%02d", d.year, d.month, d.day);
        } else {
            // A zero offset is written as Z whatever zoneSign says.
            char zone[16] = "Z";
            if (d.zoneHours || d.zoneMinutes)
                std::snprintf(zone, sizeof zone, "%c%02d:%02d", d.zoneSign < 0 ? '-' : '+', d.zoneHours,
                              d.zoneMinutes);
            // The fraction is padded to three digits, so 50 milliseconds become .050 and are read
            // back as 50.
            if (d.millisecond)
                std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", d.year, d.month, d.day, d.hour,
                              d.minute, d.second, d.millisecond, zone);
            else
                std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d%s", d.year, d.month, d.day, d.hour,
                              d.minute, d.second, zone);
        }
        return b;
    }

    // The length picks the form: 4, 7 or 10 characters for the partial dates, more for a date with
    // time. Parsing fills r, and d is replaced at the very end, so a refused text leaves the old
    // value in place.
    bool fromXMPString(std::string_view text) override {
        // sscanf needs a terminating null, which a string_view does not promise.
        const std::string t(text);
        Data r;
        r.zoneSign = 1;
        int y = 0, mo = 0, da = 0, h = 0, mi = 0, s = 0;
        char c = 0;
        if (t.size() == 4) {
            if (std::sscanf(t.c_str(), "%4d", &y) != 1) return false;
        } else if (t.size() == 7) {
            if (std::sscanf(t.c_str(), "%4d-%2d", &y, &mo) != 2) return false;
        } else if (t.size() == 10) {
            if (std::sscanf(t.c_str(), "%4d-%2d-%2d", &y, &mo, &da) != 3) return false;
        } else {
            // The length test comes first so that substr(11) below has a valid start, at worst
            // yielding an empty time. %c picks up the character right after the day, which has to
            // be the T.
            if (t.size() <= 10 || std::sscanf(t.c_str(), "%4d-%2d-%2d%c", &y, &mo, &da, &c) != 4 || c != 'T')
                return false;
            std::string time = t.substr(11);
            int frac = -1, fracDigits = 0;
            // Reads hour, minute, second and fraction into the enclosing variables and succeeds
            // when at least "least" of them were found. Parts not found stay 0: "12:30" sets the
            // hour and minute and leaves the second at 0.
            auto readTime = [&](const std::string& part, int least) {
                // The fraction is read by hand so its digit count gives its scale.
                std::string head = part;
                const size_t dot = part.find('.');
                if (dot != std::string::npos) {
                    head = part.substr(0, dot);
                    frac = 0;
                    for (size_t i = dot + 1; i < part.size() && digit(part[i]) && fracDigits < 3; ++i, ++fracDigits)
                        frac = frac * 10 + (part[i] - '0');
                    // A dot with no digit after it counts as no fraction.
                    if (fracDigits == 0) frac = -1;
                }
                // The result is the number of fields read, or EOF for an empty head; EOF is
                // negative and so fails the comparison with least.
                const int n = std::sscanf(head.c_str(), "%2d:%2d:%2d", &h, &mi, &s);
                // As "%2d:%2d:%2d.%d" reads: the fraction counts only after the seconds.
                if (n < 3) frac = -1;
                return n + (frac >= 0 ? 1 : 0) >= least;
            };
            if (!time.empty() && time.back() == 'Z') {
                // With the Z removed, the hour alone is enough; the other two branches ask for
                // hour and minute.
                time.pop_back();
                if (!readTime(time, 1)) return false;
            } else if (time.size() < 6 || (time[time.size() - 6] != '+' && time[time.size() - 6] != '-')) {
                // No zone was given, so the offset stays zero. The size test in the condition
                // above runs first because time.size() - 6 would wrap around on a shorter text.
                if (!readTime(time, 2)) return false;
            } else {
                int zh = 0, zm = 0;
                char sign = 0;
                // A zone takes exactly the last six characters, such as +02:00, and the time is
                // what stands before them.
                if (std::sscanf(time.c_str() + time.size() - 6, "%c%2d:%2d", &sign, &zh, &zm) != 3) return false;
                r.zoneSign = sign == '-' ? -1 : 1;
                r.zoneHours = uint16_t(zh), r.zoneMinutes = uint16_t(zm);
                if (!readTime(time.substr(0, time.size() - 6), 2)) return false;
            }
            // The digit count sets the scale: .5 has one digit and gives 500, .05 has two and
            // gives 50. Digits past the third were dropped, so .1239 gives 123.
            if (frac >= 0) r.millisecond = uint16_t(fracDigits == 1 ? frac * 100 : fracDigits == 2 ? frac * 10 : frac);
        }
        r.year = uint16_t(y), r.month = uint16_t(mo), r.day = uint16_t(da);
        r.hour = uint16_t(h), r.minute = uint16_t(mi), r.second = uint16_t(s);
        d = r;
        return true;
    }

    std::string toPDFString(bool full) const override {
        char b[64];
        char zone[16];
        // The zone has an apostrophe after the hours and another after the minutes, as in +02'30'.
        // fromPDFString insists on both when minutes are present.
        std::snprintf(zone, sizeof zone, "%c%02d'%02d'", d.zoneSign < 0 ? '-' : '+', d.zoneHours, d.zoneMinutes);
        // With full set, every field down to the seconds and the zone is written, even a zero
        // month or day. Otherwise the text is cut to the parts that are present.
        if (full) {
            std::snprintf(b, sizeof b, "D:%04d%02d%02d%02d%02d%02d%s", d.year, d.month, d.day, d.hour, d.minute,
                          d.second, zone);
        } else if (d.month == 0) {
            std::snprintf(b, sizeof b, "D:%04d", d.year);
        } else if (d.day == 0) {
            std::snprintf(b, sizeof b, "D:%04d%02d", d.year, d.month);
        } else if (!d.hour && !d.minute && !d.second) {
            std::snprintf(b, sizeof b, "D:%04d%02d%02d", d.year, d.month, d.day);
        } else {
            std::snprintf(b, sizeof b, "D:%04d%02d%02d%02d%02d%02d%s", d.year, d.month, d.day, d.hour, d.minute,
                          d.second, d.zoneHours || d.zoneMinutes ? zone : "Z");
        }
        return b;
    }

    // Walks the text once with the cursor i. The year is required and later parts may be missing
    // from the right: D:200003 gives month 3, day 1, midnight, UTC. Missing months and days become
    // 1 here, where fromXMPString leaves them 0.
    bool fromPDFString(std::string_view t) override {
        size_t i = 0;
        if (!t.empty() && t[0] == 'D') {
            if (t.size() < 2 || t[1] != ':') return false;
            i = 2;
        }
        // Reads exactly the given count of digits at i. The bound is checked before any character
        // is read, and i moves on success alone.
        auto number = [&](size_t digits, int& out) {
            if (i + digits > t.size()) return false;
            out = 0;
            for (size_t k = 0; k < digits; ++k) {
                if (!digit(t[i + k])) return false;
                out = out * 10 + (t[i + k] - '0');
            }
            i += digits;
            return true;
        };
        int year = 0;
        if (!number(4, year) || year == 0) return false;
        int fields[5] = {1, 1, 0, 0, 0};
        // The entries stand for month, day, hour, minute and second, in the order of the text and
        // of fields.
        static const int kLow[5] = {1, 1, 0, 0, 0}, kHigh[5] = {12, 31, 23, 59, 59};
        // The loop ends at the first character that is not a digit, which must then start a zone.
        // A single leftover digit makes number fail and the whole text is refused.
        for (int f = 0; f < 5 && i < t.size() && digit(t[i]); ++f) {
            if (!number(2, fields[f]) || fields[f] < kLow[f] || fields[f] > kHigh[f]) return false;
        }
        int16_t sign = 1;
        int zoneHours = 0, zoneMinutes = 0;
        if (i < t.size()) {
            const char c = t[i++];
            if (c == 'Z') {
                // Z is UTC, whatever follows it.
            } else if (c == '+' || c == '-') {
                sign = c == '-' ? -1 : 1;
                // A bare sign is accepted as a zero offset. Hours need their apostrophe, and
                // minutes need a closing one that ends the text: +02' and +02'30' pass, +02'30 is
                // refused.
                if (i < t.size()) {
                    if (!number(2, zoneHours) || zoneHours > 23 || i >= t.size() || t[i] != '\'') return false;
                    ++i;
                    if (i < t.size()) {
                        if (!number(2, zoneMinutes) || zoneMinutes > 59 || i >= t.size() || t[i] != '\'')
                            return false;
                        if (++i != t.size()) return false;
                    }
                }
            } else {
                return false;
            }
        }
        // Every field was checked against its setter's range above.
        Data r;
        r.year = uint16_t(year), r.month = uint16_t(fields[0]), r.day = uint16_t(fields[1]);
        r.hour = uint16_t(fields[2]), r.minute = uint16_t(fields[3]), r.second = uint16_t(fields[4]);
        r.zoneSign = sign, r.zoneHours = uint16_t(zoneHours), r.zoneMinutes = uint16_t(zoneMinutes);
        d = r;
        return true;
    }

    bool equals(const IKPLTime& other) const override { return compare(other) == 0; }
    // Shifts copies of both times to UTC and then compares the fields from year down to
    // millisecond, so 10:00 at +02:00 equals 08:00Z on the same day. The other side is read
    // through the interface, so it need not be a CKPLTime.
    int32_t compare(const IKPLTime& other) const override {
        Data a = d, b;
        b.year = other.getYear(), b.month = other.getMonth(), b.day = other.getDay();
        other.getTime(b.hour, b.minute, b.second, b.millisecond, b.zoneSign, b.zoneHours, b.zoneMinutes);
        addMilliseconds(a, -offsetMilliseconds(a));
        addMilliseconds(b, -offsetMilliseconds(b));
        const uint32_t x[7] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.millisecond};
        const uint32_t y[7] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.millisecond};
        for (int k = 0; k < 7; ++k)
            if (x[k] != y[k]) return x[k] > y[k] ? 1 : -1;
        return 0;
    }
    void setToCurrentTime() override {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        const int32_t zone = currentZoneMinutes();
        // Zone hours and minutes are magnitudes beside a separate sign: -210 becomes sign -1, 3
        // hours and 30 minutes.
        const int32_t absolute = zone < 0 ? -zone : zone;
        setYear(uint16_t(local.tm_year + 1900));
        setMonth(uint16_t(local.tm_mon + 1));
        setDay(uint16_t(local.tm_mday));
        // tm_sec may be 60 in a leap second, which setTime would refuse along with the rest of the
        // time, hence the cap at 59.
        setTime(uint16_t(local.tm_hour), uint16_t(local.tm_min), uint16_t(std::min(local.tm_sec, 59)), 0,
                zone < 0 ? -1 : 1, uint16_t(absolute / 60), uint16_t(absolute % 60));
    }
    void toUTC() override {
        // The shift has to precede the reset below, because offsetMilliseconds reads the zone
        // fields.
        addMilliseconds(d, -offsetMilliseconds(d));
        d.zoneSign = 1, d.zoneHours = 0, d.zoneMinutes = 0;
    }
    bool toLocalTime() override {
        // Going through UTC first removes the stored offset, so the local one can simply be added.
        toUTC();
        const int32_t zone = currentZoneMinutes();
        const int32_t absolute = zone < 0 ? -zone : zone;
        const bool ok = addMilliseconds(d, int64_t(zone) * 60000);
        d.zoneSign = zone < 0 ? -1 : 1;
        d.zoneHours = uint16_t(absolute / 60), d.zoneMinutes = uint16_t(absolute % 60);
        return ok;
    }

    static int64_t offsetMilliseconds(const Data& d) {
        // Positive east of UTC: -03:30 gives -210 minutes, or -12,600,000. Subtracting the result
        // from local time yields UTC.
        return int64_t(d.zoneSign) * (int64_t(d.zoneHours) * 60 + d.zoneMinutes) * 60000;
    }

    // One month step at most: the shifts made here are below a month.
    static bool addMilliseconds(Data& d, int64_t delta) {
        if (delta == 0) return true;
        // The work is done on a copy that is stored at the end, so a false return leaves d
        // unchanged.
        Data r = d;
        if (delta > 0) {
            // Each unit keeps its remainder and carries the rest upward. Two hours after 23:30 on
            // 31 January: 150 minutes leave 30 and carry 2, 25 hours leave 1 and carry 1, and day
            // 32 exceeds 31, giving 1 February.
            int64_t ms = r.millisecond + delta;
            r.millisecond = uint16_t(ms % 1000);
            int64_t s = r.second + ms / 1000;
            r.second = uint16_t(s % 60);
            int64_t m = r.minute + s / 60;
            r.minute = uint16_t(m % 60);
            int64_t h = r.hour + m / 60;
            r.hour = uint16_t(h % 24);
            const int64_t days = r.day + h / 24;
            const uint32_t length = monthLength(r.month, r.year);
            if (days > length) {
                r.day = uint16_t(days - length);
                if (++r.month > 12) r.month = 1, ++r.year;
            } else {
                r.day = uint16_t(days);
            }
        } else {
            const int64_t back = -delta;
            // Subtraction borrows in the same order. Two hours before 01:00 on 1 March 2000: the
            // hour becomes -1, then 23 with one day borrowed, and the step into February gives the
            // 29th.
            int64_t ms = int64_t(r.millisecond) - back % 1000;
            int64_t carry = back / 1000;
            if (ms < 0) ms += 1000, ++carry;
            r.millisecond = uint16_t(ms);
            int64_t s = int64_t(r.second) - carry % 60;
            carry = carry / 60;
            if (s < 0) s += 60, ++carry;
            r.second = uint16_t(s);
            int64_t m = int64_t(r.minute) - carry % 60;
            carry = carry / 60;
            if (m < 0) m += 60, ++carry;
            r.minute = uint16_t(m);
            int64_t h = int64_t(r.hour) - carry % 24;
            int64_t days = carry / 24;
            if (h < 0) h += 24, ++days;
            r.hour = uint16_t(h);
            // The strict comparison keeps the day at 1 or more; borrowing all of the days leads
            // into the previous month.
            if (days < r.day) {
                r.day = uint16_t(r.day - days);
            } else if (days > 0) {
                const uint32_t previousMonth = r.month <= 1 ? 12 : r.month - 1;
                const uint32_t previousYear = r.month <= 1 ? r.year - 1u : r.year;
                const int64_t shortfall = days - r.day;
                const int64_t length = monthLength(previousMonth, previousYear);
                if (length < shortfall) return false;
                r.day = uint16_t(length - shortfall);
                r.month = uint16_t(previousMonth);
                r.year = uint16_t(previousYear);
            }
        }
        d = r;
        return true;
    }

private:
    // Both bounds are inclusive, and a refused value leaves the field as it was.
    static bool set(uint16_t& field, uint16_t value, uint16_t low, uint16_t high) {
        if (value < low || value > high) return false;
        field = value;
        return true;
    }
};

}  // namespace

// Neither argument is used; init is what applies a record to the object.
shared_ptr<IKPLObject> createKPLTime(const CClassParams*, IKPLClassFactory*) { return makeObject<CKPLTime>(); }

// Returns null for a missing factory, for a failed creation, and when the object made is not an
// IKPLTime.
shared_ptr<IKPLTime> IKPLTime::create(IKPLClassFactory* factory, const Data* data) {
    if (!factory) return nullptr;
    shared_ptr<IKPLObject> object;
    if (!factory->createInstance(object, classID, data)) return nullptr;
    return dynamicCast<IKPLTime>(object);
}

}  // namespace KPL
