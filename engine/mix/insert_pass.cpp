#include "engine/mix/insert_pass.h"

namespace zent::engine {

template <typename T>
int32_t runInsertPass(TrackRuntime<T>& runtime, int32_t side, TrackIo<T>& io, int32_t offset, int32_t width,
                      int32_t frames, MixScratch<T>& scratch, int64_t frame, bool rolling, T* tunerFeed) {
  (void)runtime, (void)side, (void)io, (void)offset, (void)frames, (void)scratch, (void)frame, (void)rolling;
  (void)tunerFeed;
  return width;
}

template int32_t runInsertPass<float>(TrackRuntime<float>&, int32_t, TrackIo<float>&, int32_t, int32_t, int32_t,
                                      MixScratch<float>&, int64_t, bool, float*);
template int32_t runInsertPass<double>(TrackRuntime<double>&, int32_t, TrackIo<double>&, int32_t, int32_t, int32_t,
                                       MixScratch<double>&, int64_t, bool, double*);

}  // namespace zent::engine
