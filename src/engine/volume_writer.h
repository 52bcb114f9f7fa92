// The writer thread of volume creation: takes full 10 MiB buffers from the sector queue and
// writes them to the device while the next buffer is being encrypted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/fat_writer.h"

namespace tessera {

// A one-shot signal that resets itself when a waiter takes it (an auto-reset event).
class AutoResetEvent {
public:
    explicit AutoResetEvent(bool signalled) : signalled_(signalled) {}
    void Set();
    void Wait();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_;
};

// Hand-over between the format worker and the writer: the worker waits for "done" (the
// previous write finished), copies its buffer into the writer's own and sets "ready"; the
// writer waits for "ready", writes, records the error and sets "done".
class VolumeWriterThread final : public BufferWriter {
public:
    static constexpr size_t kBufferSize = SectorQueue::kBufferSize;

    explicit VolumeWriterThread(int fd);
    ~VolumeWriterThread() override;
    VolumeWriterThread(const VolumeWriterThread&) = delete;
    VolumeWriterThread& operator=(const VolumeWriterThread&) = delete;

    // Allocates the buffer and starts the thread; false (errno set) when either fails.
    bool Start();
    // Hands a buffer over (at most kBufferSize bytes). False with errno set when the
    // previous write failed; the failure then stays reported to later calls.
    bool WriteBuffer(const uint8_t* data, size_t length, uint64_t offset) override;
    // Waits for the last write; false with errno set when any write failed.
    bool Finish() override;
    // Waits for the last write, ends the thread and frees the buffer. Safe to call twice.
    void Stop();

    // errno of the first failed write, 0 while none failed.
    int LastError() const { return error_; }

private:
    void Run();

    int fd_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t length_ = 0;
    uint64_t offset_ = 0;
    int error_ = 0;  // written by the thread before "done", read by the worker after it
    bool stop_ = false;
    AutoResetEvent ready_{false};
    AutoResetEvent done_{true};
    std::thread thread_;
};

}  // namespace tessera
