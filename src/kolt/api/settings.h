/*
 * Ties each numeric setting's name to its field in DenoiseSettings through a pointer to member.
 * Setting, listing and printing in settings.cc all loop over these two tables, so a new numeric
 * setting needs one row here and no new branch there.
 */
#pragma once
// The settings by name, for the parts of the high-level call that check or
// print them as well as set them.

#include "kolt/api/denoise.h"

namespace kolt::detail {

// The pointer names a field of the type, not of an object; it is applied as settings.*field, so
// one constant table serves every DenoiseSettings.
struct IntSetting {
  const char* name;
  int DenoiseSettings::*field;
};
struct RealSetting {
  const char* name;
  double DenoiseSettings::*field;
};

// The row order is the order of printing. The names must equal the strings given to isChosen, such
// as "coarsePasses" in adaptToContent, or a caller's choice would be overridden.
inline constexpr IntSetting kIntSettings[] = {
    {"blockSize", &DenoiseSettings::blockSize},
    {"refStep", &DenoiseSettings::refStep},
    {"maxGroupSize", &DenoiseSettings::maxGroupSize},
    {"searchRadius", &DenoiseSettings::searchRadius},
    {"stepSwitchCount", &DenoiseSettings::stepSwitchCount},
    {"predictiveRadius", &DenoiseSettings::predictiveRadius},
    {"fullSearchPeriod", &DenoiseSettings::fullSearchPeriod},
    {"threads", &DenoiseSettings::threads},
    {"stages", &DenoiseSettings::stages},
    {"wienerBlockSize", &DenoiseSettings::wienerBlockSize},
    {"wienerSearchRadius", &DenoiseSettings::wienerSearchRadius},
    {"wienerMaxGroupSize", &DenoiseSettings::wienerMaxGroupSize},
    {"wienerRefStep", &DenoiseSettings::wienerRefStep},
    {"clipCorrection", &DenoiseSettings::clipCorrection},
    {"coarsePasses", &DenoiseSettings::coarsePasses},
    {"adaptToContent", &DenoiseSettings::adaptToContent},
    {"thresholdRisk", &DenoiseSettings::thresholdRisk},
};
// Values here are parsed as double, so "2" and "2.5" both pass, while the integer table takes only
// "2".
inline constexpr RealSetting kRealSettings[] = {
    {"thresholdFactor", &DenoiseSettings::thresholdFactor},
    {"matchThreshold", &DenoiseSettings::matchThreshold},
    {"prefilterFactor", &DenoiseSettings::prefilterFactor},
    {"kaiserBeta", &DenoiseSettings::kaiserBeta},
    {"thresholdScale", &DenoiseSettings::thresholdScale},
    {"wienerMatchThreshold", &DenoiseSettings::wienerMatchThreshold},
    {"wienerKaiserBeta", &DenoiseSettings::wienerKaiserBeta},
};

const char* transformName(BlockTransformKind kind);
const char* groupTransformName(GroupTransformKind kind);

}  // namespace kolt::detail
