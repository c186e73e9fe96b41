#include "engine/processors/colour/delay_ring.h"

namespace zent::dsp {

void DelayRing::size(int minLength) {
  int length = 1;
  while (length < minLength) length <<= 1;
  samples_.assign(static_cast<unsigned>(length), 0.0f);
  mask_ = length - 1;
  index_ = 0;
}

void DelayRing::clear() {
  for (float& x : samples_) x = 0.0f;
  index_ = 0;
}

}  // namespace zent::dsp
