// Clang's thread-safety annotations: what a mutex guards, and which locks a function
// needs, takes or must not hold, written where the compiler checks them
// (-Wthread-safety). Empty for a compiler without them.
#pragma once

#if defined(__clang__)
#define PELLAMY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELLAMY_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (Mutex), and one that holds a lock for its lifetime (MutexLock).
#define CAPABILITY(x) PELLAMY_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PELLAMY_THREAD_ANNOTATION(scoped_lockable)

// A member or variable read and written only under the lock.
#define GUARDED_BY(x) PELLAMY_THREAD_ANNOTATION(guarded_by(x))

// A function called with the locks held, one that takes them, one that releases them,
// and one called without them.
#define REQUIRES(...) PELLAMY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) PELLAMY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PELLAMY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) PELLAMY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function the analysis leaves alone, for an access it cannot prove safe and that the
// comment beside it explains.
#define NO_THREAD_SAFETY_ANALYSIS PELLAMY_THREAD_ANNOTATION(no_thread_safety_analysis)
