// Shared pieces of the colour-management tests: profiles made with Little CMS,
// files in "%ram%", and a job whose chain holds a fake "@colourc" or the
// real device.
#pragma once

#include <lcms2.h>

#include <string>
#include <vector>

#include "gfxtest.h"
#include "iccmodule.h"

namespace icctest {

std::vector<uint8_t> builtInGray();
std::vector<uint8_t> builtInRGB();
std::vector<uint8_t> builtInCMYK();
std::vector<uint8_t> saveProfile(cmsHPROFILE p);  // closes p
// A gray profile of the given gamma (D50).
std::vector<uint8_t> gammaGray(double gamma);
// An RGB profile with sRGB primaries and one gamma.
std::vector<uint8_t> gammaRGB(double gamma);
std::vector<uint8_t> labProfile();
std::vector<uint8_t> xyzProfile();
// A device link from the first profile to the second.
std::vector<uint8_t> deviceLink(const std::vector<uint8_t>& from, const std::vector<uint8_t>& to,
                                cmsUInt32Number inFormat, cmsUInt32Number outFormat);

void putFile(VmContext* ctx, const std::string& name, const std::vector<uint8_t>& bytes);
// Writes the standard test profiles: %ram%gray.icc (built-in gray),
// %ram%gamma.icc (gamma 1.5 gray), %ram%srgb.icc, %ram%rgb18.icc (gamma 1.8 RGB),
// %ram%cmyk.icc (built-in CMYK), %ram%lab.icc, %ram%link.icc (gamma 1.8 RGB to
// the built-in CMYK).
void putStandardProfiles(VmContext* ctx);

}  // namespace icctest
