// The form unpacker: every form instance becomes an ordinary container
// holding deep copies of its form's children, the form's transform combined
// with the instance's and the form's extent as clip, so that consumers that
// do not handle forms see plain content. The container is a transparency
// group for a blend mode other than Normal, a canvas for an opacity below 1
// or an opacity mask, else a plain group. Each instance gets copies of its
// own. With setOnlyFlaggedInstances only instances carrying node flag bit 9
// are unpacked. An instance without form is removed; annotation appearances
// are left as they are.
//
// Hostile content: forms that draw themselves, or nest past the walk's
// bound, stop with the walk's error 99 "Content nested too deeply".
//
// Threads: one walk at a time. Errors (place "transforms\\formunpacker"): 15
// an abort; 504 a container that cannot be made; 2 an instance without node
// flags while only flagged instances are unpacked; 1 the option set before
// initialisation.
#pragma once

#include "kplsession.h"
#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IFormUnpackerTransform : public ITransform {
public:
    virtual void setOnlyFlaggedInstances(bool only) = 0;

    static KPL::shared_ptr<IFormUnpackerTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                          const KPL::shared_ptr<IAbort>& abort);
    static KPL::shared_ptr<IFormUnpackerTransform> create(const KPL::shared_ptr<KPL::ISession>& session,
                                                          const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
