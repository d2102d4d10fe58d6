// A date and time of day to the millisecond with a time-zone offset, read
// from and written as PDF date strings ("D:YYYYMMDDHHmmSS+HH'mm'") and XMP
// dates (ISO 8601). No operation throws: refusals are false results that
// leave the value unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kplobject.h"

namespace KPL {

class IKPLTime : public IKPLObject {
public:
    static constexpr CClassID classID{0x88d388a7, 0xcd6146bf, 0xa29e9830, 0x722cf8b9};

    // The creation record: copied without checks.
    struct Data : public CClassParams {
        uint16_t year = 0, month = 0, day = 0;  // 0: not set
        uint16_t hour = 0, minute = 0, second = 0, millisecond = 0;
        int16_t zoneSign = 1;  // +1 east of UTC
        uint16_t zoneHours = 0, zoneMinutes = 0;
    };

    virtual bool setYear(uint16_t year) = 0;  // 1 to 10000
    virtual uint16_t getYear() const = 0;
    virtual bool setMonth(uint16_t month) = 0;  // 1 to 12
    virtual uint16_t getMonth() const = 0;
    virtual bool setDay(uint16_t day) = 0;  // 1 to 31, whatever the month
    virtual uint16_t getDay() const = 0;
    // All or nothing; the millisecond is not checked.
    virtual bool setTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond, int16_t zoneSign,
                         uint16_t zoneHours, uint16_t zoneMinutes) = 0;
    virtual void getTime(uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& millisecond,
                         int16_t& zoneSign, uint16_t& zoneHours, uint16_t& zoneMinutes) const = 0;
    virtual std::string toXMPString() const = 0;
    virtual bool fromXMPString(std::string_view text) = 0;
    // Full: every field and the offset; short: trailing zero fields dropped.
    virtual std::string toPDFString(bool full) const = 0;
    virtual bool fromPDFString(std::string_view text) = 0;
    virtual bool equals(const IKPLTime& other) const = 0;
    // 1 later, -1 earlier, 0 the same moment (zones taken into account).
    virtual int32_t compare(const IKPLTime& other) const = 0;
    virtual void setToCurrentTime() = 0;
    virtual void toUTC() = 0;
    virtual bool toLocalTime() = 0;

    // Through the factory's class; null when it makes no time.
    static shared_ptr<IKPLTime> create(IKPLClassFactory* factory, const Data* data);
};

// The creator the root's class factory registers under IKPLTime::classID.
shared_ptr<IKPLObject> createKPLTime(const CClassParams* record, IKPLClassFactory* factory);

}  // namespace KPL
