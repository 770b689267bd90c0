// Thread-safety annotations that clang checks with -Wthread-safety (the
// KESTRO_THREAD_SAFETY build; other compilers see nothing of them), for the
// locks that carry them (the walk's, in tree.cpp: the C++ library's own carry
// no annotations). GUARDED_BY(mu) on a field: read and written only with mu held;
// REQUIRES(mu) on a function: called with mu held; ACQUIRE/RELEASE: takes or
// gives it back; EXCLUDES(mu): called without it (the function takes it).
#pragma once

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
