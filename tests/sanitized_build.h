#pragma once
// KOLT_SANITIZED is defined in builds under AddressSanitizer or
// ThreadSanitizer, which cannot run under a small address-space limit.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOLT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOLT_SANITIZED 1
#endif
#endif
