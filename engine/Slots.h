#pragma once

#include <cstdint>

namespace engine {

// The sample slots the engine's tables hold. Every module window takes a slot of its own that is
// never given back, so this is also the most module windows a run or a set can open.
inline constexpr int32_t MaxSlots = 10240;

}  // namespace engine
