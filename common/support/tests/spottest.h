// Makers shared by the spot colour tests: DeviceN spaces from colorant
// names and their CMYK looks, solid brushes, pages, and a CMYK space that
// converts as DeviceCMYK does without being equal to it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "domcolor.h"
#include "domcolorspace.h"
#include "dompage.h"
#include "domtesthelpers.h"
#include "kplcolormanager.h"
#include "kplstream.h"
#include "paintfixture.h"

namespace KPL::test {

class SpotTest : public PaintTest {
protected:
    using Info = IDOMColorSpaceDeviceN::CColorantInfo;
    using Ink = std::pair<const char*, std::vector<float>>;
    using Names = std::vector<std::string>;

    static Info info(const char* name, std::vector<float> values) {
        Info i;
        i.name = name;
        for (float v : values) i.values.push_back(v);
        return i;
    }
    // A DeviceN space over DeviceCMYK whose colorants go linearly to the CMYK
    // values through the space's one tint transform.
    shared_ptr<IDOMColorSpaceDeviceN> deviceN(std::initializer_list<Ink> inks,
                                              const shared_ptr<IDOMColorSpace>& process = nullptr,
                                              const CKPLVector<KPLSysString>& processNames = {}) const {
        CKPLVector<Info> infos;
        CKPLVector<KPLSysString> names;
        for (const auto& [name, values] : inks) {
            infos.push_back(info(name, values));
            names.push_back(name);
        }
        shared_ptr<IDOMColorSpaceDeviceN> plain = IDOMColorSpaceDeviceN::createFromColorantNames(
            f(), names, cmyk(), createDeviceNTintTransform(f(), infos, cmyk()), nullptr);
        if (!process) return plain;
        CKPLVector<shared_ptr<IDOMDeviceNColorant>> colorants;
        for (uint8_t i = 0; i < plain->getNumComponents(); ++i) colorants.push_back(plain->getColorant(i));
        return IDOMColorSpaceDeviceN::create(f(), colorants, cmyk(), plain->getTintTransform(), process, processNames,
                                             {}, false);
    }
    shared_ptr<IDOMColor> full(const shared_ptr<IDOMColorSpace>& space, float value = 1.0f) const {
        CKPLVector<float> v;
        for (uint8_t i = 0; i < space->getNumComponents(); ++i) v.push_back(value);
        return IDOMColor::createFromVector(f(), space, 1.0f, v);
    }
    shared_ptr<IDOMBrush> solid(const shared_ptr<IDOMColorSpace>& space) const {
        return IDOMSolidColorBrush::create(f(), full(space), 1.0f);
    }
    shared_ptr<IDOMFixedPage> page(std::initializer_list<shared_ptr<IDOMNode>> marks) const {
        shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 100, 100);
        for (const auto& m : marks) p->appendChild(m);
        return p;
    }
    static Names colorantNames(const shared_ptr<IDOMColorSpace>& space) {
        Names n;
        for (uint8_t i = 0; i < space->getNumComponents(); ++i) n.push_back(space->getColorantName(i).c_str());
        return n;
    }
    // The built-in CMYK profile with one header byte (the device maker)
    // changed: it converts as DeviceCMYK does but is another space.
    shared_ptr<IDOMColorSpace> otherCMYK() const {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        getBuiltInCMYKProfile(data, length);
        std::vector<uint8_t> bytes(data, data + length);
        bytes[48] ^= 0x5a;
        shared_ptr<IInputStream> s = IInputStream::createFromMemory(f(), bytes.data(), int32_t(length), true, false);
        return IDOMColorSpaceICCBased::create(f(), IDOMICCProfile::create(f(), s, 0, "other"), nullptr);
    }
};

}  // namespace KPL::test
