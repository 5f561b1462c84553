#pragma once
// The restart blocks of the ISO channels in their services files (INI, one section per head
// kind, key = program name): the block preparation stores the block in execution with every
// block it prepares, the program loads read it back.
//
// A store keeps the newest value per file, section and key and writes what is pending at most
// once every 100 ms (one key write each, the file's other keys kept); Flush writes at once (a
// hold, a channel's end, the stop of all tasks, shutdown). A read sees a pending value first.
//
// Thread-safe (a lock of its own, taken inside ExecutiveLock and taking no other).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct IsoChannelRecord;

inline constexpr uint32_t kRestartBlockWriteIntervalMs = 100;

// False while the latest write of the file failed (this call's, or an earlier one's when
// nothing was written now), so that the caller can report it.
bool StoreRestartBlock(std::string_view windowsPath, std::string_view section, std::string_view key,
                       int32_t block);
// The same for a key and a file held as NUL-terminated fields (of pathCapacity and keyCapacity
// bytes): a channel stores under one key block after block, and its fields are matched in place
// against that key, measured only when it changed.
bool StoreRestartBlockOfFields(const char* windowsPath, size_t pathCapacity,
                               std::string_view section, const char* key, size_t keyCapacity,
                               int32_t block);
// The same for a channel's services file and program name, the block preparation's call with
// every block: the fields are read from the record, not handed over one by one.
bool StoreRestartBlockOfChannel(const IsoChannelRecord& channel, std::string_view section,
                                int32_t block);
// The pending value, else the file's text of the key, else missingText (nothing written).
std::string ReadRestartBlock(std::string_view windowsPath, std::string_view section,
                             std::string_view key, std::string_view missingText);
// Writes every pending value now; the next value stored is written at once.
void FlushRestartBlocks();
// Values waiting for their write (tests).
size_t PendingRestartBlocks();
