#pragma once

// Compiles a hot function once per x86-64 feature level (AVX-512, AVX2 with FMA,
// baseline) and picks the best at load time, so one binary runs everywhere and
// still uses the wide vector units where they exist.
// Not under ThreadSanitizer: the clones' resolver runs during relocation, before
// the sanitizer's runtime is up, and its instrumentation crashes the program.
#if defined(__x86_64__) && defined(__GNUC__) && ! defined(__clang__) && ! defined(__SANITIZE_THREAD__)
#define SFERAVOX_MULTIVERSION __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define SFERAVOX_MULTIVERSION
#endif
