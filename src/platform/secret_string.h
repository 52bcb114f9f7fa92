// Text that is a secret (a typed password): kept in locked memory and wiped when freed,
// never in a std::string or QString longer than it takes to read it from a widget.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace tessera {

template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) {}

    T* allocate(std::size_t n) {
        void* p = ::operator new(n * sizeof(T));
        ::mlock(p, n * sizeof(T));  // best effort: an unlocked secret is still wiped
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) {
        ::explicit_bzero(p, n * sizeof(T));
        ::munlock(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const { return true; }
};

// UTF-8 bytes of a secret text. Copying is allowed but each copy is wiped too.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text) { assign(text); }

    void assign(std::string_view text) {
        clear();
        bytes_.reserve(text.size() + 1);
        bytes_.assign(text.begin(), text.end());
    }
    void clear() {
        if (!bytes_.empty()) ::explicit_bzero(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    const char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
    bool operator==(const SecretString& other) const { return view() == other.view(); }

private:
    std::vector<char, WipingAllocator<char>> bytes_;
};

}  // namespace tessera
