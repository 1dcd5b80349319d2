// Clang thread-safety annotations (-Wthread-safety); empty for other compilers.
#pragma once

#if defined(__clang__)
#define TOVEX_TSA(x) __attribute__((x))
#else
#define TOVEX_TSA(x)
#endif

// Makes the class a lock that the analysis can track; GUARDED_BY and ACQUIRE then refer to objects
// of such a class.
#define CAPABILITY(x) TOVEX_TSA(capability(x))
#define SCOPED_CAPABILITY TOVEX_TSA(scoped_lockable)
#define GUARDED_BY(x) TOVEX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TOVEX_TSA(pt_guarded_by(x))
// The caller must already hold the lock; EXCLUDES demands that it does not.
#define REQUIRES(...) TOVEX_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TOVEX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOVEX_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TOVEX_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TOVEX_TSA(no_thread_safety_analysis)
