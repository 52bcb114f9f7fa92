// The process's random pool: 640 bytes in locked memory, stirred with a hash, fed by the
// system's random source, system statistics, clocks and the user's keyboard and mouse.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {

inline constexpr size_t kRandomPoolSize = 640;

// Starts the pool and its 500 ms background gatherer. 0 on success (also when it runs
// already), 1 when the pool or the thread cannot be set up.
int PoolStart();
// Stops the gatherer; with `freePool` also forgets the system gather and wipes and frees
// the pool.
void PoolStop(bool freePool);
bool PoolIsRunning();
// Holds the 500 ms gatherer back while `hold` is set, so that what the pool gains from one
// event can be observed on its own.
void PoolHoldGatherer(bool hold);
// The pool's mixing hash becomes the key-derivation function's hash (RIPEMD-160 for a
// deprecated one).
void PoolSetMixHash(int prf);

// `len` (at most 640) random bytes. `forceSystemGather` for master keys and header salts.
// More than 640 bytes reports "ERR_NOT_ENOUGH_RANDOM_DATA" and fails. Calling it on a pool
// that does not run stops the process.
bool PoolGetBytes(uint8_t* buf, size_t len, bool forceSystemGather);
// The pool's first `len` bytes, unmixed (cut to 640 after the same message).
bool PoolPeekBytes(uint8_t* buf, size_t len);

// Milliseconds since boot (the tick count the event entries expect).
uint32_t PoolTickCount();

// A mouse event: a 20-byte record (position x, y, window id, hit-test code, extra
// information, each 32-bit little-endian; MakeMouseEventRecord builds it) and the event's
// tick count. Ignored while the pool does not run.
void PoolAddMouseEvent(const uint8_t record[20], uint32_t tickCount);
void MakeMouseEventRecord(int32_t x, int32_t y, uint32_t window, uint32_t hitTest,
                          uint32_t extraInfo, uint8_t record[20]);

// A keyboard event as a 32-bit key event word (bits 0-15 repeat count, 16-23 scan code,
// 29 ALT held, 31 key released; MakeKeyEventWord builds it) and its tick count. Only
// releases with repeat count 1 outside ALT count. Ignored while the pool does not run.
void PoolAddKeyEvent(uint32_t keyEventWord, uint32_t tickCount);
uint32_t MakeKeyEventWord(uint32_t scanCode, bool released, bool altHeld,
                          uint16_t repeatCount = 1);

}  // namespace tessera
