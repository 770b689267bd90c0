// Thread-safety annotations that clang checks with -Wthread-safety (the
// KESTRO_THREAD_SAFETY build; other compilers see nothing of them), and a mutex
// and a lock of it that the analysis understands: the C++ library's own carry no
// annotations. GUARDED_BY(mu) on a field: read and written only with mu held;
// REQUIRES(mu) on a function: called with mu held; ACQUIRE/RELEASE: takes or
// gives it back; EXCLUDES(mu): called without it (the function takes it).
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define DOS_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define DOS_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) DOS_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY DOS_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) DOS_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) DOS_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) DOS_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) DOS_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DOS_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) DOS_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS DOS_THREAD_ATTRIBUTE(no_thread_safety_analysis)

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") dos_mutex {
  public:
    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    // For the lock below alone.
    std::mutex &native() { return mu_; }

  private:
    std::mutex mu_;
};

// A dos_mutex held for a scope, as std::unique_lock holds a std::mutex: it may be
// given back and taken again within the scope, and a condition variable waits on
// it (the mutex given back while waiting and held again when the wait returns, so
// that to the analysis it is held throughout).
class SCOPED_CAPABILITY dos_unique_lock {
  public:
    explicit dos_unique_lock(dos_mutex &mu) ACQUIRE(mu) : lk_(mu.native()) {}
    ~dos_unique_lock() RELEASE() {}
    dos_unique_lock(const dos_unique_lock &) = delete;
    dos_unique_lock &operator=(const dos_unique_lock &) = delete;

    void lock() ACQUIRE() { lk_.lock(); }
    void unlock() RELEASE() { lk_.unlock(); }
    // Wait for a notification of cv (or a spurious wake-up: callers loop on
    // their condition).
    void wait(std::condition_variable &cv) { cv.wait(lk_); }

  private:
    std::unique_lock<std::mutex> lk_;
};

// For a function handed a lock of mu by its caller (REQUIRES(mu)): give mu back
// through that lock, or take it again. The analysis cannot tie a lock passed by
// reference to its mutex; these tell it.
inline void dos_release_through([[maybe_unused]] dos_mutex &mu, dos_unique_lock &lk)
    RELEASE(mu) NO_THREAD_SAFETY_ANALYSIS
{
    lk.unlock();
}
inline void dos_acquire_through([[maybe_unused]] dos_mutex &mu, dos_unique_lock &lk)
    ACQUIRE(mu) NO_THREAD_SAFETY_ANALYSIS
{
    lk.lock();
}
