// The parameter rows the two pitch correctors ("zent-tune-1" and
// "zent-tune") share, in table order from row 0: key, scale and the twelve
// note switches, then the correction, voice and vibrato controls up to
// "cvFormant". Each corrector's param namespace declares them (using enum)
// and carries them on with rows of its own.
#pragma once

namespace zent::tune::shared_rows {

enum Row : int {
  kKey = 0,
  kScale,
  kNote0,  // "note0" .. "note11"
  kRetune = kNote0 + 12,
  kHumanize,
  kFlex,
  kVibrato,
  kFcorr,
  kFormant,
  kThroat,
  kTranspose,
  kFine,
  kRef,
  kDetune,
  kType,
  kTracking,
  kMode,
  kMix,
  kTransition,
  kExpression,
  kOvershoot,
  kLife,
  kCvRate,
  kCvDepth,
  kCvDelay,
  kCvSwell,
  kCvVary,
  kCvAmp,
  kCvFormant,
};

}  // namespace zent::tune::shared_rows
