// Compiling a hot loop for more than one instruction set, chosen at run
// time by the CPU's features (GCC/clang function multi-versioning).
#pragma once

// Not under the sanitizers: their runtimes are not ready when the loader runs
// the resolvers.
#if defined(__x86_64__) && defined(__has_attribute) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#if __has_attribute(target_clones)
#define TOLLVANE_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
#endif
#ifndef TOLLVANE_CLONES
#define TOLLVANE_CLONES
#endif
