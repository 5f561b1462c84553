#pragma once
// DriverSharedArea: the zero-filled block of the size the server asks for (0x224C9C), mapped
// into the server and published to the core (core_services.h), driver-wide in DriverState
// while it lives. Every class that serves 0x224C9C creates and releases it through these.
#include <cstdint>

struct DriverState;

inline constexpr uint32_t kSharedAreaCreate = 1;
inline constexpr uint32_t kSharedAreaRelease = 0xFFFFFFFF;
inline constexpr uint32_t kSharedAreaMaxBytes = 16u * 1024 * 1024;

// 0x224C9C's two words: operation 1 creates an area of word1 bytes (1 to 16 MB) and answers
// its user address in word1 (0 when it cannot, or when one exists: the server may still use
// it); 0xFFFFFFFF releases it and answers 0; any other operation leaves both words alone.
void ServeSharedAreaRequest(DriverState& state, uint32_t operation, uint32_t* word1);
// Unpublished, unmapped and freed; nothing when there is none.
void ReleaseSharedArea(DriverState& state);
