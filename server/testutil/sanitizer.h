#pragma once
// Whether this build runs under AddressSanitizer (make asan). Memory bounds of tests widen
// there: shadow memory, red zones and the quarantine of freed blocks come on top of what
// the code itself holds, in the test process and in a server it started alike.
namespace qirova::testutil {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A bound on memory (KiB) as a test sets it for a plain build, widened under a sanitizer
// (make asan caps the quarantine at 32 MiB).
inline constexpr long memory_bound_kib(long kib) { return kSanitized ? kib * 3 + 96 * 1024 : kib; }

}  // namespace qirova::testutil
