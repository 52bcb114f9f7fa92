/*
 * Runs the writer thread behind VolumeWriterThread. The format worker hands each buffer over with
 * WriteBuffer, and the thread writes it to the device. Two AutoResetEvents pass the single buffer
 * back and forth, so only one side uses it at a time. Start must come before WriteBuffer, and
 * Finish and Stop wait for the write in flight.
 */
#include "engine/volume_writer.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "log/log.h"
#include "platform/block_device.h"

namespace tessera {

void AutoResetEvent::Set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    // Notifies after the lock is released, so the woken waiter does not block on the mutex at
    // once.
    cv_.notify_one();
}

void AutoResetEvent::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wakeups and a Set that happened before the Wait. Clearing the
    // flag makes each Set release exactly one Wait.
    cv_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
}

VolumeWriterThread::VolumeWriterThread(int fd) : fd_(fd) {}

VolumeWriterThread::~VolumeWriterThread() { Stop(); }

bool VolumeWriterThread::Start() {
    buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);
    if (!buffer_) {
        errno = ENOMEM;
        return false;
    }
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        buffer_.reset();
        // Thread creation reports failure by throwing. Its error code becomes errno, with EAGAIN
        // used when the code is 0.
        errno = e.code().value() ? e.code().value() : EAGAIN;
        return false;
    }
    return true;
}

void VolumeWriterThread::Run() {
    // The highest priority this process may give a thread; without the right to raise it the
    // thread keeps the normal one.
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    // The thread id taken from gettid applies the nice value to this thread only. -20 is the
    // highest priority.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -20) != 0) {
        LOG_MSG(LOG_DEBUG, "Writer thread keeps normal priority:%d", errno);
    }
    for (;;) {
        ready_.Wait();
        // Checked after each wake-up: Stop sets stop_ and then signals ready_.
        if (stop_) break;
        if (!DeviceWrite(fd_, buffer_.get(), length_, offset_)) {
            error_ = errno;
            LOG_MSG(LOG_ERROR, "Write volume error:%d", error_);
        }
        done_.Set();
    }
}

// done_ starts signalled, so the first call returns without waiting.
bool VolumeWriterThread::WriteBuffer(const uint8_t* data, size_t length, uint64_t offset) {
    done_.Wait();
    if (error_ != 0) {
        // done_ is handed back on every refusal. Otherwise a later Finish or Stop would wait on it
        // forever.
        done_.Set();  // keep the hand-over open for Finish and Stop
        errno = error_;
        return false;
    }
    if (length > kBufferSize) {
        done_.Set();
        errno = EINVAL;
        return false;
    }
    std::memcpy(buffer_.get(), data, length);
    length_ = length;
    offset_ = offset;
    ready_.Set();
    return true;
}

bool VolumeWriterThread::Finish() {
    if (!thread_.joinable()) return error_ == 0;
    // Taking done_ and setting it again lets a following WriteBuffer or Stop go through without
    // waiting.
    done_.Wait();
    done_.Set();
    if (error_ != 0) {
        errno = error_;
        return false;
    }
    return true;
}

void VolumeWriterThread::Stop() {
    if (thread_.joinable()) {
        // Waits for the write in flight, so stop_ is never set while the thread is still using the
        // buffer.
        done_.Wait();
        stop_ = true;
        ready_.Set();
        thread_.join();
    }
    buffer_.reset();
}

}  // namespace tessera
