// Compiling a hot loop for more than one instruction set, chosen at run
// time by the CPU's features (GCC/clang function multi-versioning).
#pragma once

#if defined(__x86_64__) && defined(__has_attribute) && !defined(__SANITIZE_ADDRESS__)
#if __has_attribute(target_clones)
#define TOLLVANE_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
#endif
#ifndef TOLLVANE_CLONES
#define TOLLVANE_CLONES
#endif
