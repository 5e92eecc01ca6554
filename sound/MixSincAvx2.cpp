// The band-limited loop for 16-bit stereo sources with AVX2 and FMA: for now the portable loop.
#include "sound/Mix.h"

namespace sound::detail {

void MixSincS16StereoAvx2(const MixSpan& span) { PortableSincKernel(SampleKind::S16, 2)(span); }

}  // namespace sound::detail
