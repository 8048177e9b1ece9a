// Per-thread COM initialisation state. Facilities that stand for COM objects
// refuse on a thread that did not initialise COM, as the platform does.
#pragma once

#include <cstdint>

namespace Kestrane::Platform {

constexpr int32_t S_OK = 0;
constexpr int32_t S_FALSE = 1;
constexpr int32_t CO_E_NOTINITIALIZED = static_cast<int32_t>(0x800401F0);

// CoInitialize(Ex) with the apartment model: S_OK the first time on a thread,
// S_FALSE when already initialised (and then needs its own uninitialise).
int32_t ComInitialize();
void ComUninitialize();
bool ComInitialized();

}  // namespace Kestrane::Platform
